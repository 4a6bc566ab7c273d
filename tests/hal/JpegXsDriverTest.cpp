// The JPEG XS core driver, on a register model reached through the hooks.

#include "RegisterModel.h"
#include "hal/XilIo.h"
#include "jpegxs/ipx_jpegxs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the JPEG XS encoder and decoder functions against a register model and compares what they
// wrote with figures worked out by hand. The fixture opens a hook window on the model, so a driver
// call given one of these two base addresses ends up as logged register writes. Tests then look
// either at the value a register holds or at the log, which shows whether and in what order it was
// written. The log is cleared where a check must see one call alone. The comment segment is driver
// state outside the model, so a test that changes it has to put it back.
constexpr uint32_t ENC = IPX_ENC_CORE_BASE;
constexpr uint32_t DEC = IPX_DEC_CORE_BASE;

// GoogleTest builds a new fixture for each test, so registers and log do not carry over from one
// test to the next. The window is built on the model, so it is declared after it and destroyed
// before it.
struct JpegXsDriverTest : ::testing::Test {
    TestSupport::RegisterModel mem;
    XilHookWindow window{mem};

    unsigned Enc(unsigned offset) const { return mem.Peek(ENC + offset); }
    // Looks in the log rather than at the value, so a register written with 0 can be told from one
    // left alone. It covers the writes since the last ClearLog.
    bool Written(unsigned offset) const { return !mem.WritesTo(ENC + offset).empty(); }
    // Registers are 32-bit words, so entry i sits 4 x i bytes after the first.
    std::vector<unsigned> Range(unsigned offset, unsigned count) const
    {
        std::vector<unsigned> v;
        for (unsigned i = 0; i < count; ++i)
            v.push_back(Enc(offset + 4 * i));
        return v;
    }
};

// 1920 x 1080 4:2:2 10-bit, 3 bits per pixel, the default comment segment (51 bytes).
constexpr uint32_t W = 1920, H = 1080, BUDGET = W * H * 3 / 8;

// The 32 entries are four groups of eight: luma and chroma with halves rounded up, then both again
// with halves rounded down. For 1279 in 4:2:2, luma starts 1279, 640, 320. The third group repeats
// the full width and then halves the entries of the first, so 1279 gives 639 and 640 gives 320.
// Chroma starts at 639 and gives 320 in one group and 319 in the other. The last two entries of
// each group are 0.
TEST_F(JpegXsDriverTest, SubBandWidthsOfTheExampleSizes)
{
    struct Case {
        uint32_t width, mode;
        std::vector<unsigned> table; // 32 entries
    } cases[] = {
        {1920, IPX_ENC_COLORMODE_YCBCR420,
            {1920, 960, 480, 240, 120, 60, 0, 0, 960, 480, 240, 120, 60, 30, 0, 0,
                1920, 960, 480, 240, 120, 60, 0, 0, 960, 480, 240, 120, 60, 30, 0, 0}},
        {1279, IPX_ENC_COLORMODE_YCBCR444,
            {1279, 640, 320, 160, 80, 40, 0, 0, 1279, 640, 320, 160, 80, 40, 0, 0,
                1279, 639, 320, 160, 80, 40, 0, 0, 1279, 639, 320, 160, 80, 40, 0, 0}},
        {1279, IPX_ENC_COLORMODE_YCBCR422,
            {1279, 640, 320, 160, 80, 40, 0, 0, 639, 320, 160, 80, 40, 20, 0, 0,
                1279, 639, 320, 160, 80, 40, 0, 0, 639, 319, 160, 80, 40, 20, 0, 0}},
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        ASSERT_EQ(ipx_enc_send_cfg(ENC, c.width, H, c.mode, 10, BUDGET, 0, 60, 0x4a40, 0x2406), 0);
        EXPECT_EQ(Range(0x1400, 32), c.table) << c.width << " mode " << c.mode;
    }
}

