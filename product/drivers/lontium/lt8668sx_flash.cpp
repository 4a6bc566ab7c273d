/*
 * Supplies the LT8668SX's register sequences, register access and log texts to the common
 * procedure in LtFlash, and adds the operations this chip has beyond a firmware update: reading
 * the firmware area back to a file, and programming and reading the EDID area. The updates go
 * through LtFlash with Chip() as the description and State() as the working data, while the two
 * read operations call LtFlash::ReadFlash with a local buffer. Updates and reads alike set the one
 * lt8668sx_fw_count, so its value belongs to whichever ran last.
 */
#include "lontium/lt8668sx_flash.h"

#include "lontium/lt_print.h"
#include "zq/File.h"

#include <cstdio>
#include <cstring>
#include <vector>

#define M LT8668SX_TABLE_MARKER
#define W LT_OP_WRITE
#define WAIT LT_OP_WAIT

extern "C" {

const LtTableEntry_t lt8668sx_ConfigureParaTable[] = {
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5E, 0xC1, W}, {M, 0x58, 0x00, W}, {M, 0x59, 0x50, W},
    {M, 0x5A, 0x10, W}, {M, 0x5A, 0x00, W}, {M, 0x58, 0x21, W}, {M, 0x00, 50, WAIT},  {0, 0, 0, 0}};

const LtTableEntry_t lt8668sx_BlockEraseTable[] = {
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W}, {M, 0x5B, 0x00, W},
    {M, 0x5C, 0x00, W}, {M, 0x5D, 0x00, W}, {M, 0x5A, 0x01, W}, {M, 0x5A, 0x00, W}, {M, 0x00, 60, WAIT},
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W}, {M, 0x5B, 0x00, W},
    {M, 0x5C, 0x80, W}, {M, 0x5D, 0x00, W}, {M, 0x5A, 0x01, W}, {M, 0x5A, 0x00, W}, {M, 0x00, 60, WAIT},
    {0, 0, 0, 0}};

// Same steps as the firmware erase, but with 0x07 in the high address byte 0x5B. The rounds
// address 0x070000, where the EDID area starts, and 0x07FFFF, the last byte of the same 64 KB.
const LtTableEntry_t lt8668sx_Edid_BlockEraseTable[] = {
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W}, {M, 0x5B, 0x07, W},
    {M, 0x5C, 0x00, W}, {M, 0x5D, 0x00, W}, {M, 0x5A, 0x01, W}, {M, 0x5A, 0x00, W}, {M, 0x00, 60, WAIT},
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W}, {M, 0x5B, 0x07, W},
    {M, 0x5C, 0xFF, W}, {M, 0x5D, 0xFF, W}, {M, 0x5A, 0x01, W}, {M, 0x5A, 0x00, W}, {M, 0x00, 60, WAIT},
    {0, 0, 0, 0}};

const LtTableEntry_t lt8668sx_WrenTable[] = {{M, 0xFF, 0xE1, W}, {M, 0x03, 0x2E, W}, {M, 0x03, 0xEE, W},
                                             {M, 0xFF, 0xE0, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W},
                                             {0, 0, 0, 0}};

const LtTableEntry_t lt8668sx_I2cData2FifoTable[] = {
    {M, 0x5E, 0xDF, W}, {M, 0x5A, 0x20, W}, {M, 0x5A, 0x00, W}, {M, 0x58, 0x21, W}, {0, 0, 0, 0}};

// A flash read is split in two tables. The LT9611UXC's LT9611UX_ReadData makes the same writes in
// one run and shows what belongs between the halves: setting the flash address.
const LtTableEntry_t lt8668sx_Flash2FifoTable_1[] = {
    {M, 0x5E, 0x5F, W}, {M, 0x5A, 0x20, W}, {M, 0x5A, 0x00, W}, {0, 0, 0, 0}};

const LtTableEntry_t lt8668sx_Flash2FifoTable_2[] = {{M, 0x5A, 0x10, W}, {M, 0x5A, 0x00, W}, {0, 0, 0, 0}};

const LtTableEntry_t lt8668sx_WrdiTable[] = {{M, 0x5A, 0x08, W}, {M, 0x5A, 0x00, W}, {0, 0, 0, 0}};

int lt8668sx_fw_count = 0;
unsigned char lt8668sx_fw_crc = 0;

} // extern "C"

#undef M
#undef W
#undef WAIT

