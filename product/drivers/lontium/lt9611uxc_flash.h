#pragma once
/*
 * Flash driver of the LT9611UXC DSI-to-HDMI bridge (0x2B on "/dev/i2c-0",
 * forced address) over the I2C access layer; the bus must be open already.
 * The flash holds the firmware from 0: at most 768 pages of 32 bytes, no CRC.
 * Messages go to the log (lt_print.h).
 */

#ifdef __cplusplus
extern "C" {
#endif

#define LT9611UXC_I2C_BUS "/dev/i2c-0"
#define LT9611UXC_I2C_ADDR 0x2B
#define LT9611UXC_MAX_PAGES 768

/* Image byte count of the last update. */
extern int lt9611uxc_fw_count;

/* out receives 3 bytes: register 0x20 (patch), register 0x21 (major << 4 | minor), 0. */
void LT9611UX_Version(char* out);
void LT9611UX_ChipID(void);
void LT9611UX_Config(void);
void LT9611UX_BlockErase(void);
void LT9611UX_WriteEnable(void);
/* Programs the bytes from flash address 0; more than 768 pages writes nothing. */
void LT9611UX_WriteData(const void* data, unsigned short length);
/* Diagnostic: prints the first 32 bytes of the flash. */
void LT9611UX_ReadData(void);
/* True when the flash holds the image of the last update over length bytes. */
bool LT9611UX_IsUpgradeSuccess(unsigned short length);
/* version {major, minor, patch}; 0 verified, 1 failure (an image that does
   not fit is refused before anything is erased), 2 already current. */
int LT9611UX_Firmware_Upgrade(const char* path, const char* version);

#ifdef __cplusplus
}
#endif
