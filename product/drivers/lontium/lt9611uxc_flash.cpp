/*
 * Programs the LT9611UXC's flash with register writes spelled out step by step, where the other
 * two chips use tables. LT9611UX_Firmware_Upgrade is the complete path: compare versions, load and
 * check the image, configure, erase, write page by page, then read back and compare. The single
 * steps ignore the results of their register accesses, so success is decided by that final
 * comparison alone. The image is held in lt9611uxc_fw, which must stay filled until the comparison
 * is done.
 */
#include "lontium/lt9611uxc_flash.h"

#include "lontium/lt_flash.h"
#include "lontium/lt_print.h"
#include "zq/Thread.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t MAX_IMAGE = LT9611UXC_MAX_PAGES * LtFlash::PAGE_SIZE;

// The image of the running update. LT9611UX_IsUpgradeSuccess compares against it, and the upgrade
// empties it afterwards; lt9611uxc_fw_count keeps the size.
std::vector<unsigned char> lt9611uxc_fw;

int ReadReg(unsigned char reg, unsigned char* out)
{
    return LtFlash::ReadReg(LT9611UXC_I2C_BUS, LT9611UXC_I2C_ADDR, reg, out, "\n");
}

int WriteReg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(LT9611UXC_I2C_BUS, LT9611UXC_I2C_ADDR, reg, value, "\n");
}

} // namespace

extern "C" {

int lt9611uxc_fw_count = 0;

// The destination needs room for three bytes: the patch number, then major and minor packed in one
// byte, then a 0. Register 0xEE is set to 0x01 for the reads and back to 0x00 afterwards.
void LT9611UX_Version(char* out)
{
    unsigned char patch = 0;
    unsigned char majorMinor = 0;
    ZQ::CThread::Sleep(200);
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x01);
    WriteReg(0xFF, 0xB0);
    ReadReg(0x20, &patch);
    ReadReg(0x21, &majorMinor);
    lt_print("%s:%d: fw version=0x%02x-0x%02x\n", "LT9611UX_Version", __LINE__, patch, majorMinor);
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x00);
    out[0] = static_cast<char>(patch);
    out[1] = static_cast<char>(majorMinor);
    out[2] = 0;
}

void LT9611UX_ChipID(void)
{
    unsigned char id[3] = {0, 0, 0};
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x01);
    WriteReg(0xFF, 0x81);
    for (unsigned char i = 0; i < 3; ++i)
        ReadReg(i, &id[i]);
    lt_print("LT9611UXC Chip ID:%x, %x, %x\n", id[0], id[1], id[2]);
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x00);
}

void LT9611UX_Config(void)
{
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x01);
    WriteReg(0x5E, 0xDF);
    WriteReg(0x58, 0x00);
    WriteReg(0x59, 0x50);
    WriteReg(0x5A, 0x10);
    WriteReg(0x5A, 0x00);
    ZQ::CThread::Sleep(200);
}

// Does not write register 0xEE itself but works with the 0x01 that LT9611UX_Config leaves there.
// The address in 0x5B to 0x5D has to be complete before the 0x01 and 0x00 writes to 0x5A that
// start the erase.
void LT9611UX_BlockErase(void)
{
    WriteReg(0xFF, 0x80);
    WriteReg(0x5A, 0x04);
    WriteReg(0x5A, 0x00);
    WriteReg(0x5B, 0x00);
    WriteReg(0x5C, 0x00);
    WriteReg(0x5D, 0x00);
    WriteReg(0x5A, 0x01);
    WriteReg(0x5A, 0x00);
    ZQ::CThread::Sleep(200);
}

void LT9611UX_WriteEnable(void)
{
    WriteReg(0xFF, 0x81);
    WriteReg(0x08, 0xBF);
    ZQ::CThread::Sleep(10);
    WriteReg(0x08, 0xFF);
    ZQ::CThread::Sleep(10);
    WriteReg(0xFF, 0x80);
    WriteReg(0x5A, 0x04);
    WriteReg(0x5A, 0x00);
}

// Returns nothing, so a caller learns of a refused or failed write only through
// LT9611UX_IsUpgradeSuccess.
void LT9611UX_WriteData(const void* data, unsigned short length)
{
    const size_t pages = LtFlash::Pages(length);
    if (pages > LT9611UXC_MAX_PAGES) {
        lt_print("\nFile size is out of range!");
        return;
    }
    lt_print("page = %d\n", static_cast<int>(pages));
    lt_print("filesize = %d\n", static_cast<int>(length));
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t page = 0; page < pages; ++page) {
        const size_t address = page * LtFlash::PAGE_SIZE;
        // Repeated for each page, ahead of the writes that prepare 0x59 to take the data.
        LT9611UX_WriteEnable();
        WriteReg(0xFF, 0x80);
        WriteReg(0x5E, 0xDF);
        WriteReg(0x5A, 0x20);
        WriteReg(0x5A, 0x00);
        WriteReg(0x58, 0x21);
        // Always sends a full page. Past the end of the image it sends 0xFF, the value of erased
        // flash, so the padding leaves those bytes as the erase left them.
        for (size_t i = 0; i < LtFlash::PAGE_SIZE; ++i)
            WriteReg(0x59, address + i < length ? bytes[address + i] : 0xFF);
        LtFlash::SetAddress(WriteReg, static_cast<uint32_t>(address));
        WriteReg(0x5A, 0x10);
        WriteReg(0x5A, 0x00);
    }
}

