#ifndef IPX_JPEGXS_H
#define IPX_JPEGXS_H
/* Driver of the FPGA's JPEG XS encoder and decoder cores. Every function
 * takes the core's base (its offset in the FPGA window: 0x93000 encoder,
 * 0x95000 decoder); registers are written through Xil_Out32WithOffset.
 * Results: 0 done, -1 refused argument (nothing written). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPX_ENC_CORE_BASE 0x93000u
#define IPX_DEC_CORE_BASE 0x95000u

typedef enum {
    IPX_ENC_COLORMODE_RGB = 0,
    IPX_ENC_COLORMODE_YCBCR422 = 1,
    IPX_ENC_COLORMODE_YCBCR420 = 2,
    IPX_ENC_COLORMODE_YCBCR444 = 8
} ipx_enc_colormode_t;

/* Code-stream profiles. */
#define IPX_ENC_PROFILE_FIP 60
#define IPX_ENC_PROFILE_FIP_EC 62
#define IPX_ENC_PROFILE_HIGH 75

/* Configures the encoder: width, height, colour mode, bits per component,
 * frame budget in bytes, weight type (0 visual, other PSNR), code-stream
 * profile, JPEG XS profile and level words. Refused: a zero width or
 * height, or a budget smaller than the fixed overhead of the code stream
 * (the rate split would wrap). */
int ipx_enc_send_cfg(uint32_t base, uint32_t width, uint32_t height, uint32_t color_mode, uint32_t depth,
    uint32_t budget, uint32_t weight, uint32_t cs_profile, uint16_t profile, uint16_t level);

/* Loads the code-stream pre-header: the byte count (low 8 bits) and the
 * first (count + 3) / 4 of the word_count words. Refused when the count
 * needs more words than given. a and b are the core's two header
 * parameters (low 8 bits each). */
int ipx_enc_load_pre_header(uint32_t base, const uint32_t* words, uint32_t word_count, uint32_t byte_count,
    uint32_t a, uint32_t b);
void ipx_enc_unload_pre_header(uint32_t base);
void ipx_enc_start(uint32_t base);

/* Replaces the comment segment embedded in every later code stream: length
 * bytes held as words whose most significant byte comes first. The data is
 * not copied and must outlive its use; NULL or length 0 embeds none. */
void ipx_enc_set_com_segment(const uint32_t* data, uint8_t length);
/* The comment segment in use and its length in bytes. */
const uint32_t* ipx_enc_get_com_segment(uint8_t* length);

/* Configures the decoder: picture size, line times A and B, output
 * down-scale shift and the two option values. */
void ipx_dec_send_cfg(uint32_t base, uint16_t width, uint16_t height, uint16_t line_time_a, uint16_t line_time_b,
    uint8_t shift, uint16_t option_word, uint8_t option_byte);
void ipx_dec_stop(uint32_t base);
void ipx_dec_capture(uint32_t base);
void ipx_dec_parser(uint32_t base);
void ipx_dec_start(uint32_t base);

#ifdef __cplusplus
}
#endif

#endif
