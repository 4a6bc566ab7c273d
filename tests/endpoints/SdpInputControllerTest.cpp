// The SDP upload: files handed to the rows "VideoSdp" and "AudioSdp" set the
// receive rows of IP group 1, within the size limit, from the upload
// directory only, and with usable destinations only.

#include "SdpFixture.h"

#include "LogCapture.h"

#include <filesystem>
#include <tuple>
#include <vector>

namespace EndpointsTest {
namespace {

// Feeds SDP texts to the upload controller and watches the three effects of an upload: the status
// it returns, the receive rows, and whether the file still exists. The helpers build a text,
// Upload writes it below the server's root, and Process hands its path to an upload row through
// HandUpload, which flushes the engine before reading the status. Rows keep their values from one
// upload to the next, so expected rows in a table depend on the cases before them. The last test
// replaces the unit by a transmitter and then by a fresh receiver to pass real generated files
// through.
const char* const UPLOAD_DIR = "/mnt/upload/";

// An SDP text with one description per (kind, destination, port).
std::string SdpText(const std::vector<std::tuple<std::string, std::string, std::string>>& media,
                    const std::string& padding = "")
{
    std::string text = "v=0\r\no=enc-01 1804289383 1 IN IP4 192.0.2.10\r\ns=username\r\nt=0 0\r\n";
    // The padding is a session attribute of its own, so it changes the size without touching a
    // media description.
    if (!padding.empty())
        text += "a=x-pad:" + padding + "\r\n";
    for (const auto& m : media) {
        const bool video = std::get<0>(m) == "video";
        text += "m=" + std::get<0>(m) + " " + std::get<2>(m) + (video ? " RTP/AVP 112\r\n" : " RTP/AVP 97\r\n");
        text += "c=IN IP4 " + std::get<1>(m) + "/32\r\n";
        text += "a=source-filter: incl IN IP4 " + std::get<1>(m) + " 192.0.2.10\r\n";
        text += video ? "a=rtpmap:112 jxsv/90000\r\n" : "a=rtpmap:97 L24/48000/2\r\n";
    }
    return text;
}

// A text of exactly size bytes.
std::string SdpTextOfSize(size_t size)
{
    // The base already contains one padding character, hence the + 1. It is 203 bytes long, so a
    // size of 4096 needs 4096 - 203 + 1 = 3894 characters. The size must be at least 203: with
    // less, the padding line would disappear or the subtraction wrap around.
    const std::string base = SdpText({{"video", "239.40.1.1", "7002"}}, "x");
    return SdpText({{"video", "239.40.1.1", "7002"}}, std::string(size - base.size() + 1, 'x'));
}

class SdpInputControllerTest : public SdpFixture {
protected:
    // The receiver comes first, as BuildUpload takes the server that MakeReceiver creates.
    void SetUp() override
    {
        MakeReceiver();
        BuildUpload();
    }
    std::string Process(const std::string& row, const std::string& path, const std::string& processValue = "1")
    {
        return HandUpload(*server, row, path, processValue);
    }
    std::string Upload(const std::string& row, const std::string& content)
    {
        // The name is the same for each upload, so the file of an earlier case must have been
        // removed for the existence check to mean anything.
        server->Root().Write(std::string(UPLOAD_DIR) + "in.sdp", content);
        return Process(row, std::string(UPLOAD_DIR) + "in.sdp");
    }
    // "address:port" of the four receive rows of IP group 1.
    std::vector<std::string> InputRows()
    {
        std::vector<std::string> rows;
        // The second number is the path and the third the kind: video on paths 1 and 2, then audio
        // on paths 1 and 2.
        for (const char* row : {".1.1.1.1", ".1.2.1.1", ".1.1.2.1", ".1.2.2.1"})
            rows.push_back(Read(std::string("ipmxinputIpAddress") + row) + ":" + Read(std::string("ipmxinputPort") + row));
        return rows;
    }

