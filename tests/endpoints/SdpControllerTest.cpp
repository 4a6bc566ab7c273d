// The SDP generator: the files it writes from the rows and formats of the
// transmitter, the names it gives them, the model following the rows, and
// a failed write that leaves the old files.

#include "SdpFixture.h"

#include "LogCapture.h"
#include "RealPeer.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace EndpointsTest {
namespace {

// Drives the SDP generator through the variables of a test server and compares status, URLs and
// file bytes with literal text. A test first creates the unit and its rows, then starts the
// generator, because BuildGenerator needs the server MakeTransmitter made. After that, Set changes
// a variable, the generator's model shows the effect at once, and Generate writes the model out as
// four files, two for video and two for audio. Generate also succeeds when the writing failed, so
// the outcome has to be read from sdpoutputSdpGenerateStatus. Steps inside one test build on each
// other, since server and generator keep their values.
size_t Count(const std::string& text, const std::string& what)
{
    // Restarting one character after a match, not behind it, means overlapping matches would count
    // too.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// File names are appended to this directly, so the value has to end with a slash.
const std::string DIR = SdpController::SDP_DIR;

class SdpControllerTest : public SdpFixture {
protected:
    // The four files of a base name, strictly checked.
    std::string CheckFiles(const std::string& base)
    {
        // The base already carries ".sdp", so "enc-01.sdp" gives "video_enc-01.sdp" and
        // "video_enc-01.sdp.txt". An empty result means the checker had no complaint; otherwise
        // the returned text appears in the failed expectation.
        return TestSupport::SdpCheck({server->Root().Host(DIR + "video_" + base),
                                      server->Root().Host(DIR + "video_" + base + ".txt"),
                                      server->Root().Host(DIR + "audio_" + base),
                                      server->Root().Host(DIR + "audio_" + base + ".txt")});
    }
};

TEST_F(SdpControllerTest, GeneratedFilesDescribeGroupOneAsJpegXsAndL24)
{
    // The host name holds the letters "raw" on purpose: "drawing-01" exposes a replacement of
    // "raw" that runs over the whole text instead of the media lines.
    MakeTransmitter("drawing-01", TwoPathRows());
    BuildGenerator();
    ASSERT_TRUE(Generate());
    EXPECT_EQ(Read("sdpoutputSdpGenerateStatus.0"), "1");
    EXPECT_EQ(Read("sdpoutputVideoSdpUrl.0"), "/sdp/video_drawing-01.sdp");
    EXPECT_EQ(Read("sdpoutputAudioSdpUrl.0"), "/sdp/audio_drawing-01.sdp");
    EXPECT_EQ(CheckFiles("drawing-01.sdp"), "");

    const std::string video = File(DIR + "video_drawing-01.sdp");
    const std::string audio = File(DIR + "audio_drawing-01.sdp");
    EXPECT_EQ(File(DIR + "video_drawing-01.sdp.txt"), video);
    EXPECT_EQ(File(DIR + "audio_drawing-01.sdp.txt"), audio);

    // The host keeps its "raw": only the RTP maps and the media-type
    // version name JPEG XS.
    EXPECT_EQ(video.find("v=0\r\no=drawing-01 "), 0u) << video;
    // The origin line is matched in two pieces, leaving out the session number between the user
    // name and the " 1 ", which this test does not fix.
    EXPECT_NE(video.find(" 1 IN IP4 192.0.2.10\r\ns=username\r\n"), std::string::npos) << video;
    EXPECT_EQ(Count(video, "m=video"), 2u);
    // One unbroken string also pins the order of the lines. The bit rate 150000999 becomes 150000
    // kilobits, and the adapter's MAC 02:00:00:00:02:00 is written with dashes.
    EXPECT_NE(video.find("m=video 5004 RTP/AVP 112\r\nc=IN IP4 239.10.1.1/32\r\nb=AS:150000\r\n"
                         "a=source-filter: incl IN IP4 239.10.1.1 192.0.2.10\r\na=rtpmap:112 jxsv/90000\r\n"
                         "a=fmtp:112 sampling=YCbCr-4:2:2; depth=10; width=1920; height=1080; exactframerate=60; "
                         "colorimetry=BT709; PM=2110GPM; SSN=ST2110-22:2022; TP=2110TPN; TCS=SDR;\r\n"
                         "a=ts-refclk:localmac=02-00-00-00-02-00\r\na=mediaclk:direct=0\r\n"),
              std::string::npos)
        << video;
    EXPECT_NE(video.find("m=video 5006 RTP/AVP 112\r\nc=IN IP4 239.10.2.1/32\r\nb=AS:150000\r\n"
                         "a=source-filter: incl IN IP4 239.10.2.1 192.0.2.11\r\na=rtpmap:112 jxsv/90000\r\n"),
              std::string::npos)
        << video;
    EXPECT_NE(video.find("a=ts-refclk:localmac=02-00-00-00-02-01\r\n"), std::string::npos);
    EXPECT_EQ(Count(video, "SSN=ST2110-22:2022;"), 2u);
    EXPECT_EQ(Count(video, "raw"), 1u) << video; // the host's
    EXPECT_EQ(video.find("239.99."), std::string::npos) << "IP group 2";

    EXPECT_EQ(Count(audio, "m=audio"), 2u) << audio;
    EXPECT_EQ(audio.find("m=video"), std::string::npos);
    EXPECT_EQ(audio.find("b=AS:"), std::string::npos);
    EXPECT_NE(audio.find("m=audio 5008 RTP/AVP 97\r\nc=IN IP4 239.10.1.2/32\r\n"
                         "a=source-filter: incl IN IP4 239.10.1.2 192.0.2.10\r\na=rtpmap:97 L24/48000/2\r\n"
                         "a=ptime:1\r\n"),
              std::string::npos)
        << audio;
    EXPECT_NE(audio.find("m=audio 5010 RTP/AVP 97\r\nc=IN IP4 239.10.2.2/32\r\n"), std::string::npos) << audio;
    EXPECT_EQ(audio.find("239.99."), std::string::npos);
}

TEST_F(SdpControllerTest, AnAbsentPathTwoIsNotDescribed)
{
    MakeTransmitter("enc-01", {{"1.1.1.1", "239.10.1.1", "5004", "1"}, {"1.1.2.1", "239.10.1.2", "5008", "1"}});
    BuildGenerator();
    ASSERT_TRUE(Generate());
    EXPECT_EQ(CheckFiles("enc-01.sdp"), "");
    const std::string video = File(DIR + "video_enc-01.sdp");
    EXPECT_EQ(Count(video, "m=video"), 1u) << video;
    EXPECT_EQ(video.find("0.0.0.0"), std::string::npos) << video;
    EXPECT_EQ(Count(File(DIR + "audio_enc-01.sdp"), "m=audio"), 1u);
}

TEST_F(SdpControllerTest, HostNameNamesTheFilesOnlyWhenItIsAHostName)
{
    struct Case {
        std::string host;
        std::string base; // file base name
        std::string user; // origin's user name
    };
    // A refused name falls back to the base "quorlin" and the origin user "-". The lengths sit on
    // the limits: a label of 63 characters passes and one of 64 does not, and the last name has 3
    // * 63 + 62 + 3 dots = 254 characters, one more than a host name may have.
    const Case cases[] = {
        {"enc-01", "enc-01.sdp", "enc-01"},
        {"Studio-3.example", "Studio-3.example.sdp", "Studio-3.example"},
        {"", "quorlin.sdp", "-"},
        {"(none)", "quorlin.sdp", "-"},
        {"../../etc/passwd", "quorlin.sdp", "-"},
        {"enc 01", "quorlin.sdp", "-"},
        {"-enc", "quorlin.sdp", "-"},
        {"enc..01", "quorlin.sdp", "-"},
        {std::string(64, 'a'), "quorlin.sdp", "-"},
        {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b.sdp", std::string(63, 'a') + ".b"},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
         "quorlin.sdp", "-"}, // 254 characters
    };
    // One unit serves all cases, so the files of earlier names stay in the directory for the
    // checks after the loop.
    MakeTransmitter("", TwoPathRows());
    for (const Case& c : cases) {
        SCOPED_TRACE("host '" + c.host + "'");
        // The generator takes the host name of its start.
        generator.reset();
        Set("networksettingsHostnameNew", "0", c.host);
        // The old generator was dropped before the change, because resetting the pointer straight
        // to a new one would construct the second while the first still lives.
        BuildGenerator();
        ASSERT_TRUE(Generate());
        EXPECT_EQ(Read("sdpoutputSdpGenerateStatus.0"), "1");
        EXPECT_EQ(Read("sdpoutputVideoSdpUrl.0"), "/sdp/video_" + c.base);
        EXPECT_EQ(Read("sdpoutputAudioSdpUrl.0"), "/sdp/audio_" + c.base);
        // Position 0 means the text starts with this; the space after the user name keeps a longer
        // name from matching.
        EXPECT_EQ(File(DIR + "video_" + c.base).find("v=0\r\no=" + c.user + " "), 0u);
        EXPECT_EQ(File(DIR + "audio_" + c.base).find("v=0\r\no=" + c.user + " "), 0u);
    }

    // These are the files of the first case and of the last fallback case, untouched by the
    // generations under other names.
    EXPECT_EQ(CheckFiles("enc-01.sdp"), "");
    EXPECT_EQ(CheckFiles("quorlin.sdp"), "");

    // A later host name renames the next files; the text keeps the
    // session of the start.
    Set("networksettingsHostnameNew", "0", "enc-02");
    // The running generator was started with the 254-character name, so its origin user stays "-"
    // although the file is now called enc-02.
    ASSERT_TRUE(Generate());
    EXPECT_EQ(Read("sdpoutputVideoSdpUrl.0"), "/sdp/video_enc-02.sdp");
    EXPECT_EQ(File(DIR + "video_enc-02.sdp").find("v=0\r\no=- "), 0u);
}

TEST_F(SdpControllerTest, BandwidthIsTheOutputBitrateInKilobits)
{
    MakeTransmitter("enc-01", TwoPathRows());
    BuildGenerator();
    // The division by 1000 rounds down: 999 gives 0 and 1999 gives 1. The largest value lies just
    // below the limit of a signed 32-bit integer.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "b=AS:0\r\n"}, {"999", "b=AS:0\r\n"}, {"1999", "b=AS:1\r\n"}, {"2000000000", "b=AS:2000000\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Set("videoencodeOutBitrateStatus", "1", c.first);
        ASSERT_TRUE(Generate());
        // Appending the start of the next line pins the place of the bandwidth line, and the count
        // of 2 covers both paths.
        EXPECT_EQ(Count(File(DIR + "video_enc-01.sdp"), std::string(c.second) + "a=source-filter:"), 2u);
    }
}

TEST_F(SdpControllerTest, ModelFollowsRowsAdaptersAndFormatsFilesOnlyOnGenerate)
{
    MakeTransmitter("enc-01", TwoPathRows());
    BuildGenerator();
    ASSERT_TRUE(Generate());
    // Kept to prove later that none of the changes below reached the file before the next
    // Generate.
    const std::string written = File(DIR + "video_enc-01.sdp");

    struct Case {
        const char* label;
        const char* inst;
        const char* value;
        const char* present; // in the model's video text
        const char* absent;
    };
    const Case cases[] = {
        {"ipmxoutputDestinationIpAddress", "1.1.1.1", "239.20.1.1", "c=IN IP4 239.20.1.1/32", "239.10.1.1"},
        {"ipmxoutputDestinationPort", "1.1.1.1", "7000", "m=video 7000 ", "m=video 5004 "},
        {"ipmxoutputConnector", "1.1.1.1", "3", "incl IN IP4 239.20.1.1 192.0.2.12\r\n", "239.20.1.1 192.0.2.10"},
        {"ipmxoutputConnector", "1.1.1.1", "3", "localmac=02-00-00-00-02-02", "localmac=02-00-00-00-02-00"},
        {"networkadapterIpAddress", "3", "192.0.2.50", "239.20.1.1 192.0.2.50\r\n", "192.0.2.12"},
        {"networkadapterIpAddress", "3", "0.0.0.0", "239.20.1.1 192.0.2.50\r\n", "0.0.0.0"},
        {"ipmxoutputDestinationIpAddress", "2.1.1.1", "239.98.1.1", "239.20.1.1", "239.98.1.1"},
        {"ipmxoutputDestinationIpAddress", "1.2.1.1", "239.20.2.1", "c=IN IP4 239.20.2.1/32", "239.10.2.1"},
        {"videoencodeOutputFormat", "1", "23", "width=1280; height=720; exactframerate=60;", "1920"},
        {"videoencodeOutputFormat", "1", "33", "width=1920; height=1080; exactframerate=30000/1001;", "TCS=PQ"},
        {"videoencodeOutputFormat", "1", "33", "interlace", "width=1280"},
        {"videoencodeOutputChromaFormat", "1", "1", "sampling=RGB;", "YCbCr"},
        {"videoencodeOutputColorDepth", "1", "3", "depth=12;", "depth=10;"},
        {"hdmiinputVideoColorimetry", "1", "9", "colorimetry=BT2020;", "BT709"},
        {"hdmiinputVideoColorimetry", "1", "2", "colorimetry=BT601;", "BT2020"},
        {"hdmiinputVideoColorimetry", "1", "1", "colorimetry=UNSPECIFIED;", "BT601"},
        {"hdrStatus", "0", "1", "TCS=PQ;", "TCS=SDR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + "." + c.inst + "=" + c.value);
        Set(c.label, c.inst, c.value);
        // Reads the model without a Generate in between, so the change alone must have updated it.
        const std::string video = generator->GetModel().GetVideoMessage();
        EXPECT_NE(video.find(c.present), std::string::npos) << video;
        EXPECT_EQ(video.find(c.absent), std::string::npos) << video;
    }
    EXPECT_EQ(File(DIR + "video_enc-01.sdp"), written);
    ASSERT_TRUE(Generate());
    EXPECT_NE(File(DIR + "video_enc-01.sdp").find("m=video 7000 RTP/AVP 112\r\nc=IN IP4 239.20.1.1/32\r\n"),
              std::string::npos);
    EXPECT_EQ(CheckFiles("enc-01.sdp"), "");
}

TEST_F(SdpControllerTest, ARowStateSwitchesItsOwnPathOnly)
{
    MakeTransmitter("enc-01", TwoPathRows());
    BuildGenerator();
    // Collects the ports of the media lines in order, each followed by a space. From "m=audio 5008
    // RTP/AVP 97" it cuts the text between the prefix and the next space, giving "5008 "; without
    // such lines the result is empty.
    auto ports = [this](const std::string& kind) {
        std::string found;
        const Dlv::Sdp model = generator->GetModel();
        std::istringstream lines(kind == "audio" ? model.GetAudioMessage() : model.GetVideoMessage());
        const std::string prefix = "m=" + kind + " ";
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, prefix.size(), prefix) == 0)
                found += line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()) + " ";
        return found;
    };
    // One audio stream with its two paths; 2 is off, so is any other value
    // than 1; each path comes once.
    EXPECT_EQ(ports("audio"), "5008 5010 ");
    const struct {
        const char* row;
        const char* state;
        const char* audio;
        const char* video;
    } steps[] = {
        {"1.1.2.1", "2", "5010 ", "5004 5006 "}, {"1.1.2.1", "0", "5010 ", "5004 5006 "},
        {"1.1.2.1", "1", "5008 5010 ", "5004 5006 "}, {"1.2.2.1", "2", "5008 ", "5004 5006 "},
        {"1.1.1.1", "2", "5008 ", "5006 "},          {"1.2.1.1", "2", "5008 ", ""},
        {"1.1.1.1", "1", "5008 ", "5004 "},          {"2.1.2.1", "2", "5008 ", "5004 "},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.row) + "=" + step.state);
        Set("ipmxoutputState", step.row, step.state);
        EXPECT_EQ(ports("audio"), step.audio);
        EXPECT_EQ(ports("video"), step.video);
    }
    // The audio stream on path 2 alone.
    Set("ipmxoutputState", "1.1.2.1", "2");
    // Path 1 went off just before, so the audio file must now describe path 2 with its own port
    // and address, not move it to path 1's.
    Set("ipmxoutputState", "1.2.2.1", "1");
    ASSERT_TRUE(Generate());
    EXPECT_EQ(CheckFiles("enc-01.sdp"), "");
    EXPECT_NE(File(DIR + "audio_enc-01.sdp").find("m=audio 5010 RTP/AVP 97\r\nc=IN IP4 239.10.2.2/32\r\n"),
              std::string::npos);
    EXPECT_EQ(Count(File(DIR + "audio_enc-01.sdp"), "m=audio"), 1u);
}

