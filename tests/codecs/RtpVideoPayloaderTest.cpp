// The packetiser's RTP payloads of the encoder ring's byte stream, AVC
// (RFC 6184) and HEVC (RFC 7798): the units of each frame come out whole
// (single packets, or fragments joined), without the filler and end units
// and the ring's padding, whatever pieces the bytes come in; a frame's
// packets share a time stamp, its last has the marker, and the sequence
// numbers run on.

#include "simboard/RtpVideoPayloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    bool marker;
    unsigned payloadType;
    uint16_t sequence;
    uint32_t timestamp;
    Bytes payload;
};

struct CodecCase {
    const char* name;
    bool hevc;
    uint8_t payloadType;
    Bytes slice;  // a unit header
    Bytes filler; // the ring's frame end
    Bytes end;    // end of stream
};

// A unit of the header followed by size - header bytes of a pattern (never
// two zeros in a row, so no start code inside).
Bytes Unit(const Bytes& header, size_t size, uint8_t seed)
{
    Bytes u = header;
    while (u.size() < size)
        u.push_back(static_cast<uint8_t>(1 + (u.size() * 7 + seed) % 250));
    return u;
}

void Append(Bytes& stream, const Bytes& unit, size_t zeros)
{
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), unit.begin(), unit.end());
    stream.insert(stream.end(), zeros, 0);
}

// The units of the packets, fragments joined.
std::vector<Bytes> Units(const CodecCase& c, const std::vector<Packet>& packets)
{
    std::vector<Bytes> units;
    for (const Packet& p : packets) {
        const unsigned type = c.hevc ? p.payload[0] >> 1 & 0x3f : p.payload[0] & 0x1f;
        if (type != (c.hevc ? 49u : 28u)) {
            units.push_back(p.payload);
            continue;
        }
        const size_t head = c.hevc ? 2 : 1;
        const uint8_t fu = p.payload[head];
        // A unit that needs fragments never fits in one: start and end
        // together are not allowed.
        EXPECT_NE(fu & 0xc0, 0xc0) << c.name;
        if (fu & 0x80) {
            Bytes u;
            if (c.hevc)
                u = {static_cast<uint8_t>((p.payload[0] & 0x81) | (fu & 0x3f) << 1), p.payload[1]};
            else
                u = {static_cast<uint8_t>((p.payload[0] & 0xe0) | (fu & 0x1f))};
            units.push_back(u);
        }
        units.back().insert(units.back().end(), p.payload.begin() + head + 1, p.payload.end());
    }
    return units;
}

TEST(RtpVideoPayloader, FramesComeOutWholeWithTheirMarkersAndTimeStamps)
{
    const CodecCase cases[] = {
        {"AVC", false, 96, {0x65}, {0x0c, 0xff, 0x80}, {0x0b}},
        {"HEVC", true, 97, {0x26, 0x01}, {0x4c, 0x01, 0xff, 0x80}, {0x4a, 0x01}},
    };
    for (const CodecCase& c : cases) {
        std::vector<Packet> packets;
        SimBoard::RtpVideoPayloader payloader(c.hevc, c.payloadType, 0x1234, [&](const uint8_t* d, size_t n) {
            ASSERT_GE(n, 13u);
            ASSERT_LE(n, 12 + 3 + SimBoard::RtpVideoPayloader::MAX_PAYLOAD);
            EXPECT_EQ(d[0], 0x80);
            packets.push_back({(d[1] & 0x80) != 0, d[1] & 0x7fu, static_cast<uint16_t>(d[2] << 8 | d[3]),
                               uint32_t{d[4]} << 24 | d[5] << 16 | d[6] << 8 | d[7], Bytes(d + 12, d + n)});
        });
        // Frame 1: a small unit and one of three fragments and a bit;
        // frame 2: one unit exactly a payload long; frame 3: units a byte
        // and two bytes longer, whose fragment data would fit in one.
        // Padding as the ring has it.
        const size_t max = SimBoard::RtpVideoPayloader::MAX_PAYLOAD;
        const std::vector<std::vector<Bytes>> frames = {
            {Unit(c.slice, 20, 1), Unit(c.slice, 3 * 1400 + 10, 2)},
            {Unit(c.slice, max, 3)},
            {Unit(c.slice, max + 1, 4), Unit(c.slice, max + 2, 5)}};
        std::vector<Bytes> sent;
        Bytes stream;
        for (const auto& frame : frames) {
            for (const Bytes& u : frame) {
                Append(stream, u, 6 + u.size() % 13);
                sent.push_back(u);
            }
            Append(stream, c.filler, 300);
        }
        Append(stream, c.end, 6);
        // In pieces of 1, 2, ... bytes, the time moving 1 ms a piece.
        size_t at = 0;
        uint64_t now = 1000000;
        for (size_t piece = 1; at < stream.size(); ++piece, now += 1000) {
            const size_t n = std::min(piece, stream.size() - at);
            payloader.Push(stream.data() + at, n, now);
            at += n;
        }

        EXPECT_EQ(Units(c, packets), sent) << c.name;
        ASSERT_FALSE(packets.empty());
        unsigned markers = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].payloadType, c.payloadType);
            EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[0].sequence + i));
            markers += packets[i].marker;
            if (i + 1 == packets.size())
                continue;
            if (packets[i].marker) {
                EXPECT_GT(packets[i + 1].timestamp, packets[i].timestamp) << c.name;
            } else {
                EXPECT_EQ(packets[i + 1].timestamp, packets[i].timestamp) << c.name << " packet " << i;
            }
        }
        EXPECT_EQ(markers, 3u) << c.name;
        EXPECT_TRUE(packets.back().marker);
        // The first frame began to arrive at 1 s: 90000 ticks of 90 kHz.
        EXPECT_EQ(packets[0].timestamp, 90000u) << c.name;
    }
}

} // namespace
