// The decoded-picture output against the read-DMA model ("display"):
// hardware pictures whose planes lie in the simulated DDR, the DMA set up at
// the first picture of a format, latched at every further one, and its
// output switched on by the owner or by the picture count.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "codecs/VcuDecoderOutput.h"
#include "codecs/VcuPicture.h"
#include "hal/MemDevice.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/ReadDmaModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;
using Display = SimBoard::ReadDmaModel;

// The two planes lie 0x400000 bytes apart, which leaves room for the largest luma plane used here
// (1536 * 720 = 1105920 bytes) and for a second picture 0x200000 further on.
constexpr uint64_t LUMA = 0x10000000;
constexpr uint64_t CHROMA = 0x10400000;
// A write to this register marks a DMA set-up: the tests count such writes to tell a set-up from a
// mere latch.
constexpr unsigned FORMAT_REG = Display::CORE + 0x28;

// Builds a picture that carries its own plane addresses and pitches in a VcuPictureInfo_t. The
// output passes over a picture with only the base Info, so the derived type matters here. The
// third plane stays 0 because the formats used have two.
Dlv::Picture HwPicture(Info::PixelFormat_e format, unsigned width, unsigned height, uint32_t lumaPitch,
    uint32_t chromaPitch, uint32_t luma = LUMA, uint32_t chroma = CHROMA)
{
    auto info = std::make_shared<VcuPictureInfo_t>();
    info->width = width;
    info->height = height;
    info->frameRateNum = 60;
    info->pixelFormat = {format, true};
    info->scanType = Info::SCAN_TYPE_PROGRESSIVE;
    info->planeAddresses = {luma, chroma, 0};
    info->planePitches = {lumaPitch, chromaPitch, 0};
    return Dlv::Picture(info, Dlv::Pcr(), true);
}

// Member order matters: display is built on the model inside mem and output holds on to mem, so
// mem comes before both and is destroyed after them. The result of CreateSim is kept in made
// because a member initialiser cannot assert; each test checks it first.
struct DecOutTest : ::testing::Test {
    TestSupport::TempRoot root;
    bool made = MemDevice::CreateSim();
    TestSupport::RegisterModel mem;
    Display display{mem.Model()};
    TestSupport::LogCapture log{"qrl.vcudecout", true};
    VcuDecoderOutput output{mem};

    // Pictures of one format at alternating buffers.
    void Feed(unsigned count, const Dlv::Picture& picture)
    {
        for (unsigned i = 0; i < count; ++i)
            output.ReceivePicture(picture);
    }
};

// One configuration with the set-up expected from it. A delay of -1 gives 8000 and 2000, while 0
// is kept as a real value. FIFO depths count only when both are given: low 2 with high -1 still
// yields the 1 and 3 of B-frames or latency mode 1. Given depths are cut to their low byte, so
// 0x1ff becomes 0xff and 0x203 becomes 3.
struct SetUpCase {
    const char* name;
    VcuDecodeOutputConfig_t config;
    Info::PixelFormat_e pixelFormat;
    uint32_t chromaPitch;
    unsigned format;
    // True for the 4:2:0 formats NV12 and P010, false for the 4:2:2 formats NV16 and P210.
    bool convert;
    unsigned delay1, delay2, fifoLow, fifoHigh;
};

