#pragma once
// The library's messages: one line each on standard error, prefixed with the
// source file's base name, the line and the function.

#include <cstdio>
#include <cstring>

namespace uac {
inline const char* log_base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
} // namespace uac

#define UAC_LOG(format, ...) \
    std::fprintf(stderr, "[%s:%d/%s] " format "\n", ::uac::log_base_name(__FILE__), __LINE__, __func__, ##__VA_ARGS__)
#define UAC_LOG_BEGIN() std::fprintf(stderr, "[%s:%d] begin %s\n", ::uac::log_base_name(__FILE__), __LINE__, __func__)
