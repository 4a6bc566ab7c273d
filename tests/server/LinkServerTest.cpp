// Two units on simulated boards linked through a shared directory: a
// transmitter's stream, announced by its SDP file uploaded to a receiver,
// reaches the receiver's native format, its output chain and its clock
// recovery; without the link nothing is received.

#include "ServerProcess.h"

#include "trm/Oid.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

const char* const NATIVE[][2] = {
    {"videodecodeNativeFormat.1", "videoencodeOutputFormat.1"},
    {"videodecodeNativeTimingStandard.1", "videoencodeOutputTimingStandard.1"},
    {"videodecodeNativeChromaFormat.1", "videoencodeOutputChromaFormat.1"},
    {"videodecodeNativeColorDepth.1", "videoencodeOutputColorDepth.1"},
};

class LinkServerTest : public ServerProcessTest {
protected:
    void TearDown() override
    {
        if (m_OtherServer) {
            Swap();
            if (server->Wait(0) < 0)
                ExpectCleanStop();
            server.reset();
            Swap();
        }
        ServerProcessTest::TearDown();
    }
    // The fixture's members serve the receiver; the transmitter waits here.
    void Swap()
    {
        std::swap(root, m_OtherRoot);
        std::swap(address, m_OtherAddress);
        std::swap(server, m_OtherServer);
    }
    // A board of the mode at root, on the link unless link is empty, started.
    void StartUnit(const std::string& unitRoot, const char* mode, const char* unitMode, const std::string& link)
    {
        root = unitRoot;
        if (!link.empty()) {
            const auto board = ServerTest::RunTool({"/bin/sh", ServerTest::SOURCE + "/scripts/sim-board", "--link",
                                                    link, root},
                                                   dir);
            ASSERT_EQ(board.status, 0) << board.err;
        }
        StartAs(mode, unitMode);
    }
    // A receiver on root (the fixture's) and a transmitter, both on the link
    // or neither.
    void StartPair(bool linked)
    {
        const std::string link = linked ? dir + "/link" : "";
        ASSERT_NO_FATAL_FAILURE(StartUnit(dir + "/tx", "tx", "2", link));
        Swap();
        ASSERT_NO_FATAL_FAILURE(StartUnit(dir + "/root", "rx", "1", link));
        ASSERT_EQ(Ctl({"set", "inputselectionPrimary.0=3"}).status, 0);
        Tx({"set", "ipmxoutputDestinationIpAddress.1.1.1.1=239.192.7.1", "ipmxoutputDestinationPort.1.1.1.1=5010"});
        Tx({"set", "sdpoutputSdpGenerate.0=1"});
    }
    // A client command to the transmitter.
    void Tx(std::vector<std::string> args)
    {
        Swap();
        const auto result = Ctl(std::move(args));
        Swap();
        ASSERT_EQ(result.status, 0) << result.err;
    }
    std::string TxValue(const std::string& path)
    {
        Swap();
        const std::string value = Value(path);
        Swap();
        return value;
    }
    // The transmitter's video SDP file, uploaded to the receiver.
    void UploadSdp()
    {
        const std::string sdp = m_OtherRoot + "/rfs/active/sdp/video_quorlin.sdp";
        ASSERT_TRUE(WaitFor([&] { return fs::exists(sdp); }));
        fs::copy_file(sdp, dir + "/video.sdp", fs::copy_options::overwrite_existing);
        ASSERT_EQ(Ctl({"upload", "VideoSdp", dir + "/video.sdp"}).status, 0);
        const std::string row = TRM::COid::Str2Oid("VideoSdp").OidStr();
        ASSERT_TRUE(WaitFor([&] { return Value("uploadFileStatus" + row) != "0"; }));
        EXPECT_EQ(Value("uploadFileStatus" + row), "1");
    }
    // True once the receiver's native format is the transmitter's output format.
    bool FollowsTransmitter()
    {
        return WaitFor(
            [&] {
                for (const auto& pair : NATIVE)
                    if (Value(pair[0]) != TxValue(pair[1]) || Value(pair[0]) == "0")
                        return false;
                return true;
            },
            15000);
    }

    std::string m_OtherRoot, m_OtherAddress;
    std::unique_ptr<ServerTest::Process> m_OtherServer;
};

