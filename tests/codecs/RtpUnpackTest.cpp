// The depacketiser model's reading of RTP: the fixed header with its
// optional parts, AVC and HEVC payloads back into an Annex B stream and
// AAC-hbr payloads into access units, whatever a sender's packets look like,
// and nothing from malformed ones.

#include "simboard/RtpUnpack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using SimBoard::AacHbrAssembler;
using SimBoard::AnnexBAssembler;

// The four-byte start code expected before each unit that comes out, whatever the packets held.
// Payloads in the table never contain it.
const Bytes START = {0, 0, 0, 1};

// Joins the parts in order, so that expected streams and packets can be written from named units
// instead of repeated bytes.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct UnpackCase {
    const char* name;
    AnnexBAssembler::Codec_e codec;
    // An empty entry makes the loop call Lost(), so this table cannot express a payload of zero
    // bytes given to Add.
    std::vector<Bytes> payloads; // in order; Lost() where one is empty
    Bytes stream;                // what comes out
};

// The unit the FU-A cases rebuild. Its first byte never travels as such: 0x7c gives the upper
// three bits (0x60) and the fragment header 0x85 gives the start flag and type 5, so 0x60 | 0x05 =
// 0x65.
const Bytes AVC_IDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes AVC_SPS = {0x67, 0x42, 0xc0, 0x1e};
const Bytes AVC_PPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes HEVC_VPS = {0x40, 0x01, 0x0c, 0x01};
const Bytes HEVC_SPS = {0x42, 0x01, 0x01, 0x01, 0x60};
// The same for HEVC, with a header of two bytes. The fragment header 0x93 is the start flag with
// type 19, and 19 << 1 = 0x26 replaces the 0x62 (type 49) of the packets; the second byte, 0x01,
// is taken over unchanged.
const Bytes HEVC_IDR = {0x26, 0x01, 0xaf, 0x10, 0x20, 0x30};

// An aggregate is taken whole or not at all: in "AVC STAP-A longer than its packet" the first unit
// of 4 bytes is complete, yet the second one's size of 9 with a single byte left makes the
// expected stream empty. The fragment cases end with a plain unit where they can, to show that
// dropping a broken unit does not harm the one after it.
const UnpackCase CASES[] = {
    {"AVC single unit", AnnexBAssembler::AVC, {AVC_IDR}, Cat({START, AVC_IDR})},
    {"AVC STAP-A", AnnexBAssembler::AVC, {{0x78, 0, 4, 0x67, 0x42, 0xc0, 0x1e, 0, 4, 0x68, 0xce, 0x3c, 0x80}},
     Cat({START, AVC_SPS, START, AVC_PPS})},
    {"AVC FU-A in three", AnnexBAssembler::AVC,
     {{0x7c, 0x85, 0x88, 0x84}, {0x7c, 0x05, 0x00}, {0x7c, 0x45, 0x33}}, Cat({START, AVC_IDR})},
    {"AVC FU-A without its start", AnnexBAssembler::AVC, {{0x7c, 0x05, 0x00}, {0x7c, 0x45, 0x33}, AVC_PPS},
     Cat({START, AVC_PPS})},
    {"AVC FU-A broken by a loss", AnnexBAssembler::AVC, {{0x7c, 0x85, 0x88, 0x84}, {}, {0x7c, 0x45, 0x33}, AVC_SPS},
     Cat({START, AVC_SPS})},
    {"AVC STAP-A longer than its packet", AnnexBAssembler::AVC, {{0x78, 0, 4, 0x67, 0x42, 0xc0, 0x1e, 0, 9, 0x68}},
     {}},
    {"AVC STAP-A with an empty unit", AnnexBAssembler::AVC, {{0x78, 0, 0, 0, 1, 0x68}}, {}},
    {"AVC reserved type", AnnexBAssembler::AVC, {{0x1e, 1, 2}}, {}},
    {"HEVC single unit", AnnexBAssembler::HEVC, {HEVC_IDR}, Cat({START, HEVC_IDR})},
    {"HEVC aggregation", AnnexBAssembler::HEVC, {{0x60, 0x01, 0, 4, 0x40, 0x01, 0x0c, 0x01, 0, 5, 0x42, 0x01, 0x01,
                                                  0x01, 0x60}},
     Cat({START, HEVC_VPS, START, HEVC_SPS})},
    {"HEVC fragments in three", AnnexBAssembler::HEVC,
     {{0x62, 0x01, 0x93, 0xaf, 0x10}, {0x62, 0x01, 0x13, 0x20}, {0x62, 0x01, 0x53, 0x30}}, Cat({START, HEVC_IDR})},
    {"HEVC fragment without its start", AnnexBAssembler::HEVC, {{0x62, 0x01, 0x53, 0x30}}, {}},
    {"HEVC aggregation longer than its packet", AnnexBAssembler::HEVC, {{0x60, 0x01, 0, 7, 0x40, 0x01}}, {}},
};

