// A transmitter and a receiver, each a server in a host of its own lab,
// configured only through the client protocol: the transmitter sends one
// of its IPMX video streams to a group, the receiver's input takes that
// group, and the receiver's HDMI output and preview show the source's
// numbered pictures, each near the source frame of its number; the
// transmitter sends its source's tones as AAC on IP group 2's audio stream,
// and the receiver decodes them and plays each tone on its own channel.

#include "MediaCheck.h"
#include "ToneCheck.h"
#include "lab/LabUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ServerTest::LabUnit;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

const char* const SHOWN_FILE = "/sim/hdmi-output/frames";
const char* const PICTURE_FILE = "/sim/hdmi-output/frame.png";
const char* const PREVIEW_FILE = "/rfs/active/preview/videopreview.jpeg";
const char* const GROUP = "239.192.9.1";
const char* const PORT = "5020";
constexpr double OUTPUT_PSNR_DB = 30;
constexpr double PREVIEW_PSNR_DB = 25;
// Pictures of the output read in turn; each one's number is above the last.
constexpr int SAMPLES = 4;
// How far the preview's picture may lag behind the output's (frames).
constexpr uint32_t PREVIEW_LAG = 120;

struct PairCase {
    const char* name;
    unsigned ipGroup; // the IPMX group of the stream, at both ends, and its encoder
    // The transmitter's encoder settings, started last, and the size of the
    // pictures it sends: a smaller format than the source's 1080p60, which
    // a sanitizer-built pair codes and decodes in time on a loaded machine.
    std::vector<std::string> encoder;
    unsigned width, height;
};

void PrintTo(const PairCase& c, std::ostream* out)
{
    *out << c.name;
}

class PairLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        const std::string missing = TestSupport::MissingPeer({"ffmpeg", "ffprobe"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
        std::string pattern = (fs::temp_directory_path() / "qrl-media-pair-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        // The transmitter's port on the link is its eth0, as the receiver's is.
        std::string out;
        for (const Sys::Argv& step : {Sys::Argv{"ip", "link", "set", "peer", "down"},
                                      Sys::Argv{"ip", "link", "set", "peer", "name", "eth0"},
                                      Sys::Argv{"ip", "link", "set", "eth0", "up"},
                                      Sys::Argv{"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}})
            ASSERT_EQ(TestSupport::RunPeer(lab.In("peer", step), out, true), 0) << out;
        transmitter = std::make_unique<LabUnit>(lab, "peer", dir);
        // Their boards linked, as the studio's are: the transmitter's RTCP
        // tells the receiver the stream's format.
        transmitter->OnLink();
        transmitter->Link(dir + "/link");
        ASSERT_NO_FATAL_FAILURE(transmitter->Start("tx", "2"));
        receiver = std::make_unique<LabUnit>(lab, "unit", dir);
        receiver->OnLink();
        receiver->Link(dir + "/link");
        ASSERT_NO_FATAL_FAILURE(receiver->Start("rx", "1"));
    }
    void TearDown() override
    {
        for (LabUnit* unit : {receiver.get(), transmitter.get()})
            if (unit && unit->Running())
                unit->ExpectCleanStop();
        receiver.reset();
        transmitter.reset();
        if (dir.empty())
            return;
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }

    NetnsLab lab{{"unit", "peer"}};
    std::string dir;
    std::unique_ptr<LabUnit> transmitter, receiver;
};

class PairMediaLabTest : public PairLab, public ::testing::WithParamInterface<PairCase> {
protected:
    unsigned long Shown()
    {
        const std::string text = ServerTest::ReadFile(receiver->root + SHOWN_FILE);
        return text.empty() ? 0 : std::stoul(text);
    }
    std::string Explain(const std::string& row)
    {
        const std::string encoder = std::to_string(GetParam().ipGroup);
        return "shown " + std::to_string(Shown()) + ", sent " + transmitter->Get("videoencodeStatus." + encoder) +
               " at " + transmitter->Get("videoencodeOutBitrateStatus." + encoder) + " bit/s, rate " +
               receiver->Get("videodecodeInBitrateStatus.1") + ", decoder " +
               receiver->Get("videodecodeStatus.1") + ", connection " +
               receiver->Get("ipmxinputConnectionStatus" + row);
    }
    std::string ExplainPreview()
    {
        std::string text;
        for (const char* path : {"videopreviewStatus.1", "videodecodeStatus.1", "inputselectionActiveInputStatus.0",
                                 "inputselectionActiveVideoFormat.0", "inputselectionActiveVideoChromaFormat.0",
                                 "videodecodeNativeFormat.1", "videodecodeNativeChromaFormat.1",
                                 "videodecodeNativeColorDepth.1"})
            text += std::string(path) + "=" + receiver->Get(path) + " ";
        return text;
    }
    // The output's picture once it changed after the one before (a later
    // frame of the source).
    ::testing::AssertionResult NextShown(MediaCheck::Shown& shown, uint32_t after)
    {
        ::testing::AssertionResult read = ::testing::AssertionFailure() << "no picture after frame " << after;
        WaitFor(
            [&] {
                read = MediaCheck::ReadShown(receiver->root + PICTURE_FILE, shown);
                return read && shown.code.frame > after;
            },
            30000);
        if (read && shown.code.frame <= after)
            return ::testing::AssertionFailure() << "the output stays at frame " << shown.code.frame;
        return read;
    }
};

TEST_P(PairMediaLabTest, TheReceiverShowsTheTransmittersSourcePictures)
{
    const PairCase& c = GetParam();
    const std::string row = "." + std::to_string(c.ipGroup) + ".1.1.1"; // path 1, video
    ASSERT_EQ(transmitter->Ctl({"set", "ipmxoutputDestinationIpAddress" + row + "=" + GROUP,
                                "ipmxoutputDestinationPort" + row + "=" + PORT})
                  .status,
              0);
    std::vector<std::string> encoder{"set"};
    encoder.insert(encoder.end(), c.encoder.begin(), c.encoder.end());
    ASSERT_EQ(transmitter->Ctl(encoder).status, 0);
    ASSERT_EQ(receiver->Ctl({"set", "inputselectionPrimary.0=3", "inputselectionIpGroup.0=" + std::to_string(c.ipGroup),
                             "ipmxinputIpAddress" + row + "=" + GROUP, "ipmxinputPort" + row + "=" + PORT})
                  .status,
              0);
    ASSERT_TRUE(WaitFor([&] { return Shown() > 0; }, 90000)) << Explain(row);
    // The sender's rate is what it sends, read at its 2000 ms status pass.
    const std::string sent = "videoencodeOutBitrateStatus." + std::to_string(c.ipGroup);
    EXPECT_TRUE(WaitFor([&] { return transmitter->Get(sent) != "0" && !transmitter->Get(sent).empty(); }, 30000))
        << Explain(row);

    // The output shows the source's frames in rising order, each near the
    // source frame of its number.
    MediaCheck::Shown shown;
    uint32_t last = 0;
    for (int i = 0; i < SAMPLES; ++i) {
        ASSERT_TRUE(NextShown(shown, last)) << Explain(row);
        EXPECT_EQ(shown.width, c.width);
        EXPECT_EQ(shown.height, c.height);
        EXPECT_GE(shown.psnr, OUTPUT_PSNR_DB) << "frame " << shown.code.frame;
        last = shown.code.frame;
    }

    // The preview shows the output's picture, scaled to the preview's size.
    MediaCheck::Shown preview;
    EXPECT_TRUE(WaitFor(
        [&] {
            return MediaCheck::ReadShown(receiver->root + PREVIEW_FILE, preview, c.width, c.height) &&
                   preview.code.frame + PREVIEW_LAG > last;
        },
        30000))
        << "preview at frame " << preview.code.frame << ", output at " << last << "; " << ExplainPreview();
    EXPECT_EQ(std::to_string(preview.width), receiver->Get("videopreviewWidth.1"));
    EXPECT_GE(preview.psnr, PREVIEW_PSNR_DB) << "frame " << preview.code.frame;
    ASSERT_TRUE(NextShown(shown, last)) << Explain(row);
    EXPECT_LE(preview.code.frame, shown.code.frame);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PairMediaLabTest,
    ::testing::Values(PairCase{"avc", 2,
        {"videoencodeCodec.2=1", "videoencodeBitrate.2=4", "videoencodeFormatMode.2=2",
         "videoencodeManualResolution.2=1", "videoencodeManualFrameRate.2=5", "videoencodeState.2=1"},
        1280, 720},
        // The JPEG XS cores' stand-in codec, at the lowest bit rate the
        // encoder takes (200 Mbit/s).
        PairCase{"jpegxs", 1,
        {"videoencodeCodec.1=4", "videoencodeBitrateMode.1=4", "videoencodeBitrate.1=200",
         "videoencodeFormatMode.1=2", "videoencodeManualResolution.1=1", "videoencodeManualFrameRate.1=5",
         "videoencodeState.1=1"},
        1280, 720}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

using PairAudioLabTest = PairLab;

// The source's tones (1000 Hz, 1500 Hz) as the transmitter's AAC Main at
// 256 kbit/s (set by hand: the automatic mode's 128 kbit/s keeps a pure tone
// only some 30 dB above its coding noise, 256 kbit/s over 60 dB). On a
// loaded machine the transmitter's source and encoder drop a frame now and
// then: 1024 samples are a whole number of the 1500 Hz tone's cycles but not
// of the 1000 Hz tone's, whose window then fails. A receiver that does not
// decode, or mixes up the channels, holds no window.
TEST_F(PairAudioLabTest, TheReceiverPlaysTheTransmittersAacTonesEachOnItsOwnChannel)
{
    const char* const group = "239.192.9.5";
    const char* const port = "5040";
    const char* const played = "/sim/audio-output/output.wav";
    const std::string row = ".2.1.2.1"; // IP group 2, path 1, audio
    constexpr double SECONDS = 3;
    constexpr double WINDOW = 0.25;
    ASSERT_EQ(transmitter->Ctl({"set", "ipmxoutputDestinationIpAddress" + row + "=" + group,
                                "ipmxoutputDestinationPort" + row + "=" + port, "audioencodeMode.1=2",
                                "audioencodeCodec.1=2", "audioencodeProfile.1=1", "audioencodeBitrate.1=14",
                                "audioencodeState.1=1"})
                  .status,
              0);
    ASSERT_EQ(receiver->Ctl({"set", "inputselectionPrimary.0=3", "inputselectionAudioSource.0=4",
                             "inputselectionAudioIpGroup.0=2", "ipmxinputIpAddress" + row + "=" + group,
                             "ipmxinputPort" + row + "=" + port})
                  .status,
              0);
    const auto frames = [&] {
        std::error_code error;
        const auto size = fs::file_size(receiver->root + played, error);
        return error || size < 44 ? 0 : size_t(size - 44) / 8;
    };
    EXPECT_TRUE(WaitFor([&] { return frames() >= size_t((0.5 + SECONDS) * 48000); }, 150000))
        << frames() << " frames played; sent " << transmitter->Get("audioencodeStatus.1") << " codec "
        << transmitter->Get("audioencodeOutputCodecType.1") << "; received codec "
        << receiver->Get("audiodecodeNativeCodecType.1") << ", decoder " << receiver->Get("audiodecodeStatus.1")
        << ", connection " << receiver->Get("ipmxinputConnectionStatus" + row);
    EXPECT_EQ(receiver->Get("audiodecodeNativeCodecType.1"), "2");
    unsigned windows = 0;
    const unsigned held = ToneCheck::WindowsHeld(receiver->root + played, {1000, 1500}, 0.5, WINDOW, 40.0, windows);
    EXPECT_GE(windows, unsigned(SECONDS / WINDOW));
    EXPECT_GE(held, windows / 4) << "of " << windows << " quarter seconds";
}

} // namespace
