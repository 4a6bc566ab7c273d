/*
 * Ties libavutil's logging and error texts to the program's own, and converts lines of 10-bit
 * samples between 16-bit values and packed 32-bit words. The two line functions mirror each other
 * and keep no state.
 */
#include "LibAv.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <log4cpp/Category.hh>

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace Vcu::LibAv {

namespace {

void LibraryLog(void* object, int level, const char* format, va_list args)
{
    // Levels grow as messages matter less, so this drops everything below a warning.
    if (level > AV_LOG_WARNING)
        return;
    char line[512];
    int prefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof(line), &prefix);
    std::string text(line);
    // Library messages end with a line break, which the log would add a second time.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    log4cpp::Category& log = log4cpp::Category::getInstance("qrl.vcu.libav");
    if (level <= AV_LOG_ERROR)
        log.error("%s", text.c_str());
    else
        log.warn("%s", text.c_str());
}

} // namespace

void RouteLibraryLog()
{
    // Callers may come from several threads; the callback is set just once.
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(&LibraryLog); });
}

std::string ErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void PackLine10(const uint16_t* in, uint8_t* out, uint32_t samples)
{
    // Samples 1, 2 and 3 become 1 + (2 << 10) + (3 << 20) = 0x300801. A short last word keeps
    // zeros in its unused bits.
    for (uint32_t i = 0; i < samples; i += 3) {
        uint32_t word = 0;
        for (uint32_t k = 0; k < 3 && i + k < samples; ++k)
            word |= static_cast<uint32_t>(in[i + k] & 0x3FF) << (10 * k);
        std::memcpy(out + i / 3 * 4, &word, 4);
    }
}

void UnpackLine10(const uint8_t* in, uint16_t* out, uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i += 3) {
        uint32_t word;
        // Copied bytewise because the line need not be aligned for 32-bit access.
        std::memcpy(&word, in + i / 3 * 4, 4);
        for (uint32_t k = 0; k < 3 && i + k < samples; ++k)
            out[i + k] = static_cast<uint16_t>((word >> (10 * k)) & 0x3FF);
    }
}

} // namespace Vcu::LibAv
