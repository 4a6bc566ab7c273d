// The SDP files in the assembled server on the simulated board, through the
// client protocol: a transmitter writes them on request, a receiver takes an
// uploaded one.

#include "ServerProcess.h"

#include "trm/Oid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

using SdpServerTest = ServerProcessTest;

TEST_F(SdpServerTest, TransmitterWritesTheFilesOnRequest)
{
    StartAs("tx", "2");
    ASSERT_EQ(Ctl({"set", "networksettingsHostnameNew.0=enc-01"}).status, 0);
    ASSERT_EQ(Ctl({"set", "sdpoutputSdpGenerate.0=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("sdpoutputSdpGenerateStatus.0") == "1"; }));
    EXPECT_EQ(Value("sdpoutputVideoSdpUrl.0"), "/sdp/video_enc-01.sdp");
    EXPECT_EQ(Value("sdpoutputAudioSdpUrl.0"), "/sdp/audio_enc-01.sdp");
    for (const char* name : {"video_enc-01.sdp", "video_enc-01.sdp.txt", "audio_enc-01.sdp", "audio_enc-01.sdp.txt"})
        EXPECT_TRUE(fs::exists(root + "/rfs/active/sdp/" + name)) << name;
    // The output controller's rows: the default destinations of IP group 1.
    std::ifstream in(root + "/rfs/active/sdp/video_enc-01.sdp");
    const std::string video((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(video.find("c=IN IP4 239.192.1.1/32\r\n"), std::string::npos) << video;
    EXPECT_NE(video.find("a=rtpmap:112 jxsv/90000\r\n"), std::string::npos) << video;
    EXPECT_EQ(Stop(), 0);
}

TEST_F(SdpServerTest, ReceiverTakesAnUploadedFile)
{
    StartAs("rx", "1");
    const std::string row = TRM::COid::Str2Oid("VideoSdp").OidStr();
    std::ofstream(dir + "/in.sdp") << "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n"
                                      "m=video 7000 RTP/AVP 112\r\nc=IN IP4 239.20.1.1/32\r\n";
    ASSERT_EQ(Ctl({"upload", "VideoSdp", dir + "/in.sdp"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("uploadFileStatus" + row) != "0"; }));
    EXPECT_FALSE(fs::exists(root + "/mnt/upload/in.sdp"));
    // The input controller's IPMX input of IP group 1 takes path 1.
    EXPECT_EQ(Value("uploadFileStatus" + row), "1");
    EXPECT_EQ(Value("ipmxinputIpAddress.1.1.1.1"), "239.20.1.1");
    EXPECT_EQ(Value("ipmxinputPort.1.1.1.1"), "7000");
    EXPECT_EQ(Stop(), 0);
}

} // namespace