TEST_F(DecOutTest, TheFirstPictureSetsTheDmaUpFromTheConfiguration)
{
    ASSERT_TRUE(made);
    // config: log frequency, delay 1, delay 2, FIFO low, FIFO high, B-frames, latency mode.
    const SetUpCase cases[] = {
        {"defaults", {0, -1, -1, -1, -1, false, 0}, Info::PIXEL_FORMAT_NV12, 1536, 19, true, 8000, 2000, 0, 1},
        {"zero delays, B-frames", {0, 0, 0, 2, -1, true, 0}, Info::PIXEL_FORMAT_NV16, 1536, 18, false, 0, 0, 1, 3},
        {"latency mode 1", {0, 100, 200, -1, -1, false, 1}, Info::PIXEL_FORMAT_P010, 1536, 23, true, 100, 200, 1, 3},
        {"both FIFO depths", {0, -1, -1, 2, 4, true, 1}, Info::PIXEL_FORMAT_P210, 1536, 22, false, 8000, 2000, 2, 4},
        {"FIFO low bytes", {0, -1, -1, 0x1ff, 0x203, false, 0}, Info::PIXEL_FORMAT_NV12, 1536, 19, true, 8000, 2000,
            0xff, 3},
        {"pitches differ", {0, -1, -1, -1, -1, false, 0}, Info::PIXEL_FORMAT_NV12, 2048, 19, true, 8000, 2000, 0, 1},
    };
    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one display and one log, so both are emptied first; otherwise the
        // picture count of 1 and the absence of the pitch message would fail on leftovers.
        display.ClearPictures();
        log.Clear();
        output.Configure(c.config);
        output.Start();
        output.ReceivePicture(HwPicture(c.pixelFormat, 1280, 720, 1536, c.chromaPitch));
        const Display::Setup s = display.GetSetup();
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.stride, 1536u) << "the luma pitch";
        EXPECT_EQ(s.width, 1280u);
        EXPECT_EQ(s.height, 720u);
        EXPECT_EQ(s.convert, c.convert);
        EXPECT_EQ(s.delay1, c.delay1);
        EXPECT_EQ(s.delay2, c.delay2);
        EXPECT_EQ(s.fifoLow, c.fifoLow);
        EXPECT_EQ(s.fifoHigh, c.fifoHigh);
        // One picture is far below the count that switches the output on, and nobody has allowed
        // it yet.
        EXPECT_FALSE(s.outputEnabled);
        ASSERT_EQ(display.PictureCount(), 1u);
        EXPECT_EQ(display.Pictures()[0].plane0, LUMA);
        EXPECT_EQ(display.Pictures()[0].plane1, CHROMA);
        // Compares two truth values, so the message must appear when the pitches differ and must
        // be missing when they match.
        EXPECT_EQ(log.Contains("y pitch 1536 is not same as uv pitch 2048"), c.chromaPitch != 1536);
        // Without the stop, the last two cases, both NV12 at the same size, would count as one
        // running format and the second would not set the DMA up.
        output.Stop();
    }
}

TEST_F(DecOutTest, LaterPicturesOnlyLatchTheirPlanes)
{
    ASSERT_TRUE(made);
    output.Start();
    output.ReceivePicture(HwPicture(Info::PIXEL_FORMAT_NV12, 1280, 720, 1280, 1280));
    // Drops the writes of the first set-up, so that whatever is seen from here on comes from later
    // pictures.
    mem.ClearLog();
    output.ReceivePicture(HwPicture(Info::PIXEL_FORMAT_NV12, 1280, 720, 1280, 1280, LUMA + 0x200000, CHROMA + 0x200000));
    EXPECT_TRUE(mem.WritesTo(FORMAT_REG).empty()) << "the DMA was set up again";
    const auto pictures = display.Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1].plane0, LUMA + 0x200000);
    EXPECT_EQ(pictures[1].plane1, CHROMA + 0x200000);

    // Another format sets the DMA up again.
    output.ReceivePicture(HwPicture(Info::PIXEL_FORMAT_NV16, 1280, 720, 1280, 1280));
    // The register log still reaches back to the second picture, so a single 18 shows one new
    // set-up and none before it.
    EXPECT_EQ(mem.WritesTo(FORMAT_REG), (std::vector<unsigned>{18}));
}

TEST_F(DecOutTest, TheOutputComesOnAtThe136thPictureOrWhenAllowed)
{
    ASSERT_TRUE(made);
    const Dlv::Picture picture = HwPicture(Info::PIXEL_FORMAT_NV12, 128, 16, 128, 128);
    output.Start();
    // One picture short of the threshold: 135 pictures pass with the output off, and the next one
    // switches it on.
    Feed(135, picture);
    EXPECT_FALSE(display.GetSetup().outputEnabled);
    Feed(1, picture);
    EXPECT_TRUE(display.GetSetup().outputEnabled);
    EXPECT_TRUE(log.Contains("Start to enable output, m_IgnoreCnt = 135"));
    // Taken as a baseline, so the check needs no fixed number of writes for enabling; ten more
    // pictures must add none.
    const size_t enables = mem.WritesTo(Display::WRAPPER + 0x54).size();
    Feed(10, picture);
    EXPECT_EQ(mem.WritesTo(Display::WRAPPER + 0x54).size(), enables) << "enabled once";

    // Stop turns it off; Start after Stop sets the DMA up again, and the
    // flag set before the second picture enables it there.
    output.Stop();
    EXPECT_FALSE(display.GetSetup().outputEnabled);
    mem.ClearLog();
    output.Start();
    Feed(1, picture);
    EXPECT_EQ(mem.WritesTo(FORMAT_REG).size(), 1u);
    EXPECT_FALSE(display.GetSetup().outputEnabled);
    // Set between two pictures of the same format, so the enabling has to happen on the latch
    // path, without a new set-up.
    output.SetOutputEnable(true);
    Feed(1, picture);
    EXPECT_TRUE(display.GetSetup().outputEnabled);
    EXPECT_TRUE(log.Contains("Start to enable output, m_IgnoreCnt = 1"));

    // A format change leaves the output as it is.
    mem.ClearLog();
    // Only the pixel format differs from the pictures before. The DMA is set up once more, but the
    // enable register must not be touched while the output is on.
    Feed(1, HwPicture(Info::PIXEL_FORMAT_NV16, 128, 16, 128, 128));
    EXPECT_EQ(mem.WritesTo(FORMAT_REG).size(), 1u);
    EXPECT_TRUE(mem.WritesTo(Display::WRAPPER + 0x54).empty());
}

