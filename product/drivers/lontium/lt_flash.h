#pragma once
// What the flash drivers of the bridge chips share: register sequence tables,
// the firmware CRC, register access by bus path with the drivers' messages,
// and the firmware / EDID programming of the chips whose flash controller is
// driven by sequence tables (LT8668SX, LT86121EX). Messages go to the log
// (lt_print.h).

#include "i2c/i2c_access.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {

// One step of a register sequence: marker 0 ends the table; operation
// LT_OP_WRITE writes the value to the register, LT_OP_WAIT waits value x 10 ms,
// anything else is skipped.
typedef struct LtTableEntry {
    unsigned char marker;
    unsigned char reg;
    unsigned char value;
    unsigned char op;
} LtTableEntry_t;

#define LT_OP_WRITE 0x00
#define LT_OP_WAIT 0xD0

// One entry of a driver entry table; cast to the entry's own type to call it.
typedef void (*lt_driver_entry_t)(void);

} // extern "C"

namespace LtFlash {

constexpr size_t PAGE_SIZE = 32;
constexpr uint32_t FIRMWARE_START = 0x00000;
constexpr size_t FIRMWARE_MAX = 65535;    // the CRC byte follows at 0xFFFF
constexpr uint32_t CRC_ADDRESS = 0x0FFFF;
constexpr uint32_t EDID_START = 0x70000;
constexpr size_t EDID_AREA = 0x10000;     // the two erased blocks

// CRC-8, polynomial 0x31, initial value 0, no reflection, no final XOR.
unsigned char Crc8(const unsigned char* data, size_t length);
// The firmware CRC: over the image followed by 0xFF bytes up to total bytes.
unsigned char FirmwareCrc(const unsigned char* image, size_t length, size_t total);

// Register writes of a chip's flash driver: 0 on success.
typedef int (*WriteRegFn)(unsigned char reg, unsigned char value);

void RunTable(const LtTableEntry_t* table, WriteRegFn writeReg);
// The pause of a table's wait step, in milliseconds: the chip's
// configuration and erase times (ZQ::CThread::Sleep). A simulated flash that
// is ready at once replaces it; nullptr restores the chip's own wait. Gives
// the wait it replaced (nullptr for the chip's own).
typedef void (*WaitFn)(unsigned ms);
WaitFn SetTableWait(WaitFn wait);
// The number of 32-byte pages that hold count bytes.
size_t Pages(size_t count);
// The flash address registers 0x5B (bits 23-16), 0x5C, 0x5D.
void SetAddress(WriteRegFn writeReg, uint32_t address);
// The driver-table entries that do nothing: 0.
int Placeholder();

// Reads the whole file at a board path ("Error: Open file fail!",
// "file size=%d", "Error: Read file fail!"): 0 or -1.
int ReadImage(const char* path, std::vector<unsigned char>& image);

// Register access through the bus handle of the path, forced address; failures
// are printed ending with lineEnd ("" or "\n") and return -1.
int ReadReg(const char* bus, unsigned address, unsigned char reg, unsigned char* out, const char* lineEnd);
int WriteReg(const char* bus, unsigned address, unsigned char reg, unsigned char value, const char* lineEnd);
// 32-byte blocks: out receives 32 bytes whatever the length.
int ReadBlock(const char* bus, unsigned address, unsigned char reg, int length, void* out, const char* lineEnd);
int WriteBlock(const char* bus, unsigned address, unsigned char reg, int length, const void* data,
               const char* lineEnd);

// A chip whose flash is driven by sequence tables, and the texts of its driver.
struct TableChip {
    const char* versionName;       // "lt8668sx_version"
    unsigned char majorReg;        // version registers, page 0xE0
    unsigned char minorReg;
    const char* latestFormat;      // "... current version=%d.%d, it is the latest already!\n"
    const char* updateFormat;      // "... current version=%d.%d, try to update the new firmware!\n"
    const char* openFileFormat;    // "open file: %s\n" or nullptr
    const char* countFormat;       // "..._fw_count=%d\n"
    const char* checkFailedFormat; // "... firmware check failed i=%d, ...[i]=%x, ...[i]=%x!!!\n"
    const LtTableEntry_t* configure;
    const LtTableEntry_t* blockErase;
    const LtTableEntry_t* edidBlockErase; // nullptr when the chip has no EDID area
    const LtTableEntry_t* wren;
    const LtTableEntry_t* data2Fifo;
    const LtTableEntry_t* flash2Fifo1;
    const LtTableEntry_t* flash2Fifo2;
    const LtTableEntry_t* wrdi;
    int (*readReg)(unsigned char reg, unsigned char* out); // 0 on success
    WriteRegFn writeReg;
    int (*readBlock)(unsigned char reg, int length, void* out);
    int (*writeBlock)(unsigned char reg, int length, const void* data);
};

// The driver's process-wide state: the image, its byte count, the last CRC written.
struct TableState {
    std::vector<unsigned char>& image;
    int& count;
    unsigned char& crc;
};

enum class Area { Firmware, Edid };

// The firmware update: 2 when the chip reports the version, else the image
// file is programmed and verified: 0 verified, 1 any failure (an image that
// does not fit is refused before anything is erased).
int UpdateFirmware(const TableChip& chip, TableState state, const char* path, const unsigned char* version);
// Reads the file and programs it into the area: 0 verified, 1 failure.
int ProgramFile(const TableChip& chip, TableState state, Area area, const char* path);
// Reads count bytes of flash from the address on (whole pages).
void ReadFlash(const TableChip& chip, uint32_t start, size_t count, std::vector<unsigned char>& out);

} // namespace LtFlash
