#pragma once
/*
 * Flash driver of the LT8668SX receiver bridge (0x43 on "/dev/i2c-1", forced
 * address) over the I2C access layer; the bus must be open already. The flash
 * holds the firmware from 0 (at most 65,535 bytes, CRC byte at 0xFFFF) and the
 * input EDID from 0x70000. Messages go to the log (lt_print.h).
 */

#include "lontium/lt_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LT8668SX_I2C_BUS "/dev/i2c-1"
#define LT8668SX_I2C_ADDR 0x43
#define LT8668SX_TABLE_MARKER 0x86

/* Driver entry table: 8 entries; 0, 1, 2 and 4 do nothing and return 0. */
enum {
    LT8668SX_ENTRY_FW_READBACK = 3, /* lt8668sx_fw_readback_t */
    LT8668SX_ENTRY_FW_UPDATE = 5,   /* lt8668sx_fw_update_t */
    LT8668SX_ENTRY_EDID_UPDATE = 6, /* lt8668sx_edid_update_t */
    LT8668SX_ENTRY_EDID_READ = 7,   /* lt8668sx_edid_read_t */
    LT8668SX_ENTRY_COUNT = 8
};
typedef int (*lt8668sx_placeholder_t)(void);
typedef int (*lt8668sx_fw_readback_t)(void);
typedef int (*lt8668sx_fw_update_t)(int mode, const char* path, const unsigned char* version);
typedef int (*lt8668sx_edid_update_t)(const char* path);
typedef int (*lt8668sx_edid_read_t)(unsigned char* dest, int length);

#define LT8668SX_MODE_FIRMWARE 0
#define LT8668SX_MODE_EDID 1
#define LT8668SX_FW_READBACK_FILE "/tmp/lt8668_fw_readback.bin"
#define LT8668SX_EDID_LENGTH 256

extern const LtTableEntry_t lt8668sx_ConfigureParaTable[];
extern const LtTableEntry_t lt8668sx_BlockEraseTable[];
extern const LtTableEntry_t lt8668sx_Edid_BlockEraseTable[];
extern const LtTableEntry_t lt8668sx_WrenTable[];
extern const LtTableEntry_t lt8668sx_I2cData2FifoTable[];
extern const LtTableEntry_t lt8668sx_Flash2FifoTable_1[];
extern const LtTableEntry_t lt8668sx_Flash2FifoTable_2[];
extern const LtTableEntry_t lt8668sx_WrdiTable[];

/* Image byte count of the last operation and the last CRC written. */
extern int lt8668sx_fw_count;
extern unsigned char lt8668sx_fw_crc;

/* 0, or 255 on failure. */
int lt8668sx_read_reg(unsigned char reg, unsigned char* out);
/* 0 or -1. */
int lt8668sx_write_reg(unsigned char reg, unsigned char value);
/* 32-byte blocks; out receives 32 bytes whatever the length. 0 or -1. */
int lt8668sx_read_reg_block(unsigned char reg, int length, void* out);
int lt8668sx_write_reg_block(unsigned char reg, int length, const void* data);

const lt_driver_entry_t* lt8668sx_get_driver_address_table(void);

/* Entry 3: the firmware area 0 to 0xFFFF into LT8668SX_FW_READBACK_FILE; 0 or 1. */
int lt8668sx_fw_readback(void);
/* Entry 5: mode 0 firmware (version {major, minor}), 1 EDID; 0 verified, 1 failure, 2 already current. */
int lt8668sx_fw_update(int mode, const char* path, const unsigned char* version);
/* Entry 6: the EDID file into the EDID area; 0 verified, 1 failure. */
int lt8668sx_edid_update(const char* path);
/* Entry 7: the first length bytes (at most 256) of the EDID area; 0, or 1 without a destination. */
int lt8668sx_edid_read(unsigned char* dest, int length);

#ifdef __cplusplus
}
#endif