TEST_F(DecOutTest, PicturesAreIgnoredWhileStoppedAndWhenNotHardwarePictures)
{
    ASSERT_TRUE(made);
    const Dlv::Picture picture = HwPicture(Info::PIXEL_FORMAT_NV12, 1280, 720, 1280, 1280);
    // Nothing has called Start yet, so the three pictures that follow must not cause a single
    // register write.
    mem.ClearLog();
    Feed(3, picture);
    EXPECT_TRUE(mem.Writes().empty());

    output.Start();
    // This picture claims to be hardware in both its format and its constructor flag, yet has no
    // VcuPictureInfo_t and so no plane addresses to latch.
    auto plain = std::make_shared<Info>();
    plain->width = 1280;
    plain->height = 720;
    plain->pixelFormat = {Info::PIXEL_FORMAT_NV12, true};
    output.ReceivePicture(Dlv::Picture(plain, Dlv::Pcr(), true));
    output.ReceivePicture(Dlv::Picture());
    // The log has not been cleared since before Start, so this also shows that Start alone writes
    // no register; the set-up waits for a usable picture.
    EXPECT_TRUE(mem.Writes().empty());
    EXPECT_EQ(display.PictureCount(), 0u);

    // The first picture after a stop request acknowledges it and is dropped.
    output.ReceivePicture(picture);
    output.Stop();
    mem.ClearLog();
    output.ReceivePicture(picture);
    EXPECT_TRUE(mem.Writes().empty());
    // The one picture counted is the one received before Stop.
    EXPECT_EQ(display.PictureCount(), 1u);
}

TEST_F(DecOutTest, TheDisplayHashesThePictureAsPlanarYCbCr)
{
    ASSERT_TRUE(made);
    // A 64x4 4:2:0 and 4:2:2 picture with 128-byte lines.
    for (const bool is420 : {true, false}) {
        SCOPED_TRACE(is420 ? "4:2:0" : "4:2:2");
        const unsigned w = 64, h = 4, pitch = 128, chromaLines = is420 ? h / 2 : h;
        // Covers everything from the luma start to the end of a four-line chroma plane, the 4:2:2
        // case. It is mapped anew in each pass and released at the end of it.
        SimBoard::PhysicalMemory ddr(LUMA, CHROMA - LUMA + pitch * h);
        ASSERT_TRUE(ddr.IsMapped());
        std::vector<uint8_t> y, cb, cr;
        for (unsigned r = 0; r < h; ++r)
            for (unsigned x = 0; x < pitch; ++x) {
                *ddr.At(LUMA + r * pitch + x) = static_cast<uint8_t>(x < w ? r * 7 + x : 0xEE);
                // Only the 64 visible bytes of a line go into the expected data. The 0xEE padding
                // lies outside the range of the pattern values, so a reader that ignores the width
                // or the pitch gets another hash.
                if (x < w)
                    y.push_back(static_cast<uint8_t>(r * 7 + x));
            }
        for (unsigned r = 0; r < chromaLines; ++r)
            for (unsigned x = 0; x < pitch; ++x) {
                const uint8_t v = static_cast<uint8_t>(x < w ? 100 + r * 3 + x : 0xEE);
                *ddr.At(CHROMA + r * pitch + x) = v;
                if (x < w)
                    (x % 2 ? cr : cb).push_back(v);
            }
        // The expected order is all of Y, then Cb, then Cr: 256 + 64 + 64 bytes for 4:2:0 and 256
        // + 128 + 128 for 4:2:2.
        std::vector<uint8_t> planar = y;
        planar.insert(planar.end(), cb.begin(), cb.end());
        planar.insert(planar.end(), cr.begin(), cr.end());

        display.ClearPictures();
        output.Start();
        output.ReceivePicture(HwPicture(is420 ? Info::PIXEL_FORMAT_NV12 : Info::PIXEL_FORMAT_NV16, w, h, pitch, pitch));
        // Ends the pass so that the next Start begins afresh with the other format.
        output.Stop();
        ASSERT_EQ(display.PictureCount(), 1u);
        EXPECT_EQ(display.Pictures()[0].md5, Display::Md5Hex(planar));
    }
}

} // namespace
