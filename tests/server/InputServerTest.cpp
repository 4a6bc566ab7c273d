// The input controller in the assembled server on the simulated board: its
// settings and the 200 ms status through the client protocol, the manual
// switch-over, the IPMX input rows and their filter validator, and the
// simulated HDMI source seen by a transmitter.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ServerTest::WaitFor;

class InputServerTest : public ServerTest::ServerProcessTest {
protected:
    // The lines of a listing that start with text.
    size_t CountLines(const std::string& listing, const std::string& text)
    {
        size_t count = 0;
        for (size_t at = 0; at < listing.size(); at = listing.find('\n', at) + 1) {
            if (listing.compare(at, text.size(), text) == 0)
                ++count;
            if (listing.find('\n', at) == std::string::npos)
                break;
        }
        return count;
    }
};

TEST_F(InputServerTest, ReceiverPublishesTheSelectionAndSwitchesOver)
{
    StartAs("rx", "1");
    const std::string list = Ctl({"list", "inputselection%"}).out;
    for (const char* line : {"inputselectionPrimary.0=1\n", "inputselectionSecondary.0=2\n",
                             "inputselectionIpGroup.0=1\n", "inputselectionSwitchOn.0=1\n",
                             "inputselectionRestoreOn.0=1\n", "inputselectionSwitchOverInterval.0=10\n",
                             "inputselectionSeamlessSwitchingState.0=2\n", "inputselectionSwitchingDisplay.0=1\n"})
        EXPECT_NE(list.find(line), std::string::npos) << line << list;
    EXPECT_TRUE(WaitFor([&] { return Value("inputselectionActiveSrc.0") == "1"; })) << ServerLog();
    EXPECT_NE(Value("inputselectionActiveVideoFormat.0"), "");
    EXPECT_NE(Value("inputselectionAudioSampleRate.0"), "");

    ASSERT_EQ(Ctl({"set", "inputSelectionManualSwitchover.0=1"}).status, 0);
    EXPECT_EQ(Value("inputSelectionActive.0"), "2");
    EXPECT_TRUE(WaitFor([&] { return Value("inputselectionActiveSrc.0") == "2"; }));

    // The twelve rows of the two IPMX inputs with their default addresses.
    const std::string rows = Ctl({"list", "ipmxinputIpAddress%"}).out;
    EXPECT_EQ(CountLines(rows, "ipmxinputIpAddress."), 12u) << rows;
    EXPECT_NE(rows.find("ipmxinputIpAddress.1.1.1.1=239.192.1.1\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("ipmxinputIpAddress.2.2.3.1=239.193.2.3\n"), std::string::npos) << rows;
    // The network input as the primary: its video row's status becomes the
    // active input's status.
    ASSERT_EQ(Ctl({"set", "inputselectionPrimary.0=3"}).status, 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string status = Value("ipmxinputConnectionStatus.1.1.1.1");
            return status != "0" && status == Value("inputselectionActiveInputStatus.0");
        },
        10000))
        << Value("ipmxinputConnectionStatus.1.1.1.1") << " " << Value("inputselectionActiveInputStatus.0");

    // A multicast source is refused by the filter rows' validator.
    const ServerTest::ToolResult refused = Ctl({"set", "ipmxinputigmpRowStatus.1.1.1.1.239.1.1.1=4"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("Only Unicast addresses are allowed in the IGMP filter"), std::string::npos)
        << refused.err;
    ExpectCleanStop();
}

TEST_F(InputServerTest, TransmitterSeesTheSimulatedHdmiSource)
{
    StartAs("tx", "2");
    EXPECT_TRUE(WaitFor([&] { return Value("hdmiinputConnectionStatus.1") == "1"; })) << ServerLog();
    // 1920x1080p60, 4:2:2 carried at 12 bits.
    EXPECT_TRUE(WaitFor([&] { return Value("inputselectionActiveVideoFormat.0") == "42"; }));
    EXPECT_EQ(Value("inputselectionActiveVideoChromaFormat.0"), "3");
    EXPECT_EQ(Value("inputselectionActiveVideoColorDepth.0"), "3");
    EXPECT_EQ(Value("hdmiinputVideoFormat.1"), "42");
    EXPECT_EQ(Value("inputselectionActiveSrc.0"), "1");

    // The preview of the source at the configured size (640 wide, the
    // height kept in proportion).
    ASSERT_EQ(Ctl({"set", "videopreviewState.1=1", "videopreviewWidth.1=640"}).status, 0);
    const std::string image = root + "/rfs/active/preview/videopreview.jpeg";
    EXPECT_TRUE(WaitFor([&] { return ServerTest::fs::exists(image); }, 20000)) << ServerLog();
    ExpectCleanStop();
    const ServerTest::ToolResult probe = ServerTest::RunTool(
        {"/usr/bin/env", "ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
         image},
        dir);
    if (probe.status == 127)
        GTEST_SKIP() << "the image is not checked: ffprobe is missing (scripts/install-deps installs it)";
    else
        EXPECT_EQ(probe.out, "mjpeg,640,360\n") << probe.err;
}

} // namespace
