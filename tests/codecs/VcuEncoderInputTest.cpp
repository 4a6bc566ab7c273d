// The capture input on a register window with the write-DMA model ("the
// camera") filling buffers of the simulated DDR, lent by a pool of the test
// in place of the encoder engine.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "codecs/VcuEncoderInput.h"
#include "hal/MemDevice.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/WriteDmaModel.h"
#include "zq/Time.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using Camera = SimBoard::WriteDmaModel;
constexpr unsigned WRAPPER = Camera::WRAPPER;
constexpr unsigned LATCH = WRAPPER + 0x50;
constexpr unsigned LINES = WRAPPER + 0xA0;
constexpr unsigned DONE = WRAPPER + 0xB0;
constexpr uint32_t POOL_BASE = 0x60000000;
constexpr uint32_t POOL_STEP = 0x800000;

// Source buffers of the simulated DDR, lent like the engine's: a buffer is
// free again once the last picture of it is gone.
struct Pool {
    Dlv::PictureInfo_t format;
    std::mutex lock;
    std::vector<bool> used = std::vector<bool>(4, false);
    std::atomic<int> requests{0};
    std::atomic<bool> dry{false};

    static uint32_t Luma(unsigned i) { return POOL_BASE + i * POOL_STEP; }
    uint32_t Chroma(unsigned i) const { return Luma(i) + static_cast<uint32_t>(format.width * format.height); }

    Dlv::Picture Request()
    {
        ++requests;
        if (dry)
            return Dlv::Picture();
        std::lock_guard<std::mutex> g(lock);
        for (unsigned i = 0; i < used.size(); ++i) {
            if (used[i])
                continue;
            used[i] = true;
            std::shared_ptr<VcuPictureInfo_t> info(new VcuPictureInfo_t, [this, i](VcuPictureInfo_t* p) {
                std::lock_guard<std::mutex> g(lock);
                used[i] = false;
                delete p;
            });
            static_cast<Dlv::PictureInfo_t&>(*info) = format;
            info->planeAddresses = {Luma(i), Chroma(i), 0};
            info->planePitches = {static_cast<uint32_t>(format.width), static_cast<uint32_t>(format.width), 0};
            return Dlv::Picture(info, Dlv::Pcr(), false);
        }
        return Dlv::Picture();
    }
    int InUse()
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (bool u : used)
            n += u;
        return n;
    }
};

struct Received {
    uint32_t luma;
    uint64_t pts;
    uint64_t at; // GetTicks1M on arrival
    uint8_t lumaByte;
    uint8_t chromaByte;
};

struct CaptureTest : ::testing::Test {
    TestSupport::TempRoot root;
    bool made = MemDevice::CreateSim();
    TestSupport::RegisterModel mem;
    Camera camera{mem.Model()};
    SimBoard::PhysicalMemory ddr{POOL_BASE, 4 * POOL_STEP};
    Pool pool;
    std::mutex lock;
    std::vector<Received> received;
    VcuEncoderInput input{mem};
    ZQ::CFunctor<Dlv::Picture()> request{&pool, &Pool::Request};
    ZQ::CFunctor<void(const Dlv::Picture&)> deliver{this, &CaptureTest::OnPicture};

    void OnPicture(const Dlv::Picture& picture)
    {
        auto info = std::dynamic_pointer_cast<const VcuPictureInfo_t>(picture.GetInfo());
        ASSERT_TRUE(info);
        Received r{info->planeAddresses[0], picture.GetPts().GetValue(), ZQ::Time::GetTicks1M(),
            ddr.At(info->planeAddresses[0])[0], ddr.At(info->planeAddresses[1])[0]};
        std::lock_guard<std::mutex> g(lock);
        received.push_back(r);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return received.size();
    }
    Received Last()
    {
        std::lock_guard<std::mutex> g(lock);
        return received.back();
    }
    size_t Latches() { return camera.Latches(); }

    void Begin(Dlv::PictureInfo_t::PixelFormat_e format, VcuLatencyMode_e mode = VcuLatencyMode_e(3),
        unsigned width = 1920, unsigned height = 1080)
    {
        pool.format.width = width;
        pool.format.height = height;
        pool.format.frameRateNum = 60;
        pool.format.pixelFormat = {format, true};
        input.SubscribeRequestPicture(request);
        input.Subscribe(deliver);
        input.Configure(pool.format);
        input.ConfigureLatencyMode(mode);
        input.Start();
    }
    // One frame of the camera once the capture waits with its next buffer
    // latched (latches: how many it must have latched by then) and the DMA
    // runs: the capture thread starts it just after the latch, and a step
    // before that makes no frame.
    void Frame(size_t latches)
    {
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Latches() >= latches; })) << "latches " << Latches();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return camera.Step(); })) << "the DMA never ran";
    }
    void End()
    {
        input.Unsubscribe(deliver);
        input.UnsubscribeRequestPicture(request);
        input.Stop();
    }
};

