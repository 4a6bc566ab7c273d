// Preview capture: strides and geometry, the unpacking of captured pictures,
// and the capture handshake with a writer standing in for the FPGA.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "hal/MemDevice.h"
#include "hal/PreviewCapturer.h"
#include "simboard/PreviewCaptureModel.h"
#include "zq/File.h"
#include "zq/MappedMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;
using Bytes = std::vector<uint8_t>;

constexpr unsigned STATUS = 0x9a130;

Info Format(Info::PixelFormat_e format, uint64_t width, uint64_t height)
{
    Info info;
    info.width = width;
    info.height = height;
    info.pixelFormat = {format, false};
    return info;
}

Bytes Channel(const Dlv::Picture& picture, unsigned index)
{
    const auto channel = picture.GetChannel(index);
    return Bytes(channel.begin(), channel.end());
}

// A captured picture as the FPGA leaves it: lines of stride bytes.
Dlv::Picture Captured(const Info& info, const Bytes& bytes, uint64_t stride)
{
    Dlv::Picture picture(info.Clone(), Dlv::Pcr(), true);
    picture.SetChannel(0, ZQ::CSlice<uint8_t>::Copy(bytes.data(), bytes.size()), stride);
    return picture;
}

// The simulated memory device with a capturer on a register model, and a
// mapping of the capture buffer of the test's own.
struct Preview : ::testing::Test {
    TestSupport::TempRoot root;
    bool made = MemDevice::CreateSim();
    TestSupport::RegisterModel mem;
    PreviewCapturer capturer{mem};
    ZQ::CFile file;
    uint8_t* buffer = nullptr;
    ZQ::CMappedMem map;

    Preview()
    {
        if (made && MemDevice::Open(file))
            buffer = static_cast<uint8_t*>(
                map.MapFile(file, PreviewCapturer::PREVIEW_PICTURE_DDR_SIZE, PreviewCapturer::PREVIEW_PICTURE_DDR_BASE));
    }
};

TEST_F(Preview, StridesAndTheGeometryRegister)
{
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{0x9a120, 0x7e000000}, {0x9a124, 8}}));
    const std::pair<uint64_t, uint64_t> strides[] = {
        {1920, 5760}, {1366, 4112}, {640, 1920}, {3840, 11520}, {4096, 12288},
        {1, 16}, {4, 16}, {5, 32}, {0, 0},
    };
    for (const auto& s : strides)
        EXPECT_EQ(PreviewCapturer::GetStride(s.first), s.second) << s.first;
    for (uint64_t w = 1; w < 2000; ++w) // the FPGA's own formula
        ASSERT_EQ(PreviewCapturer::GetStride(w), ((w - 1) / 4 * 12 + 27) & ~uint64_t{15}) << w;

    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_YUV422P, 1920, 1080)));
    EXPECT_EQ(mem.Peek(0x9a128), 5760u | 1080u << 16);
    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_RGB24, 1366, 768)));
    EXPECT_EQ(mem.Peek(0x9a128), 4112u | 768u << 16);
}

TEST_F(Preview, AGeometryBeyondTheBufferIsRefused)
{
    struct Case {
        uint64_t width, height;
        bool accepted;
    } cases[] = {
        {10920, 1024, true},   // stride 32768: exactly the 32 MiB buffer
        {10920, 1025, false},  // one line more
        {4096, 4096, false},   // 48 MiB
        {30000, 16, false},    // stride beyond its 16-bit field
        {16, 70000, false},    // height beyond its 16-bit field
    };
    mem.Preset(STATUS, 0);
    for (const Case& c : cases) {
        ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_RGB24, 640, 480)));
        mem.ClearLog();
        TestSupport::LogCapture log("qrl.previewcapturer");
        EXPECT_EQ(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_RGB24, c.width, c.height)), c.accepted)
            << c.width << "x" << c.height;
        EXPECT_EQ(mem.WritesTo(0x9a128).empty(), !c.accepted);
        EXPECT_EQ(log.Count("refused"), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            Dlv::Picture out;
            EXPECT_FALSE(capturer.RequestPicture(out)) << "no capture picture after a refusal";
            EXPECT_TRUE(out.IsEmpty());
        }
    }
}

