#pragma once
// The library's messages: one line each in the log category "qrl.uac",
// prefixed with the source file's base name, the line and the function;
// UAC_LOG at debug level (what the library does), UAC_ERR at error level
// (what failed).

#include <cstring>

namespace uac {
inline const char* log_base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
// priority: log4cpp's (ERROR 300, DEBUG 700).
void log_line(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
constexpr int LOG_ERROR = 300;
constexpr int LOG_DEBUG = 700;
} // namespace uac

#define UAC_LOG(format, ...)                                                                                     \
    ::uac::log_line(::uac::LOG_DEBUG, "[%s:%d/%s] " format, ::uac::log_base_name(__FILE__), __LINE__, __func__, \
                    ##__VA_ARGS__)
#define UAC_ERR(format, ...)                                                                                     \
    ::uac::log_line(::uac::LOG_ERROR, "[%s:%d/%s] " format, ::uac::log_base_name(__FILE__), __LINE__, __func__, \
                    ##__VA_ARGS__)
#define UAC_LOG_BEGIN() \
    ::uac::log_line(::uac::LOG_DEBUG, "[%s:%d] begin %s", ::uac::log_base_name(__FILE__), __LINE__, __func__)
