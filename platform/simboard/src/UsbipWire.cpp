/*
 * Converts USB/IP messages between structs and bytes and moves them over a socket in whole pieces.
 * Pack, PackIso and WriteSetup build what Send writes out; Receive fills a buffer of known size
 * for Unpack, UnpackIso and ReadSetup. The header and packet descriptors are big-endian, the eight
 * setup bytes little-endian. Nothing is kept between calls, so a caller must read exactly the
 * bytes that each header announces to stay in step with the stream.
 */
#include "simboard/UsbipWire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace SimBoard {
namespace UsbipWire {

namespace {

// Writes one 32-bit word in network byte order. The copy avoids an unaligned access; the caller
// must have sized the buffer to at least at + 4.
void Put(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    const uint32_t net = htonl(value);
    std::memcpy(&out[at], &net, 4);
}

uint32_t Get(const uint8_t* bytes, size_t at)
{
    uint32_t net;
    std::memcpy(&net, bytes + at, 4);
    return ntohl(net);
}

} // namespace

// The result is always HEADER_SIZE bytes. Words that a command does not use stay zero, and an
// unknown command gets only the five common words.
std::vector<uint8_t> Pack(const Header& h)
{
    std::vector<uint8_t> out(HEADER_SIZE, 0);
    Put(out, 0, h.command);
    Put(out, 4, h.seqnum);
    Put(out, 8, h.devid);
    Put(out, 12, h.direction);
    Put(out, 16, h.ep);
    // From byte 20 on the meaning depends on the command: the same word holds the flags, the
    // status or the seqnum to unlink.
    switch (h.command) {
    case CMD_SUBMIT:
        Put(out, 20, h.flags);
        Put(out, 24, h.length);
        Put(out, 28, h.startFrame);
        Put(out, 32, h.packets);
        Put(out, 36, h.interval);
        std::memcpy(&out[40], h.setup, 8);
        break;
    case RET_SUBMIT:
        Put(out, 20, static_cast<uint32_t>(h.status));
        Put(out, 24, h.length);
        Put(out, 28, h.startFrame);
        Put(out, 32, h.packets);
        Put(out, 36, h.interval);
        break;
    case CMD_UNLINK:
        Put(out, 20, h.unlinkSeqnum);
        break;
    case RET_UNLINK:
        Put(out, 20, static_cast<uint32_t>(h.status));
        break;
    default:
        break;
    }
    return out;
}

// Expects HEADER_SIZE readable bytes and checks nothing; whether command, seqnum and lengths make
// sense is for the caller to judge.
Header Unpack(const uint8_t* bytes)
{
    Header h;
    h.command = Get(bytes, 0);
    h.seqnum = Get(bytes, 4);
    h.devid = Get(bytes, 8);
    h.direction = Get(bytes, 12);
    h.ep = Get(bytes, 16);
    const uint32_t first = Get(bytes, 20);
    // An unknown command ends up in the status branch, which does no harm as long as the caller
    // looks at the command first.
    if (h.command == CMD_SUBMIT)
        h.flags = first;
    else if (h.command == CMD_UNLINK)
        h.unlinkSeqnum = first;
    else
        h.status = static_cast<int32_t>(first);
    h.length = Get(bytes, 24);
    h.startFrame = Get(bytes, 28);
    h.packets = Get(bytes, 32);
    h.interval = Get(bytes, 36);
    std::memcpy(h.setup, bytes + 40, 8);
    return h;
}

// An empty list gives no bytes, so callers can append the result to any message, isochronous or
// not.
std::vector<uint8_t> PackIso(const std::vector<IsoPacket>& packets)
{
    std::vector<uint8_t> out(packets.size() * ISO_PACKET_SIZE, 0);
    for (size_t i = 0; i < packets.size(); ++i) {
        Put(out, i * ISO_PACKET_SIZE, packets[i].offset);
        Put(out, i * ISO_PACKET_SIZE + 4, packets[i].length);
        Put(out, i * ISO_PACKET_SIZE + 8, packets[i].actual);
        Put(out, i * ISO_PACKET_SIZE + 12, static_cast<uint32_t>(packets[i].status));
    }
    return out;
}

// The caller must supply count times ISO_PACKET_SIZE bytes. The lengths are returned as received
// and have to be checked against the data before they are used.
std::vector<IsoPacket> UnpackIso(const uint8_t* bytes, size_t count)
{
    std::vector<IsoPacket> packets(count);
    for (size_t i = 0; i < count; ++i) {
        packets[i].offset = Get(bytes, i * ISO_PACKET_SIZE);
        packets[i].length = Get(bytes, i * ISO_PACKET_SIZE + 4);
        packets[i].actual = Get(bytes, i * ISO_PACKET_SIZE + 8);
        packets[i].status = static_cast<int32_t>(Get(bytes, i * ISO_PACKET_SIZE + 12));
    }
    return packets;
}

// The setup packet keeps USB's own byte order inside the big-endian header: bytes 0x00 0x01 at
// position 2 are the value 0x0100.
Setup ReadSetup(const uint8_t* s)
{
    return {s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)), static_cast<uint16_t>(s[4] | (s[5] << 8)),
            static_cast<uint16_t>(s[6] | (s[7] << 8))};
}

