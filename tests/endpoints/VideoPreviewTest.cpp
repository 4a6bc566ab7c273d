// Video preview: the output size, colour bars through capture, scaling and
// JPEG checked by ffprobe and djpeg, the debounced input status, the
// preview off at start, failed writes that keep the previous image, the
// pauses of the thread on the test clock, and the preview without scaler.

#include "PreviewFixture.h"

#include "LogCapture.h"
#include "RealPeer.h"
#include "TestEngine.h"
#include "WaitFor.h"
#include "dlv/PictureScaler.h"
#include "dlv/Plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>

namespace EndpointsTest {
namespace {

using Info = Dlv::PictureInfo_t;
namespace fs = std::filesystem;

// The numbers as the input settings carry them; the tests send them as text. Format 23 is 1280x720
// progressive.
constexpr unsigned FORMAT_720P60 = 23;
constexpr unsigned CHROMA_RGB = 1;
constexpr unsigned CHROMA_420 = 2;
constexpr unsigned CHROMA_422 = 3;
constexpr unsigned CHROMA_444 = 4;

// BT.601 colour bars, limited range (Y, Cb, Cr).
const std::vector<std::array<uint8_t, 3>> YUV_BARS = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {107, 202, 222}, {82, 90, 240},  {41, 240, 110}, {16, 128, 128},
};
// The same eight colours in the same order as YUV_BARS, but in full range, so bar i can be
// compared by index in either table.
const std::vector<std::array<uint8_t, 3>> RGB_BARS = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

// Expands limited range to 0..255 and clamps, since rounded bar values can land just outside.
// Yellow {210, 16, 146}: y = 1.164 * 194 = 225.8, so red is 225.8 + 28.7 = 254.5, green 255.1 is
// cut to 255 and blue -0.1 to 0.
std::array<double, 3> ToRgb(const std::array<uint8_t, 3>& yuv)
{
    const double y = 1.164 * (yuv[0] - 16.0);
    const double cb = yuv[1] - 128.0;
    const double cr = yuv[2] - 128.0;
    auto clamp = [](double v) { return std::min(255.0, std::max(0.0, v)); };
    return {clamp(y + 1.596 * cr), clamp(y - 0.392 * cb - 0.813 * cr), clamp(y + 2.017 * cb)};
}

// A binary PPM as djpeg writes it.
struct Ppm {
    unsigned width = 0;
    unsigned height = 0;
    std::string pixels;