TEST_F(JpegXsDriverTest, FipConfigurationOf1080p422)
{
    ASSERT_EQ(ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, 60, 0x4a40, 0x2406), 0);
    // Sizes: Hr 1080, 68 groups of 16 lines, 270 of 4 lines.
    EXPECT_EQ(Enc(0x1000), W);
    EXPECT_EQ(Enc(0x1004), 1080u);
    EXPECT_EQ(Enc(0x100c), 9u);
    EXPECT_EQ(Enc(0x1014), BUDGET);
    EXPECT_EQ(Enc(0x1018), 10u);
    // Holds the group count less one: 1080 / 16 = 67.5 rounds up to 68 groups, which gives 67.
    EXPECT_EQ(Enc(0x1208), 67u);
    // This count is stored as it is, and 1080 divides evenly by 4, so the padding at 0x122c is 0.
    EXPECT_EQ(Enc(0x1224), 270u);
    EXPECT_EQ(Enc(0x1210), 1u);
    EXPECT_EQ(Enc(0x122c), 0u);
    EXPECT_EQ(Enc(0x1238), H);
    // Rate split: R = 777600 - 6 x 68 - (51 + 88 + 100 - 36) = 776989 = 2877 x 270 + 199.
    EXPECT_EQ(Enc(0x120c), 2877u);
    // What is left of 776989 after 270 equal shares of 2877 (776790). It has to stay below 270, or
    // the share would be larger.
    EXPECT_EQ(Enc(0x1228), 199u);
    // Packet figures of the 4:4:4 set (4:2:2 uses it): SF and the raw GCLI sizes of packets 0, 2, 1, 5, 4.
    EXPECT_EQ(Enc(0x1218), 64u);
    EXPECT_EQ(Range(0x1600, 5), (std::vector<unsigned>{121, 120, 120, 240, 240}));
    // Five packets fill 0x1600 to 0x1610, so the sixth slot stays untouched.
    EXPECT_FALSE(Written(0x1614));
    EXPECT_EQ(Enc(0x1230), 30u);
    EXPECT_EQ(Enc(0x1234), 39u);
    EXPECT_EQ(Enc(0x1214), 85u);
    // FIP registers.
    EXPECT_EQ(Enc(0x1100), 8640u);
    EXPECT_EQ(Enc(0x121c), 1440u);
    EXPECT_EQ(Enc(0x1220), 7200u);
    EXPECT_EQ(Enc(0x1324), 1u);
    EXPECT_EQ(Enc(0x1320), 31u);
    EXPECT_EQ(Enc(0x1190), 7u);
    // The value alone would not show that the driver cleared these registers, so the log is asked
    // as well.
    for (unsigned reg : {0x1104u, 0x1180u, 0x1184u, 0x1188u, 0x134cu, 0x1350u, 0x1354u, 0x1348u, 0x101cu, 0x123cu}) {
        EXPECT_TRUE(Written(reg)) << std::hex << reg;
        EXPECT_EQ(Enc(reg), 0u) << std::hex << reg;
    }
    // Band priority + 256 x gain of the visual 4:2:2 tables.
    EXPECT_EQ(Enc(0x1c00), 11u + 256 * 6);
    // Entry 18 has priority 2 in the low byte and gain 1 above it, 258 in all.
    EXPECT_EQ(Enc(0x1c00 + 4 * 18), 2u + 256 * 1);
    EXPECT_EQ(Enc(0x1c00 + 4 * 29), 29u);
    // The table has 30 entries, 0 to 29, and the write must stop there.
    EXPECT_FALSE(Written(0x1c00 + 4 * 30));
}

