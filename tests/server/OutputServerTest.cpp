// The output controller, its endpoints and the HDR relay in the assembled
// server on the simulated board, in both unit modes: the published output
// format and HDR status, the IPMX output rows, the HDMI output's status and
// CEC command, the NDI output table's refusal, and a clean stop.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

class OutputServerTest : public ServerProcessTest {};

TEST_F(OutputServerTest, BothUnitModesServeTheOutputSide)
{
    const struct {
        const char* mode;
        const char* unitMode;
    } cases[] = {{"rx", "1"}, {"tx", "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        root = dir + "/root-" + c.mode;
        StartAs(c.mode, c.unitMode);
        // The format published for the output and the HDMI output alike; a
        // transmitter's is that of the simulated HDMI source once the input
        // reported it. No HDR once the first update ran.
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::string format = Value("outputVideoFormat.0");
                return !format.empty() && format == Value("hdmioutputVideoFormat.1") &&
                       !Value("outputVideoChromaFormat.0").empty();
            },
            10000));
        if (std::string(c.mode) == "tx") {
            EXPECT_TRUE(WaitFor(
                [&] {
                    const std::string source = Value("hdmiinputVideoFormat.1");
                    return source != "" && source != "0" && Value("outputVideoFormat.0") == source &&
                           Value("hdmioutputVideoFormat.1") == source;
                },
                10000))
                << Value("hdmiinputVideoFormat.1") << " " << Value("outputVideoFormat.0");
        }
        EXPECT_TRUE(WaitFor([&] { return Value("hdrStatus.0") == "2"; })) << Value("hdrStatus.0");

        // The IPMX output rows with their default destinations; a
        // transmitter publishes the path-1 rows' connection status.
        const std::string rows = Ctl({"list", "ipmxoutputDestinationIpAddress%"}).out;
        EXPECT_NE(rows.find("ipmxoutputDestinationIpAddress.1.1.1.1=239.192.1.1"), std::string::npos) << rows;
        EXPECT_NE(rows.find("ipmxoutputDestinationIpAddress.2.2.3.1=239.193.2.3"), std::string::npos) << rows;
        if (std::string(c.mode) == "tx") {
            EXPECT_TRUE(WaitFor([&] { return Value("ipmxoutputConnectionStatus.1.1.1.1") == "2"; }));
            EXPECT_EQ(Value("ipmxoutputConnectionStatus.1.2.1.1"), "0"); // path 2: never sent
        }

        // The HDMI output: no display on the simulated board.
        EXPECT_TRUE(WaitFor([&] { return Value("hdmioutputConnectionStatus.1") == "2"; }));
        const auto cec = Ctl({"set", "hdmioutputCecStandardCommand.1=1"});
        EXPECT_EQ(cec.status, 0) << cec.err;

        // An NDI output row needs its stream name.
        const auto ndi = Ctl({"set", "ndioutputRowStatus.1.1=4"});
        EXPECT_EQ(ndi.status, 1);
        EXPECT_NE(ndi.err.find("The ndi output stream name cannot be empty"), std::string::npos) << ndi.err;
        EXPECT_EQ(Ctl({"set", "ndioutputRowStatus.1.1=4", "ndioutputStreamName.1.1=studio"}).status, 0);

        ExpectCleanStop();
    }
}

} // namespace
