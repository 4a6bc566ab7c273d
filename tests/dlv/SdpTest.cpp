// The SDP text model: ST 2110 descriptions rendered from records, judged by
// the strict line checker, and uploaded texts parsed back.

#include "dlv/Sdp.h"

#include "RealPeer.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Dlv::Sdp;

Sdp::SessionInfo_t Session()
{
    Sdp::SessionInfo_t s;
    s.userName = "enc-01";
    s.sessionId = "1804289383";
    s.sessionVersion = "1";
    // Code 0 comes out as "IN IP4" in the o= line, as the header check below expects.
    s.addressCode = 0;
    s.originAddress = "10.0.0.5";
    s.sessionName = "username";
    return s;
}

// Builds a complete record in which only the address, port and path vary, so a test can change
// single fields of the result and know the rest of the text.
Sdp::VideoInfo_t Video(const std::string& dest, const std::string& port, unsigned long path)
{
    Sdp::VideoInfo_t v;
    v.port = port;
    v.payloadType = "112";
    v.destination = dest;
    v.ttl = "32";
    v.source = "10.0.0.5";
    v.sampling = Sdp::SAMPLING_YCBCR_422;
    v.depth = "10";
    v.width = "1920";
    v.height = "1080";
    v.exactFrameRate = "60000/1001";
    v.colorimetry = Sdp::COLORIMETRY_BT709;
    // Written here with colons in lower case and in Audio() without separators; both must be
    // rendered as AA-BB-CC-00-11-22.
    v.refClock = "aa:bb:cc:00:11:22";
    v.pathIndex = path;
    return v;
}

Sdp::AudioInfo_t Audio(const std::string& dest, const std::string& port, Sdp::AudioChannelCount_e channels)
{
    Sdp::AudioInfo_t a;
    a.port = port;
    a.payloadType = "97";
    a.destination = dest;
    a.ttl = "32";
    a.source = "10.0.0.5";
    a.channelCount = channels;
    // A list of packet times; this single entry becomes the line a=ptime:1.
    a.packetTimes = {Sdp::AUDIO_PTIME_1MS};
    a.refClock = "AABBCC001122";
    return a;
}

// Runs the strict checker on a text; "" when it passes, else its complaint.
std::string Check(const std::string& text)
{
    // The checker reads files, so the text goes into a temporary root, and Host() gives the path
    // the checker is passed. The root must live until the check has returned.
    TestSupport::TempRoot root;
    root.Write("/t.sdp", text);
    return TestSupport::SdpCheck({root.Host("/t.sdp")});
}