// Only the overhead differs in the rate split, and no change is large enough to move the share of
// 2877. Profile 62 leaves 776979 bytes, so the remainder falls from 199 to 189; profile 75 leaves
// 777031, so it rises to 241, still below 270.
TEST_F(JpegXsDriverTest, ProfilesSelectTheirRegisters)
{
    struct Case {
        uint32_t profile;
        unsigned v, groupBytes, remainder, ec;
        bool high;
    } cases[] = {
        {60, 85, 2877, 199, 0, false},
        {62, 89, 2877, 189, 1, false}, // overhead 10 bytes more
        {75, 63, 2877, 241, 0, true},  // overhead 42 bytes less
    };
    for (const Case& c : cases) {
        // Without this the Written checks below would also find the writes of the earlier
        // profiles.
        mem.ClearLog();
        ASSERT_EQ(ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, c.profile, 0x4a40, 0x2406), 0);
        EXPECT_EQ(Enc(0x1214), c.v) << c.profile;
        EXPECT_EQ(Enc(0x120c), c.groupBytes) << c.profile;
        EXPECT_EQ(Enc(0x1228), c.remainder) << c.profile;
        EXPECT_EQ(Enc(0x1348), c.ec) << c.profile;
        EXPECT_EQ(Written(0x1100), !c.high) << c.profile;
        EXPECT_EQ(Written(0x1338), !c.high) << c.profile;
        // For the high profile this register repeats the byte share of a group, otherwise it is 0.
        EXPECT_EQ(Enc(0x1104), c.high ? c.groupBytes : 0) << c.profile;
        EXPECT_EQ(Enc(0x1180), c.high ? 1u : 0u) << c.profile;
        EXPECT_EQ(Enc(0x1184), c.high ? 0x2406u : 0u) << c.profile;
        EXPECT_EQ(Enc(0x1188), c.high ? 0x4a40u : 0u) << c.profile;
        EXPECT_EQ(Enc(0x1190), c.high ? 15u : 7u) << c.profile;
        EXPECT_EQ(Enc(0x101c), c.high ? 1u : 0u) << c.profile;
        EXPECT_EQ(Enc(0x1324), c.high ? 0u : 1u) << c.profile;
        if (c.high) {
            EXPECT_FALSE(Written(0x134c)) << c.profile;
            EXPECT_FALSE(Written(0x1354)) << c.profile;
        } else {
            EXPECT_EQ(Enc(0x134c), c.ec ? 48u : 0u) << c.profile;
            EXPECT_EQ(Enc(0x1354), c.ec) << c.profile;
        }
    }
}

// Height 1082 is not a multiple of 4: it takes 271 groups of 4 lines, which is 1084 lines, and the
// 2 added lines go to 0x122c.
TEST_F(JpegXsDriverTest, FourTwoZeroUsesItsPacketSetAndHeights)
{
    ASSERT_EQ(ipx_enc_send_cfg(ENC, W, 1082, IPX_ENC_COLORMODE_YCBCR420, 8, BUDGET, 1, 60, 0x4240, 0x2406), 0);
    EXPECT_EQ(Enc(0x1004), 1084u);
    EXPECT_EQ(Enc(0x122c), 2u);
    EXPECT_EQ(Enc(0x1224), 271u);
    EXPECT_EQ(Enc(0x1210), 2u);
    EXPECT_EQ(Enc(0x100c), 10u);
    EXPECT_EQ(Enc(0x1230), 26u);
    EXPECT_EQ(Enc(0x1234), 29u);
    EXPECT_EQ(Enc(0x1214), 84u);
    // 8 packets (entries 0, 1, 2, 3, 5, 4, 8, 7 of the 4:2:0 set).
    EXPECT_EQ(Range(0x1600, 8), (std::vector<unsigned>{121, 120, 60, 60, 240, 240, 120, 120}));
    // Eight packets end at 0x161c, so this is the first slot past them.
    EXPECT_FALSE(Written(0x1620));
    // PSNR 4:2:0 priorities and gains.
    EXPECT_EQ(Enc(0x1c00), 14u + 256 * 3);
    EXPECT_EQ(Enc(0x1c04), 1u + 256 * 2);
}