    // Lives as long as the test, so the loops clear it before a case; otherwise a line from an
    // earlier case could satisfy a later check.
    TestSupport::LogCapture log{"qrl.sdpinputcontroller"};
};

using Rows = std::vector<std::string>;

TEST_F(SdpInputControllerTest, UploadsSetTheReceiveRowsOfTheirKind)
{
    // The rows were inserted without values, so these are the defaults of the fields.
    const Rows start = {"0.0.0.0:5004", "0.0.0.0:5004", "0.0.0.0:5004", "0.0.0.0:5004"};
    ASSERT_EQ(InputRows(), start);
    struct Case {
        const char* row;
        std::string content;
        const char* status;
        Rows rows;          // afterwards
        const char* logged; // an error line, or ""
    };
    const Case cases[] = {
        {"VideoSdp", SdpText({{"video", "239.10.1.1", "5004"}, {"video", "239.10.2.1", "5006"}}), "1",
         {"239.10.1.1:5004", "239.10.2.1:5006", "0.0.0.0:5004", "0.0.0.0:5004"}, ""},
        {"VideoSdp", SdpText({{"video", "239.30.1.1", "7000"}}), "1",
         {"239.30.1.1:7000", "239.10.2.1:5006", "0.0.0.0:5004", "0.0.0.0:5004"}, ""},
        {"VideoSdp", SdpText({{"audio", "239.31.1.2", "7004"}}), "4",
         {"239.30.1.1:7000", "239.10.2.1:5006", "0.0.0.0:5004", "0.0.0.0:5004"}, "No video info in sdp"},
        {"AudioSdp", SdpText({{"video", "239.32.1.1", "7000"}, {"audio", "239.32.1.2", "7008"}, {"audio", "239.32.2.2", "7010"}}),
         "1", {"239.30.1.1:7000", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, ""},
        {"VideoSdp", SdpText({{"video", "1.2.3.999", "7000"}}), "4",
         {"239.30.1.1:7000", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, "is no usable destination"},
        {"VideoSdp", SdpText({{"video", "239.33.1.1", "70000"}}), "4",
         {"239.30.1.1:7000", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, "is no usable destination"},
        {"VideoSdp", SdpText({{"video", "239.33.1.1", "0"}}), "4",
         {"239.30.1.1:7000", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, "is no usable destination"},
        // A generated file without path 2: path 1 only.
        {"VideoSdp", SdpText({{"video", "239.34.1.1", "7012"}, {"video", "0.0.0.0", "0"}}), "1",
         {"239.34.1.1:7012", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, "is no usable destination"},
        {"VideoSdp", "no SDP at all\r\n", "4",
         {"239.34.1.1:7012", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, "No video info in sdp"},
        {"VideoSdp", SdpTextOfSize(4096), "1",
         {"239.40.1.1:7002", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"}, ""},
        {"AudioSdp", SdpTextOfSize(4097), "4",
         {"239.40.1.1:7002", "239.10.2.1:5006", "239.32.1.2:7008", "239.32.2.2:7010"},
         "File size 4097 is more than 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + c.content.substr(0, 160));
        log.Clear();
        EXPECT_EQ(Upload(c.row, c.content), c.status);
        EXPECT_EQ(InputRows(), c.rows);
        // An empty string asks for no particular line; it does not demand an empty log.
        if (*c.logged) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
        // The upload is gone, taken or not.
        EXPECT_FALSE(Exists(std::string(UPLOAD_DIR) + "in.sdp"));
    }
    // Guards the helper: if it missed the size by a byte, the two limit cases would no longer test
    // the edge.
    EXPECT_EQ(SdpTextOfSize(4096).size(), 4096u);
}

TEST_F(SdpInputControllerTest, OnlyFilesOfTheUploadDirectoryAreReadOrDeleted)
{
    const std::string text = SdpText({{"video", "239.50.1.1", "7000"}});
    const Rows start = InputRows();
    // The text is a valid video SDP, so a refusal can come only from the path.
    server->Root().Write("/var/keep.sdp", text);
    std::filesystem::create_directories(server->Root().Host(UPLOAD_DIR));
    std::filesystem::create_symlink(server->Root().Host("/var/keep.sdp"), server->Root().Host("/mnt/upload/link.sdp"));
    struct Case {
        std::string path;
        const char* status;
        const char* logged;
    };
    // The third path starts with the upload directory but resolves to /var/keep.sdp, and the link
    // lies inside it but points outside. An empty path has its own status 3; the others, including
    // a missing file, give 5.
    const Case cases[] = {
        {"", "3", "File path is empty"},
        {"/var/keep.sdp", "5", "File /var/keep.sdp is not valid"},
        {"/mnt/upload/../../var/keep.sdp", "5", "is not valid"},
        {"/mnt/upload/link.sdp", "5", "File /mnt/upload/link.sdp is not valid"},
        {"/mnt/upload/missing.sdp", "5", "File /mnt/upload/missing.sdp is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        log.Clear();
        EXPECT_EQ(Process("VideoSdp", c.path), c.status);
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_EQ(InputRows(), start);
    }
    // A refused file must not be deleted either, neither the target nor, below, the link itself.
    EXPECT_EQ(File("/var/keep.sdp"), text);
    EXPECT_TRUE(std::filesystem::is_symlink(server->Root().Host("/mnt/upload/link.sdp")));

    // Only "1" starts the processing.
    server->Root().Write("/mnt/upload/in.sdp", text);
    for (const char* value : {"01", "true", "2"}) {
        // HandUpload sets the status to 0 before the trigger, so reading 0 again means the
        // controller did not act.
        EXPECT_EQ(Process("VideoSdp", "/mnt/upload/in.sdp", value), "0");
        EXPECT_TRUE(Exists("/mnt/upload/in.sdp"));
    }
    // The same file twice: the second time it is gone.
    EXPECT_EQ(Process("VideoSdp", "/mnt/upload/in.sdp"), "1");
    // The same text that was refused under the other paths is accepted here, which confirms that
    // the content was not the reason.
    EXPECT_EQ(InputRows()[0], "239.50.1.1:7000");
    log.Clear();
    EXPECT_EQ(Process("VideoSdp", "/mnt/upload/in.sdp"), "5");
    EXPECT_TRUE(log.Contains("File /mnt/upload/in.sdp is not valid"));
}

TEST_F(SdpInputControllerTest, GeneratedFilesRoundTrip)
{
    // The transmitter's own files, as a client would fetch and upload them.
    MakeTransmitter("enc-01", TwoPathRows());
    BuildGenerator();
    ASSERT_TRUE(Generate());
    // Both files are read into strings now, because MakeReceiver destroys this server before it
    // creates the next.
    const std::string video = File("/rfs/active/sdp/video_enc-01.sdp");
    const std::string audio = File("/rfs/active/sdp/audio_enc-01.sdp");
    MakeReceiver();
    BuildUpload();

    EXPECT_EQ(Upload("VideoSdp", video), "1");
    EXPECT_EQ(Upload("AudioSdp", audio), "1");
    // These are the group 1 destinations and ports of TwoPathRows, path by path; the data row and
    // the group 2 rows do not appear.
    EXPECT_EQ(InputRows(), (Rows{"239.10.1.1:5004", "239.10.2.1:5006", "239.10.1.2:5008", "239.10.2.2:5010"}));
}

} // namespace
} // namespace EndpointsTest
