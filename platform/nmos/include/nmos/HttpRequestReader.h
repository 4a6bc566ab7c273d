#pragma once
// Reads HTTP/1.x requests from the bytes of a connection as they come, with
// the listener's bounds: the request line, the header lines (their bytes
// together and their number) and the body, sized by Content-Length or sent
// chunked. Bare LF line ends are taken. A request that breaks the syntax or
// a bound fails with the status to answer: 400, 413 (body), 414 (request
// line), 431 (headers), 501 (a transfer coding other than chunked), 505
// (a version other than HTTP/1.0 and 1.1). Nothing is ever matched with a
// regular expression; every byte is looked at once.

#include "zq/ServiceBounds.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Nmos {

struct HttpRequest_t {
    std::string method;
    std::string path;  // the target's path, percent-decoded ("*" for OPTIONS *)
    std::string query; // after "?", as sent
    int minor = 1;     // HTTP/1.<minor>
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
    std::string remote; // the peer's address (set by the listener)

    // The value of the first header of that (lower-case) name, or null.
    const std::string* Header(const std::string& name) const;
    // The connection stays open after the answer.
    bool KeepAlive() const;
};

// The sizes a request keeps to (the bounds by default).
struct HttpRequestLimits_t {
    size_t lineBytes = ZQ::ServiceBounds::HTTP_REQUEST_LINE_BYTES;
    size_t headerBytes = ZQ::ServiceBounds::HTTP_HEADER_BYTES;
    size_t headerLines = ZQ::ServiceBounds::HTTP_HEADER_LINES;
    size_t bodyBytes = ZQ::ServiceBounds::HTTP_BODY_BYTES;
};

class HttpRequestReader {
public:
    using Limits_t = HttpRequestLimits_t;
    enum Result_e { MORE, DONE, FAILED };

    explicit HttpRequestReader(const Limits_t& limits = Limits_t());

    // Takes bytes of the connection; used tells how many (the rest belong to
    // the next request). MORE: the request is not complete yet; DONE: it is
    // (Request()); FAILED: Status() and Error() tell why. Once DONE or
    // FAILED nothing more is taken until Reset.
    Result_e Feed(const char* data, size_t size, size_t& used);
    void Reset();

    // A byte of the request arrived.
    bool Started() const { return m_Started; }
    // The headers are read, asked for "100-continue", and the body is still
    // to come (the listener answers "100 Continue" once).
    bool WantsContinue() const;
    HttpRequest_t& Request() { return m_Request; }
    int Status() const { return m_Status; }
    const std::string& Error() const { return m_Error; }

private:
    enum State_e { LINE, HEADERS, BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILERS, COMPLETE, BROKEN };

    Result_e Fail(int status, const std::string& error);
    // Appends to the line being read up to its LF; true once it is whole
    // (without its line end). A line past limit fails with status.
    bool TakeLine(const char* data, size_t size, size_t& at, size_t limit);
    bool RequestLine(const std::string& line);
    bool HeaderLine(const std::string& line);
    bool HeadersDone();
    bool ChunkSize(const std::string& line);

    Limits_t m_Limits;
    State_e m_State = LINE;
    HttpRequest_t m_Request;
    std::string m_Line;
    bool m_LineTooLong = false;
    bool m_Started = false;
    size_t m_Skipped = 0;     // empty lines before the request line
    size_t m_HeaderBytes = 0; // header and trailer lines so far
    size_t m_HeaderCount = 0;
    size_t m_Remaining = 0;   // body or chunk bytes still to come
    bool m_Continue = false;
    int m_Status = 0;
    std::string m_Error;
};

} // namespace Nmos