TEST_F(LinkServerTest, TheReceiverFollowsTheTransmittersStream)
{
    ASSERT_NO_FATAL_FAILURE(StartPair(true));
    // Nothing received yet: the input's first status, the RTCP passes.
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputConnectionStatus.1.1.1.1") == "2"; }));
    EXPECT_TRUE(WaitFor([&] { return Value("videodecodeNativeFormat.1") == "0"; }))
        << Value("videodecodeNativeFormat.1") << " " << Value("inputselectionActiveSrc.0");

    ASSERT_NO_FATAL_FAILURE(UploadSdp());
    EXPECT_EQ(Value("ipmxinputIpAddress.1.1.1.1"), "239.192.7.1");
    EXPECT_TRUE(FollowsTransmitter()) << Value("videodecodeNativeFormat.1") << " " << TxValue("videoencodeOutputFormat.1");
    EXPECT_EQ(Value("videodecodeNativeFormat.1"), "42") << "the simulated HDMI source's 1080p60";
    // The link carries the stream's description, not its packets: no
    // connection and nothing decoded (AnAnnouncedStreamThatDoesNotArriveGivesNoStatus).
    EXPECT_EQ(Value("ipmxinputConnectionStatus.1.1.1.1"), "2");
    EXPECT_NE(Value("videodecodeStatus.1"), "1");

    // The output chain follows the decoder's output.
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string format = Value("videodecodeOutputFormat.1");
            return format != "0" && format != "" && Value("outputVideoFormat.0") == format &&
                   Value("hdmioutputVideoFormat.1") == format && Value("videowallVideoOutputFormat.1") == format;
        },
        15000))
        << Value("videodecodeOutputFormat.1") << " " << Value("outputVideoFormat.0") << " "
        << Value("hdmioutputVideoFormat.1") << " " << Value("videowallVideoOutputFormat.1");
    EXPECT_TRUE(WaitFor(
        [&] { return Value("clockrecoveryCurrentRtcpClock.1") == TxValue("videoencodeOutputMeasuredClock.1"); },
        15000))
        << Value("clockrecoveryCurrentRtcpClock.1") << " " << TxValue("videoencodeOutputMeasuredClock.1");
    // In the receiver's FPGA: the output size and the clock-recovery ratio,
    // programmed by the output chain after it reports the format.
    EXPECT_EQ(Value("videodecodeOutputFormat.1"), "42");
    EXPECT_TRUE(WaitFor(
        [&] {
            return Register(0x901d0) == (1920u | 1080u << 16) && Register(0x91a40) != 0u &&
                   Register(0x91a40) == Register(0x91a44);
        },
        15000));
    EXPECT_EQ(Register(0x901d0), 1920u | 1080u << 16);
    EXPECT_NE(Register(0x901c0), 0u) << "the output timing word";
    // The processing block's output timing record: 1080p60 is 2200 x 1125
    // in all, 1920 x 1080 active.
    EXPECT_EQ(Register(0x9a050 + 4 * 2), 1125u << 16 | 1080u) << "total and active lines";
    EXPECT_EQ(Register(0x9a050 + 4 * 9), 2200u << 16 | 1920u) << "total and active pixels";
    EXPECT_NE(Register(0x91a40), 0u);
    EXPECT_EQ(Register(0x91a40), Register(0x91a44)) << "1080p60 in and out";

    // A new transmitter format: the receiver follows.
    Tx({"set", "videoencodeFormatMode.1=2", "videoencodeManualResolution.1=1", "videoencodeManualFrameRate.1=8"});
    EXPECT_TRUE(WaitFor([&] { return TxValue("videoencodeOutputFormat.1") != "42"; }));
    EXPECT_TRUE(FollowsTransmitter()) << Value("videodecodeNativeFormat.1") << " " << TxValue("videoencodeOutputFormat.1");

    ExpectCleanStop();
}

// The link announces the stream (its RTCP), but no media packet arrives:
// the receiver reports no connection, no input rate and no decoded
// picture, neither at the decoder nor at the preview.
TEST_F(LinkServerTest, AnAnnouncedStreamThatDoesNotArriveGivesNoStatus)
{
    ASSERT_NO_FATAL_FAILURE(StartPair(true));
    ASSERT_NO_FATAL_FAILURE(UploadSdp());
    EXPECT_TRUE(FollowsTransmitter()) << Value("videodecodeNativeFormat.1");
    // Past the decoder's and the input's status periods and the preview's
    // debouncing cycles.
    EXPECT_TRUE(WaitFor([&] { return Value("videodecodeOutputFormat.1") != "" && Value("videodecodeStatus.1") != ""; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(8000));
    EXPECT_EQ(Value("ipmxinputConnectionStatus.1.1.1.1"), "2");
    EXPECT_EQ(Value("videodecodeInBitrateStatus.1"), "0");
    EXPECT_NE(Value("videodecodeStatus.1"), "1");
    EXPECT_NE(Value("videopreviewStatus.1"), "1");
    ExpectCleanStop();
}

TEST_F(LinkServerTest, NothingIsReceivedWithoutTheLinkOrFromAnotherGroup)
{
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "another group" : "no link");
        ASSERT_NO_FATAL_FAILURE(StartPair(linked));
        if (linked) {
            Tx({"set", "ipmxoutputDestinationIpAddress.1.1.1.1=239.192.7.2"});
            EXPECT_TRUE(WaitFor([&] { return fs::exists(dir + "/link/rtp-0-0"); }));
        }
        ASSERT_NO_FATAL_FAILURE(UploadSdp());
        // Past a status period and many receive passes: still nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(Value("ipmxinputConnectionStatus.1.1.1.1"), "2");
        EXPECT_EQ(Value("videodecodeNativeFormat.1"), "0");
        ExpectCleanStop();
        Swap();
        ExpectCleanStop();
        Swap();
    }
}

} // namespace