TEST_F(CaptureTest, NormalLatencyHandsOverEachFilledBufferWithItsBeginTime)
{
    ASSERT_TRUE(made && ddr.IsMapped());
    TestSupport::LogCapture log("qrl.vcuencin");
    Begin(Dlv::PictureInfo_t::PIXEL_FORMAT_NV12);
    Frame(1); // the first frame after the set-up: not handed on
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Latches() >= 2; }));
    EXPECT_EQ(Count(), 0u);

    for (unsigned k = 0; k < 6; ++k) {
        const uint64_t before = ZQ::Time::GetTicks1M();
        Frame(2 + k);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == k + 1; }));
        const Received r = Last();
        // Frame k + 2 completed in the buffer the set-up began with, then in
        // each buffer latched while the frame before ran.
        EXPECT_EQ(r.luma, mem.Peek(WRAPPER + 0x40)) << "the buffer the frame completed in";
        EXPECT_EQ(r.lumaByte, Camera::LumaByte(k + 2, 0));
        EXPECT_EQ(r.chromaByte, Camera::ChromaByte(k + 2, 0));
        // The hardware clock runs 1000 s ahead; the time stamp is on ours.
        EXPECT_GE(r.pts, before);
        EXPECT_LE(r.pts, r.at);
    }
    EXPECT_EQ(log.Count("err ready frame"), 0u);
    EXPECT_EQ(mem.Peek(0x98028), 19u) << "NV12 is written as Y_UV8_420";
    End();
    EXPECT_EQ(pool.InUse(), 0) << "every buffer went back";
}

TEST_F(CaptureTest, AFrameInAnUnexpectedBufferIsReportedAndCaptureRealigns)
{
    ASSERT_TRUE(made);
    TestSupport::LogCapture log("qrl.vcuencin");
    Begin(Dlv::PictureInfo_t::PIXEL_FORMAT_NV12);
    Frame(1);
    Frame(2);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 1 && Latches() >= 3; }));

    // The frame in progress (into buffer 1) ends up in buffer 3.
    camera.CompleteInto(Pool::Luma(3), Pool::Luma(3) + 1920 * 1080);
    ASSERT_TRUE(camera.Step());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 2; }));
    EXPECT_EQ(Last().luma, Pool::Luma(1)) << "the expected buffer is handed on anyway";
    EXPECT_EQ(log.Count("err ready frame"), 1u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "expect %08x but %08x", Pool::Luma(1), Pool::Luma(3));
    EXPECT_EQ(log.Count(expected), 1u);

    // The next done flag realigns; from then on frames and buffers agree.
    ASSERT_TRUE(camera.Step());
    Frame(4);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 3; }));
    Frame(5);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 4; }));
    EXPECT_EQ(log.Count("err ready frame"), 1u);
    End();
}

TEST_F(CaptureTest, NormalLatencyGoesOnWhenTheDmaFallsBackToTheSafePlanes)
{
    ASSERT_TRUE(made);
    TestSupport::LogCapture log("qrl.vcuencin");
    // A frame that begins before the capture latched the next buffer goes
    // into the safe planes: the capture finds the DMA there, latches and
    // goes on (reporting the frame that missed its buffer).
    camera.SetSafeFallback(true);
    Begin(Dlv::PictureInfo_t::PIXEL_FORMAT_NV12);
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        camera.Step();
        return Count() >= 4;
    })) << "the capture waits for a buffer the DMA does not write";
    End();
    std::lock_guard<std::mutex> g(lock);
    for (const Received& r : received)
        EXPECT_TRUE(r.luma >= Pool::Luma(0) && r.luma <= Pool::Luma(3)) << std::hex << r.luma;
    EXPECT_GE(log.Count("but 7b000000"), 1u);
}

TEST_F(CaptureTest, LowLatencyHandsOverOnceTheLineCounterPassesTheDelay)
{
    ASSERT_TRUE(made);
    TestSupport::LogCapture log("qrl.vcuencin");
    input.ConfigureDelay(35);
    Begin(Dlv::PictureInfo_t::PIXEL_FORMAT_NV12, VCU_LATENCY_MODE_LOW);
    Frame(1);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Latches() >= 1 && pool.InUse() == 2; }));

    for (unsigned k = 0; k < 3; ++k) {
        // 378 of 1080 lines is 35 %: not yet.
        mem.ClearLog();
        ASSERT_TRUE(camera.AdvanceLines(378));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return mem.ReadCount(LINES) > 10; }));
        EXPECT_EQ(Count(), k);
        // One more line and the frame still being written goes.
        const uint64_t before = ZQ::Time::GetTicks1M();
        ASSERT_TRUE(camera.AdvanceLines(1));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == k + 1; }));
        const Received r = Last();
        EXPECT_EQ(r.luma, mem.Peek(Camera::CORE + 0x30)) << "the buffer being written";
        EXPECT_EQ(r.lumaByte, Camera::LumaByte(k + 2, 0)) << "its first lines are in";
        EXPECT_GE(r.pts + 1000000, before) << "began before the hand-over, on our clock";
        EXPECT_LE(r.pts, r.at);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Latches() >= k + 2; }));
        ASSERT_TRUE(camera.Step());
    }
    EXPECT_EQ(log.Count("err ready frame"), 0u);
    End();
}

