// The node's HTTP request reader on any bytes of a connection, fed in
// slices whose sizes the input's first byte chooses: every request it
// takes keeps to the bounds, and it never takes more than it is given.

#include "nmos/HttpRequestReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t step = size_t(data[0] % 32) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    Nmos::HttpRequestReader::Limits_t limits;
    limits.lineBytes = 256;
    limits.headerBytes = 512;
    limits.headerLines = 8;
    limits.bodyBytes = 1024;
    Nmos::HttpRequestReader reader(limits);
    size_t at = 0;
    while (at < length) {
        const size_t slice = std::min(step, length - at);
        size_t used = 0;
        const Nmos::HttpRequestReader::Result_e result = reader.Feed(bytes + at, slice, used);
        if (used > slice)
            __builtin_trap();
        at += used;
        if (result == Nmos::HttpRequestReader::FAILED) {
            const int status = reader.Status();
            if (status != 400 && status != 413 && status != 414 && status != 431 && status != 501 && status != 505)
                __builtin_trap();
            return 0;
        }
        if (result == Nmos::HttpRequestReader::DONE) {
            const Nmos::HttpRequest_t& r = reader.Request();
            if (r.body.size() > limits.bodyBytes || r.headers.size() > limits.headerLines || r.method.empty() ||
                r.path.empty())
                __builtin_trap();
            (void)r.KeepAlive();
            reader.Reset();
        } else if (used < slice) {
            __builtin_trap(); // a request under way takes everything
        }
    }
    return 0;
}
