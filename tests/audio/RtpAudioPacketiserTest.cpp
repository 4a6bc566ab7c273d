// The FPGA's packetiser of the IPMX PCM audio streams, on the transmit
// entries the IP block programs: each captured block leaves as L24 RTP
// (payload type 97, samples most significant byte first, channel 1 first)
// in packets of the packet time and channel count the audio parameters
// give, with sequence numbers and sample-counting time stamps that run on;
// a rate it does not carry (above 192 kHz) sends nothing; a compressed
// stream sends the compressed-audio ring's ADTS packets as
// AAC-hbr instead of PCM; a channel without a destination sends nothing.

#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "sys/LinkGate.h"
#include "simboard/RtpAudioPacketiserModel.h"
#include "simboard/RtpSender.h"
#include "simboard/RtpTxTable.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "StreamChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr auto ETH0 = NETWORK_CONNECTOR_ETH0;
constexpr unsigned AUDIO_GROUP1 = 1; // the transmit channel of IP group 1's audio
constexpr size_t BLOCK = 1024;
constexpr unsigned CAPTURED = 2;

// Sample f of channel c: distinct bytes in the 24 bits that are sent, and
// a low byte that is not.
int32_t Sample(size_t f, unsigned c)
{
    return static_cast<int32_t>(uint32_t(f * 7 + c * 0x30) << 24 | uint32_t(f) << 16 | uint32_t(c + 1) << 8 | 0x5a);
}

struct FormatCase {
    const char* name;
    unsigned rate;         // the first audio parameter, in Hz
    unsigned intervalFlag; // the third audio parameter: 1 one millisecond
    unsigned pairs;        // the fifth: stereo pairs
    unsigned codecType;    // 1 PCM, 2 compressed
    size_t frames;         // per packet (0: nothing sent)
    unsigned channels;     // per frame
};

class RtpAudioPacketiserTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RtpAudioPacketiserTest, SendsTheCapturedBlocksAsL24InTheConfiguredFormat)
{
    const FormatCase& c = GetParam();
    TestSupport::RegisterModel regs;
    SimBoard::RtpTxTable transmit(regs.Model());
    SimBoard::RtpAudioPacketiserModel packetiser(regs.Model(), transmit);
    IpFpgaHal ip(regs);
    IpmxFpgaHal ipmx(regs);
    StreamChecks::UdpSink sink;
    ip.SetTxSourceIp(ETH0, AUDIO_GROUP1, ZQ::CIpAddress("127.0.0.1"), 4, 0x88);
    ip.SetTxDestinationIp(ETH0, AUDIO_GROUP1, ZQ::CIpAddress("127.0.0.1"), 0);
    ip.SetTxDestinationPortAndMac(ETH0, AUDIO_GROUP1, sink.port, ZQ::CMacAddress("00:00:00:00:00:01"));
    ipmx.SetAudioIpmxOutput(c.rate, 1, c.intervalFlag, 1, c.pairs);
    ipmx.SetAudioIpmxOutputCodecType(c.codecType);

    std::vector<int32_t> block(BLOCK * CAPTURED);
    for (size_t f = 0; f < BLOCK; ++f)
        for (unsigned ch = 0; ch < CAPTURED; ++ch)
            block[f * CAPTURED + ch] = Sample(f, ch);
    packetiser.Push(block.data(), BLOCK, CAPTURED, 48000);
    const std::vector<StreamChecks::Bytes> packets = sink.Finish("/dev/null");