void WriteSetup(const Setup& f, uint8_t* s)
{
    s[0] = f.requestType;
    s[1] = f.request;
    s[2] = static_cast<uint8_t>(f.value);
    s[3] = static_cast<uint8_t>(f.value >> 8);
    s[4] = static_cast<uint8_t>(f.index);
    s[5] = static_cast<uint8_t>(f.index >> 8);
    s[6] = static_cast<uint8_t>(f.length);
    s[7] = static_cast<uint8_t>(f.length >> 8);
}

// Returns 1 when the socket is ready, 2 when only other is, 3 on a timeout and 0 when poll fails.
// A negative other is left out. The socket goes first if both are ready; other stays readable and
// is reported by a later call.
int WaitReadable(int socket, int other, int timeoutMs)
{
    pollfd fds[2] = {{socket, POLLIN, 0}, {other, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, other >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && timeoutMs >= 0)
            return 3;
        if (n <= 0)
            return 0;
        // Any event counts, a hang-up or an error included, so the caller goes on to Receive and
        // learns there what happened.
        if (fds[0].revents)
            return 1;
        return 2;
    }
}

// Fills the whole buffer or tells why not. Closed means that the peer ended before the first byte,
// Short that a message broke off, Failed that the socket gave an error before any byte came. A
// size of 0 is Whole at once.
Got Receive(int socket, void* data, size_t size)
{
    auto* at = static_cast<uint8_t*>(data);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MESSAGE_LIMIT_MS);
    while (got < size) {
        // Waiting for a message to begin has no limit; its rest must follow.
        int wait = -1;
        if (got > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Got::Short;
            wait = static_cast<int>(left.count());
        }
        pollfd p{socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Got::Failed;
        if (ready == 0)
            return Got::Short;
        const ssize_t n = ::recv(socket, at + got, size - got, 0);
        // Poll may report a socket ready that then has nothing to give; this goes back to waiting
        // instead of failing.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return got ? Got::Short : Got::Failed;
        if (n == 0)
            return got ? Got::Short : Got::Closed;
        got += static_cast<size_t>(n);
    }
    return Got::Whole;
}

bool Send(int socket, const std::vector<uint8_t>& message)
{
    size_t sent = 0;
    while (sent < message.size()) {
        // send may take only part of the message, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full send buffer on a non-blocking socket is waited for. If the peer takes nothing
            // within the limit, the send fails and may have written part of the message, so the
            // connection cannot be used further.
            pollfd p{socket, POLLOUT, 0};
            if (::poll(&p, 1, MESSAGE_LIMIT_MS) != 1)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// For log lines; an unknown command is shown by its number, so 9 would give "command 9".
std::string Name(uint32_t command)
{
    switch (command) {
    case CMD_SUBMIT: return "CMD_SUBMIT";
    case CMD_UNLINK: return "CMD_UNLINK";
    case RET_SUBMIT: return "RET_SUBMIT";
    case RET_UNLINK: return "RET_UNLINK";
    default: return "command " + std::to_string(command);
    }
}

} // namespace UsbipWire
} // namespace SimBoard
