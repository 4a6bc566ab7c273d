/* JPEG XS encoder core: sub-band widths of five horizontal halvings, packet
 * size figures, rate split and the band priority and gain tables. */

#include "jpegxs/ipx_jpegxs.h"

#include "hal/XilIo.h"

#include <stddef.h>

#define SB_TABLE_SIZE 32
#define PKT_INFO_ENTRIES 10
#define PKT_INFO_SIZE 13
#define PKT_SHAPE_SIZE 11
/* Length of every priority and gain table below, both indexed by band. Each priority table holds
   every value from 0 to 29 exactly once, which an edit has to preserve. */
#define BANDS 30

/* ---- registers, relative to the core base ---- */
#define REG_PRE_HEADER_WORDS 0x200
#define REG_COM_WORDS 0x400
#define REG_PRE_HEADER_BYTES 0x300
#define REG_PRE_HEADER_A 0x304
#define REG_PRE_HEADER_B 0x308
#define REG_WIDTH 0x1000
#define REG_HEIGHT_ROUNDED 0x1004
#define REG_CHROMA_MODE 0x100c
#define REG_BUDGET 0x1014
#define REG_DEPTH 0x1018
#define REG_HIGH_PROFILE 0x101c
#define REG_ENABLE 0x1020
#define REG_1048 0x1048
#define REG_FIP_LINE_SIZE 0x1100
#define REG_HIGH_GROUP_BYTES 0x1104
#define REG_HIGH_MARKERS 0x1180
#define REG_LEVEL 0x1184
#define REG_PROFILE 0x1188
#define REG_COM_LENGTH 0x118c
#define REG_1190 0x1190
#define REG_START 0x11fc
#define REG_GROUPS16_M1 0x1208
#define REG_GROUP_BYTES 0x120c
#define REG_GROUPS4_PHASE 0x1210
#define REG_V 0x1214
#define REG_SF 0x1218
#define REG_121C 0x121c
#define REG_1220 0x1220
#define REG_GROUPS4 0x1224
#define REG_GROUP_REMAINDER 0x1228
#define REG_HEIGHT_PAD 0x122c
#define REG_C1 0x1230
#define REG_C2 0x1234
#define REG_HEIGHT 0x1238
#define REG_123C 0x123c
#define REG_1240 0x1240
#define REG_FIP 0x1324
#define REG_1320 0x1320
#define REG_1328 0x1328
#define REG_132C 0x132c
#define REG_1330 0x1330
#define REG_1334 0x1334
#define REG_1338 0x1338
#define REG_FIP_EC 0x1348
#define REG_134C 0x134c
#define REG_1350 0x1350
#define REG_1354 0x1354
#define REG_1358 0x1358
#define REG_SB_WIDTHS 0x1400
#define REG_RAW_GCLI 0x1600
#define REG_PRIO_GAIN 0x1c00

/* ---- comment segment ---- */

/* Two COM marker segments (0xff15): Lcom 12 with Tcom 0 and the 8-byte
 * maker identifier, then Lcom 35 with Tcom 1 and a 31-byte notice; 51 bytes,
 * most significant byte first, the last word padded with 0. */
#define W(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))
#define DEFAULT_COM_LENGTH 51
static const uint32_t DEFAULT_COM_SEGMENT[(DEFAULT_COM_LENGTH + 3) / 4] = {
    W(0xff, 0x15, 0x00, 0x0c), W(0x00, 0x00, 'Q', 'R'), W('L', 'X', 'S', 'C'), W('O', 'R', 0xff, 0x15),
    W(0x00, 0x23, 0x00, 0x01), W('E', 'n', 'c', 'o'), W('d', 'e', 'r', ' '), W('c', 'o', 'r', 'e'),
    W(' ', 'n', 'o', 't'), W('i', 'c', 'e', ':'), W(' ', 'q', 'r', 'l'), W(' ', 'b', 'u', 'i'),
    W('l', 'd', '.', 0x00),
};
#undef W

/* Shared by all callers whatever core base they pass. ipx_enc_send_cfg reads both variables, so a
   new segment reaches a core with its next configuration and not before. */