namespace {

std::vector<unsigned char> lt8668sx_fw;

const LtFlash::TableChip& Chip()
{
    static const LtFlash::TableChip chip = {
        "lt8668sx_version",
        0x82,
        0x83,
        "LT8668SX firmware current version=%d.%d, it is the latest already!\n",
        "LT8668SX firmware current version=%d.%d, try to update the new firmware!\n",
        nullptr,
        "lt8668sx_fw_count=%d\n",
        "lt8668sx firmware check failed i=%d, fw_datas[i]=%x, lt8668sx_fw[i]=%x!!!\n",
        lt8668sx_ConfigureParaTable,
        lt8668sx_BlockEraseTable,
        lt8668sx_Edid_BlockEraseTable,
        lt8668sx_WrenTable,
        lt8668sx_I2cData2FifoTable,
        lt8668sx_Flash2FifoTable_1,
        lt8668sx_Flash2FifoTable_2,
        lt8668sx_WrdiTable,
        lt8668sx_read_reg,
        lt8668sx_write_reg,
        lt8668sx_read_reg_block,
        lt8668sx_write_reg_block,
    };
    return chip;
}

// Bundles the image buffer, count and CRC for one LtFlash call. There is a single set for the
// chip, so its updates have to run one after another.
LtFlash::TableState State()
{
    return LtFlash::TableState{lt8668sx_fw, lt8668sx_fw_count, lt8668sx_fw_crc};
}

} // namespace

extern "C" {

int lt8668sx_read_reg(unsigned char reg, unsigned char* out)
{
    // Every failure becomes 255 here, while the write below passes LtFlash's result on unchanged.
    return LtFlash::ReadReg(LT8668SX_I2C_BUS, LT8668SX_I2C_ADDR, reg, out, "") == 0 ? 0 : 255;
}

int lt8668sx_write_reg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(LT8668SX_I2C_BUS, LT8668SX_I2C_ADDR, reg, value, "");
}

int lt8668sx_read_reg_block(unsigned char reg, int length, void* out)
{
    return LtFlash::ReadBlock(LT8668SX_I2C_BUS, LT8668SX_I2C_ADDR, reg, length, out, "");
}

int lt8668sx_write_reg_block(unsigned char reg, int length, const void* data)
{
    return LtFlash::WriteBlock(LT8668SX_I2C_BUS, LT8668SX_I2C_ADDR, reg, length, data, "");
}

int lt8668sx_fw_readback(void)
{
    // The whole 64 KB area is read, 0x10000 bytes from address 0, so the file also holds the CRC
    // byte at 0xFFFF and not just the image.
    lt8668sx_fw_count = 0x10000;
    lt_print("lt8668sx_fw_count=%d\n", lt8668sx_fw_count);
    std::vector<unsigned char> flash;
    LtFlash::ReadFlash(Chip(), LtFlash::FIRMWARE_START, 0x10000, flash);
    ZQ::CFile file;
    if (!file.Open(LT8668SX_FW_READBACK_FILE, ZQ::CFile::MODE_WRITE_TRUNCATE)) {
        lt_print("Error: Open file fail!\n");
        return 1;
    }
    // Takes 0x10000 bytes from the vector and so relies on ReadFlash having filled it to that
    // size. A short write counts as a failure.
    if (file.Write(flash.data(), 0x10000) != 0x10000) {
        lt_print("Error: Write file fail!\n");
        return 1;
    }
    return 0;
}

int lt8668sx_fw_update(int mode, const char* path, const unsigned char* version)
{
    // Does the same as lt8668sx_edid_update; the version is not looked at in this mode and may be
    // null.
    if (mode == LT8668SX_MODE_EDID)
        return LtFlash::ProgramFile(Chip(), State(), LtFlash::Area::Edid, path);
    // Any other mode would program the firmware area without erasing it.
    if (mode != LT8668SX_MODE_FIRMWARE) {
        lt_print("Error: unknown mode %d!\n", mode);
        return 1;
    }
    return LtFlash::UpdateFirmware(Chip(), State(), path, version);
}

int lt8668sx_edid_update(const char* path)
{
    return LtFlash::ProgramFile(Chip(), State(), LtFlash::Area::Edid, path);
}

int lt8668sx_edid_read(unsigned char* dest, int length)
{
    if (!dest)
        return 1;
    lt8668sx_fw_count = LT8668SX_EDID_LENGTH;
    std::vector<unsigned char> edid;
    // The full 256 bytes are read whatever the length, and only then is the wanted part copied. A
    // length of 128 copies 128 bytes, 300 copies 256, and a negative one copies nothing but still
    // returns 0.
    LtFlash::ReadFlash(Chip(), LtFlash::EDID_START, LT8668SX_EDID_LENGTH, edid);
    // Never more than the 256 bytes read.
    const int n = length < 0 ? 0 : (length > LT8668SX_EDID_LENGTH ? LT8668SX_EDID_LENGTH : length);
    std::memcpy(dest, edid.data(), static_cast<size_t>(n));
    return 0;
}

const lt_driver_entry_t* lt8668sx_get_driver_address_table(void)
{
    // The signatures behind the entries differ, so a caller must cast each one to the typedef
    // named beside its index in the header. Inserting an entry would shift the indexes that
    // callers use.
    static const lt_driver_entry_t table[LT8668SX_ENTRY_COUNT] = {
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(lt8668sx_fw_readback),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(lt8668sx_fw_update),
        reinterpret_cast<lt_driver_entry_t>(lt8668sx_edid_update),
        reinterpret_cast<lt_driver_entry_t>(lt8668sx_edid_read),
    };
    return table;
}

} // extern "C"
