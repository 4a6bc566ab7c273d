/*
 * Builds a failed CRet from a printf-style format, sizing the message to fit the formatted text.
 */
#include "trm/Ret.h"

#include <cstdarg>
#include <cstdio>

namespace TRM {

CRet CRet::Fail(const char* format, ...)
{
    std::string message;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This measuring pass uses up copy, leaving args for the real one; "abc" needs 3, plus 1 for
    // the terminator trimmed below.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
        message.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&message[0], message.size(), format, args);
        message.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    CRet ret;
    ret.SetFailure(message);
    return ret;
}

} // namespace TRM
