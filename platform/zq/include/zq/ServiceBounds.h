#pragma once
// The bounds of the server's network services, in one place: what a
// listener reads and holds for a peer, what a client reads from a peer, and
// how long each waits. Past a bound a listener answers with its protocol's
// own error (HTTP 408, 413, 414, 431, 503; a closed TCP connection) and a
// client drops the answer and treats the peer as failing. The README gives
// the values and what a peer gets past each.

#include <cstddef>
#include <cstdint>

namespace ZQ {
namespace ServiceBounds {

// ---- HTTP listener of the NMOS node (Node API, Connection API) ----

// The request line (method, target, version); past it 414.
constexpr size_t HTTP_REQUEST_LINE_BYTES = 8 * 1024;
// All header lines of a request together, and their number; past either 431.
constexpr size_t HTTP_HEADER_BYTES = 16 * 1024;
constexpr size_t HTTP_HEADER_LINES = 64;
// A request body; past it 413.
constexpr size_t HTTP_BODY_BYTES = 64 * 1024;
// From the first byte of a request to its last; past it 408 and the
// connection is closed.
constexpr uint32_t HTTP_REQUEST_MS = 10000;
// A kept-alive connection waiting for its next request is closed after it.
constexpr uint32_t HTTP_IDLE_MS = 5000;
// An answer not taken by the peer within it: the connection is closed.
constexpr uint32_t HTTP_SEND_MS = 10000;
// After an error answer the rest of the request is read and dropped for at
// most this long (so that the peer sees the answer, not a reset).
constexpr uint32_t HTTP_LINGER_MS = 2000;
// Connections held per listening address, and per remote address over all
// of them. A new connection past either closes the oldest idle one in its
// way (no request under way), or is answered 503 and closed when there is
// none.
constexpr size_t HTTP_CONNECTIONS_PER_LISTENER = 32;
constexpr size_t HTTP_CONNECTIONS_PER_ADDRESS = 8;
// Threads that answer requests, and requests waiting for one; a request
// past the queue is answered 503.
constexpr size_t HTTP_WORKERS = 4;
constexpr size_t HTTP_QUEUED_REQUESTS = 64;
// No descriptor left to accept a connection: accepting pauses this long.
constexpr uint32_t HTTP_ACCEPT_PAUSE_MS = 100;

// ---- HTTP clients of the NMOS node (registry, peers' Node and Connection
// APIs, transport files) ----

// The body of an answer, and its header lines together; past either the
// answer is dropped and the peer counts as not answering.
constexpr size_t HTTP_ANSWER_BYTES = 4 * 1024 * 1024;
constexpr size_t HTTP_ANSWER_HEADER_BYTES = 64 * 1024;
// Connecting and reading a whole answer; past it the same.
constexpr uint32_t HTTP_ANSWER_MS = 2000;

// ---- NMOS Connection API requests ----

// A transport parameter name and a TAI time text ("<seconds>:<nanoseconds>");
// longer ones are refused with 400.
constexpr size_t NMOS_PARAMETER_NAME_BYTES = 128;
constexpr size_t NMOS_TAI_TEXT_BYTES = 40;

} // namespace ServiceBounds
} // namespace ZQ