TEST_F(CaptureTest, FourTwoZeroFormatsSwitchTheConversionOnAndFourTwoTwoOff)
{
    ASSERT_TRUE(made);
    TestSupport::LogCapture log("qrl.vcuencin", true);
    const struct {
        Dlv::PictureInfo_t::PixelFormat_e format;
        unsigned memoryFormat;
        bool convert;
    } cases[] = {
        {Dlv::PictureInfo_t::PIXEL_FORMAT_NV16, 18, false},
        {Dlv::PictureInfo_t::PIXEL_FORMAT_NV12, 19, true},
        {Dlv::PictureInfo_t::PIXEL_FORMAT_P210, 22, false},
        {Dlv::PictureInfo_t::PIXEL_FORMAT_P010, 23, true},
    };
    pool.format.width = 640;
    pool.format.height = 360;
    input.SubscribeRequestPicture(request);
    input.Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memoryFormat);
        log.Clear();
        pool.format.pixelFormat = {c.format, true};
        input.Configure(pool.format);
        // The set-up comes once the frame the capture waits for is over.
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            camera.Step();
            return mem.Peek(0x98028) == c.memoryFormat;
        }));
        EXPECT_EQ((mem.Peek(WRAPPER + 0x14) & 0x10) != 0, c.convert);
        EXPECT_EQ(log.Count("enable the conversion of yuv422"), c.convert ? 1u : 0u);
    }
    input.UnsubscribeRequestPicture(request);
    input.Stop();
}

TEST_F(CaptureTest, WithoutBuffersTheThreadWaitsAndHandsNothingOn)
{
    ASSERT_TRUE(made);
    pool.dry = true;
    const uint64_t start = ZQ::Time::GetTicks1K();
    Begin(Dlv::PictureInfo_t::PIXEL_FORMAT_NV12);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return pool.requests >= 5; }));
    const uint64_t elapsed = ZQ::Time::GetTicks1K() - start;
    EXPECT_LE(static_cast<uint64_t>(pool.requests.load()), elapsed / 10 + 2) << "one request every 10 ms at most";
    EXPECT_EQ(Latches(), 0u) << "no set-up without a buffer";
    camera.Step();
    EXPECT_EQ(Count(), 0u);

    // Once buffers come the set-up runs.
    pool.dry = false;
    Frame(1);
    End();
}

TEST_F(CaptureTest, StopReturnsWithAStalledDmaAndLeavesTheSafePlanesLatched)
{
    ASSERT_TRUE(made);
    Begin(Dlv::PictureInfo_t::PIXEL_FORMAT_NV12);
    Frame(1);
    Frame(2);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 1 && Latches() >= 3; }));
    camera.SetStalled(true);
    mem.ClearLog();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return mem.ReadCount(DONE) > 3; })) << "waiting for the DMA";

    input.Unsubscribe(deliver);
    input.UnsubscribeRequestPicture(request);
    const uint64_t start = ZQ::Time::GetTicks1K();
    input.Stop();
    EXPECT_LT(ZQ::Time::GetTicks1K() - start, uint64_t{VcuEncoderInput::MAX_DRAIN_WAIT_MS})
        << "the thread acknowledged; Stop did not run into its limit";

    EXPECT_EQ(pool.InUse(), 0);
    EXPECT_EQ(mem.Peek(WRAPPER + 0x20), 0x7B000000u);
    EXPECT_EQ(mem.Peek(WRAPPER + 0x24), 8u);
    EXPECT_EQ(mem.Peek(WRAPPER + 0x28), 0x7C000000u);
    EXPECT_EQ(mem.Peek(WRAPPER + 0x2C), 8u);
    const auto latch = mem.WritesTo(LATCH);
    ASSERT_GE(latch.size(), 3u);
    EXPECT_EQ(std::vector<unsigned>(latch.end() - 3, latch.end()), (std::vector<unsigned>{0, 1, 0}));
    EXPECT_EQ(mem.Peek(WRAPPER + 0x18), 0u) << "the DMA is off";

    // Whatever the DMA does now, it writes into the safe planes.
    camera.SetStalled(false);
    mem.Write(WRAPPER + 0x18, 1);
    ASSERT_TRUE(camera.Step());
    EXPECT_EQ(mem.Peek(WRAPPER + 0x40), 0x7B000000u);
}

TEST_F(CaptureTest, ADescriptionWithoutPixelFormatIsRefused)
{
    TestSupport::LogCapture log("qrl.vcuencin");
    Dlv::PictureInfo_t info;
    info.width = 1920;
    info.height = 1080;
    input.Configure(info);
    EXPECT_EQ(log.Count("VcuEncoderInput:: Invalid frame info! This should never happen"), 1u);
    input.SubscribeRequestPicture(request);
    input.Start();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return pool.requests >= 3; }));
    EXPECT_EQ(Latches(), 0u) << "nothing to set up";
    input.UnsubscribeRequestPicture(request);
    input.Stop();
}

} // namespace