TEST_F(Preview, UnpacksEachPictureFormat)
{
    // One line of 4 pixels: Y0 U0 V0 Y1 U1 V1 Y2 U2 V2 Y3 U3 V3, padded to the 16-byte stride.
    const Bytes line = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0x12, 0x22, 0x32, 0x13, 0x23, 0x33, 0xee, 0xee, 0xee, 0xee};
    struct Case {
        Info::PixelFormat_e format;
        std::vector<Bytes> planes;
        std::vector<uint64_t> lineSizes;
    } cases[] = {
        {Info::PIXEL_FORMAT_YUV422P, {{0x10, 0x11, 0x12, 0x13}, {0x20, 0x22}, {0x30, 0x32}}, {4, 2, 2}},
        {Info::PIXEL_FORMAT_YUV444P,
            {{0x10, 0x11, 0x12, 0x13}, {0x20, 0x21, 0x22, 0x23}, {0x30, 0x31, 0x32, 0x33}}, {4, 4, 4}},
        {Info::PIXEL_FORMAT_RGB24, {line, {}, {}}, {16, 0, 0}}, // handed over as captured
    };
    for (const Case& c : cases) {
        Dlv::Picture out;
        ASSERT_TRUE(capturer.GetTranslatePicture(Captured(Format(c.format, 4, 1), line, 16), out)) << c.format;
        ASSERT_TRUE(out.GetInfo());
        EXPECT_EQ(out.GetInfo()->pixelFormat.format, c.format);
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_EQ(Channel(out, i), c.planes[i]) << c.format << " plane " << i;
            EXPECT_EQ(out.GetLineSize(i), c.lineSizes[i]) << c.format << " plane " << i;
        }
    }
}

TEST_F(Preview, LinesKeepTheirPixelsAcrossPaddingAndOddWidths)
{
    // 3 x 2 pixels, component bytes 0xRXC (row, pixel, component), stride 16.
    Bytes bytes(32, 0xee);
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned x = 0; x < 3; ++x)
            for (unsigned c = 0; c < 3; ++c)
                bytes[r * 16 + 3 * x + c] = static_cast<uint8_t>(r << 6 | x << 4 | c);
    Dlv::Picture out;
    ASSERT_TRUE(capturer.GetTranslatePicture(Captured(Format(Info::PIXEL_FORMAT_YUV422P, 3, 2), bytes, 16), out));
    EXPECT_EQ(Channel(out, 0), (Bytes{0x00, 0x10, 0x20, 0x40, 0x50, 0x60}));
    // Chroma of the even columns of each line, in lines of 2: (0,0) (0,2) (1,0) (1,2).
    EXPECT_EQ(Channel(out, 1), (Bytes{0x01, 0x21, 0x41, 0x61}));
    EXPECT_EQ(Channel(out, 2), (Bytes{0x02, 0x22, 0x42, 0x62}));
}

TEST_F(Preview, TranslationFailuresAreLoggedOncePerRun)
{
    TestSupport::LogCapture log("qrl.previewcapturer");
    const Bytes line(16, 1);
    Dlv::Picture out;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(capturer.GetTranslatePicture(Captured(Format(Info::PIXEL_FORMAT_YUV420P, 4, 1), line, 16), out));
    EXPECT_EQ(log.Count("GetTranslatePicture Unsupport pixel format(0)"), 1u);
    EXPECT_TRUE(out.IsEmpty()) << "out is left alone";

    // A success ends the run; the next failure is reported again.
    ASSERT_TRUE(capturer.GetTranslatePicture(Captured(Format(Info::PIXEL_FORMAT_YUV444P, 4, 1), line, 16), out));
    const Bytes short15(15, 1);
    EXPECT_FALSE(capturer.GetTranslatePicture(Captured(Format(Info::PIXEL_FORMAT_YUV444P, 4, 1), short15, 16), out));
    EXPECT_FALSE(capturer.GetTranslatePicture(Captured(Format(Info::PIXEL_FORMAT_YUV444P, 4, 1), short15, 16), out));
    EXPECT_EQ(log.Count("GetTranslatePicture Input picture size(15) is not dismatch lineSize(16) height(1)"), 1u);
    EXPECT_FALSE(capturer.GetTranslatePicture(Dlv::Picture(), out)) << "no picture info";
    EXPECT_EQ(log.Lines().size(), 2u);
}

// Stands in for the FPGA's preview writer: a request (0x9a12c = 1) makes the
// status busy; some time later the writer fills the buffer and clears it.
struct Writer {
    TestSupport::RegisterModel& mem;
    std::function<void()> fill;
    std::mutex lock;
    std::condition_variable wake;
    unsigned requests = 0;
    bool done = false;
    std::thread thread;