TEST(Sdp, VideoAndAudioTextsAreStrictSt2110Descriptions)
{
    Sdp model(Session());
    model.AddVideoInfo(Video("239.1.1.1", "5004", 0));
    // A record with a zero address and port is not dropped: it still gets its own m= and c= lines.
    Sdp::VideoInfo_t second = Video("0.0.0.0", "0", 1);
    // Turns TCS=SDR into TCS=PQ in this record's format line; the interlace text set next is added
    // after it.
    second.hdr = true;
    second.interlace = "interlace";
    model.AddVideoInfo(second);
    model.AddAudioInfo(Audio("239.1.2.1", "5006", Sdp::AUDIO_CHANNEL_COUNT_2));
    model.AddAudioInfo(Audio("239.1.2.2", "5008", Sdp::AUDIO_CHANNEL_COUNT_8));

    const std::string video = model.GetVideoMessage();
    const std::string audio = model.GetAudioMessage();
    EXPECT_EQ(Check(video), "") << video;
    EXPECT_EQ(Check(audio), "") << audio;
    EXPECT_EQ(Check(model.GetMessage()), "");

    // Comparing the position with 0 requires the session header to open the text, not merely to
    // occur in it.
    EXPECT_EQ(video.find("v=0\r\no=enc-01 1804289383 1 IN IP4 10.0.0.5\r\ns=username\r\nt=0 0\r\n"), 0u) << video;
    // The whole media block is searched for as one string, so the order of its lines, their CRLF
    // ends and the absence of other lines between them are checked together.
    EXPECT_NE(video.find("m=video 5004 RTP/AVP 112\r\nc=IN IP4 239.1.1.1/32\r\n"
                         "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.5\r\na=rtpmap:112 raw/90000\r\n"
                         "a=fmtp:112 sampling=YCbCr-4:2:2; depth=10; width=1920; height=1080; "
                         "exactframerate=60000/1001; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; "
                         "TP=2110TPN; TCS=SDR;\r\n"
                         "a=ts-refclk:localmac=AA-BB-CC-00-11-22\r\na=mediaclk:direct=0\r\n"),
              std::string::npos)
        << video;
    // TTL only on a multicast address.
    EXPECT_NE(video.find("m=video 0 RTP/AVP 112\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(video.find("TCS=PQ; interlace;\r\n"), std::string::npos);
    // Each message holds its own kind of media only, while GetMessage() covers the whole model.
    EXPECT_EQ(video.find("m=audio"), std::string::npos);
    EXPECT_EQ(audio.find("m=video"), std::string::npos);
    EXPECT_NE(audio.find("a=rtpmap:97 L24/48000/2\r\na=ptime:1\r\na=ts-refclk:localmac=AA-BB-CC-00-11-22\r\n"),
              std::string::npos)
        << audio;
    EXPECT_NE(audio.find("a=rtpmap:97 L24/48000/8\r\n"), std::string::npos);

    // A model is a value: a copy keeps its records when the original grows.
    Sdp copy = model;
    model.AddAudioInfo(Audio("239.1.2.3", "5010", Sdp::AUDIO_CHANNEL_COUNT_2));
    // The audio text was rendered before the third record was added, so equality shows that the
    // copy still holds just two.
    EXPECT_EQ(copy.GetAudioMessage(), audio);
}

TEST(Sdp, CheckerRefusesBrokenTexts)
{
    Sdp model(Session());
    model.AddVideoInfo(Video("239.1.1.1", "5004", 0));
    const std::string good = model.GetVideoMessage();
    // The unchanged text has to pass first; otherwise the refusals below would not show that the
    // single change caused them.
    ASSERT_EQ(Check(good), "");
    // Works on a copy, so the changes do not add up. The text searched for must occur in the good
    // one: if it did not, find() would give npos and replace() would throw.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // One line ending in a bare LF instead of CRLF is enough to be refused.
    EXPECT_NE(Check(replaced("\r\nt=0 0", "\nt=0 0")), "");
    // Takes the t= line out of the header and appends it after the media block, so the line is
    // present but out of order.
    EXPECT_NE(Check(replaced("t=0 0\r\n", "") + "t=0 0\r\n"), "");
    EXPECT_NE(Check(replaced("localmac=AA-BB", "localmac=aa:bb")), "");
    EXPECT_NE(Check(replaced("c=IN IP4 239.1.1.1/32\r\n", "")), "");
    // Drops one required parameter and leaves the rest of the format line well formed.
    EXPECT_NE(Check(replaced("SSN=ST2110-20:2017; ", "")), "");
}

TEST(Sdp, PictureTexts)
{
    // A rate that divides evenly is written as a whole number, 50000/1000 as "50", while
    // 60000/1001 stays a fraction. A zero numerator or a zero denominator gives "0", so 25/0 must
    // not be divided. At most one of the two scan texts is filled, and both are empty for
    // progressive pictures.
    struct Case {
        uint64_t num, den;
        Dlv::PictureInfo_t::ScanType_e scan;
        const char* rate;
        const char* interlace;
        const char* segmented;
    } cases[] = {
        {60, 1, Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE, "60", "", ""},
        {60000, 1001, Dlv::PictureInfo_t::SCAN_TYPE_INTERLACED, "60000/1001", "interlace", ""},
        {50000, 1000, Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED, "50", "", "segmented"},
        {0, 1, Dlv::PictureInfo_t::SCAN_TYPE_NONE, "0", "", ""},
        {25, 0, Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE, "0", "", ""},
    };
    for (const Case& c : cases) {
        Dlv::PictureInfo_t info;
        info.frameRateNum = c.num;
        info.frameRateDen = c.den;
        info.scanType = c.scan;
        EXPECT_EQ(Sdp::TranslateFrameRate(info), c.rate) << c.num << "/" << c.den;
        EXPECT_EQ(Sdp::GetInterlace(info), c.interlace);
        EXPECT_EQ(Sdp::GetSegmented(info), c.segmented);
    }
    // Colons, dashes and no separators at all lead to the same form, and text already in that form
    // passes unchanged.
    EXPECT_EQ(Sdp::FormatLocalMac("0a:1b:2c:3d:4e:5f"), "0A-1B-2C-3D-4E-5F");
    EXPECT_EQ(Sdp::FormatLocalMac("0A-1B-2C-3D-4E-5F"), "0A-1B-2C-3D-4E-5F");
    EXPECT_EQ(Sdp::FormatLocalMac("0a1b2c3d4e5f"), "0A-1B-2C-3D-4E-5F");
}

TEST(Sdp, ParseGivesPortDestinationAndPathOfEachDescription)
{
    Sdp model(Session());
    model.AddVideoInfo(Video("239.1.1.1", "5004", 0));
    model.AddVideoInfo(Video("239.1.1.2", "5014", 1));
    model.AddAudioInfo(Audio("239.1.2.1", "5006", Sdp::AUDIO_CHANNEL_COUNT_2));

    Sdp parsed;
    ASSERT_TRUE(parsed.Parse(model.GetMessage()));
    ASSERT_EQ(parsed.GetVideoInfos().size(), 2u);
    ASSERT_EQ(parsed.GetAudioInfos().size(), 1u);
    EXPECT_EQ(parsed.GetVideoInfos()[0].port, "5004");
    EXPECT_EQ(parsed.GetVideoInfos()[0].destination, "239.1.1.1");
    EXPECT_EQ(parsed.GetVideoInfos()[0].pathIndex, 0u);
    EXPECT_EQ(parsed.GetVideoInfos()[1].port, "5014");
    EXPECT_EQ(parsed.GetVideoInfos()[1].destination, "239.1.1.2");
    // The rendered video block checked above shows no path field, so the index follows from the
    // order of the descriptions.
    EXPECT_EQ(parsed.GetVideoInfos()[1].pathIndex, 1u);
    EXPECT_EQ(parsed.GetAudioInfos()[0].destination, "239.1.2.1");
    // Paths are counted apart for each kind of media: the audio gets 0 although there are two
    // videos as well.
    EXPECT_EQ(parsed.GetAudioInfos()[0].pathIndex, 0u);

    // Without c= the destination comes from the source filter; the text
    // ends at a NUL whatever follows it.
    const std::string text = std::string("v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=x\r\nt=0 0\r\n"
                                         "m=video 6000 RTP/AVP 112\r\n"
                                         "a=source-filter: incl IN IP4 232.5.6.7 10.0.0.9\r\n") +
                             std::string(1, '\0') + "m=video 7000 RTP/AVP 112\r\n";
    // Parsing again into the same object replaces its records: two videos and one audio become one
    // video and no audio.
    ASSERT_TRUE(parsed.Parse(text));
    ASSERT_EQ(parsed.GetVideoInfos().size(), 1u);
    EXPECT_EQ(parsed.GetVideoInfos()[0].port, "6000");
    EXPECT_EQ(parsed.GetVideoInfos()[0].destination, "232.5.6.7");
    EXPECT_TRUE(parsed.GetAudioInfos().empty());
}

} // namespace