TEST(RtpUnpack, PayloadsBecomeAnAnnexBStream)
{
    for (const UnpackCase& c : CASES) {
        SCOPED_TRACE(c.name);
        // A new assembler for each case, so that a fragment left open by one cannot reach the
        // next.
        AnnexBAssembler assembler;
        for (const Bytes& p : c.payloads) {
            if (p.empty())
                assembler.Lost();
            else
                assembler.Add(c.codec, p.data(), p.size());
        }
        EXPECT_EQ(assembler.Take(), c.stream);
        // Take must also empty the assembler; otherwise the next access unit would begin with the
        // units of this one.
        EXPECT_EQ(assembler.Size(), 0u);
    }
}

// A unit split over a Take (an access unit ends while a fragment is open)
// stays whole in the next one.
TEST(RtpUnpack, AFragmentInProgressOutlivesATake)
{
    AnnexBAssembler assembler;
    // The end fragment, 0x45, has the end flag and type 5. The unit is 0x65 from the headers, then
    // 88 84 from the first fragment and 00 33 from the second.
    const Bytes start = {0x7c, 0x85, 0x88, 0x84}, end = {0x7c, 0x45, 0x00, 0x33};
    assembler.Add(AnnexBAssembler::AVC, AVC_SPS.data(), AVC_SPS.size());
    assembler.Add(AnnexBAssembler::AVC, start.data(), start.size());
    // Only the finished SPS may come out here: the open fragment adds neither a start code nor its
    // first bytes to this Take.
    EXPECT_EQ(assembler.Take(), Cat({START, AVC_SPS}));
    assembler.Add(AnnexBAssembler::AVC, end.data(), end.size());
    EXPECT_EQ(assembler.Take(), Cat({START, AVC_IDR}));
}

// An AAC-hbr payload: the AU headers (13-bit size, 3-bit index 0) of the
// sizes, then the data.
Bytes AacPayload(std::initializer_list<size_t> sizes, const Bytes& data)
{
    // The length of the headers is counted in bits, 16 for each unit. Its upper byte is fixed at
    // 0, so the helper serves at most 15 sizes (240 bits).
    Bytes out = {0, static_cast<uint8_t>(16 * sizes.size())};
    for (size_t n : sizes) {
        // The size fills the upper 13 bits of the header. For 300 the bytes are 9 and 0x60,
        // together 2400, and 2400 >> 3 = 300.
        out.push_back(static_cast<uint8_t>(n >> 5));
        out.push_back(static_cast<uint8_t>(n << 3));
    }
    return Cat({out, data});
}

