// The SDP files of a transmitter's server in a lab host, read by what takes
// them: the strict line checker, GStreamer's SDP parser and ffprobe (which
// joins the groups a file names, hence the lab). A file describes exactly
// the streams that are sent, each once; the four files are replaced
// together or not at all.

#include "lab/LabUnit.h"

#include "RealPeer.h"

#include <gst/sdp/gstsdpmessage.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ServerTest::LabUnit;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

// One media description as GStreamer's parser reads it.
struct Media {
    std::string kind;
    std::string address;
    unsigned port = 0;
    bool operator==(const Media& o) const { return kind == o.kind && address == o.address && port == o.port; }
};

std::ostream& operator<<(std::ostream& out, const Media& m)
{
    return out << m.kind << " " << m.address << ":" << m.port;
}

// The media descriptions of an SDP text; false when the parser refuses it.
bool GstMedia(const std::string& text, std::vector<Media>& media)
{
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const bool parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.c_str()),
                                                     guint(text.size()), message) == GST_SDP_OK;
    media.clear();
    for (guint i = 0; parsed && i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(message, i);
        Media one;
        one.kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
        one.port = gst_sdp_media_get_port(m);
        if (gst_sdp_media_connections_len(m) > 0 && gst_sdp_media_get_connection(m, 0)->address)
            one.address = gst_sdp_media_get_connection(m, 0)->address;
        one.address = one.address.substr(0, one.address.find('/'));
        media.push_back(one);
    }
    gst_sdp_message_free(message);
    return parsed;
}

class SdpFilesLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        if (!TestSupport::HasPeer("ffprobe"))
            GTEST_SKIP() << "ffprobe is missing (scripts/install-deps installs it)";
        std::string pattern = (fs::temp_directory_path() / "qrl-sdp-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        unit = std::make_unique<LabUnit>(lab, "unit", dir);
        ASSERT_NO_FATAL_FAILURE(unit->Start("tx", "2"));
        // ffprobe's joins leave on the unit's port.
        std::string out;
        ASSERT_EQ(TestSupport::RunPeer(lab.In("unit", {"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}), out, true),
                  0)
            << out;
    }
    void TearDown() override
    {
        if (unit && unit->Running())
            unit->ExpectCleanStop();
        unit.reset();
        if (dir.empty())
            return;
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }

    // A client's generation request (every change of the value is one);
    // true once the status reads status.
    bool Generate(const std::string& status)
    {
        ++generation;
        if (!unit->Set("sdpoutputSdpGenerate.0=" + std::to_string(generation)))
            return false;
        return WaitFor([&] { return unit->Get("sdpoutputSdpGenerateStatus.0") == status; }, 20000);
    }
    // The media of a file once they are those expected.
    bool MediaBecome(const std::string& file, const std::vector<Media>& expected)
    {
        std::vector<Media> media;
        return WaitFor([&] { return GstMedia(ServerTest::ReadFile(file), media) && media == expected; }, 20000);
    }
    // The file behind a published URL ("/sdp/video_..."), below the root.
    std::string FileOf(const std::string& urlLabel)
    {
        const std::string url = unit->Get(urlLabel);
        return unit->root + "/rfs/active/sdp/" + url.substr(url.rfind('/') + 1);
    }
    // ffprobe's stream types of each file, one line each ("audio", ...),
    // the files read side by side (each waits some seconds for packets).
    std::vector<std::string> Probe(const std::vector<std::string>& files)
    {
        std::vector<pid_t> probes;
        for (size_t i = 0; i < files.size(); ++i)
            probes.push_back(lab.Start("unit",
                                       {"/usr/bin/timeout", "60", "ffprobe", "-v", "error", "-protocol_whitelist",
                                        "file,udp,rtp", "-show_entries", "stream=codec_type", "-of", "csv=p=0", files[i]},
                                       dir + "/probe" + std::to_string(i) + ".log"));
        std::vector<std::string> seen;
        for (size_t i = 0; i < files.size(); ++i) {
            const int rc = lab.Wait(probes[i], 90000);
            seen.push_back((rc == 0 ? "" : "rc " + std::to_string(rc) + ": ") +
                           ServerTest::ReadFile(dir + "/probe" + std::to_string(i) + ".log"));
        }
        return seen;
    }
    Media Row(const std::string& kind, const std::string& row)
    {
        return Media{kind, unit->Get("ipmxoutputDestinationIpAddress" + row),
                     unsigned(std::stoul(unit->Get("ipmxoutputDestinationPort" + row)))};
    }

    NetnsLab lab{{"unit"}};
    std::string dir;
    std::unique_ptr<LabUnit> unit;
    int generation = 0;
};

// ipmxoutputState 2 switches a path off: the audio file then holds the one
// audio path still sent, once, and nothing without a destination; the
// video file both video paths. Every reader takes every file.
TEST_F(SdpFilesLabTest, AFileDescribesTheStreamsThatAreSentEachOnce)
{
    ASSERT_TRUE(unit->Set("ipmxoutputState.1.1.2.1=2"));
    ASSERT_TRUE(Generate("1"));
    const std::string video = FileOf("sdpoutputVideoSdpUrl.0");
    const std::string audio = FileOf("sdpoutputAudioSdpUrl.0");
    EXPECT_EQ(ServerTest::ReadFile(video + ".txt"), ServerTest::ReadFile(video));
    EXPECT_EQ(ServerTest::ReadFile(audio + ".txt"), ServerTest::ReadFile(audio));
    EXPECT_EQ(TestSupport::SdpCheck({video, video + ".txt", audio, audio + ".txt"}), "");

    std::vector<Media> media;
    ASSERT_TRUE(GstMedia(ServerTest::ReadFile(audio), media)) << ServerTest::ReadFile(audio);
    EXPECT_EQ(media, (std::vector<Media>{Row("audio", ".1.2.2.1")})) << ServerTest::ReadFile(audio);
    ASSERT_TRUE(GstMedia(ServerTest::ReadFile(video), media)) << ServerTest::ReadFile(video);
    EXPECT_EQ(media, (std::vector<Media>{Row("video", ".1.1.1.1"), Row("video", ".1.2.1.1")}))
        << ServerTest::ReadFile(video);
    EXPECT_EQ(Probe({audio, video}), (std::vector<std::string>{"audio\n", "video\nvideo\n"}));

    // The video path 1 off as well; the audio path back on.
    ASSERT_TRUE(unit->Set("ipmxoutputState.1.1.1.1=2"));
    ASSERT_TRUE(unit->Set("ipmxoutputState.1.1.2.1=1"));
    ASSERT_TRUE(Generate("1"));
    EXPECT_TRUE(MediaBecome(video, {Row("video", ".1.2.1.1")})) << ServerTest::ReadFile(video);
    EXPECT_TRUE(MediaBecome(audio, {Row("audio", ".1.1.2.1"), Row("audio", ".1.2.2.1")}))
        << ServerTest::ReadFile(audio);
    EXPECT_EQ(TestSupport::SdpCheck({video, audio}), "");
}

// The four files go together: when the last cannot be replaced (a
// directory stands in its place), the three others keep their old content
// and the status says the generation failed; once it can, all four follow.
TEST_F(SdpFilesLabTest, TheFourFilesAreReplacedTogether)
{
    ASSERT_TRUE(Generate("1"));
    const std::string video = FileOf("sdpoutputVideoSdpUrl.0");
    const std::string audio = FileOf("sdpoutputAudioSdpUrl.0");
    const std::string oldVideo = ServerTest::ReadFile(video);
    const std::string oldAudio = ServerTest::ReadFile(audio);
    ASSERT_NE(oldVideo.find("c=IN IP4 239.192.1.1/"), std::string::npos) << oldVideo;

    ASSERT_TRUE(unit->Set("ipmxoutputDestinationIpAddress.1.1.1.1=239.192.7.1"));
    ASSERT_TRUE(unit->Set("ipmxoutputDestinationIpAddress.1.1.2.1=239.192.7.2"));
    fs::remove(audio + ".txt");
    fs::create_directory(audio + ".txt");
    ASSERT_TRUE(Generate("2"));
    EXPECT_EQ(ServerTest::ReadFile(video), oldVideo);
    EXPECT_EQ(ServerTest::ReadFile(video + ".txt"), oldVideo);
    EXPECT_EQ(ServerTest::ReadFile(audio), oldAudio);
    EXPECT_NE(unit->Text().find("Generate SDP Files failed"), std::string::npos);

    fs::remove(audio + ".txt");
    ASSERT_TRUE(Generate("1"));
    EXPECT_NE(ServerTest::ReadFile(video).find("c=IN IP4 239.192.7.1/"), std::string::npos);
    EXPECT_NE(ServerTest::ReadFile(audio + ".txt").find("c=IN IP4 239.192.7.2/"), std::string::npos);
    EXPECT_EQ(TestSupport::SdpCheck({video, video + ".txt", audio, audio + ".txt"}), "");
}

} // namespace
