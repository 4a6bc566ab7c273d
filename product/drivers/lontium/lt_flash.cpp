/*
 * Programs and verifies the flash of the table-driven bridge chips, and carries single-register
 * and block I2C transfers to a bus named by its path. A TableChip supplies the register sequences
 * and access functions. UpdateFirmware compares versions and hands over to ProgramFile, which
 * loads the file, checks its size, erases, writes page by page and compares the result with what
 * ReadFlash returns. TableState only refers to the caller's variables: the byte count and CRC
 * remain there after a run, while the image is emptied on every return.
 */
#include "lontium/lt_flash.h"

#include "lontium/lt_print.h"
#include "zq/File.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdio>

namespace LtFlash {

namespace {

constexpr int FORCE = 1;

// Atomic because the wait can be replaced while another thread is running a table; null selects
// ZQ::CThread::Sleep.
std::atomic<WaitFn> g_TableWait{nullptr};

// Prints its own failures, so the caller just passes the null on. The index goes out by reference
// because Transfer needs it for its later messages.
I2cHandle_t* Handle(const char* bus, int& index, const char* lineEnd)
{
    index = i2c_get_index(bus);
    if (index == I2C_FAILURE) {
        lt_print("index[%d] i2c_get_index Error%s", index, lineEnd);
        return nullptr;
    }
    I2cHandle_t* handle = i2c_get_handle(index);
    if (!handle)
        lt_print("index[%d] i2c_get_handle Error%s", index, lineEnd);
    return handle;
}

// One transfer through the bus handle of the path; a missing handle or
// operation and a failed transfer are printed (as i2c_read or i2c_write).
template <typename Fn, typename... Args>
int Transfer(const char* bus, bool write, Fn I2cOps_t::*op, unsigned char reg, const char* lineEnd, Args... args)
{
    const char* const name = write ? "i2c_write" : "i2c_read";
    int index = 0;
    I2cHandle_t* handle = Handle(bus, index, lineEnd);
    if (!handle)
        return -1;
    // The member pointer picks the operation, so all four access functions share the same checks
    // and messages.
    const Fn call = handle->ops.*op;
    if (!call) {
        lt_print("index[%d] i2c_get_handle %s Error%s", index, name, lineEnd);
        return -1;
    }
    // Any nonzero result counts as failure; its value appears only in the log, and the caller gets
    // -1.
    const int ret = call(handle, args...);
    if (ret != 0) {
        lt_print("index[%d] %s: %s register 0x%x error, ret = 0x%x.%s", index, name, write ? "write" : "read", reg,
               static_cast<unsigned>(ret), lineEnd);
        return -1;
    }
    return 0;
}

} // namespace

// Rounds up: 32 bytes give 63 / 32 = 1 page, 33 give 64 / 32 = 2, and 0 gives none.
size_t Pages(size_t count)
{
    return (count + PAGE_SIZE - 1) / PAGE_SIZE;
}

// Address 0x70020 is written as 0x07, 0x00, 0x20; bits above 23 are dropped.
void SetAddress(WriteRegFn writeReg, uint32_t address)
{
    writeReg(0x5B, static_cast<unsigned char>(address >> 16));
    writeReg(0x5C, static_cast<unsigned char>(address >> 8));
    writeReg(0x5D, static_cast<unsigned char>(address));
}

int Placeholder()
{
    return 0;
}

// Works from the highest bit down. For the single byte 0x01, seven shifts give 0x80, and the
// eighth pushes the top bit out and XORs in 0x31, so the result is 0x31. No data gives 0.
unsigned char Crc8(const unsigned char* data, size_t length)
{
    unsigned char crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<unsigned char>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

unsigned char FirmwareCrc(const unsigned char* image, size_t length, size_t total)
{
    // Pads a copy, so the caller's image keeps its length. An image longer than total is not cut.
    std::vector<unsigned char> padded(image, image + length);
    if (padded.size() < total)
        padded.resize(total, 0xFF);
    return Crc8(padded.data(), padded.size());
}

WaitFn SetTableWait(WaitFn wait)
{
    return g_TableWait.exchange(wait);
}

void RunTable(const LtTableEntry_t* table, WriteRegFn writeReg)
{
    // Only a zero marker stops the loop, so each table must end with one.
    for (const LtTableEntry_t* e = table; e->marker != 0; ++e) {
        if (e->op == LT_OP_WRITE) {
            writeReg(e->reg, e->value);
        } else if (e->op == LT_OP_WAIT) {
            // Loaded anew at each wait step, so a replacement takes effect from the next one. A
            // value of 50 waits 500 ms.
            const WaitFn wait = g_TableWait.load();
            (wait ? wait : ZQ::CThread::Sleep)(e->value * 10u);
        }
    }
}

int ReadImage(const char* path, std::vector<unsigned char>& image)
{
    // Emptied first, so a failed open leaves no bytes of an earlier image behind.
    image.clear();
    ZQ::CFile file;
    if (!path || !file.Open(path, ZQ::CFile::MODE_READ)) {
        lt_print("Error: Open file fail!\n");
        return -1;
    }
    lt_print("file size=%d\n", static_cast<int>(file.GetSize()));
    std::string content;
    if (!file.ReadAll(content)) {
        lt_print("Error: Read file fail!\n");
        return -1;
    }
    image.assign(content.begin(), content.end());
    return 0;
}

// In this and the next three functions reg is passed twice: once for the error message, once as an
// argument of the bus operation.
int ReadReg(const char* bus, unsigned address, unsigned char reg, unsigned char* out, const char* lineEnd)
{
    return Transfer(bus, false, &I2cOps_t::i2c_read, reg, lineEnd, address, reg, out, FORCE);
}

int WriteReg(const char* bus, unsigned address, unsigned char reg, unsigned char value, const char* lineEnd)
{
    return Transfer(bus, true, &I2cOps_t::i2c_write, reg, lineEnd, address, reg, value, FORCE);
}

int ReadBlock(const char* bus, unsigned address, unsigned char reg, int length, void* out, const char* lineEnd)
{
    return Transfer(bus, false, &I2cOps_t::i2c_read_block, reg, lineEnd, address, reg, length,
                    static_cast<unsigned char*>(out), FORCE);
}

int WriteBlock(const char* bus, unsigned address, unsigned char reg, int length, const void* data,
               const char* lineEnd)
{
    return Transfer(bus, true, &I2cOps_t::i2c_write_block, reg, lineEnd, address, reg, length,
                    static_cast<const unsigned char*>(data), FORCE);
}

void ReadFlash(const TableChip& chip, uint32_t start, size_t count, std::vector<unsigned char>& out)
{
    const size_t pages = Pages(count);
    // Sized to whole pages because each block read stores 32 bytes: a count of 40 needs 64. The
    // caller must ignore the bytes past count.
    out.assign(pages * PAGE_SIZE, 0);
    RunTable(chip.configure, chip.writeReg);
    for (size_t page = 0; page < pages; ++page) {
        // The address has to be set between the two tables, and again for each page, before the
        // data is fetched from register 0x5F.
        RunTable(chip.flash2Fifo1, chip.writeReg);
        SetAddress(chip.writeReg, start + static_cast<uint32_t>(page * PAGE_SIZE));
        RunTable(chip.flash2Fifo2, chip.writeReg);
        chip.writeReg(0x58, 0x21);
        // Every block read stores a whole 32-byte page.
        chip.readBlock(0x5F, PAGE_SIZE, &out[page * PAGE_SIZE]);
    }
    RunTable(chip.wrdi, chip.writeReg);
}

int ProgramFile(const TableChip& chip, TableState state, Area area, const char* path)
{
    if (ReadImage(path, state.image) != 0) {
        state.image.clear();
        return 1;
    }
    // Set before the range check, so a refused file still leaves its size here; an unreadable one
    // leaves the former count.
    state.count = static_cast<int>(state.image.size());
    // The image must fit its area (the firmware leaves 0xFFFF to the CRC):
    // refused before anything is erased, so the flash stays as it was.
    const size_t limit = area == Area::Firmware ? FIRMWARE_MAX : EDID_AREA;
    // Firmware of 65535 bytes passes and 65536 is refused, while an EDID image may have 65536. The
    // last condition keeps a null erase table from reaching RunTable.
    if (state.image.empty() || state.image.size() > limit || (area == Area::Edid && !chip.edidBlockErase)) {
        lt_print("\nFile size is out of range!\n");
        state.image.clear();
        return 1;
    }
    const uint32_t start = area == Area::Firmware ? FIRMWARE_START : EDID_START;

    RunTable(chip.configure, chip.writeReg);
    RunTable(area == Area::Firmware ? chip.blockErase : chip.edidBlockErase, chip.writeReg);
    lt_print("erase ok\n");

    chip.writeReg(0xFE, 0xE0);
    chip.writeReg(0xEE, 0x01);

    // Padding goes into a copy, since the CRC and the comparison need the exact image: 40 bytes
    // become 64, the last 24 being 0xFF.
    std::vector<unsigned char> pages(state.image);
    pages.resize(Pages(pages.size()) * PAGE_SIZE, 0xFF);
    for (size_t offset = 0; offset < pages.size(); offset += PAGE_SIZE) {
        RunTable(chip.wren, chip.writeReg);
        RunTable(chip.data2Fifo, chip.writeReg);
        chip.writeBlock(0x59, PAGE_SIZE, &pages[offset]);
        SetAddress(chip.writeReg, start + static_cast<uint32_t>(offset));
        chip.writeReg(0x5A, 0x10);
        chip.writeReg(0x5A, 0x00);
    }

    // A firmware image of 65535 bytes is padded up to 0xFFFF itself; that byte was written as
    // 0xFF, the erased value, so the CRC can still be programmed there. EDID data gets no CRC and
    // leaves state.crc alone.
    if (area == Area::Firmware) {
        RunTable(chip.wren, chip.writeReg);
        RunTable(chip.data2Fifo, chip.writeReg);
        state.crc = FirmwareCrc(state.image.data(), state.image.size(), FIRMWARE_MAX);
        chip.writeReg(0x59, state.crc);
        SetAddress(chip.writeReg, CRC_ADDRESS);
        chip.writeReg(0x5A, 0x10);
        chip.writeReg(0x5A, 0x00);
    }

    RunTable(chip.wrdi, chip.writeReg);
    lt_print("fw write ok\n");
    lt_print(chip.countFormat, state.count);

    std::vector<unsigned char> readBack;
    ReadFlash(chip, start, state.image.size(), readBack);
    // Compares the image bytes only, not the padding or the CRC, and stops at the first
    // difference.
    for (size_t i = 0; i < state.image.size(); ++i) {
        if (readBack[i] != state.image[i]) {
            lt_print(chip.checkFailedFormat, static_cast<int>(i), readBack[i], state.image[i]);
            state.image.clear();
            return 1;
        }
    }
    state.image.clear();
    lt_print("fw check ok\n");
    return 0;
}

int UpdateFirmware(const TableChip& chip, TableState state, const char* path, const unsigned char* version)
{
    unsigned char major = 0;
    unsigned char minor = 0;
    // Selects register page 0xE0, where the version registers are, so it must precede both reads.
    chip.writeReg(0xFF, 0xE0);
    ZQ::CThread::Sleep(500);
    chip.readReg(chip.majorReg, &major);
    chip.readReg(chip.minorReg, &minor);
    lt_print("%s:%d: fw version=0x%02x-0x%02x\n", chip.versionName, __LINE__, major, minor);

    // A null version skips the comparison and always programs. Only major and minor count, and any
    // difference leads to programming, even when the chip's version is the higher one.
    if (version && major == version[0] && minor == version[1]) {
        lt_print(chip.latestFormat, major, minor);
        return 2;
    }
    lt_print(chip.updateFormat, major, minor);
    if (chip.openFileFormat)
        lt_print(chip.openFileFormat, path ? path : "");
    return ProgramFile(chip, state, Area::Firmware, path);
}

} // namespace LtFlash