    Writer(TestSupport::RegisterModel& m, std::function<void()> f) : mem(m), fill(std::move(f))
    {
        mem.OnWrite(0x9a12c, [this](unsigned value) {
            if (value != 1)
                return;
            mem.Preset(STATUS, 0x5);
            std::lock_guard<std::mutex> g(lock);
            ++requests;
            wake.notify_all();
        });
        thread = std::thread([this] {
            std::unique_lock<std::mutex> g(lock);
            unsigned served = 0;
            while (!done) {
                if (!wake.wait_for(g, std::chrono::seconds(5), [&] { return done || requests > served; }))
                    break;
                if (done)
                    break;
                ++served;
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                fill();
                mem.Preset(STATUS, 0);
                g.lock();
            }
        });
    }
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }
};

TEST_F(Preview, CaptureWaitsForTheWriterAndKeepsACopyOfItsOwn)
{
    ASSERT_NE(buffer, nullptr);
    const uint64_t width = 640, height = 480, stride = PreviewCapturer::GetStride(width);
    uint8_t shade = 0;
    Writer writer(mem, [&] {
        for (uint64_t r = 0; r < height; ++r)
            for (uint64_t i = 0; i < 3 * width; ++i)
                buffer[r * stride + i] = static_cast<uint8_t>(r + i + shade);
    });
    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_RGB24, width, height)));
    mem.ClearLog();

    Dlv::Picture out;
    ASSERT_TRUE(capturer.RequestPicture(out));
    EXPECT_EQ(mem.WritesTo(0x9a12c), (std::vector<unsigned>{1, 0}));
    EXPECT_GE(mem.ReadCount(STATUS), 2u) << "the capturer waited for the writer";
    const Bytes first = Channel(out, 0);
    ASSERT_EQ(first.size(), stride * height);
    EXPECT_EQ(first[21], 21);
    EXPECT_EQ(first[2 * stride + 5], 7);

    // The next capture overwrites the buffer; the picture already delivered stays.
    shade = 100;
    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_YUV444P, width, height)));
    Dlv::Picture planar;
    ASSERT_TRUE(capturer.RequestPicture(planar));
    EXPECT_EQ(Channel(out, 0), first);
    EXPECT_EQ(Channel(planar, 0)[0], 100);       // component 0 of pixel 0 of line 0
    EXPECT_EQ(Channel(planar, 1)[1], 104);       // component 1 of pixel 1: byte 4
    EXPECT_EQ(Channel(planar, 2)[width], 103);   // component 2 of pixel 0 of line 1: 1 + 2 + 100
}

TEST_F(Preview, TimeOutsWarnOncePerRunAndRecoveryIsLogged)
{
    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_YUV444P, 8, 2)));
    TestSupport::LogCapture log("qrl.previewcapturer", true);
    Dlv::Picture out;
    mem.Preset(STATUS, 0x4); // bit 2 never clears
    for (int i = 0; i < 2; ++i) {
        mem.ClearLog();
        EXPECT_FALSE(capturer.RequestPicture(out));
        EXPECT_EQ(mem.ReadCount(STATUS), PreviewCapturer::DATA_READY_POLLS);
    }
    EXPECT_TRUE(out.IsEmpty());
    auto lines = [&log](const std::string& text) {
        const auto all = log.Lines();
        return std::count(all.begin(), all.end(), text);
    };
    EXPECT_EQ(lines("wait data ready timeout"), 1);
    EXPECT_EQ(lines("data ready"), 0);

    mem.Preset(STATUS, 0xfffffff8); // other bits do not matter
    EXPECT_TRUE(capturer.RequestPicture(out));
    EXPECT_TRUE(capturer.RequestPicture(out));
    EXPECT_EQ(lines("data ready"), 1) << "the recovery is logged once";

    mem.Preset(STATUS, 0x1);
    EXPECT_FALSE(capturer.RequestPicture(out));
    EXPECT_EQ(lines("wait data ready timeout"), 2) << "a new run warns again";
}

