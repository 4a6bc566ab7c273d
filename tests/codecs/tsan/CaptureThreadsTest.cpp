// The capture thread, the camera on its own clock, the ring writer and the
// packetiser model together: frames flow while subscribers come and go.

#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "codecs/VcuEncoderInput.h"
#include "codecs/VcuEncoderOutput.h"
#include "hal/MemDevice.h"
#include "simboard/StreamRingReaderModel.h"
#include "simboard/WriteDmaModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t POOL_BASE = 0x60000000;
constexpr unsigned WIDTH = 320;
constexpr unsigned HEIGHT = 180;

TEST(CaptureThreads, FramesOnTheCamerasClockReachTheRing)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    TestSupport::RegisterModel mem;
    SimBoard::WriteDmaModel camera(mem.Model());
    SimBoard::StreamRingReaderModel reader(mem.Model(), "/ring.sink");

    Dlv::PictureInfo_t format;
    format.width = WIDTH;
    format.height = HEIGHT;
    format.pixelFormat = {Dlv::PictureInfo_t::PIXEL_FORMAT_NV12, true};
    std::mutex lock;
    std::vector<bool> used(4, false);
    auto request = [&]() -> Dlv::Picture {
        std::lock_guard<std::mutex> g(lock);
        for (unsigned i = 0; i < used.size(); ++i) {
            if (used[i])
                continue;
            used[i] = true;
            std::shared_ptr<VcuPictureInfo_t> info(new VcuPictureInfo_t, [&lock, &used, i](VcuPictureInfo_t* p) {
                std::lock_guard<std::mutex> g(lock);
                used[i] = false;
                delete p;
            });
            static_cast<Dlv::PictureInfo_t&>(*info) = format;
            const uint32_t luma = POOL_BASE + i * 0x100000;
            info->planeAddresses = {luma, luma + WIDTH * HEIGHT, 0};
            return Dlv::Picture(info, Dlv::Pcr(), false);
        }
        return Dlv::Picture();
    };

    VcuEncoderOutput output(mem);
    output.ReceiveCodec(Vcu::CODEC_AVC);
    output.Start();
    std::atomic<unsigned> pictures{0};
    std::vector<uint8_t> unit(1000, 0x42);
    const ZQ::CFunctor<void(const Dlv::Picture&)> deliver([&](const Dlv::Picture& picture) {
        output.ReceiveFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>(unit.data(), unit.size()), picture.GetPts(), 0));
        output.ReceiveFragment(Dlv::Fragment());
        ++pictures;
    });
    const ZQ::CFunctor<Dlv::Picture()> requests(request);

    VcuEncoderInput input(mem);
    input.SubscribeRequestPicture(requests);
    input.Subscribe(deliver);
    input.Configure(format);
    input.Start();
    camera.RunClock(8);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return pictures >= 20; }));
    // Subscribers leave while frames are handed on.
    input.Unsubscribe(deliver);
    const unsigned after = pictures;
    input.UnsubscribeRequestPicture(requests);
    input.Stop();
    camera.StopClock();
    output.Stop();

    EXPECT_EQ(pictures.load(), after) << "no delivery after the unsubscribe returned";
    // A capture thread that falls a frame behind the camera (a loaded
    // machine) sees a frame in the buffer before and realigns; frames go on.
    // Each picture: 1000 bytes closed to 1024, a filler closed to 512; then
    // the end of the stream.
    EXPECT_EQ(reader.BytesRead(), after * (1024u + 512u) + 512u);
    std::lock_guard<std::mutex> g(lock);
    for (bool u : used)
        EXPECT_FALSE(u) << "every buffer went back";
}

} // namespace
