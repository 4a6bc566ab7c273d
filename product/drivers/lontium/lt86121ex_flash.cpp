/*
 * Supplies the LT86121EX's part of a flash driver whose procedure lives in LtFlash: register
 * sequences as tables, register access bound to the chip's bus and address, and the log texts.
 * Chip() gathers these in one description, which lt86121ex_fw_update passes to
 * LtFlash::UpdateFirmware with the image buffer, count and CRC. Callers can also reach the update
 * by its index in the entry table.
 */
#include "lontium/lt86121ex_flash.h"

#include <vector>

// Shorthand for the rows below: marker, register, value, operation. In a WAIT row the third field
// is the length of the wait, and an all-zero row closes each table.
#define M LT86121EX_TABLE_MARKER
#define W LT_OP_WRITE
#define WAIT LT_OP_WAIT

extern "C" {

const LtTableEntry_t lt86121ex_ConfigureParaTable[] = {
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5E, 0xC1, W}, {M, 0x58, 0x00, W}, {M, 0x59, 0x50, W},
    {M, 0x5A, 0x10, W}, {M, 0x5A, 0x00, W}, {M, 0x58, 0x21, W}, {M, 0x00, 50, WAIT},  {0, 0, 0, 0}};

// Two rounds that differ only in register 0x5C. Registers 0x5B, 0x5C and 0x5D carry the flash
// address from high to low byte, so the rounds address 0x000000 and 0x008000, the two halves of
// the 64 KB firmware area. Each round ends with its own wait.
const LtTableEntry_t lt86121ex_BlockEraseTable[] = {
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W}, {M, 0x5B, 0x00, W},
    {M, 0x5C, 0x00, W}, {M, 0x5D, 0x00, W}, {M, 0x5A, 0x01, W}, {M, 0x5A, 0x00, W}, {M, 0x00, 60, WAIT},
    {M, 0xFF, 0xE0, W}, {M, 0xEE, 0x01, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W}, {M, 0x5B, 0x00, W},
    {M, 0x5C, 0x80, W}, {M, 0x5D, 0x00, W}, {M, 0x5A, 0x01, W}, {M, 0x5A, 0x00, W}, {M, 0x00, 60, WAIT},
    {0, 0, 0, 0}};

const LtTableEntry_t lt86121ex_WrenTable[] = {{M, 0xFF, 0xE1, W}, {M, 0x03, 0x2E, W}, {M, 0x03, 0xEE, W},
                                              {M, 0xFF, 0xE0, W}, {M, 0x5A, 0x04, W}, {M, 0x5A, 0x00, W},
                                              {0, 0, 0, 0}};

const LtTableEntry_t lt86121ex_I2cData2FifoTable[] = {
    {M, 0x5E, 0xDF, W}, {M, 0x5A, 0x20, W}, {M, 0x5A, 0x00, W}, {M, 0x58, 0x21, W}, {0, 0, 0, 0}};

const LtTableEntry_t lt86121ex_Flash2FifoTable_1[] = {
    {M, 0x5E, 0x5F, W}, {M, 0x5A, 0x20, W}, {M, 0x5A, 0x00, W}, {0, 0, 0, 0}};

const LtTableEntry_t lt86121ex_Flash2FifoTable_2[] = {{M, 0x5A, 0x10, W}, {M, 0x5A, 0x00, W}, {0, 0, 0, 0}};

const LtTableEntry_t lt86121ex_WrdiTable[] = {{M, 0x5A, 0x08, W}, {M, 0x5A, 0x00, W}, {0, 0, 0, 0}};

int lt86121ex_fw_count = 0;
unsigned char lt86121ex_fw_crc = 0;

} // extern "C"

#undef M
#undef W
#undef WAIT

namespace {

std::vector<unsigned char> lt86121ex_fw;

// The initializer goes by position, so two neighbouring tables could be swapped without a compile
// error. The nullptr stands where the LT8668SX description has its EDID erase table.
const LtFlash::TableChip& Chip()
{
    static const LtFlash::TableChip chip = {
        "lt86121ex_version",
        0x83,
        0x84,
        "lt86121ex firmware current version=%d.%d, it is the latest already!\n",
        "lt86121ex firmware current version=%d.%d, try to update the new firmware!\n",
        "open file: %s\n",
        "lt86121ex_fw_count=%d\n",
        "lt86121ex firmware check failed i=%d, lt86121ex_fw_datas[i]=%x, lt86121ex_fw[i]=%x!!!\n",
        lt86121ex_ConfigureParaTable,
        lt86121ex_BlockEraseTable,
        nullptr,
        lt86121ex_WrenTable,
        lt86121ex_I2cData2FifoTable,
        lt86121ex_Flash2FifoTable_1,
        lt86121ex_Flash2FifoTable_2,
        lt86121ex_WrdiTable,
        lt86121ex_read_reg,
        lt86121ex_write_reg,
        lt86121ex_read_reg_block,
        lt86121ex_write_reg_block,
    };
    return chip;
}

} // namespace

extern "C" {

int lt86121ex_read_reg(unsigned char reg, unsigned char* out)
{
    return LtFlash::ReadReg(LT86121EX_I2C_BUS, LT86121EX_I2C_ADDR, reg, out, "") == 0 ? 0 : 255;
}

int lt86121ex_write_reg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(LT86121EX_I2C_BUS, LT86121EX_I2C_ADDR, reg, value, "");
}

int lt86121ex_read_reg_block(unsigned char reg, int length, void* out)
{
    return LtFlash::ReadBlock(LT86121EX_I2C_BUS, LT86121EX_I2C_ADDR, reg, length, out, "");
}

int lt86121ex_write_reg_block(unsigned char reg, int length, const void* data)
{
    return LtFlash::WriteBlock(LT86121EX_I2C_BUS, LT86121EX_I2C_ADDR, reg, length, data, "");
}

int lt86121ex_fw_update(const char* path, const unsigned char* version)
{
    return LtFlash::UpdateFirmware(Chip(), LtFlash::TableState{lt86121ex_fw, lt86121ex_fw_count, lt86121ex_fw_crc},
                                   path, version);
}

const lt_driver_entry_t* lt86121ex_get_driver_address_table(void)
{
    // Static, so the returned pointer stays valid. The order must match the entry numbers in the
    // header, and a caller has to cast an entry back to its real signature before calling it.
    static const lt_driver_entry_t table[LT86121EX_ENTRY_COUNT] = {
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(LtFlash::Placeholder),
        reinterpret_cast<lt_driver_entry_t>(lt86121ex_fw_update),
    };
    return table;
}

} // extern "C"