    if (c.frames == 0) {
        EXPECT_TRUE(packets.empty());
        return;
    }
    ASSERT_EQ(packets.size(), BLOCK / c.frames); // the rest waits for the next block
    EXPECT_EQ(packetiser.Packets(AUDIO_GROUP1), packets.size());
    size_t frame = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const StreamChecks::Bytes& p = packets[i];
        ASSERT_EQ(p.size(), 12 + c.frames * c.channels * 3) << "packet " << i;
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 97); // no marker
        EXPECT_EQ(unsigned(p[2] << 8 | p[3]), (unsigned(packets[0][2] << 8 | packets[0][3]) + i) & 0xffff);
        const uint32_t timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        EXPECT_EQ(timestamp, frame) << "packet " << i;
        const uint8_t* s = p.data() + 12;
        for (size_t f = 0; f < c.frames; ++f, ++frame)
            for (unsigned ch = 0; ch < c.channels; ++ch, s += 3) {
                const uint32_t want = ch < CAPTURED ? uint32_t(Sample(frame, ch)) : 0;
                ASSERT_EQ(s[0], uint8_t(want >> 24)) << "packet " << i << " frame " << f << " channel " << ch;
                ASSERT_EQ(s[1], uint8_t(want >> 16)) << "packet " << i << " frame " << f << " channel " << ch;
                ASSERT_EQ(s[2], uint8_t(want >> 8)) << "packet " << i << " frame " << f << " channel " << ch;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RtpAudioPacketiserTest,
    ::testing::Values(FormatCase{"Stereo1ms", 48000, 1, 1, 1, 48, 2}, FormatCase{"Stereo125us", 48000, 0, 1, 1, 6, 2},
                      FormatCase{"FourChannels1ms", 48000, 1, 2, 1, 48, 4}, FormatCase{"NoPairsIsStereo", 48000, 1, 0, 1, 48, 2},
                      FormatCase{"Compressed", 48000, 1, 1, 2, 0, 0}, FormatCase{"RateNotCarried", 1000000, 1, 1, 1, 0, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The ADTS packets of the compressed-audio ring leave only while the codec
// type is compressed: one access unit a packet, its ADTS header replaced by
// the AU headers, the marker set and the time stamp 1024 samples on.
TEST(RtpAudioPacketiser, SendsTheRingsAdtsPacketsAsAacHbrWhileTheCodecIsCompressed)
{
    TestSupport::RegisterModel regs;
    SimBoard::RtpTxTable transmit(regs.Model());
    SimBoard::RtpAudioPacketiserModel packetiser(regs.Model(), transmit);
    IpFpgaHal ip(regs);
    IpmxFpgaHal ipmx(regs);
    StreamChecks::UdpSink sink;
    ip.SetTxSourceIp(ETH0, AUDIO_GROUP1, ZQ::CIpAddress("127.0.0.1"), 4, 0x88);
    ip.SetTxDestinationIp(ETH0, AUDIO_GROUP1, ZQ::CIpAddress("127.0.0.1"), 0);
    ip.SetTxDestinationPortAndMac(ETH0, AUDIO_GROUP1, sink.port, ZQ::CMacAddress("00:00:00:00:00:01"));
    // A 341-byte access unit at 48 kHz in its 348-byte ADTS packet.
    std::vector<uint8_t> adts = {0xFF, 0xF1, 0x0C, 0x80, 0x2B, 0x9F, 0xFC};
    for (unsigned i = 0; i < 341; ++i)
        adts.push_back(uint8_t(i * 13));
    ipmx.SetAudioIpmxOutputCodecType(1);
    packetiser.PushCompressed(adts.data(), adts.size());
    ipmx.SetAudioIpmxOutputCodecType(2);
    packetiser.PushCompressed(adts.data(), adts.size());
    packetiser.PushCompressed(adts.data(), adts.size());
    const std::vector<StreamChecks::Bytes> packets = sink.Finish("/dev/null");

    ASSERT_EQ(packets.size(), 2u);
    for (size_t i = 0; i < packets.size(); ++i) {
        const StreamChecks::Bytes& p = packets[i];
        ASSERT_EQ(p.size(), 12u + 4 + 341);
        EXPECT_EQ(p[1], 0x80 | 97);
        const uint32_t timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        EXPECT_EQ(timestamp, 1024 * i);
        EXPECT_EQ(StreamChecks::Bytes(p.begin() + 12, p.begin() + 16),
                  (StreamChecks::Bytes{0x00, 0x10, uint8_t(341 >> 5), uint8_t(341 << 3)}));
        EXPECT_TRUE(std::equal(adts.begin() + 7, adts.end(), p.begin() + 16));
    }
}

// Without a destination nothing leaves and the packetiser takes no blocks.
// A destination (on loopback: reached) makes it take them, and every
// listener of the transmit table (the PCM capture's, a link's) hears of it.
TEST(RtpAudioPacketiser, ChannelWithoutDestinationSendsNothing)
{
    TestSupport::RegisterModel regs;
    SimBoard::RtpTxTable transmit(regs.Model());
    SimBoard::RtpAudioPacketiserModel packetiser(regs.Model(), transmit);
    const std::vector<int32_t> block(BLOCK * CAPTURED, 0x01020300);
    packetiser.Push(block.data(), BLOCK, CAPTURED, 48000);
    EXPECT_EQ(packetiser.Packets(AUDIO_GROUP1), 0u);
    EXPECT_EQ(packetiser.Packets(4), 0u);
    EXPECT_FALSE(packetiser.Sends());
    EXPECT_FALSE(packetiser.Reaches());

    unsigned told[2] = {0, 0};
    for (unsigned& t : told)
        transmit.OnChange(&t, [&t](unsigned, unsigned, const SimBoard::RtpTxTable::Entry&) { ++t; });
    IpFpgaHal ip(regs);
    ip.SetTxDestinationIp(ETH0, 4, ZQ::CIpAddress("127.0.0.1"), 0);
    ip.SetTxDestinationPortAndMac(ETH0, 4, 5004, ZQ::CMacAddress("00:00:00:00:00:01"));
    EXPECT_TRUE(packetiser.Sends());
    EXPECT_TRUE(packetiser.Reaches());
    EXPECT_GT(told[0], 0u);
    EXPECT_EQ(told[1], told[0]);
    // A listener removed hears nothing more.
    transmit.OnChange(&told[0], nullptr);
    const unsigned removed = told[0], kept = told[1];
    ip.SetTxDestinationIp(ETH0, 4, ZQ::CIpAddress("0.0.0.0"), 0);
    EXPECT_FALSE(packetiser.Sends());
    EXPECT_EQ(told[0], removed);
    EXPECT_GT(told[1], kept);
    transmit.OnChange(&told[1], nullptr);
}

// Outside a lab a sender refuses every destination beyond loopback and says
// so once for each, however its channels take turns.
TEST(RtpSender, SaysEachRefusedDestinationOnce)
{
    if (!Sys::LinkGate::InInitialNetNamespace())
        GTEST_SKIP() << "destinations are refused only in the machine's own network namespace";
    TestSupport::LogCapture log("qrl.simboard.packetiser");
    TestSupport::RegisterModel regs;
    SimBoard::RtpTxTable transmit(regs.Model());
    SimBoard::RtpSender sender(transmit, 5004);
    IpFpgaHal ip(regs);
    const unsigned channels[] = {AUDIO_GROUP1, 4};
    const char* const groups[] = {"239.192.1.2", "239.193.1.2"};
    for (size_t i = 0; i < 2; ++i) {
        ip.SetTxSourceIp(ETH0, channels[i], ZQ::CIpAddress("198.18.0.10"), 4, 0x88);
        ip.SetTxDestinationIp(ETH0, channels[i], ZQ::CIpAddress(groups[i]), 0);
        ip.SetTxDestinationPortAndMac(ETH0, channels[i], 5006, ZQ::CMacAddress("01:00:5e:40:01:02"));
    }
    const uint8_t packet[12] = {0x80, 97};
    for (int n = 0; n < 10; ++n)
        for (unsigned channel : channels)
            EXPECT_FALSE(sender.Send(channel, packet, sizeof packet));
    for (const char* group : groups)
        EXPECT_EQ(log.Count(std::string("RTP to ") + group + " not sent"), 1u) << group;
}

} // namespace
