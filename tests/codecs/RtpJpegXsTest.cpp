// JPEG XS over RTP as the FPGA's packetiser and depacketiser models carry
// it (RFC 9134, codestream mode): a frame's codestream goes out in packets
// with the payload header's fields in turn and comes back whole; a frame
// with a packet missing or out of turn is dropped, and the next one is
// taken again.

#include "simboard/RtpJpegXs.h"
#include "simboard/RtpUnpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using SimBoard::RtpJpegXsAssembler;
using SimBoard::RtpJpegXsPayloader;

struct Sent {
    SimBoard::RtpHeader rtp;
    uint32_t header;
    Bytes packet;
};

Bytes Codestream(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

class RtpJpegXsTest : public ::testing::Test {
protected:
    void Send(const Bytes& codestream, uint32_t timestamp)
    {
        payloader.Frame(codestream.data(), codestream.size(), timestamp);
    }
    // The frames the assembler gives for the packets sent, in turn.
    std::vector<Bytes> Assemble(const std::vector<Sent>& packets)
    {
        std::vector<Bytes> frames;
        Bytes frame;
        for (const Sent& s : packets)
            if (assembler.Add(s.packet.data() + s.rtp.payloadOffset, s.rtp.payloadSize, s.rtp.marker, frame))
                frames.push_back(frame);
        return frames;
    }

    std::vector<Sent> sent;
    RtpJpegXsPayloader payloader{112, 0x1234, [this](const uint8_t* p, size_t n) {
                                     Sent s{};
                                     s.packet.assign(p, p + n);
                                     ASSERT_TRUE(SimBoard::ParseRtp(p, n, s.rtp));
                                     ASSERT_GE(s.rtp.payloadSize, RtpJpegXsPayloader::HEADER);
                                     const uint8_t* h = p + s.rtp.payloadOffset;
                                     s.header = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
                                     sent.push_back(s);
                                 }};
    RtpJpegXsAssembler assembler;
};

TEST_F(RtpJpegXsTest, FramesGoOutInPacketsAndComeBackWhole)
{
    const size_t max = RtpJpegXsPayloader::MAX_PAYLOAD;
    const Bytes first = Codestream(3 * max + 17, 1), second = Codestream(max, 2);
    Send(first, 9000);
    Send(second, 12000);
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
        const bool last = i == 3 || i == 4;
        const uint32_t h = sent[i].header;
        EXPECT_EQ(sent[i].rtp.payloadType, 112u);
        EXPECT_EQ(sent[i].rtp.ssrc, 0x1234u);
        EXPECT_EQ(sent[i].rtp.timestamp, i < 4 ? 9000u : 12000u);
        EXPECT_EQ(sent[i].rtp.marker, last) << i;
        EXPECT_EQ(uint16_t(sent[i].rtp.sequence - sent[0].rtp.sequence), i);
        EXPECT_EQ(h >> 31, 1u) << "T, packet " << i;
        EXPECT_EQ(h >> 30 & 1, 0u) << "K, packet " << i;
        EXPECT_EQ(h >> 29 & 1, last ? 1u : 0u) << "L, packet " << i;
        EXPECT_EQ(h >> 27 & 3, 0u) << "I, packet " << i;
        EXPECT_EQ(h >> 22 & 0x1f, i < 4 ? 0u : 1u) << "F, packet " << i;
        EXPECT_EQ(h & 0x3fffff, i < 4 ? i : 0u) << "packet counter, packet " << i;
        EXPECT_LE(sent[i].rtp.payloadSize, RtpJpegXsPayloader::HEADER + max);
    }
    EXPECT_EQ(Assemble(sent), (std::vector<Bytes>{first, second}));
}

TEST_F(RtpJpegXsTest, AFrameMissingAPacketIsDroppedAndTheNextIsTaken)
{
    const size_t max = RtpJpegXsPayloader::MAX_PAYLOAD;
    const Bytes a = Codestream(2 * max + 5, 3), b = Codestream(2 * max, 4), c = Codestream(10, 5);
    Send(a, 1);
    Send(b, 2);
    Send(c, 3);
    ASSERT_EQ(sent.size(), 6u);
    // Frame a loses its middle packet, frame b its first: neither comes
    // whole; frame c does.
    std::vector<Sent> arrived{sent[0], sent[2], sent[4], sent[5]};
    EXPECT_EQ(Assemble(arrived), (std::vector<Bytes>{c}));
    // A loss the receiver noticed (a sequence gap) drops the frame in progress.
    sent.clear();
    Send(a, 4);
    Bytes frame;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(assembler.Add(sent[0].packet.data() + 12, sent[0].rtp.payloadSize, false, frame));
    assembler.Lost();
    EXPECT_FALSE(assembler.Add(sent[1].packet.data() + 12, sent[1].rtp.payloadSize, false, frame));
    EXPECT_FALSE(assembler.Add(sent[2].packet.data() + 12, sent[2].rtp.payloadSize, true, frame));
}

} // namespace
