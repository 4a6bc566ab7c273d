/*
 * Formats a message, splits it into lines and logs each non-empty line at a level chosen from the
 * words in it.
 */
#include "lontium/lt_print.h"

#include <log4cpp/Category.hh>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Failure words are tested first, so a line with both "firmware" and "failed" is an error, not
// info.
log4cpp::Priority::Value LevelOf(const std::string& line)
{
    for (const char* failure : {"Error", "error", "fail", "Fail", "out of range"})
        if (line.find(failure) != std::string::npos)
            return log4cpp::Priority::ERROR;
    for (const char* firmware : {"firmware", "Firmware"})
        if (line.find(firmware) != std::string::npos)
            return log4cpp::Priority::INFO;
    return log4cpp::Priority::DEBUG;
}

} // namespace

void lt_print(const char* format, ...)
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("quorlin.lontium");
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line;
    for (const char* at = text;; ++at) {
        // The terminator also ends a line, so text without a final '\n' is logged within the same
        // call.
        if (*at == '\n' || *at == '\0') {
            if (!line.empty())
                log.log(LevelOf(line), "%s", line.c_str());
            line.clear();
            if (*at == '\0')
                break;
        } else if (*at != '\r') {
            line += *at;
        }
    }
}