// The simulated board's writer captures what its source shows (a 4:2:0
// picture as the display scans it out) at the geometry the capturer set,
// and black while there is none.
TEST_F(Preview, TheWriterModelCapturesItsSourcesPicture)
{
    ASSERT_NE(buffer, nullptr);
    SimBoard::PlanarPicture shown;
    shown.format = 19; // 8-bit 4:2:0
    shown.width = 8;
    shown.height = 4;
    for (unsigned i = 0; i < 32; ++i)
        shown.bytes.push_back(static_cast<uint8_t>(40 + 5 * i)); // Y
    shown.bytes.insert(shown.bytes.end(), 8, 100);               // Cb
    shown.bytes.insert(shown.bytes.end(), 8, 200);               // Cr
    bool showing = false;
    SimBoard::PreviewCaptureModel writer(mem.Model(), [&](unsigned, unsigned) { return showing ? shown : SimBoard::PlanarPicture(); });
    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_YUV444P, 8, 4)));

    const struct {
        const char* name;
        bool showing;
        Bytes y, cb, cr;
    } cases[] = {
        {"nothing shown", false, Bytes(32, 16), Bytes(32, 128), Bytes(32, 128)},
        {"a picture shown", true, Bytes(shown.bytes.begin(), shown.bytes.begin() + 32), Bytes(32, 100),
         Bytes(32, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        showing = c.showing;
        Dlv::Picture out;
        ASSERT_TRUE(capturer.RequestPicture(out));
        EXPECT_EQ(Channel(out, 0), c.y);
        EXPECT_EQ(Channel(out, 1), c.cb);
        EXPECT_EQ(Channel(out, 2), c.cr);
    }
    EXPECT_EQ(writer.Captures(), 2u);
}

// With a version of the source's picture, the writer draws a picture once:
// a request for the same version at the same geometry finds it still in the
// buffer, while a new version or another geometry is drawn afresh.
TEST_F(Preview, TheWriterModelDrawsEachVersionOfItsSourceOnce)
{
    ASSERT_NE(buffer, nullptr);
    uint8_t luma = 0;
    uint64_t version = 0;
    std::atomic<unsigned> drawn{0};
    SimBoard::PreviewCaptureModel writer(
        mem.Model(),
        [&](unsigned width, unsigned height) {
            ++drawn;
            SimBoard::PlanarPicture picture;
            picture.format = 19; // 8-bit 4:2:0
            picture.width = width;
            picture.height = height;
            picture.bytes.assign(size_t{width} * height, luma);
            picture.bytes.resize(size_t{width} * height * 3 / 2, 128);
            return picture;
        },
        [&] { return version; });

    const struct {
        const char* name;
        uint64_t version;
        uint8_t luma;
        unsigned width;
        unsigned drawn;  // the source's pictures so far
        uint8_t got;     // the luma captured
    } cases[] = {
        {"the first picture", 1, 50, 8, 1, 50},
        {"the same version again", 1, 60, 8, 1, 50},
        {"a new version", 2, 70, 8, 2, 70},
        {"another geometry", 2, 80, 12, 3, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        version = c.version;
        luma = c.luma;
        ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_YUV444P, c.width, 4)));
        Dlv::Picture out;
        ASSERT_TRUE(capturer.RequestPicture(out));
        EXPECT_EQ(drawn.load(), c.drawn);
        EXPECT_EQ(Channel(out, 0), Bytes(size_t{c.width} * 4, c.got));
    }
    EXPECT_EQ(writer.Captures(), 4u);
}

} // namespace

namespace {

// The writer makes its picture with the window free (the other devices of
// the window go on meanwhile), its status reading busy until the picture is
// in the buffer.
TEST_F(Preview, TheWriterMakesItsPictureWithTheWindowFreeAndReadsBusyMeanwhile)
{
    ASSERT_NE(buffer, nullptr);
    // Another thread of the window, started by the source: it gets through
    // while the writer is at work.
    std::thread other;
    std::promise<unsigned> seen;
    std::future<unsigned> statusSeen = seen.get_future();
    bool windowFree = false;
    SimBoard::PreviewCaptureModel writer(mem.Model(), [&](unsigned, unsigned) {
        other = std::thread([&] {
            std::lock_guard<SimBoard::FpgaWindowModel> hold(mem.Model());
            seen.set_value(mem.Peek(STATUS));
        });
        windowFree = statusSeen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return SimBoard::PlanarPicture();
    });
    ASSERT_TRUE(capturer.PreparePicture(Format(Info::PIXEL_FORMAT_YUV444P, 8, 4)));
    Dlv::Picture out;
    const bool captured = capturer.RequestPicture(out);
    other.join();
    ASSERT_TRUE(captured);
    EXPECT_TRUE(windowFree);
    const unsigned statusMeanwhile = statusSeen.get();
    EXPECT_EQ(statusMeanwhile & SimBoard::PreviewCaptureModel::STATUS_BUSY, SimBoard::PreviewCaptureModel::STATUS_BUSY);
    EXPECT_EQ(mem.Peek(STATUS), 0u);
    EXPECT_EQ(Channel(out, 0), Bytes(32, 16)) << "black: the source had no picture";
    EXPECT_EQ(writer.Captures(), 1u);
}

} // namespace
