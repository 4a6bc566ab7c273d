#pragma once
// The bounds of the server's network services, in one place: what a
// listener reads and holds for a peer, what a client reads from a peer, how
// long each waits and how many connections it keeps. Past a bound a
// listener answers with its protocol's own error (HTTP 408, 413, 414, 431,
// 503; a closed TCP connection) and a client drops the answer and treats the
// peer as failing. Each listener applies its bounds where it is made; the
// README gives the values and what a peer gets past each.

#include <cstddef>
#include <cstdint>

namespace ZQ {
namespace ServiceBounds {

// ---- The bridges' TCP listeners, the client protocol, the EDID library,
// instance paths and log files ----

// The bridges' TCP server (RS-232 bridge 65129, USB-over-IP control 65128),
// per listener. A connection past the client bounds is closed at once.
// Unsent bytes of one client past the bound drop that client; the kernel's
// send buffer of each accepted connection is fixed at TCP_SEND_BUFFER_BYTES.
// One event loop reads every client of a listener.
constexpr size_t TCP_CLIENTS = 8;
constexpr size_t TCP_CLIENTS_PER_ADDRESS = 4;
constexpr size_t TCP_UNSENT_BYTES = 64 * 1024;
constexpr size_t TCP_SEND_BUFFER_BYTES = 64 * 1024;

// USB/IP on TCP 3240 (usbipd on the exporting side, the import on the
// attaching side): each message (the import request is an 8-byte header
// and a 32-byte request) must arrive whole within this time. The exporting
// side's port takes one connection at a time, from the attaching unit only,
// with at most USBIP_BACKLOG waiting.
constexpr unsigned USBIP_MESSAGE_MS = 6000;
constexpr int USBIP_BACKLOG = 16;

// The client protocol (newline-delimited JSON, default 127.0.0.1:4810).
constexpr size_t CLIENT_CONNECTIONS = 256;
constexpr size_t CLIENT_CONNECTIONS_PER_ADDRESS = 64;
constexpr size_t CLIENT_LINE_BYTES = 1 << 20;          // one request line
constexpr size_t CLIENT_QUEUED_BYTES = 8 << 20;        // answers and events unread
constexpr size_t CLIENT_PAUSE_QUEUED_BYTES = 1 << 20;  // no request read while more wait
constexpr unsigned CLIENT_REQUEST_MS = 30000;          // a started request line to arrive whole
constexpr unsigned CLIENT_DRAIN_MS = 2000;             // sending what is left before a close
constexpr unsigned CLIENT_IDLE_MS = 300000;            // closes a client that follows nothing
constexpr unsigned CLIENT_FOLLOWER_IDLE_MS = 60000;    // a follower this idle may make room
constexpr size_t CLIENT_WORKERS = 8;                   // threads that serve every connection

// An instance path (".1.2.1.1"): the deepest instance of the data model is
// an uploaded EDID's row, ".1.3" and a file name of at most 255 bytes
// with its length, 258 levels of at most 4 characters.
constexpr size_t INSTANCE_LEVELS = 320;
constexpr size_t INSTANCE_CHARACTERS = 1280;

// The EDID library's upload group (a valid EDID image is 128 or 256 bytes).
constexpr size_t EDID_UPLOADS = 64;
constexpr size_t EDID_UPLOAD_BYTES = EDID_UPLOADS * 256;

// Log files the logging configuration names: each rotates at LOG_FILE_BYTES
// and keeps at most LOG_FILE_BACKUPS older files (a smaller value of the
// configuration holds).
constexpr size_t LOG_FILE_BYTES = 4 << 20;
constexpr size_t LOG_FILE_BACKUPS = 1;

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
