#pragma once
// The physical-memory device "/dev/mem" through which the server maps the
// FPGA registers and the DDR buffers.
//
// The device path is resolved under the system root like every board path.
// Only the board back end opens the machine's own device. On the simulated
// board the root's "dev/mem" is a sparse regular file as large as the
// highest physical window the system maps, so the same mapping code runs in
// tests and in the simulated server without touching the host's memory.

#include <cstdint>

namespace ZQ { class CFile; }

namespace MemDevice {

extern const char* const MEM_DEV; // "/dev/mem"

// Size of the simulated device: the highest DDR window (the preview frame
// buffer, 32 MiB at 0x87e000000) rounded up to 0x880000000, plus 32 MiB.
constexpr uint64_t SIM_SIZE = 0x880000000ull + (32ull << 20);

// Opens MEM_DEV for reading and writing with synchronous writes. On the
// simulated board only a regular file below a system root is accepted;
// false (with an error line) for anything else or when it cannot be opened.
bool Open(ZQ::CFile& file);

// Creates the simulated device (parent directories included) under the
// system root, or extends an existing one, as a sparse file of at least
// size bytes; existing content is kept. False on the board back end, when
// no system root is set, or when the file cannot be made.
bool CreateSim(uint64_t size = SIM_SIZE);

} // namespace MemDevice
