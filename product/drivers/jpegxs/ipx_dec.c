/* JPEG XS decoder core: picture geometry, line timing and run mode. */

#include "jpegxs/ipx_jpegxs.h"

#include "hal/XilIo.h"

#define REG_RUN_MODE 0x38
#define REG_4C 0x4c
#define REG_OPTION_WORD 0x5c
#define REG_OPTION_BYTE 0x7c
#define REG_LINE_TIME_A 0x80
#define REG_OUTPUT_SIZE 0x84
#define REG_START 0x11fc
#define REG_SHIFT 0x1010
#define REG_HEIGHT_PAD 0x122c
#define REG_LINE_TIME_B 0x1344

#define RUN_STOP 0
#define RUN_CAPTURE 1
#define RUN_PARSER 2
#define RUN_DECODE 3

static void wr(uint32_t base, uint32_t offset, uint32_t value)
{
    Xil_Out32WithOffset(base + offset, value);
}

/* value >> shift, 0 for shifts past the width of the value. */
static uint32_t shr(uint32_t value, uint8_t shift)
{
    /* Shifting a 32-bit value by 32 or more is undefined in C, so such shifts are answered with 0
       here. */
    return shift < 32 ? value >> shift : 0;
}

void ipx_dec_send_cfg(uint32_t base, uint16_t width, uint16_t height, uint16_t line_time_a, uint16_t line_time_b,
    uint8_t shift, uint16_t option_word, uint8_t option_byte)
{
    /* Height rounded up to a multiple of 4: 1080 stays 1080, 1081 becomes 1084. The mask is 17
       bits wide so that 65535 can round up to 65536. */
    const uint32_t hr = ((uint32_t)height + 3) & 0x1fffc;
    wr(base, REG_SHIFT, shift);
    wr(base, REG_HEIGHT_PAD, hr - height);
    wr(base, REG_LINE_TIME_B, (uint32_t)line_time_b << 2);
    wr(base, REG_4C, 0);
    wr(base, REG_OPTION_WORD, option_word);
    wr(base, REG_OPTION_BYTE, option_byte);
    wr(base, REG_LINE_TIME_A, line_time_a);
    /* Rounded height in the low half, width from bit 16 up; 1920x1080 with shift 1 gives 540 | 960
       << 16. */
    wr(base, REG_OUTPUT_SIZE, shr(hr, shift) | shr(width, shift) << 16);
}

void ipx_dec_stop(uint32_t base)
{
    wr(base, REG_RUN_MODE, RUN_STOP);
}

void ipx_dec_capture(uint32_t base)
{
    wr(base, REG_RUN_MODE, RUN_CAPTURE);
}

void ipx_dec_parser(uint32_t base)
{
    wr(base, REG_RUN_MODE, RUN_PARSER);
}

void ipx_dec_start(uint32_t base)
{
    /* Unlike the other mode changes, decoding also writes REG_START, and does so before the run
       mode. */
    wr(base, REG_START, 1);
    wr(base, REG_RUN_MODE, RUN_DECODE);
}