static const uint32_t* g_com_segment = DEFAULT_COM_SEGMENT;
static uint8_t g_com_length = DEFAULT_COM_LENGTH;

/* A NULL pointer forces the length to 0, so the pair never describes bytes that cannot be read. */
void ipx_enc_set_com_segment(const uint32_t* data, uint8_t length)
{
    g_com_segment = data;
    g_com_length = data ? length : 0;
}

/* The result is the very pointer that was set, not a copy, and is NULL after a NULL was set. The
   length is optional. */
const uint32_t* ipx_enc_get_com_segment(uint8_t* length)
{
    if (length)
        *length = g_com_length;
    return g_com_segment;
}

/* ---- packet tables ---- */

/* Each packet-info entry: band count, then the bands (indices into the
 * sub-band width table). */
static const uint8_t PKT_INFO_420[PKT_INFO_ENTRIES][PKT_INFO_SIZE] = {
    {12, 5, 21, 20, 19, 13, 29, 28, 27, 13, 29, 28, 27},
    {3, 18, 26, 26},
    {1, 2},
    {1, 18},
    {3, 17, 25, 25},
    {3, 1, 9, 9},
    {3, 17, 25, 25},
    {1, 17},
    {1, 1},
    {1, 17},
};
/* Serves every colour mode except 4:2:0, so RGB and 4:2:2 as well. Indices below 16 are low-pass
   widths and those from 16 on high-pass widths, with chroma 8 above luma in both. A chroma index
   appears twice to count both chroma components: {3, 18, 26, 26} is luma high-pass level 2 plus
   chroma high-pass level 2 two times. */
static const uint8_t PKT_INFO_444[PKT_INFO_ENTRIES][PKT_INFO_SIZE] = {
    {12, 5, 21, 20, 19, 13, 29, 28, 27, 13, 29, 28, 27},
    {3, 18, 26, 26},
    {3, 2, 10, 10},
    {3, 18, 26, 26},
    {3, 17, 25, 25},
    {3, 1, 9, 9},
    {3, 17, 25, 25},
    {3, 17, 25, 25},
    {3, 1, 9, 9},
    {3, 17, 25, 25},
};
/* Number of packets, then the packet-info entry of each packet. */
static const uint8_t PKT_SHAPE_420[PKT_SHAPE_SIZE] = {8, 0, 1, 2, 3, 5, 4, 8, 7};
/* Five packets, using entries 0, 2, 1, 5 and 4 in that order; the elements after them are zero
   filler that the count keeps from being read. */
static const uint8_t PKT_SHAPE_444[PKT_SHAPE_SIZE] = {5, 0, 2, 1, 5, 4};

#define PKT_420_C1 26
#define PKT_420_C2 29
#define PKT_420_G 92
#define PKT_444_C1 30
#define PKT_444_C2 39
#define PKT_444_G 100

/* ---- band priority and gain tables ---- */

static const uint8_t PRIO_VISUAL_422_2LVL[BANDS] = {
    11, 10, 9, 3, 5, 4, 25, 24, 26, 6, 7, 8, 19, 20, 18, 23, 22, 21, 2, 0, 1, 13, 17, 14, 12, 15, 16, 28, 27, 29};
