#pragma once
// The bounds of the server's listeners and clients: how much a peer may
// send, how much of it is held, how long it may take and how many
// connections it may keep. Each listener applies its bounds where it is
// made; the README lists them with what a peer gets past each.

#include <cstddef>

// ---------------------------------------------------------------------------
// The bridges' TCP listeners, the client protocol, the EDID library and
// instance paths.

namespace ZQ {
namespace ServiceBounds {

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

} // namespace ServiceBounds
} // namespace ZQ