TEST(RtpUnpack, AacHbrPayloadsBecomeAccessUnits)
{
    struct Packet {
        // Set on the packet that ends an access unit. For a lost packet the value is not used,
        // since the loop calls Lost() before it looks at it.
        bool marker;
        Bytes payload; // empty: lost
    };
    const Bytes big(300, 0x5a); // a size of more than 8 bits
    // Each fragment's header repeats the size of the whole unit, so a packet with less data than
    // its single size is a fragment: size 5 with 3 bytes, then size 5 with 2 bytes and the marker,
    // gives one unit of 5. With several sizes too little data is an error, and {2, 3} over 3 bytes
    // yields nothing, not even the first unit.
    const struct {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Bytes> units;
    } cases[] = {
        {"one unit", {{true, AacPayload({3}, {1, 2, 3})}}, {{1, 2, 3}}},
        {"a unit of 300 bytes", {{true, AacPayload({300}, big)}}, {big}},
        {"three units in a packet", {{true, AacPayload({2, 3, 1}, {1, 2, 3, 4, 5, 6})}}, {{1, 2}, {3, 4, 5}, {6}}},
        {"a unit in two fragments", {{false, AacPayload({5}, {1, 2, 3})}, {true, AacPayload({5}, {4, 5})}},
         {{1, 2, 3, 4, 5}}},
        {"a unit in three fragments",
         {{false, AacPayload({5}, {1, 2})}, {false, AacPayload({5}, {3, 4})}, {true, AacPayload({5}, {5})}},
         {{1, 2, 3, 4, 5}}},
        {"fragments broken by a loss",
         {{false, AacPayload({5}, {1, 2, 3})}, {true, {}}, {true, AacPayload({5}, {4, 5})},
          {true, AacPayload({1}, {9})}},
         {{9}}},
        {"the last fragment without the first", {{true, AacPayload({5}, {4, 5})}}, {}},
        {"units longer than the packet", {{true, AacPayload({2, 3}, {1, 2, 3})}}, {}},
        {"an empty unit", {{true, AacPayload({0, 1}, {1})}}, {}},
        {"headers past the end", {{true, {0, 64, 0, 8}}}, {}},
        {"headers not of 16 bits", {{true, {0, 12, 0, 8, 1}}}, {}},
        {"no headers", {{true, {0, 0, 1}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AacHbrAssembler assembler;
        std::vector<Bytes> units;
        for (const Packet& p : c.packets) {
            if (p.payload.empty()) {
                assembler.Lost();
                continue;
            }
            // One packet may yield no unit (a fragment not yet complete), one or several, so the
            // results are gathered over the whole case before comparing.
            for (Bytes& unit : assembler.Add(p.payload.data(), p.payload.size(), p.marker))
                units.push_back(std::move(unit));
        }
        EXPECT_EQ(units, c.units);
    }
}

TEST(RtpUnpack, TheHeaderAndItsOptionalParts)
{
    const struct {
        const char* name;
        Bytes packet;
        bool valid;
        // Where the payload starts and how long it is without padding. Two CSRCs move the start to
        // 12 + 2 * 4 = 20, and an extension of one word to 12 + 4 + 4 = 20. In "padding" the last
        // byte, 3, counts itself, so of the 4 bytes after the header 1 remains; hence a count of
        // zero is invalid.
        size_t offset, size;
    } cases[] = {
        {"plain", {0x80, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xaa, 0xbb}, true, 12, 2},
        {"two CSRCs", Cat({{0x82, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4}, Bytes(8, 7), {0xaa}}), true, 20, 1},
        {"an extension of one word", Cat({{0x90, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xbe, 0xde, 0, 1},
                                         Bytes(4, 7), {0xaa}}),
         true, 20, 1},
        {"padding", {0xa0, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xaa, 0, 0, 3}, true, 12, 1},
        {"short", {0x80, 0xe0, 0x12}, false, 0, 0},
        {"version 1", {0x40, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xaa}, false, 0, 0},
        {"CSRCs past the end", {0x8f, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xaa}, false, 0, 0},
        {"extension past the end", {0x90, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xbe, 0xde, 0, 9}, false, 0, 0},
        {"padding past the payload", {0xa0, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xaa, 9}, false, 0, 0},
        {"padding of zero", {0xa0, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 0xaa, 0}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBoard::RtpHeader header;
        // An assertion rather than an expectation, because the checks below read a header that is
        // filled only by a successful parse.
        ASSERT_EQ(SimBoard::ParseRtp(c.packet.data(), c.packet.size(), header), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(header.payloadOffset, c.offset);
        EXPECT_EQ(header.payloadSize, c.size);
        // The valid packets share these fields: the second byte 0xe0 is the marker bit with
        // payload type 0x60 = 96, and the numbers are big-endian.
        EXPECT_TRUE(header.marker);
        EXPECT_EQ(header.payloadType, 96u);
        EXPECT_EQ(header.sequence, 0x1234);
        EXPECT_EQ(header.timestamp, 9u);
        EXPECT_EQ(header.ssrc, 0x01020304u);
    }
}

} // namespace
