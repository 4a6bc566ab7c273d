// Two simulated boards in one process sharing a link directory: what the
// transmitter's table entries publish there and what the receiver's filter
// entries then receive (the RTCP buffers and the RTCP video clock), and
// that the link alone, without a media packet, gives no connection,
// activity or decoder input.

#include "hal/ClockRecoveryHal.h"
#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/VideoInputFpgaHal.h"
#include "simboard/RtcpMailboxModel.h"
#include "simboard/RtpDepacketiserModel.h"
#include "simboard/RtpLinkModel.h"

#include "RegisterModel.h"
#include "RtcpFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using EndpointsTest::TempDir;

constexpr auto ETH0 = NETWORK_CONNECTOR_ETH0;
constexpr unsigned VIDEO = 0; // the video RTP and RTCP channel of IP group 1

// One unit's FPGA window with the RTCP mailboxes and the link.
struct Board {
    explicit Board(const std::string& link)
        : mailbox(regs.Model(), link), receiver(regs.Model(), nullptr), rtp(regs.Model(), mailbox, transmit, receiver, link)
    {
    }
    TestSupport::RegisterModel regs;
    SimBoard::RtcpMailboxModel mailbox;
    SimBoard::RtpTxTable transmit{regs.Model()};
    SimBoard::RtpDepacketiserModel receiver;
    SimBoard::RtpLinkModel rtp;
    IpFpgaHal ip{regs};
    IpmxFpgaHal ipmx{regs};
    VideoInputFpgaHal videoInput{regs};
    ClockRecoveryHal clockRecovery{regs, videoInput};
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 51-word video packet whose words are their index, word 49 the clock.
std::vector<unsigned> VideoPacket(unsigned clock)
{
    std::vector<unsigned> words(51);
    for (unsigned i = 0; i < words.size(); ++i)
        words[i] = i;
    words[0] = 0x81CC0032; // 50 words follow
    words[49] = clock;
    return words;
}

void WriteRtcp(const std::string& link, unsigned channel, const std::vector<unsigned>& words)
{
    std::ofstream out(link + "/rtcp-" + std::to_string(channel), std::ios::binary | std::ios::trunc);
    for (unsigned w : words) {
        const char bytes[4] = {char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
        out.write(bytes, 4);
    }
}

TEST(RtpLink, AMatchingFilterReceivesTheTransmittersChannel)
{
    TempDir link;
    Board tx(link.path), rx(link.path);
    tx.ip.SetTxSourceIp(ETH0, VIDEO, ZQ::CIpAddress("192.168.1.20"), 4, 0);
    tx.ip.SetTxDestinationPortAndMac(ETH0, VIDEO, 5010, ZQ::CMacAddress("01:00:5e:40:07:01"));
    tx.ip.SetTxDestinationIp(ETH0, VIDEO, ZQ::CIpAddress("239.192.7.1"), 0);
    EXPECT_EQ(ReadText(link.path + "/rtp-0-0"), "239.192.7.1 5010 192.168.1.20 01:00:5e:40:07:01\n");
    WriteRtcp(link.path, VIDEO, VideoPacket(37125000));

    const struct {
        const char* name;
        Enable_e enable;
        const char* group;
        unsigned short port;
        bool receives;
    } filters[] = {
        {"the same group and port", ENABLE_ON, "239.192.7.1", 5010, true},
        {"another group", ENABLE_ON, "239.192.7.2", 5010, false},
        {"another port", ENABLE_ON, "239.192.7.1", 5012, false},
        {"a disabled entry", ENABLE_OFF, "239.192.7.1", 5010, false},
    };
    for (const auto& f : filters) {
        SCOPED_TRACE(f.name);
        rx.ip.SetRxDestinationIpAndPort(ETH0, f.enable, VIDEO, VIDEO, 5, 5, ZQ::CIpAddress(f.group), f.port, 1);
        EXPECT_EQ(rx.rtp.Receives(VIDEO), f.receives);
        // The link carries no media: connected only by packets seen.
        EXPECT_EQ(rx.ip.GetRxConnectionStatus(ETH0, VIDEO), 2u);
        EXPECT_EQ(rx.ip.GetRxContinuityStatus(true, VIDEO), 1u);
        EXPECT_FALSE(rx.clockRecovery.CheckInputValid(VIDEO)) << "no packet, no activity";
        EXPECT_FALSE(rx.clockRecovery.CheckInputValid(3)) << "another channel";
        ZQ::CSlice<unsigned int> words(51);
        ASSERT_EQ(rx.ipmx.ReadRtcpCpuData(VIDEO, words), 0);
        const std::vector<unsigned> read(words.begin(), words.end());
        EXPECT_EQ(read, f.receives ? VideoPacket(37125000) : std::vector<unsigned>(51, 0));
        EXPECT_EQ(rx.ipmx.GetRtcpVideoClock(), f.receives ? 37125000u : 0u);
        // Nor does the JPEG XS decoder core decode what never arrived.
        IpmxFpgaHal::DecoderStatus_t core{};
        EXPECT_FALSE(rx.ipmx.GetTicoXsDecoderStatus(core));
        EXPECT_EQ(core.inputRate, 0u);
    }

    // The transmitter's entry cleared: "off", nothing received.
    rx.ip.SetRxDestinationIpAndPort(ETH0, ENABLE_ON, VIDEO, VIDEO, 5, 5, ZQ::CIpAddress("239.192.7.1"), 5010, 1);
    ASSERT_TRUE(rx.rtp.Receives(VIDEO));
    tx.ip.SetTxDestinationPortAndMac(ETH0, VIDEO, 0, ZQ::CMacAddress("00:00:00:00:00:00"));
    tx.ip.SetTxDestinationIp(ETH0, VIDEO, ZQ::CIpAddress("0.0.0.0"), 0);
    EXPECT_EQ(ReadText(link.path + "/rtp-0-0"), "off\n");
    EXPECT_FALSE(rx.rtp.Receives(VIDEO));
    EXPECT_EQ(rx.ip.GetRxConnectionStatus(ETH0, VIDEO), 2u);
}

} // namespace
