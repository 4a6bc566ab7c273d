#pragma once
// One HTTP request of the library's clients (registration, discovery,
// connections to peers, transport files) with libcurl: http and https only,
// JSON bodies, and the bounds of zq/ServiceBounds.h: an answer whose body
// or header lines pass their bound, or that is not read whole within the
// deadline, is dropped and counts as no answer.

#include "zq/ServiceBounds.h"

#include <string>

namespace Nmos {

struct HttpAnswer_t {
    long status = 0; // 0: no answer (refused, time-out, too large, not a valid URL)
    std::string body;
    std::string error; // why there is no answer
};

HttpAnswer_t HttpCall(const char* method, const std::string& url, const std::string& body,
                      long deadlineMs = ZQ::ServiceBounds::HTTP_ANSWER_MS);

} // namespace Nmos