TEST_F(JpegXsDriverTest, CommentSegmentIsEmbeddedAndCounted)
{
    uint8_t length = 0;
    // The pointer is kept for the end of the test, where the default segment is set again.
    const uint32_t* defaultSegment = ipx_enc_get_com_segment(&length);
    ASSERT_EQ(length, 51);
    // Two COM marker segments of lengths 12 and 35.
    std::vector<uint8_t> bytes;
    // Words carry the segment most significant byte first, so byte 0 is the top byte of word 0.
    // The 51 bytes take 13 words, and the lowest byte of the last word is not part of the segment.
    for (unsigned i = 0; i < 51; ++i)
        bytes.push_back(static_cast<uint8_t>(defaultSegment[i / 4] >> (24 - 8 * (i % 4))));
    // The length field counts its own two bytes but not the marker, so the first segment takes 2 +
    // 12 = 14 bytes and the second starts at byte 14.
    EXPECT_EQ((std::vector<uint8_t>{bytes[0], bytes[1], bytes[2], bytes[3]}), (std::vector<uint8_t>{0xff, 0x15, 0, 12}));
    EXPECT_EQ((std::vector<uint8_t>{bytes[14], bytes[15], bytes[16], bytes[17], bytes[18], bytes[19]}),
        (std::vector<uint8_t>{0xff, 0x15, 0, 35, 0, 1}));
    EXPECT_EQ(14u + 2 + 35, bytes.size());

    ASSERT_EQ(ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, 60, 0x4a40, 0x2406), 0);
    EXPECT_EQ(Enc(0x118c), 51u);
    EXPECT_EQ(Range(0x400, 13), std::vector<unsigned>(defaultSegment, defaultSegment + 13));
    EXPECT_FALSE(Written(0x400 + 4 * 13));

    // A segment of 5 bytes takes two words; none at all takes none and frees 51 bytes for data.
    const uint32_t mine[2] = {0x01020304, 0x05000000};
    ipx_enc_set_com_segment(mine, 5);
    // The send above wrote 13 words from 0x400 on; they must leave the log before 0x408 can be
    // shown untouched.
    mem.ClearLog();
    ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, 60, 0x4a40, 0x2406);
    EXPECT_EQ(mem.WritesTo(ENC + 0x118c), std::vector<unsigned>{5});
    EXPECT_EQ(Range(0x400, 2), (std::vector<unsigned>{0x01020304, 0x05000000}));
    EXPECT_FALSE(Written(0x408));

    ipx_enc_set_com_segment(nullptr, 0);
    mem.ClearLog();
    ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, 60, 0x4a40, 0x2406);
    EXPECT_EQ(Enc(0x118c), 0u);
    EXPECT_FALSE(Written(0x400));
    // Multiplying the split back gives the data bytes whatever the share is: 777040 = 2877 x 270 +
    // 250.
    EXPECT_EQ(Enc(0x120c) * 270 + Enc(0x1228), 776989u + 51);

    // The segment outlives the fixture, and the rate figures of the other tests count on 51 bytes.
    // No fatal assertion stands between the first change and this line, so a failed check does not
    // skip it.
    ipx_enc_set_com_segment(defaultSegment, length);
}

TEST_F(JpegXsDriverTest, BudgetBelowTheOverheadAndEmptyPicturesAreRefused)
{
    // Overhead of 1080 lines, FIP, 4:4:4 set, default comment: 6 x 68 + 203 = 611 bytes.
    EXPECT_EQ(ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, 610, 0, 60, 0x4a40, 0x2406), -1);
    EXPECT_EQ(ipx_enc_send_cfg(ENC, 0, H, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, 60, 0x4a40, 0x2406), -1);
    EXPECT_EQ(ipx_enc_send_cfg(ENC, W, 0, IPX_ENC_COLORMODE_YCBCR422, 10, BUDGET, 0, 60, 0x4a40, 0x2406), -1);
    // A refusal comes before the first register write, so a bad call leaves the core's settings as
    // they were.
    EXPECT_TRUE(mem.Writes().empty());

    // A budget equal to the overhead is the smallest one accepted; it leaves no data bytes, so
    // share and remainder are both 0.
    ASSERT_EQ(ipx_enc_send_cfg(ENC, W, H, IPX_ENC_COLORMODE_YCBCR422, 10, 611, 0, 60, 0x4a40, 0x2406), 0);
    EXPECT_EQ(Enc(0x120c), 0u);
    EXPECT_EQ(Enc(0x1228), 0u);
}