// Runs the scenario in a child process that may not bypass file
// permissions (as root would); true when it passed.
bool RunWithoutPermissionOverride(const std::function<void()>& scenario)
{
    // The child works on a copy of the memory, so dropping its rights does not touch the other
    // tests. Its expectations are lost to the parent too, which learns the result from the exit
    // code alone.
    const pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability call uses two 32-bit words per set, so the array needs two
        // elements.
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0)
            _exit(3);
        for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            // The capability number selects word and bit: CAP_FOWNER is 3, so word 0 loses the bit
            // 1u << 3.
            data[cap / 32].effective &= ~(1u << (cap % 32));
            // Both sets are cleared together, since the kernel refuses an effective capability
            // that is not permitted.
            data[cap / 32].permitted &= ~(1u << (cap % 32));
        }
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(3);
        scenario();
        // _exit leaves without the exit handlers and static destructors inherited from the parent.
        // Code 1 is a failed expectation, 3 a failed capability call.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal did not exit normally and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SdpControllerTest, ReadOnlyDirectoryKeepsTheOldFilesAndReportsTwo)
{
    // The unit is built inside the child, because fork carries over only the calling thread.
    EXPECT_TRUE(RunWithoutPermissionOverride([this] {
        MakeTransmitter("enc-01", TwoPathRows());
        for (const char* name : {"video_enc-01.sdp", "video_enc-01.sdp.txt", "audio_enc-01.sdp", "audio_enc-01.sdp.txt"})
            server->Root().Write(DIR + name, std::string("old ") + name);
        // Mode 0555 allows listing and reading but no creating or renaming of entries. The child
        // owns the directory, so it can change the mode back without CAP_FOWNER.
        ASSERT_EQ(chmod(server->Root().Host(DIR).c_str(), 0555), 0);
        BuildGenerator();
        TestSupport::LogCapture log("qrl.sdpcontroller");
        // The transaction itself succeeds; the failure shows in status 2, the empty URL and the
        // log.
        ASSERT_TRUE(Generate());
        EXPECT_EQ(Read("sdpoutputSdpGenerateStatus.0"), "2");
        EXPECT_EQ(Read("sdpoutputVideoSdpUrl.0"), "");
        EXPECT_TRUE(log.Contains("Generate SDP Files failed"));
        for (const char* name : {"video_enc-01.sdp", "video_enc-01.sdp.txt", "audio_enc-01.sdp", "audio_enc-01.sdp.txt"})
            EXPECT_EQ(File(DIR + name), std::string("old ") + name);
        // Writable again: the next generation replaces them.
        chmod(server->Root().Host(DIR).c_str(), 0755);
        ASSERT_TRUE(Generate());
        EXPECT_EQ(Read("sdpoutputSdpGenerateStatus.0"), "1");
        EXPECT_EQ(File(DIR + "audio_enc-01.sdp").find("v=0\r\n"), 0u);
        // Called by hand because the child ends in _exit, which skips the fixture's own teardown.
        TearDown();
    }));
}

