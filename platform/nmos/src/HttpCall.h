#pragma once
// One HTTP request of the library's clients (registration, discovery,
// connections to peers) with libcurl: http and https only, a time-out for
// connecting and for the whole request, JSON bodies.

#include <string>

namespace Nmos {

struct HttpAnswer_t {
    long status = 0; // 0: no answer (refused, time-out, not a valid URL)
    std::string body;
};

HttpAnswer_t HttpCall(const char* method, const std::string& url, const std::string& body, long timeoutMs);

} // namespace Nmos
