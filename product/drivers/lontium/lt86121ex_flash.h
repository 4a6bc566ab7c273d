#pragma once
/*
 * Flash driver of the LT86121EX HDMI transmitter (0x4D on "/dev/i2c-0",
 * forced address) over the I2C access layer; the bus must be open already.
 * The flash holds the firmware from 0 (at most 65,535 bytes, CRC byte at
 * 0xFFFF). Messages go to the log (lt_print.h).
 */

#include "lontium/lt_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LT86121EX_I2C_BUS "/dev/i2c-0"
#define LT86121EX_I2C_ADDR 0x4D
#define LT86121EX_TABLE_MARKER 0x9A

/* Driver entry table: 6 entries; 0 to 4 do nothing and return 0. */
enum {
    LT86121EX_ENTRY_FW_UPDATE = 5, /* lt86121ex_fw_update_t */
    LT86121EX_ENTRY_COUNT = 6
};
typedef int (*lt86121ex_placeholder_t)(void);
typedef int (*lt86121ex_fw_update_t)(const char* path, const unsigned char* version);

extern const LtTableEntry_t lt86121ex_ConfigureParaTable[];
extern const LtTableEntry_t lt86121ex_BlockEraseTable[];
extern const LtTableEntry_t lt86121ex_WrenTable[];
extern const LtTableEntry_t lt86121ex_I2cData2FifoTable[];
extern const LtTableEntry_t lt86121ex_Flash2FifoTable_1[];
extern const LtTableEntry_t lt86121ex_Flash2FifoTable_2[];
extern const LtTableEntry_t lt86121ex_WrdiTable[];

/* Image byte count of the last update and the last CRC written. */
extern int lt86121ex_fw_count;
extern unsigned char lt86121ex_fw_crc;

int lt86121ex_read_reg(unsigned char reg, unsigned char* out); /* 0, or 255 on failure */
int lt86121ex_write_reg(unsigned char reg, unsigned char value);
int lt86121ex_read_reg_block(unsigned char reg, int length, void* out); /* out receives 32 bytes */
int lt86121ex_write_reg_block(unsigned char reg, int length, const void* data);

const lt_driver_entry_t* lt86121ex_get_driver_address_table(void);

/* Entry 5: version {major, minor}; 0 verified, 1 failure, 2 already current. */
int lt86121ex_fw_update(const char* path, const unsigned char* version);

#ifdef __cplusplus
}
#endif