// The four files are replaced together: when the last cannot be (a
// directory stands in its place), the three before it keep their old
// content too and the status says so.
TEST_F(SdpControllerTest, AFileThatCannotBeReplacedKeepsAllFourOld)
{
    MakeTransmitter("enc-01", TwoPathRows());
    const std::vector<std::string> names = {"video_enc-01.sdp", "video_enc-01.sdp.txt", "audio_enc-01.sdp"};
    for (const std::string& name : names)
        server->Root().Write(DIR + name, "old " + name);
    // A regular file cannot be renamed over a directory, so the replacement fails at this name
    // even for root.
    std::filesystem::create_directories(server->Root().Host(DIR + "audio_enc-01.sdp.txt"));
    BuildGenerator();
    TestSupport::LogCapture log("qrl.sdpcontroller");
    ASSERT_TRUE(Generate());
    EXPECT_EQ(Read("sdpoutputSdpGenerateStatus.0"), "2");
    EXPECT_TRUE(log.Contains("Generate SDP Files failed"));
    for (const std::string& name : names)
        EXPECT_EQ(File(DIR + name), "old " + name);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(server->Root().Host(DIR)))
        entries += e.path().filename().string().find(".new.") == std::string::npos ? 1 : 100;
    EXPECT_EQ(entries, 4u);

    // With the obstacle gone the same generator must succeed, so the failed attempt left nothing
    // that blocks it.
    std::filesystem::remove(server->Root().Host(DIR + "audio_enc-01.sdp.txt"));
    ASSERT_TRUE(Generate());
    EXPECT_EQ(Read("sdpoutputSdpGenerateStatus.0"), "1");
    EXPECT_EQ(CheckFiles("enc-01.sdp"), "");
}

} // namespace
} // namespace EndpointsTest
