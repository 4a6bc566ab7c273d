#pragma once
// The URB stream of the Linux USB/IP protocol as the kernel's drivers carry
// it after an import: 48-byte headers in network byte order (command,
// seqnum, devid, direction, endpoint, then the command's own fields and the
// 8-byte setup packet), the data of OUT transfers after CMD_SUBMIT and of IN
// transfers after RET_SUBMIT. An isochronous transfer's packet descriptors
// follow its data (CMD_SUBMIT: as asked, RET_SUBMIT: with what each packet
// got; the IN data of a RET_SUBMIT holds the packets' bytes one after the
// other, as received).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SimBoard {
namespace UsbipWire {

enum Command : uint32_t { CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4 };
enum Direction : uint32_t { DIR_OUT = 0, DIR_IN = 1 };

constexpr size_t HEADER_SIZE = 48;
// The longest transfer either side takes (a whole configuration descriptor
// fits, as does any report).
constexpr uint32_t MAX_TRANSFER = 65535;
// How long a side waits for the rest of a message it began to receive, and
// for the answer to a control transfer.
constexpr int MESSAGE_LIMIT_MS = 5000;
// Linux's URB_DIR_IN transfer flag.
constexpr uint32_t URB_DIR_IN = 0x0200;

// The most packets one isochronous transfer takes.
constexpr uint32_t MAX_ISO_PACKETS = 1024;
constexpr size_t ISO_PACKET_SIZE = 16;

struct IsoPacket {
    uint32_t offset = 0; // in the transfer's buffer
    uint32_t length = 0;
    uint32_t actual = 0;
    int32_t status = 0;
};
std::vector<uint8_t> PackIso(const std::vector<IsoPacket>& packets);
std::vector<IsoPacket> UnpackIso(const uint8_t* bytes, size_t count);

struct Header {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame,
    // number_of_packets, interval. RET_SUBMIT: status, actual_length,
    // start_frame, number_of_packets, error_count. CMD_UNLINK: the seqnum
    // to unlink. RET_UNLINK: status.
    uint32_t flags = 0;
    int32_t status = 0;
    uint32_t length = 0;
    uint32_t startFrame = 0;
    uint32_t packets = 0;
    uint32_t interval = 0;
    uint32_t unlinkSeqnum = 0;
    uint8_t setup[8] = {};
};

std::vector<uint8_t> Pack(const Header& header);
Header Unpack(const uint8_t* bytes);

// The setup packet's fields (little-endian as on the bus).
struct Setup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};
Setup ReadSetup(const uint8_t* setup);
void WriteSetup(const Setup& fields, uint8_t* setup);

// What receiving a whole message brought.
enum class Got { Whole, Closed, Short, Failed };

// Waits (timeoutMs < 0: without limit) until the socket or the other
// descriptor (-1 none) is readable: 1 the socket, 2 the other, 3 the time
// is up, 0 on failure.
int WaitReadable(int socket, int other, int timeoutMs = -1);
// Receives exactly `size` bytes. Closed: the peer ended the connection before
// the first byte; Short: it ended, or nothing came for MESSAGE_LIMIT_MS, in
// the middle.
Got Receive(int socket, void* data, size_t size);
bool Send(int socket, const std::vector<uint8_t>& message);

std::string Name(uint32_t command);

} // namespace UsbipWire
} // namespace SimBoard