// Codes without a mapping give 0. Code 3 follows 2 and code 9 follows 8, so their 0 must really
// have been written over the 10 or 8 before it.
TEST_F(JpegXsDriverTest, ChromaModeCodes)
{
    const std::pair<uint32_t, unsigned> cases[] = {{0, 0}, {1, 9}, {2, 10}, {3, 0}, {7, 0}, {8, 8}, {9, 0}, {255, 0}};
    for (const auto& c : cases) {
        ipx_enc_send_cfg(ENC, W, H, c.first, 10, BUDGET, 0, 60, 0x4a40, 0x2406);
        EXPECT_EQ(Enc(0x100c), c.second) << c.first;
    }
}

TEST_F(JpegXsDriverTest, PreHeaderReadsOnlyTheWordsItNeeds)
{
    const uint32_t words[3] = {0x11111111, 0x22222222, 0x33333333};
    ASSERT_EQ(ipx_enc_load_pre_header(ENC, words, 3, 10, 0x101, 0x11a), 0);
    // The order is part of the check: byte count, words, then the last two arguments. Those keep
    // their low 8 bits, so 0x101 becomes 1 and 0x11a becomes 26.
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{ENC + 0x300, 10}, {ENC + 0x200, 0x11111111},
                                {ENC + 0x204, 0x22222222}, {ENC + 0x208, 0x33333333}, {ENC + 0x304, 1},
                                {ENC + 0x308, 26}}));

    mem.ClearLog();
    EXPECT_EQ(ipx_enc_load_pre_header(ENC, words, 2, 10, 1, 26), -1) << "10 bytes need 3 words";
    EXPECT_EQ(ipx_enc_load_pre_header(ENC, nullptr, 0, 4, 1, 26), -1);
    EXPECT_TRUE(mem.Writes().empty());

    // The count keeps its low 8 bits: 0x104 bytes is 4 bytes, one word.
    ASSERT_EQ(ipx_enc_load_pre_header(ENC, words, 1, 0x104, 1, 26), 0);
    EXPECT_EQ(mem.WritesTo(ENC + 0x300), std::vector<unsigned>{4});
    // The second word must not be touched, since the caller vouched for one word only.
    EXPECT_EQ(mem.WritesTo(ENC + 0x204), std::vector<unsigned>{});

    mem.ClearLog();
    ipx_enc_unload_pre_header(ENC);
    ipx_enc_start(ENC);
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{ENC + 0x300, 0}, {ENC + 0x11fc, 1}}));
}

TEST_F(JpegXsDriverTest, DecoderGeometryAndRunModes)
{
    // The size at 0x84 comes from the padded height: 1082 becomes 1084, and shifted right by 1
    // gives 542, where the plain height would give 541. The width, 960, goes into the upper half.
    ipx_dec_send_cfg(DEC, 1920, 1082, 3086, 3858, 1, 0x1234, 11);
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{DEC + 0x1010, 1}, {DEC + 0x122c, 2},
                                {DEC + 0x1344, 3858u << 2}, {DEC + 0x4c, 0}, {DEC + 0x5c, 0x1234}, {DEC + 0x7c, 11},
                                {DEC + 0x80, 3086}, {DEC + 0x84, 542u | 960u << 16}}));

    mem.ClearLog();
    ipx_dec_send_cfg(DEC, 65535, 65535, 0, 0, 40, 0, 0); // a shift past 32 bits gives 0, no undefined shift
    EXPECT_EQ(mem.Peek(DEC + 0x84), 0u);
    // 65535 lines need one more to reach a multiple of 4.
    EXPECT_EQ(mem.Peek(DEC + 0x122c), 1u);

    mem.ClearLog();
    // The modes 0 to 3 go to one register. Starting also writes 1 to 0x11fc, and does so before
    // mode 3 is set.
    ipx_dec_stop(DEC);
    ipx_dec_capture(DEC);
    ipx_dec_parser(DEC);
    ipx_dec_start(DEC);
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{DEC + 0x38, 0}, {DEC + 0x38, 1},
                                {DEC + 0x38, 2}, {DEC + 0x11fc, 1}, {DEC + 0x38, 3}}));
}

} // namespace