void LT9611UX_ReadData(void)
{
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x01);
    WriteReg(0x5E, 0x5F);
    WriteReg(0x5A, 0x20);
    WriteReg(0x5A, 0x00);
    LtFlash::SetAddress(WriteReg, 0);
    WriteReg(0x5A, 0x10);
    WriteReg(0x5A, 0x00);
    WriteReg(0x58, 0x21);
    // Eight values a line.
    std::string text = "Read 32bytes from flash:";
    for (int i = 0; i < 32; ++i) {
        unsigned char value = 0;
        ReadReg(0x5F, &value);
        // The longest item is a line break, two digits and two spaces, 5 characters and the
        // closing zero, so 8 bytes are enough.
        char item[8];
        std::snprintf(item, sizeof item, "%s%x  ", i % 8 == 0 ? "\n" : "", value);
        text += item;
    }
    lt_print("%s\n", text.c_str());
}

// Reads back whole pages but compares only the first length bytes, so the padding of the last page
// is not checked. A length of 0 compares nothing and gives true; the upgrade refuses empty images
// beforehand.
bool LT9611UX_IsUpgradeSuccess(unsigned short length)
{
    const size_t pages = LtFlash::Pages(length);
    if (pages > LT9611UXC_MAX_PAGES) {
        lt_print("\nRead size is out of range!");
        return false;
    }
    std::vector<unsigned char> readBack(pages * LtFlash::PAGE_SIZE, 0);
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x01);
    for (size_t page = 0; page < pages; ++page) {
        const size_t address = page * LtFlash::PAGE_SIZE;
        WriteReg(0x58, 0x21);
        WriteReg(0xFF, 0x81);
        WriteReg(0x08, 0xBF);
        WriteReg(0x08, 0xFF);
        WriteReg(0xFF, 0x80);
        WriteReg(0x5E, 0x5F);
        WriteReg(0x5A, 0x20);
        WriteReg(0x5A, 0x00);
        // The high address byte can stay 0 because length is a 16-bit number, so every page starts
        // below 0x10000. Address 0x1260, for example, is sent as 0x00, 0x12, 0x60.
        WriteReg(0x5B, 0x00);
        WriteReg(0x5C, static_cast<unsigned char>(address >> 8));
        WriteReg(0x5D, static_cast<unsigned char>(address));
        WriteReg(0x5A, 0x10);
        WriteReg(0x5A, 0x00);
        for (size_t i = 0; i < LtFlash::PAGE_SIZE; ++i)
            ReadReg(0x5F, &readBack[address + i]);
    }
    // Done before the comparison, so that register 0xEE is back at 0x00 whether the result is true
    // or false.
    WriteReg(0xFF, 0x80);
    WriteReg(0xEE, 0x00);
    // Only as far as the image of the last update goes.
    if (length > lt9611uxc_fw.size())
        return false;
    for (size_t i = 0; i < length; ++i)
        if (readBack[i] != lt9611uxc_fw[i])
            return false;
    return true;
}

int LT9611UX_Firmware_Upgrade(const char* path, const char* version)
{
    char chip[3] = {0, 0, 0};
    LT9611UX_Version(chip);
    // Unpacks the bytes from LT9611UX_Version: 0x05 and 0x21 mean version 2.1.5. Major and minor
    // have four bits each and range from 0 to 15. Without a version to compare, the update goes
    // ahead.
    const unsigned patch = static_cast<unsigned char>(chip[0]);
    const unsigned minor = static_cast<unsigned char>(chip[1]) & 0x0F;
    const unsigned major = static_cast<unsigned char>(chip[1]) >> 4;
    if (version && major == static_cast<unsigned char>(version[0]) &&
        minor == static_cast<unsigned char>(version[1]) && patch == static_cast<unsigned char>(version[2])) {
        lt_print("LT9611UX firmware current version=%d.%d.%d, it is the latest already!\n", major, minor, patch);
        return 2;
    }
    lt_print("LT9611UX firmware current version=%d.%d.%d, try to update the new firmware!\n", major, minor, patch);

    if (LtFlash::ReadImage(path, lt9611uxc_fw) != 0)
        return 1;
    lt9611uxc_fw_count = static_cast<int>(lt9611uxc_fw.size());
    // An image beyond the flash's 768 pages is refused before the erase, so
    // the flash keeps the firmware it has.
    if (lt9611uxc_fw.empty() || lt9611uxc_fw.size() > MAX_IMAGE) {
        lt_print("\nFile size is out of range!");
        lt9611uxc_fw.clear();
        return 1;
    }
    const unsigned short length = static_cast<unsigned short>(lt9611uxc_fw.size());

    // The order matters: LT9611UX_ChipID leaves register 0xEE at 0x00, and LT9611UX_Config sets it
    // to 0x01 again for the erase and the write, which do not set it themselves. The ID is only
    // logged and does not stop the update.
    LT9611UX_ChipID();
    LT9611UX_Config();
    LT9611UX_BlockErase();
    LT9611UX_WriteData(lt9611uxc_fw.data(), length);
    ZQ::CThread::Sleep(200);
    const bool ok = LT9611UX_IsUpgradeSuccess(length);
    lt9611uxc_fw.clear();
    if (ok) {
        lt_print("\nFirmware Upgrade Successful!");
        return 0;
    }
    lt_print("\nFirmware Upgrade Fail!");
    return 1;
}

} // extern "C"
