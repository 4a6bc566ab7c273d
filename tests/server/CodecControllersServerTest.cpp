// The decoder and encoder controllers in the assembled server on the
// simulated board, through the client protocol: a receiver's decoder group,
// a transmitter's two encoder instances and their status, and a clean stop.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

constexpr unsigned ENC_OUTPUT_RATE = 0x91054; // the JPEG XS core's, in units of 64 bit/s

class CodecControllersServerTest : public ServerProcessTest {
protected:
    void ExpectCleanStop()
    {
        EXPECT_EQ(Stop(), 0);
        const std::string log = ServerLog();
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
};

TEST_F(CodecControllersServerTest, ReceiverServesTheDecoderGroup)
{
    StartAs("rx", "1");
    const std::string decode = Ctl({"list", "videodecode%"}).out;
    EXPECT_NE(decode.find("videodecodeStatus.1=0\n"), std::string::npos) << decode;
    EXPECT_NE(decode.find("videodecodeState.1=1\n"), std::string::npos) << decode;
    EXPECT_EQ(Ctl({"list", "videoencode%"}).out.find("videoencodeStatus"), std::string::npos);
    ASSERT_EQ(Ctl({"set", "videodecodeChromaFormat.1=4"}).status, 0);
    EXPECT_EQ(Value("videodecodeChromaFormat.1"), "4");
    ExpectCleanStop();
}

TEST_F(CodecControllersServerTest, TransmitterServesBothEncodersAndPublishesTheirStatus)
{
    StartAs("tx", "2");
    EXPECT_TRUE(WaitFor([&] { return Value("videoencodeStatus.1") == "2" && Value("videoencodeStatus.2") == "2"; },
                        5000));
    EXPECT_EQ(Value("videoencodeOutputProfile.1"), "High444.12");
    EXPECT_EQ(Value("videoencodeOutputProfile.2"), "");
    ASSERT_EQ(Ctl({"set", "videoencodeBitrate.1=20"}).status, 0);
    EXPECT_EQ(Value("videoencodeBitrate.1"), "20");
    // The core's output rate is what it sends: outside a lab its stream
    // leaves the unit for nowhere, so the core codes nothing and the rate
    // stays 0 over the 2000 ms status passes (a lab pair sees it rise),
    // whatever is written to the register.
    SetRegister(ENC_OUTPUT_RATE, 10000);
    EXPECT_FALSE(WaitFor([&] { return Value("videoencodeOutBitrateStatus.1") != "0"; }, 4500))
        << Value("videoencodeOutBitrateStatus.1");
    EXPECT_EQ(Ctl({"list", "videodecode%"}).out.find("videodecodeStatus"), std::string::npos);
    ExpectCleanStop();
}

} // namespace
