/*
 * Makes one blocking HTTP request with a libcurl handle of its own. libcurl passes header lines to
 * CountHeader and body bytes to Collect, which share one Reading and end the transfer when a bound
 * is passed. HttpCall then returns either the status with the whole body, or status 0 with an
 * error text.
 */
#include "HttpCall.h"

#include <curl/curl.h>

#include <cstring>

namespace Nmos {

namespace {

// What is read of one answer, within the bounds.
struct Reading {
    std::string* body;
    size_t headerBytes = 0;
    bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* out)
{
    Reading& r = *static_cast<Reading*>(out);
    const size_t bytes = size * count;
    if (r.body->size() + bytes > ZQ::ServiceBounds::HTTP_ANSWER_BYTES) {
        // Returning fewer bytes than were offered makes libcurl fail the transfer; the flag tells
        // HttpCall that size was the reason.
        r.tooLarge = true;
        return 0; // ends the transfer
    }
    r.body->append(data, bytes);
    return bytes;
}

size_t CountHeader(char*, size_t size, size_t count, void* out)
{
    Reading& r = *static_cast<Reading*>(out);
    r.headerBytes += size * count;
    if (r.headerBytes > ZQ::ServiceBounds::HTTP_ANSWER_HEADER_BYTES) {
        r.tooLarge = true;
        return 0;
    }
    return size * count;
}

} // namespace

HttpAnswer_t HttpCall(const char* method, const std::string& url, const std::string& body, long deadlineMs)
{
    HttpAnswer_t a;
    CURL* curl = curl_easy_init();
    if (!curl) {
        a.error = "no libcurl handle";
        return a;
    }
    // No "Expect: 100-continue" wait; a body is JSON (a request without one,
    // such as a heartbeat, names no type).
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    // A name with nothing after the colon makes libcurl leave out the header it would otherwise
    // add to a POST.
    headers = curl_slist_append(headers, body.empty() ? "Content-Type:" : "Content-Type: application/json");
    Reading reading{&a.body};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadlineMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, deadlineMs);
    // Ends the call early when the answer announces too great a length; without an announced
    // length Collect does the counting.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(ZQ::ServiceBounds::HTTP_ANSWER_BYTES));
    if (std::strcmp(method, "POST") == 0 || std::strcmp(method, "PATCH") == 0 || std::strcmp(method, "PUT") == 0) {
        // libcurl keeps this pointer without copying, so body must stay unchanged until
        // curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reading);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CountHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reading);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        // A 404 or 500 comes here too: it is an answer, and its body is kept.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    } else {
        // Part of a body may have arrived before the failure.
        a.body.clear();
        const bool tooLarge = reading.tooLarge || rc == CURLE_FILESIZE_EXCEEDED;
        a.error = tooLarge ? "answer above " + std::to_string(ZQ::ServiceBounds::HTTP_ANSWER_BYTES) +
                                 " bytes (or its headers above " +
                                 std::to_string(ZQ::ServiceBounds::HTTP_ANSWER_HEADER_BYTES) + ")"
                           : std::string(curl_easy_strerror(rc));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}

} // namespace Nmos