static const uint8_t GAIN_VISUAL_422_2LVL[BANDS] = {
    6, 6, 6, 5, 5, 5, 5, 5, 5, 4, 4, 4, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
static const uint8_t PRIO_PSNR_422_2LVL[BANDS] = {
    14, 13, 12, 9, 11, 10, 25, 24, 26, 0, 1, 2, 19, 20, 18, 23, 22, 21, 17, 15, 16, 4, 8, 5, 3, 6, 7, 28, 27, 29};
static const uint8_t GAIN_PSNR_422_2LVL[BANDS] = {
    3, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t PRIO_VISUAL_420_2LVL[BANDS] = {
    7, 18, 17, 5, 13, 12, 14, 0, 1, 6, 15, 16, 10, 22, 21, 11, 26, 28, 2, 23, 27, 9, 4, 3, 8, 19, 20, 24, 29, 25};
static const uint8_t GAIN_VISUAL_420_2LVL[BANDS] = {
    6, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4, 4, 3, 3, 3, 3, 0, 0, 1, 0, 0, 1, 2, 2, 1, 2, 2, 0, 0, 0};
static const uint8_t PRIO_PSNR_420_2LVL[BANDS] = {
    14, 1, 0, 13, 21, 20, 22, 4, 5, 6, 18, 19, 16, 3, 2, 17, 26, 28, 15, 23, 27, 8, 10, 9, 7, 11, 12, 24, 29, 25};
static const uint8_t GAIN_PSNR_420_2LVL[BANDS] = {
    3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t PRIO_VISUAL_444_2LVL[BANDS] = {
    6, 10, 9, 0, 5, 4, 23, 24, 25, 3, 7, 8, 17, 20, 19, 18, 22, 21, 27, 1, 2, 12, 16, 13, 11, 14, 15, 26, 28, 29};
static const uint8_t GAIN_VISUAL_444_2LVL[BANDS] = {
    8, 6, 6, 7, 5, 5, 7, 5, 5, 6, 4, 4, 5, 3, 3, 5, 3, 3, 4, 1, 1, 3, 1, 1, 3, 1, 1, 2, 0, 0};
static const uint8_t PRIO_PSNR_444_2LVL[BANDS] = {
    12, 15, 14, 3, 11, 10, 24, 26, 27, 0, 4, 5, 18, 21, 20, 19, 23, 22, 13, 16, 17, 2, 9, 6, 1, 7, 8, 25, 28, 29};
static const uint8_t GAIN_PSNR_444_2LVL[BANDS] = {
    4, 3, 3, 3, 2, 2, 3, 2, 2, 2, 1, 1, 2, 1, 1, 2, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};

/* ---- helpers ---- */

static void wr(uint32_t base, uint32_t offset, uint32_t value)
{
    Xil_Out32WithOffset(base + offset, value);
}

/* The core's chroma-mode code of a colour mode. */
static uint32_t _color2chroma_mode(uint32_t color_mode)
{
    switch (color_mode) {
    case IPX_ENC_COLORMODE_YCBCR422:
        return 9;
    case IPX_ENC_COLORMODE_YCBCR420:
        return 10;
    case IPX_ENC_COLORMODE_YCBCR444:
        return 8;
    /* RGB ends up here, and so does any unknown mode: it is not refused but coded as 0. */
    default:
        return 0;
    }
}

/* Luma and chroma low-pass widths (halvings to the ceiling) and high-pass
 * widths (halvings to the floor) of five levels. */
static void _get_sb_width_table(uint32_t width, uint32_t color_mode, uint32_t table[SB_TABLE_SIZE])
{
    uint32_t start[2];
    start[0] = width;
    /* The mask picks out 4:2:2 (1) and 4:2:0 (2), whose chroma is half as wide; RGB (0) and 4:4:4
       (8) have neither bit and keep the full width. */
    start[1] = (color_mode & 3) ? width >> 1 : width;
    for (int c = 0; c < 2; ++c) {
        /* Layout of the table: luma low-pass at 0, chroma low-pass at 8, luma high-pass at 16,
           chroma high-pass at 24. The packet tables index straight into it, so the offsets must
           stay in step with them. */
        uint32_t* low = table + 8 * c;
        uint32_t* high = table + 16 + 8 * c;
        low[0] = start[c];
        high[0] = start[c];
        for (int k = 0; k < 5; ++k) {
            /* Both halves come from the previous low-pass width, so they always add up to it: 15
               splits into 8 low and 7 high, then the 8 into 4 and 4. */
            low[k + 1] = (low[k] + 1) >> 1;
            high[k + 1] = low[k] >> 1;
        }
        /* Five levels fill slots 0 to 5 of each block. The other two are cleared because the whole
           table is later written to the core. */
        low[6] = low[7] = high[6] = high[7] = 0;
    }
}

/* Picks the packet tables and their three matching constants together, as they belong to one set.
   Anything other than 4:2:0 gets the 4:4:4 set. */
static void _get_pkt_infos(uint32_t color_mode, const uint8_t (**info)[PKT_INFO_SIZE], const uint8_t** shape,
    uint32_t* c1, uint32_t* c2, uint32_t* g)
{
    if (color_mode == IPX_ENC_COLORMODE_YCBCR420) {
        *info = PKT_INFO_420;
        *shape = PKT_SHAPE_420;
        *c1 = PKT_420_C1;
        *c2 = PKT_420_C2;
        *g = PKT_420_G;
    } else {
        *info = PKT_INFO_444;
        *shape = PKT_SHAPE_444;
        *c1 = PKT_444_C1;
        *c2 = PKT_444_C2;
        *g = PKT_444_G;
    }
}

/* Unlike the packet tables, 4:2:2 has tables of its own here; RGB and unknown modes share those of
   4:4:4. Any nonzero weight selects PSNR. */
static void _get_prio_gain_table(uint32_t color_mode, uint32_t weight, const uint8_t** prio, const uint8_t** gain)
{
    if (color_mode == IPX_ENC_COLORMODE_YCBCR422) {
        *prio = weight ? PRIO_PSNR_422_2LVL : PRIO_VISUAL_422_2LVL;
        *gain = weight ? GAIN_PSNR_422_2LVL : GAIN_VISUAL_422_2LVL;
    } else if (color_mode == IPX_ENC_COLORMODE_YCBCR420) {
        *prio = weight ? PRIO_PSNR_420_2LVL : PRIO_VISUAL_420_2LVL;
        *gain = weight ? GAIN_PSNR_420_2LVL : GAIN_VISUAL_420_2LVL;
    } else {
        *prio = weight ? PRIO_PSNR_444_2LVL : PRIO_VISUAL_444_2LVL;
        *gain = weight ? GAIN_PSNR_444_2LVL : GAIN_VISUAL_444_2LVL;
    }
}

/* Each band counts its width in groups of 4, then those groups in eights, rounding up both times;
   the sum is divided by 8, again rounding up. Widths 480, 240 and 240 give 15 + 8 + 8 = 31, hence
   4. */
static uint32_t _compute_sf_size(const uint32_t table[SB_TABLE_SIZE], const uint8_t* bands, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += (((table[bands[i]] + 3) >> 2) + 7) >> 3;
    return (sum + 7) >> 3;
}

/* Rounds each band up to a multiple of 4 before adding, then divides the sum by 8, rounding up.
   Widths 480, 240 and 240 give 960 / 8 = 120. */
static uint32_t _compute_raw_gcli_size(const uint32_t table[SB_TABLE_SIZE], const uint8_t* bands, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += (table[bands[i]] + 3) & ~3u;
    return (sum + 7) >> 3;
}

/* Bytes of the code stream outside the rate-controlled data, apart from 6
 * per 16-line group. */
static uint32_t fixed_overhead(uint32_t cs_profile, uint32_t com_length, uint32_t g)
{
    uint32_t marker_bytes = cs_profile == IPX_ENC_PROFILE_FIP ? 88 : cs_profile == IPX_ENC_PROFILE_FIP_EC ? 98 : 46;
    /* With the default 51-byte comment, the high profile and g = 100 this is 51 + 46 + 100 - 36 =
       161. As g is 92 or 100, subtracting 36 cannot take the unsigned result below zero. */
    return com_length + marker_bytes + g - 36;
}

/* For g = 100 the results are 85 for FIP, 89 for FIP_EC, 63 for HIGH and 83 for any other profile. */
static uint32_t value_v(uint32_t cs_profile, uint32_t g)
{
    switch (cs_profile) {
    case IPX_ENC_PROFILE_FIP:
        return ((g + 24) >> 3) + 70;
    case IPX_ENC_PROFILE_FIP_EC:
        return ((g + 24) >> 3) + 74;
    case IPX_ENC_PROFILE_HIGH:
        return ((g + 7) >> 3) + 50;
    default:
        return ((g + 7) >> 3) + 70;
    }
}

/* ---- interface ---- */

int ipx_enc_send_cfg(uint32_t base, uint32_t width, uint32_t height, uint32_t color_mode, uint32_t depth,
    uint32_t budget, uint32_t weight, uint32_t cs_profile, uint16_t profile, uint16_t level)
{
    /* The height rounded to whole 4-line groups, then the number of 16-line groups (s) and of
       4-line groups (n), a partial group counting as one. A height of 1080 gives hr 1080, s 68 and
       n 270. */
    const uint32_t hr = (height + 3) & ~3u;
    const uint32_t s = (hr + 15) >> 4;
    const uint32_t n = (height + 3) >> 2;
    const int fip = cs_profile == IPX_ENC_PROFILE_FIP || cs_profile == IPX_ENC_PROFILE_FIP_EC;
    const int high = cs_profile == IPX_ENC_PROFILE_HIGH;
    const uint32_t com_length = g_com_segment ? g_com_length : 0;

    uint32_t sb[SB_TABLE_SIZE];
    const uint8_t (*info)[PKT_INFO_SIZE];
    const uint8_t* shape;
    uint32_t c1, c2, g;
    _get_sb_width_table(width, color_mode, sb);
    _get_pkt_infos(color_mode, &info, &shape, &c1, &c2, &g);

    const uint64_t overhead = 6ull * s + fixed_overhead(cs_profile, com_length, g);
    /* All refusals come before the first register write, so a refused call leaves the previous
       configuration in place. n is 0 for a height of 0 and also when height + 3 wraps, so this
       test protects the division by n too. */
    if (width == 0 || n == 0 || budget < overhead)
        return -1;

    uint32_t sf = 0;
    /* Adds up all ten entries of the table, including those that the shape does not list as
       packets. */
    for (int e = 0; e < PKT_INFO_ENTRIES; ++e)
        sf += _compute_sf_size(sb, &info[e][1], info[e][0]);

    /* Splits the remaining budget evenly over the 4-line groups and keeps what is left over. For
       1080 lines, the high profile, 4:2:2 and the default comment, the overhead is 6 * 68 + 161 =
       569; a budget of 1000000 leaves 999431, so q is 3701 and rem 161. */
    const uint32_t r = budget - (uint32_t)overhead;
    const uint32_t q = r / n;
    const uint32_t rem = r - q * n;

    wr(base, REG_WIDTH, width);
    wr(base, REG_HEIGHT_ROUNDED, hr);
    wr(base, REG_CHROMA_MODE, _color2chroma_mode(color_mode));
    wr(base, REG_BUDGET, budget);
    wr(base, REG_DEPTH, depth);
    wr(base, REG_HIGH_PROFILE, high ? 1 : 0);
    wr(base, REG_ENABLE, 1);
    wr(base, REG_1048, 82);
    /* The product is formed before the shift, giving four and a half times the width, rounded
       down: 8640 for 1920. */
    if (fip)
        wr(base, REG_FIP_LINE_SIZE, (9 * width >> 1) & 0x1fffffff);
    if (high) {
        wr(base, REG_HIGH_GROUP_BYTES, q);
        wr(base, REG_HIGH_MARKERS, 1);
        wr(base, REG_LEVEL, level);
        wr(base, REG_PROFILE, profile);
    } else {
        /* Written as zeros rather than skipped, so that nothing from an earlier high-profile
           configuration stays in the core. */
        wr(base, REG_HIGH_GROUP_BYTES, 0);
        wr(base, REG_HIGH_MARKERS, 0);
        wr(base, REG_LEVEL, 0);
        wr(base, REG_PROFILE, 0);
    }
    wr(base, REG_COM_LENGTH, com_length);
    /* The length is in bytes but the data goes out in words, so a partial last word is sent whole:
       51 bytes take 13 words. With length 0 the pointer, possibly NULL, is not touched. */
    for (uint32_t i = 0; i < (com_length + 3) / 4; ++i)
        wr(base, REG_COM_WORDS + 4 * i, g_com_segment[i]);
    wr(base, REG_1190, high ? 15 : 7);

    wr(base, REG_GROUPS16_M1, s - 1);
    wr(base, REG_GROUP_BYTES, q);
    /* Position of the last 4-line group within its 16-line group. For 1080 lines n is 270 and the
       result 1: the last 16-line group holds only 8 lines, which is two groups. */
    wr(base, REG_GROUPS4_PHASE, (n - 1) & 3);
    wr(base, REG_V, value_v(cs_profile, g));
    wr(base, REG_SF, sf);
    wr(base, REG_GROUPS4, n);
    wr(base, REG_GROUP_REMAINDER, rem);
    wr(base, REG_HEIGHT_PAD, hr - height);
    wr(base, REG_C1, c1);
    wr(base, REG_C2, c2);
    wr(base, REG_HEIGHT, height);
    wr(base, REG_FIP_EC, cs_profile == IPX_ENC_PROFILE_FIP_EC ? 1 : 0);
    wr(base, REG_123C, high ? 1 : 0);
    wr(base, REG_1240, 10);

    /* The flag is written for every profile, so leaving a FIP profile clears it; the registers
       below are set only while it is 1. */
    wr(base, REG_FIP, fip ? 1 : 0);
    if (fip) {
        const uint32_t ec = cs_profile == IPX_ENC_PROFILE_FIP_EC;
        wr(base, REG_1338, 0);
        wr(base, REG_1320, 31);
        wr(base, REG_1328, 0);
        wr(base, REG_132C, 0);
        wr(base, REG_1330, 1);
        wr(base, REG_1334, 1);
        wr(base, REG_134C, ec ? 48 : 0);
        wr(base, REG_1350, ec ? 48 : 0);
        wr(base, REG_1354, ec ? 1 : 0);
        wr(base, REG_1358, 0);
        /* The factors come to 0.75 and 3.75 times the width, with the fraction dropped: 1440 and
           7200 for a width of 1920. */
        wr(base, REG_121C, (uint32_t)(width * 1.5 * 4 * 0.125));
        wr(base, REG_1220, (uint32_t)(width * 7.5 * 4 * 0.125));
    }

    for (int i = 0; i < SB_TABLE_SIZE; ++i)
        wr(base, REG_SB_WIDTHS + 4 * i, sb[i]);
    /* Registers follow the packet order, not the entry order: outside 4:2:0, packet 1 takes its
       figure from entry 2. */
    for (uint32_t p = 0; p < shape[0]; ++p) {
        const uint8_t* entry = info[shape[1 + p]];
        wr(base, REG_RAW_GCLI + 4 * p, _compute_raw_gcli_size(sb, &entry[1], entry[0]));
    }

    const uint8_t* prio;
    const uint8_t* gain;
    _get_prio_gain_table(color_mode, weight, &prio, &gain);
    /* Priority sits in the low byte and gain starts at bit 8. Band 0 of the visual 4:2:2 tables
       gives 11 + 256 * 6 = 1547. */
    for (int i = 0; i < BANDS; ++i)
        wr(base, REG_PRIO_GAIN + 4 * i, prio[i] + 256u * gain[i]);
    return 0;
}

int ipx_enc_load_pre_header(uint32_t base, const uint32_t* words, uint32_t word_count, uint32_t byte_count,
    uint32_t a, uint32_t b)
{
    /* At most 255 bytes remain, so at most 64 words are written; they end just below
       REG_PRE_HEADER_BYTES. A byte count of 256 becomes 0. */
    const uint32_t bytes = byte_count & 0xff;
    const uint32_t needed = (bytes + 3) / 4;
    /* NULL is accepted as long as no word is needed. */
    if (needed > word_count || (needed && !words))
        return -1;
    wr(base, REG_PRE_HEADER_BYTES, bytes);
    for (uint32_t i = 0; i < needed; ++i)
        wr(base, REG_PRE_HEADER_WORDS + 4 * i, words[i]);
    wr(base, REG_PRE_HEADER_A, a & 0xff);
    wr(base, REG_PRE_HEADER_B, b & 0xff);
    return 0;
}

/* Clears only the byte count; the header words and both parameters stay in their registers until
   the next load. */
void ipx_enc_unload_pre_header(uint32_t base)
{
    wr(base, REG_PRE_HEADER_BYTES, 0);
}

/* ipx_enc_send_cfg does not write this register, so configuring the core and starting it are
   separate steps. */
void ipx_enc_start(uint32_t base)
{
    wr(base, REG_START, 1);
}