    // Returns false for a file that is missing, cut short or of another kind: the magic stays
    // empty or the size differs. For 640x360 exactly 691200 bytes must follow the header.
    bool Load(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        unsigned maxValue = 0;
        in >> magic >> width >> height >> maxValue;
        // One whitespace byte separates the header from the pixels. Left in place it would shift
        // every component by one; skipping more could swallow pixel bytes that look like spaces.
        in.get();
        pixels.assign(std::istreambuf_iterator<char>(in), {});
        return magic == "P6" && maxValue == 255 && pixels.size() == size_t(width) * height * 3;
    }
    // The mean colour of the middle half of bar i of n (middle half of the lines).
    std::array<double, 3> BarMean(size_t i, size_t n) const
    {
        // A quarter of the bar is left out at both sides, where scaling and JPEG blend
        // neighbouring colours. With 640 pixels and 8 bars, bar 1 spans 80..159 and columns
        // 100..139 are averaged. The bar has to be wide enough to leave at least one column, or
        // the mean would divide by zero.
        const size_t x0 = width * i / n + width / n / 4;
        const size_t x1 = width * (i + 1) / n - width / n / 4;
        std::array<double, 3> sum{};
        size_t count = 0;
        for (size_t r = height / 4; r < height * 3 / 4; ++r)
            for (size_t x = x0; x < x1; ++x, ++count)
                for (size_t c = 0; c < 3; ++c)
                    sum[c] += static_cast<uint8_t>(pixels[(r * width + x) * 3 + c]);
        for (auto& s : sum)
            s /= static_cast<double>(count);
        return sum;
    }
};

TEST(PreviewSize, OutputSizeFollowsTheAspectLock)
{
    struct Case {
        uint64_t inW, inH;
        uint32_t lock;
        uint64_t setW, setH;
        uint64_t outW, outH;
    };
    const Case cases[] = {
        {3840, 2160, 1, 1280, 0, 1280, 720},
        {3840, 2160, 1, 1279, 0, 1279, 720}, // 719.4 truncated, made even
        {1920, 1080, 2, 0, 480, 854, 480},   // 853.3 truncated, made even
        {1920, 1080, 0, 300, 200, 300, 200}, // as set
        {1920, 1080, 7, 300, 200, 300, 200},
    };
    // Lock 1 keeps the width and derives the height, lock 2 the reverse, and 0 and 7 take both as
    // set. Only the derived side is made even, upwards: 1279 * 2160 / 3840 = 719.4 becomes 719,
    // then 720, while the odd 1279 stays.
    for (const Case& c : cases) {
        Info p;
        p.width = c.inW;
        p.height = c.inH;
        VideoPreview::PreviewOutInfo_t o;
        o.aspectLock = static_cast<VideoPreview::PreviewAspectLock_e>(c.lock);
        o.width = c.setW;
        o.height = c.setH;
        uint64_t w = 0, h = 0;
        VideoPreview::GetScaledSize(p, o, w, h);
        EXPECT_EQ(w, c.outW) << c.inW << "x" << c.inH << " lock " << c.lock;
        EXPECT_EQ(h, c.outH) << c.inW << "x" << c.inH << " lock " << c.lock;
    }
    // 4:2:0 has a pixel format here although the capture takes no such picture, as the colour bar
    // test shows. A code outside the table gives NONE.
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_RGB), Info::PIXEL_FORMAT_RGB24);
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_YCBCR420), Info::PIXEL_FORMAT_YUV420P);
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_YCBCR422), Info::PIXEL_FORMAT_YUV422P);
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_YCBCR444), Info::PIXEL_FORMAT_YUV444P);
    EXPECT_EQ(VideoPreview::GetPixelFormat(static_cast<VideoChromaFormat_e>(5)), Info::PIXEL_FORMAT_NONE);
}

TEST_F(PreviewFixture, ColourBarsBecomeOneJpegOfTheConfiguredSize)
{
    const std::string missing = TestSupport::MissingPeer({"ffprobe"});
    if (!missing.empty() || !TestSupport::HasPeer("djpeg"))
        GTEST_SKIP() << "needs ffprobe and djpeg (" << (missing.empty() ? "djpeg" : missing) << " missing)";
    // State 2 keeps the preview's thread off, so the test runs the cycles itself. With lock 1 the
    // height follows from the input: 640 * 720 / 1280 = 360.
    MakeUnit(2, {{"videopreviewState", "2"}, {"videopreviewAspectLock", "1"}, {"videopreviewWidth", "640"}});
    Build();
    Input(FORMAT_720P60, CHROMA_422);
    preview->EncodePicture(); // the status change waits one cycle

    struct Case {
        unsigned chroma;
        const std::vector<std::array<uint8_t, 3>>& bars;
    };
    const Case cases[] = {{CHROMA_422, YUV_BARS}, {CHROMA_444, YUV_BARS}, {CHROMA_RGB, RGB_BARS}};
    for (const Case& c : cases) {
        SCOPED_TRACE("chroma " + std::to_string(c.chroma));
        // Without the removal, the image of the previous case would satisfy HasImage even if this
        // cycle wrote nothing.
        fs::remove(Host(IMAGE));
        // A new chroma format alone does not start another waiting cycle: the single EncodePicture
        // below must already produce the image.
        Event("inputselectionActiveVideoChromaFormat", std::to_string(c.chroma));
        WriteBars(1280, 720, c.bars);
        preview->EncodePicture();
        ASSERT_TRUE(HasImage());

        std::string out;
        ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                        "-of", "csv=p=0", Host(IMAGE)}, out), 0);
        EXPECT_EQ(TestSupport::PeerLines(out), std::vector<std::string>{"mjpeg,640,360"});

        const std::string ppm = server->Root().Dir() + "/preview.ppm";
        ASSERT_EQ(TestSupport::RunPeer({"djpeg", "-ppm", "-outfile", ppm, Host(IMAGE)}, out), 0);
        Ppm decoded;
        ASSERT_TRUE(decoded.Load(ppm));
        ASSERT_EQ(decoded.width, 640u);
        ASSERT_EQ(decoded.height, 360u);
        for (size_t i = 0; i < c.bars.size(); ++i) {
            // RGB bars are expected back as they went in, YCbCr bars after conversion. The
            // tolerance of 10 leaves room for rounding, scaling and JPEG loss.
            const std::array<double, 3> want =
                c.chroma == CHROMA_RGB ? std::array<double, 3>{double(c.bars[i][0]), double(c.bars[i][1]),
                                                               double(c.bars[i][2])}
                                       : ToRgb(c.bars[i]);
            const std::array<double, 3> got = decoded.BarMean(i, c.bars.size());
            for (size_t k = 0; k < 3; ++k)
                EXPECT_NEAR(got[k], want[k], 10.0) << "bar " << i << " component " << k;
        }
    }

    // 4:2:0 is not captured: no image.
    fs::remove(Host(IMAGE));
    Event("inputselectionActiveVideoChromaFormat", std::to_string(CHROMA_420));
    preview->EncodePicture();
    EXPECT_FALSE(HasImage());
}

TEST_F(PreviewFixture, AStatusChangeWaitsOneCycleAndIsPublishedOnce)
{
    MakeUnit(2, {{"videopreviewState", "2"}, {"videopreviewWidth", "320"}});
    TestSupport::LogCapture log("qrl.videopreview", true);
    Build();
    WriteBars(1280, 720, YUV_BARS);
    Input(FORMAT_720P60, CHROMA_422, 1);

    // The first cycle merely notices the change: the published status stays 0 and nothing is
    // captured. The second finds the status unchanged, publishes it and captures in the same
    // cycle.
    preview->EncodePicture();
    EXPECT_EQ(log.Count("wait some time for debouncing"), 1u);
    EXPECT_EQ(server->Read("videopreviewStatus.1"), "0");
    EXPECT_FALSE(HasImage());

    preview->EncodePicture();
    EXPECT_EQ(server->Read("videopreviewStatus.1"), "1");
    EXPECT_EQ(log.Count("input source ok"), 1u);
    EXPECT_TRUE(HasImage());

    // A status that stays: neither waited for nor published again.
    fs::remove(Host(IMAGE));
    Event("inputselectionActiveVideoFormat", std::to_string(FORMAT_720P60));
    preview->EncodePicture();
    EXPECT_EQ(log.Count("wait some time for debouncing"), 1u);
    // The shorter text matches the ok message as well as the failure message, so a count of 1
    // shows that neither was logged again.
    EXPECT_EQ(log.Count("input source"), 1u);
    EXPECT_TRUE(HasImage());

    // A failing input: published after the wait, nothing captured.
    fs::remove(Host(IMAGE));
    Event("inputselectionActiveInputStatus", "2");
    preview->EncodePicture();
    EXPECT_EQ(log.Count("wait some time for debouncing"), 2u);
    EXPECT_EQ(server->Read("videopreviewStatus.1"), "1");
    preview->EncodePicture();
    EXPECT_EQ(server->Read("videopreviewStatus.1"), "2");
    EXPECT_EQ(log.Count("input source failure"), 1u);
    // One more cycle after the failure is published, to show that a settled bad status also
    // captures nothing.
    preview->EncodePicture();
    EXPECT_FALSE(HasImage());

    // A chroma format outside the table stops the cycles until a valid one comes.
    Event("inputselectionActiveInputStatus", "1");
    // This cycle is spent on waiting for the status that came back. The bad chroma format is set
    // after it, so that the next cycle fails for the format and not for the wait.
    preview->EncodePicture();
    Event("inputselectionActiveVideoChromaFormat", "9");
    preview->EncodePicture();
    EXPECT_EQ(log.Count("can't encode invalid picture"), 1u);
    EXPECT_FALSE(HasImage());
    // One cycle is enough now: the status has not changed again, so correcting the format needs no
    // new wait.
    Event("inputselectionActiveVideoChromaFormat", std::to_string(CHROMA_422));
    preview->EncodePicture();
    EXPECT_TRUE(HasImage());
}

TEST_F(PreviewFixture, OffAtStartRunsNoThreadButPublishesTheStatusAndDeletesAnOldImage)
{
    MakeUnit(2, {{"videopreviewState", "2"}});
    // The input settings exist before Build, so the preview finds them at start. Status and
    // picture information are then expected without an event or a cycle.
    server->Group("InputSelection", TRM::COid(0),
                  {{"inputselectionActiveInputStatus", "1"}, {"inputselectionActiveVideoFormat", "23"},
                   {"inputselectionActiveVideoChromaFormat", "3"}});
    server->Root().Write(IMAGE, "old image");
    Build();
    EXPECT_FALSE(HasImage());
    EXPECT_FALSE(preview->IsRunning());
    // The start publishes at once; the one-cycle wait applies to changes seen by EncodePicture.
    EXPECT_EQ(server->Read("videopreviewStatus.1"), "1");
    const Info p = preview->GetPictureInfo();
    EXPECT_EQ(p.width, 1280u);
    EXPECT_EQ(p.height, 720u);
    EXPECT_EQ(p.pixelFormat.format, Info::PIXEL_FORMAT_YUV422P);
    EXPECT_EQ(p.scanType, Info::SCAN_TYPE_PROGRESSIVE);
    // The directory is made (0755) when missing.
    preview.reset();
    fs::remove_all(Host("/rfs/active/preview"));
    Build();
    // The mask drops the set-id and sticky bits; the nine permission bits left must match exactly.
    EXPECT_EQ(fs::status(Host("/rfs/active/preview")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

TEST_F(PreviewFixture, AFailedWriteKeepsThePreviousImage)
{
    MakeUnit(2, {{"videopreviewState", "2"}, {"videopreviewWidth", "320"}});
    TestSupport::LogCapture log("qrl.videopreview");
    Build();
    WriteBars(1280, 720, YUV_BARS);
    Input(FORMAT_720P60, CHROMA_422);
    // Two cycles: the first is used up by the wait for the new status, the second writes the
    // image.
    preview->EncodePicture();
    preview->EncodePicture();
    const std::string first = Image();
    ASSERT_FALSE(first.empty());
    // The bars are reversed so that a successful write would change the file. With the same
    // picture, comparing with the first image would prove nothing.
    std::vector<std::array<uint8_t, 3>> other(YUV_BARS.rbegin(), YUV_BARS.rend());
    WriteBars(1280, 720, other);

    // A link at the temporary name: not followed, its target untouched.
    server->Root().Write("/tmp/target", "keep");
    // Every obstacle below sits at the temporary name, where a new image is written before it
    // replaces the published one. Each is removed again so that the next failure has its own
    // cause.
    fs::create_symlink(Host("/tmp/target"), Host(TEMP));
    preview->EncodePicture();
    EXPECT_EQ(Image(), first);
    EXPECT_EQ(server->Root().Read("/tmp/target"), "keep");
    EXPECT_EQ(log.Count("write preview failed"), 1u);
    fs::remove(Host(TEMP));

    // A directory at the temporary name.
    fs::create_directory(Host(TEMP));
    preview->EncodePicture();
    EXPECT_EQ(Image(), first);
    EXPECT_EQ(log.Count("write preview failed"), 2u);
    fs::remove(Host(TEMP));

    // A file system that takes only part of the image (a full disk).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, the
    // write fails with an error the preview can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it
    // again. At 512 bytes the image fits only in part.
    rlimit small = saved;
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    preview->EncodePicture();
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(Image(), first);
    EXPECT_EQ(log.Count("write preview failed"), 3u);

    // Nothing in the way: the new image replaces the old one.
    preview->EncodePicture();
    // This also shows that the write cut short left nothing behind that stops the next one.
    EXPECT_NE(Image(), first);
    EXPECT_EQ(log.Count("write preview failed"), 3u);
}

TEST_F(PreviewFixture, TheThreadCyclesOnTheTestClockAndStopsAtOnce)
{
    MakeUnit(2, {{"videopreviewState", "1"}, {"videopreviewWidth", "320"}});
    server->Group("InputSelection", TRM::COid(0),
                  {{"inputselectionActiveInputStatus", "1"}, {"inputselectionActiveVideoFormat", "23"},
                   {"inputselectionActiveVideoChromaFormat", "3"}});
    // Written before Build, because with state 1 the thread starts there and captures without
    // waiting for the clock to move.
    WriteBars(1280, 720, YUV_BARS);
    Build();
    ASSERT_TRUE(preview->IsRunning());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return HasImage(); }));
    fs::remove(Host(IMAGE));
    // The next cycle once the pause has passed on the test clock (moved
    // until then: the thread may not have begun its pause yet).
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        clock.Advance(VideoPreview::CYCLE_PAUSE_MS);
        return HasImage();
    }));

    // Paused and run again by the setting.
    Event("videopreviewState", "2");
    // Checked without a wait: the thread has ended by the time the event returns. The removal that
    // follows therefore cannot be undone by a late image.
    EXPECT_FALSE(preview->IsRunning());
    fs::remove(Host(IMAGE));
    Event("videopreviewState", "1");
    // The clock is not moved here: a restarted thread begins with a capture, not with a pause.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return HasImage(); }));

    // Destruction cancels the thread in its 3000 ms pause at once.
    const auto start = std::chrono::steady_clock::now();
    // Nobody moves the test clock any more, so the pause cannot run out; a destructor that waited
    // for it would hang.
    preview.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(PreviewFixture, CancelEndsAPauseOnTheMachineClock)
{
    MakeUnit(2, {{"videopreviewState", "1"}, {"videopreviewWidth", "320"}});
    server->Group("InputSelection", TRM::COid(0),
                  {{"inputselectionActiveInputStatus", "1"}, {"inputselectionActiveVideoFormat", "23"},
                   {"inputselectionActiveVideoChromaFormat", "3"}});
    // Here the pause passes in real time, so the thread could also end by itself after 3000 ms.
    // Finishing in under 1000 ms shows that the pause was cut off.
    Build(true);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return HasImage(); }));
    const auto start = std::chrono::steady_clock::now();
    preview.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(PreviewFixture, WithoutTheScalerThePreviewStaysOff)
{
    auto& factory = Dlv::PluginFactory<Dlv::PictureScaler>::Instance();
    // Loading the plugin first makes sure there is a registrar to find and keep; it is needed to
    // put the scaler back afterwards.
    ASSERT_TRUE(Dlv::Plugin::Instance().Initialize("ffmpeg"));
    const Dlv::IPluginRegistrar<Dlv::PictureScaler>* registrar = factory.Find("ffmpeg");
    ASSERT_NE(registrar, nullptr);
    MakeUnit(2, {{"videopreviewState", "1"}});
    TestSupport::LogCapture log("qrl.videopreview");
    factory.Unregister("ffmpeg");
    testing::internal::CaptureStdout();
    Build();
    const std::string out = testing::internal::GetCapturedStdout();
    // The factory is shared by the whole process, so the scaler goes back as soon as Build is
    // done, for the tests that follow. The preview looked for it during Build and stays without
    // one.
    factory.Register(registrar);
    EXPECT_NE(out.find("No plugin found for ffmpeg\n"), std::string::npos) << out;
    EXPECT_TRUE(log.Contains("no picture scaler"));
    EXPECT_FALSE(preview->HasScaler());
    EXPECT_FALSE(preview->IsRunning());
    // Switching the preview on later does not help: without a scaler the setting starts no thread.
    Event("videopreviewState", "1");
    EXPECT_FALSE(preview->IsRunning());
}

} // namespace
} // namespace EndpointsTest
