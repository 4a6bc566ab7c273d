// The bridge chips' flash drivers against the chip models.

#include "lontium/LontiumFirmware.h"
#include "lontium/lt86121ex_flash.h"
#include "lontium/lt8668sx_flash.h"
#include "lontium/lt9611uxc_flash.h"

#include "Capture.h"
#include "HexRecords.h"
#include "TempRoot.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

using Bytes_t = std::vector<unsigned char>;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated. Tests use different seeds for the old flash content and the
// new image to tell them apart.
Bytes_t Random(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes_t bytes(count);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

// Puts simulated chips behind the two I2C buses and runs the real drivers against them. A test
// sets a chip's version and flash content, passes an image file to a driver, then compares the
// return code, the printed text, the flash content and the counts of erases and programs. In these
// tests 0 means flashed, 1 failed and 2 that the chip already has the version.
class FlashDriver : public ::testing::Test {
protected:
    void SetUp() override { root.Write("/tmp/.keep", ""); }

    // The image as a binary file at a board path.
    const char* Binary(const Bytes_t& image, const char* path = "/tmp/image.bin")
    {
        // An empty list makes an empty file, which the size checks need. The path returned is the
        // caller's own pointer, so it can be used within the same expression.
        root.Write(path, std::string(image.begin(), image.end()));
        return path;
    }

    template <typename F>
    int Run(F&& call)
    {
        // printed holds the output of the latest run only; check it before the next call.
        int result = 0;
        printed = CaptureLontium([&] { result = call(); });
        return result;
    }

    bool Printed(const std::string& text) const { return printed.find(text) != std::string::npos; }

    TestSupport::TempRoot root;
    SimBoard::BoardDevices board;
    // Not used by name: constructing these objects opens the buses on which the drivers reach the
    // chips. They come after root and board, so they open once the simulation stands and close
    // before it is torn down.
    I2cCommunicator bus0{"/dev/i2c-0"};
    I2cCommunicator bus1{"/dev/i2c-1"};
    std::string printed;
};

// The version of the new image, 1.2, which the two-number drivers compare with what the chip
// reports.
const unsigned char V12[] = {1, 2};

} // namespace

TEST(LtFlashCrc, Crc8CheckValueAndPadding)
{
    const char* check = "123456789";
    // The nine digits are the customary check input for CRC algorithms.
    EXPECT_EQ(0xA2, LtFlash::Crc8(reinterpret_cast<const unsigned char*>(check), 9));
    const Bytes_t image = Random(100, 1);
    Bytes_t padded = image;
    padded.resize(65535, 0xFF);
    // FirmwareCrc gives the CRC of the image as if it were filled with FF up to 65,535 bytes, so
    // 100 bytes are followed by 65,435 bytes of FF.
    EXPECT_EQ(LtFlash::Crc8(padded.data(), padded.size()), LtFlash::FirmwareCrc(image.data(), 100, 65535));
    // Shows that the padding takes part in the CRC; with a fixed seed the two values cannot meet
    // by chance on some runs.
    EXPECT_NE(LtFlash::Crc8(image.data(), 100), LtFlash::FirmwareCrc(image.data(), 100, 65535));
}

TEST_F(FlashDriver, Lt8668sxEqualVersionWritesNothing)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    chip.SetFirmwareVersion(1, 2);
    const Bytes_t old = Random(0x10000, 2);
    chip.Flash().Load(0, old);
    // The version is compared before anything is erased. The counts and the unchanged 64 KiB below
    // show that the flash was not rewritten with the same content either.
    EXPECT_EQ(2, Run([&] { return lt8668sx_fw_update(LT8668SX_MODE_FIRMWARE, Binary(Random(100, 3)), V12); }));
    EXPECT_TRUE(Printed("LT8668SX firmware current version=1.2, it is the latest already!\n")) << printed;
    EXPECT_EQ(0u, chip.Flash().EraseCount());
    EXPECT_EQ(0u, chip.Flash().ProgramCount());
    EXPECT_EQ(old, chip.Flash().Read(0, 0x10000));
}

TEST_F(FlashDriver, Lt8668sxProgramsVerifiesAndWritesTheCrc)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    chip.SetFirmwareVersion(1, 1);
    // Random old content makes the erase visible: the FF bytes expected after the image can only
    // come from it.
    chip.Flash().Load(0, Random(0x10000, 4));
    const Bytes_t image = Random(100, 5);
    // The table holds untyped entries, so the cast has to name the exact signature of the
    // function; calling through another type is undefined behaviour.
    auto update = reinterpret_cast<lt8668sx_fw_update_t>(lt8668sx_get_driver_address_table()[LT8668SX_ENTRY_FW_UPDATE]);
    EXPECT_EQ(0, Run([&] { return update(0, Binary(image), V12); }));

    // The 64 KiB expected are 100 image bytes, FF up to offset 0xFFFE and the CRC in the last
    // byte, 0xFFFF.
    Bytes_t expected = image;
    expected.resize(0xFFFF, 0xFF);
    expected.push_back(LtFlash::FirmwareCrc(image.data(), image.size(), 65535));
    EXPECT_EQ(expected, chip.Flash().Read(0, 0x10000));
    EXPECT_EQ(expected.back(), lt8668sx_fw_crc);
    EXPECT_EQ(100, lt8668sx_fw_count);
    EXPECT_EQ(2u, chip.Flash().EraseCount());
    EXPECT_EQ(5u, chip.Flash().ProgramCount()) << "four pages and the CRC";
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
    for (const char* line : {"lt8668sx_version:", "fw version=0x01-0x01\n",
                             "LT8668SX firmware current version=1.1, try to update the new firmware!\n",
                             "file size=100\n", "erase ok", "fw write ok", "lt8668sx_fw_count=100\n", "fw check ok"})
        EXPECT_TRUE(Printed(line)) << line << " in\n" << printed;
}

TEST_F(FlashDriver, Lt8668sxLargestImageLeavesTheLastByteToTheCrc)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    // At 65,535 bytes nothing is padded and the CRC takes offset 0xFFFF, the only byte left. One
    // byte more is refused, as the table of refusals shows.
    const Bytes_t image = Random(65535, 6);
    EXPECT_EQ(0, Run([&] { return lt8668sx_fw_update(0, Binary(image), V12); }));
    Bytes_t expected = image;
    expected.push_back(LtFlash::FirmwareCrc(image.data(), image.size(), 65535));
    EXPECT_EQ(expected, chip.Flash().Read(0, 0x10000));
    EXPECT_TRUE(chip.Faults().empty());
}

TEST_F(FlashDriver, Lt8668sxReadBackMismatchFails)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    const Bytes_t image = Random(100, 7);
    // The model stores the complement of byte 50, and the driver has to find it when it reads the
    // flash back.
    chip.Flash().InjectProgramFault(50);
    EXPECT_EQ(1, Run([&] { return lt8668sx_fw_update(0, Binary(image), V12); }));
    char line[128];
    // ~ works on int, so without the cast a byte 0x5A would print as ffffffa5 and not as a5. The
    // driver prints the value read back first and the image's value second.
    std::snprintf(line, sizeof(line), "lt8668sx firmware check failed i=50, fw_datas[i]=%x, lt8668sx_fw[i]=%x!!!\n",
                  static_cast<unsigned char>(~image[50]), image[50]);
    EXPECT_TRUE(Printed(line)) << printed;
    EXPECT_FALSE(Printed("fw check ok"));
}

TEST_F(FlashDriver, Lt8668sxRefusesWhatCannotBeFlashedBeforeErasing)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    // 512 KiB cover both the firmware at 0 and the EDID area from 0x70000 to 0x7FFFF, so the final
    // comparison would show a change in either. That area is 0x10000 bytes long, and the EDID case
    // is one byte over.
    const Bytes_t old = Random(0x80000, 8);
    chip.Flash().Load(0, old);
    // The calls are stored as lambdas so that each image file is written just before its own run;
    // the cases share one path.
    const struct {
        const char* name;
        std::function<int()> call;
        const char* message;
    } cases[] = {
        {"image beyond 65,535 bytes", [&] { return lt8668sx_fw_update(0, Binary(Random(65536, 9)), V12); },
         "File size is out of range!\n"},
        {"empty image", [&] { return lt8668sx_fw_update(0, Binary({}), V12); }, "File size is out of range!\n"},
        {"missing image", [&] { return lt8668sx_fw_update(0, "/tmp/none.bin", V12); }, "Error: Open file fail!\n"},
        {"unknown mode", [&] { return lt8668sx_fw_update(2, Binary(Random(10, 1)), V12); }, "Error: unknown mode 2!\n"},
        {"EDID beyond its area", [&] { return lt8668sx_edid_update(Binary(Random(0x10001, 1))); },
         "File size is out of range!\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(1, Run(c.call)) << c.name;
        EXPECT_TRUE(Printed(c.message)) << c.name << ": " << printed;
        // The model keeps counting from case to case, so these zeros also cover the cases before.
        EXPECT_EQ(0u, chip.Flash().EraseCount()) << c.name;
        EXPECT_EQ(0u, chip.Flash().ProgramCount()) << c.name;
    }
    EXPECT_EQ(old, chip.Flash().Read(0, 0x80000));
}

TEST_F(FlashDriver, Lt8668sxEdidWriteAndRead)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    const Bytes_t firmware = Random(0x10000, 10);
    // The firmware area is filled first to show that writing the EDID leaves it alone.
    chip.Flash().Load(0, firmware);
    const Bytes_t edid = Random(256, 11);
    const lt_driver_entry_t* table = lt8668sx_get_driver_address_table();
    auto write = reinterpret_cast<lt8668sx_edid_update_t>(table[LT8668SX_ENTRY_EDID_UPDATE]);
    auto read = reinterpret_cast<lt8668sx_edid_read_t>(table[LT8668SX_ENTRY_EDID_READ]);

    EXPECT_EQ(0, Run([&] { return write(Binary(edid)); }));
    EXPECT_EQ(edid, chip.Flash().Read(0x70000, 256));
    EXPECT_EQ(firmware, chip.Flash().Read(0, 0x10000)) << "no firmware erase, no CRC";
    EXPECT_TRUE(chip.Faults().empty());

    // Longer than the 256 bytes the driver reads. The marker 0xEE has to survive in the last 44
    // bytes although 300 are asked for.
    unsigned char dest[300];
    std::fill(std::begin(dest), std::end(dest), 0xEE);
    EXPECT_EQ(0, Run([&] { return read(dest, 300); }));
    EXPECT_EQ(edid, Bytes_t(dest, dest + 256));
    EXPECT_EQ(Bytes_t(44, 0xEE), Bytes_t(dest + 256, dest + 300)) << "never more than the 256 bytes read";
    // A shorter request is accepted, while a null destination is refused with 1.
    EXPECT_EQ(0, Run([&] { return read(dest, 4); }));
    EXPECT_EQ(1, Run([&] { return read(nullptr, 4); }));
}

TEST_F(FlashDriver, Lt8668sxEdidWriteWaitsTheChipsConfigurationAndEraseTimes)
{
    // The waits go through the replaceable wait with the chip's own times:
    // configuration, the two block erases, configuration of the read-back.
    static std::vector<unsigned> waits;
    // The list is static so that the lambda below needs no capture and can convert to a plain
    // function pointer. A static outlives the test, so it is emptied for repeated runs.
    waits.clear();
    // The replacement records the times without sleeping. The wait is shared by the whole process,
    // so the previous one is put back once the write has returned; otherwise later tests would add
    // to this list.
    const LtFlash::WaitFn previous = LtFlash::SetTableWait([](unsigned ms) { waits.push_back(ms); });
    const auto write = reinterpret_cast<lt8668sx_edid_update_t>(
        lt8668sx_get_driver_address_table()[LT8668SX_ENTRY_EDID_UPDATE]);
    const Bytes_t edid = Random(256, 12);
    EXPECT_EQ(0, Run([&] { return write(Binary(edid)); }));
    LtFlash::SetTableWait(previous);
    EXPECT_EQ((std::vector<unsigned>{500, 600, 600, 500}), waits);
    EXPECT_EQ(edid, board.Lt8668sx().Flash().Read(0x70000, 256));
}

TEST_F(FlashDriver, Lt8668sxReadBackToAFileAndPlaceholders)
{
    SimBoard::Lt8668sxModel& chip = board.Lt8668sx();
    const Bytes_t firmware = Random(0x10000, 12);
    chip.Flash().Load(0, firmware);
    const lt_driver_entry_t* table = lt8668sx_get_driver_address_table();
    // These entries do nothing but return 0. They keep their places so that the indexes of the
    // other entries hold.
    for (int entry : {0, 1, 2, 4})
        EXPECT_EQ(0, reinterpret_cast<lt8668sx_placeholder_t>(table[entry])()) << entry;
    EXPECT_EQ(0, Run([&] { return reinterpret_cast<lt8668sx_fw_readback_t>(table[LT8668SX_ENTRY_FW_READBACK])(); }));
    // The read-back writes the whole 64 KiB to a file, the last byte included, hence the count of
    // 65,536.
    const std::string file = root.Read(LT8668SX_FW_READBACK_FILE);
    EXPECT_TRUE(Bytes_t(file.begin(), file.end()) == firmware);
    EXPECT_TRUE(Printed("lt8668sx_fw_count=65536\n"));
}

TEST_F(FlashDriver, Lt86121exProgramsWithTheCrcAndKnowsItsVersion)
{
    SimBoard::Lt86121exModel& chip = board.Lt86121ex();
    chip.SetFirmwareVersion(1, 2);
    auto update = reinterpret_cast<lt86121ex_fw_update_t>(lt86121ex_get_driver_address_table()[LT86121EX_ENTRY_FW_UPDATE]);
    EXPECT_EQ(2, Run([&] { return update(Binary(Random(100, 13)), V12); }));
    EXPECT_TRUE(Printed("lt86121ex firmware current version=1.2, it is the latest already!\n"));
    EXPECT_EQ(0u, chip.Flash().EraseCount());

    // The chip is now newer than the image and is flashed all the same: only an equal version
    // stops the update, not a higher one.
    chip.SetFirmwareVersion(1, 3);
    const Bytes_t image = Random(70, 14);
    EXPECT_EQ(0, Run([&] { return update(Binary(image), V12); }));
    EXPECT_TRUE(Printed("open file: /tmp/image.bin\n")) << printed;
    EXPECT_TRUE(Printed("lt86121ex_fw_count=70\n"));
    EXPECT_EQ(image, chip.Flash().Read(0, 70));
    // The CRC is at the fixed offset 0xFFFF, whatever the length of the image.
    EXPECT_EQ(LtFlash::FirmwareCrc(image.data(), image.size(), 65535), chip.Flash().Read(0xFFFF, 1)[0]);
    EXPECT_EQ(lt86121ex_fw_crc, chip.Flash().Read(0xFFFF, 1)[0]);
    EXPECT_TRUE(chip.Faults().empty());

    // The model's version is still 1.3, so the same update runs again and gets as far as the
    // check.
    chip.Flash().InjectProgramFault(3);
    EXPECT_EQ(1, Run([&] { return update(Binary(image), V12); }));
    EXPECT_TRUE(Printed("lt86121ex firmware check failed i=3, lt86121ex_fw_datas[i]=")) << printed;
}

TEST_F(FlashDriver, AbsentChipFailsTheUpdate)
{
    // Without a device at this address each transfer fails, yet the driver runs on to its
    // read-back, and the mismatch there makes the update return 1.
    SimBoard::I2cBus::Bus0().Detach(0x4D);
    Bytes_t image = Random(40, 15);
    // The first byte is fixed because the expected message prints it, as the register of the
    // failed write.
    image[0] = 0x5A;
    EXPECT_EQ(1, Run([&] { return lt86121ex_fw_update(Binary(image), V12); }));
    EXPECT_TRUE(Printed("index[0] i2c_write: write register 0x5a error, ret = 0xffffffff.")) << printed;
    EXPECT_TRUE(Printed("lt86121ex firmware check failed i=0")) << printed;
}

TEST_F(FlashDriver, Lt9611uxcProgramsAndVerifies)
{
    SimBoard::Lt9611uxcModel& chip = board.Lt9611uxc();
    chip.SetFirmwareVersion(1, 2, 3);
    // This driver compares three numbers, not two.
    const char version[] = {1, 2, 3};
    EXPECT_EQ(2, Run([&] { return LT9611UX_Firmware_Upgrade(Binary(Random(10, 16)), version); }));
    EXPECT_TRUE(Printed("LT9611UX firmware current version=1.2.3, it is the latest already!\n")) << printed;
    EXPECT_EQ(0u, chip.Flash().EraseCount());

    chip.SetFirmwareVersion(1, 2, 2);
    // Old content again, over the 32 KiB this driver erases.
    chip.Flash().Load(0, Random(0x8000, 17));
    const Bytes_t image = Random(100, 18);
    EXPECT_EQ(0, Run([&] { return LT9611UX_Firmware_Upgrade(Binary(image), version); }));
    Bytes_t expected = image;
    // FF runs to the very last byte, where the other two drivers put their CRC.
    expected.resize(0x8000, 0xFF);
    EXPECT_EQ(expected, chip.Flash().Read(0, 0x8000)) << "no CRC";
    // The driver's limit of 768 pages for 24,576 bytes means 32 bytes a page, so 100 bytes take
    // three full pages and one of 4 bytes.
    EXPECT_EQ(4u, chip.Flash().ProgramCount());
    EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
    for (const char* line : {"LT9611UX_Version:", "fw version=0x02-0x12\n",
                             "LT9611UX firmware current version=1.2.2, try to update the new firmware!\n",
                             "LT9611UXC Chip ID:17, 4, 93\n", "page = 4\n", "filesize = 100\n",
                             "Firmware Upgrade Successful!\n"})
        EXPECT_TRUE(Printed(line)) << line << " in\n" << printed;

    // Offset 99 is the last byte of the image, in the short last page, so the check has to reach
    // the end to notice.
    chip.Flash().InjectProgramFault(99);
    EXPECT_EQ(1, Run([&] { return LT9611UX_Firmware_Upgrade(Binary(image), version); }));
    EXPECT_TRUE(Printed("Firmware Upgrade Fail!\n"));
}

TEST_F(FlashDriver, Lt9611uxcRefusesAnImageBeyond768PagesBeforeErasing)
{
    SimBoard::Lt9611uxcModel& chip = board.Lt9611uxc();
    const Bytes_t old = Random(0x8000, 19);
    chip.Flash().Load(0, old);
    // Differs from the chip's version, so that the result comes from the size check and is not the
    // 2 of an equal version.
    const char version[] = {9, 9, 9};
    // 768 pages of 32 bytes are 24,576; this image is one byte longer.
    EXPECT_EQ(1, Run([&] { return LT9611UX_Firmware_Upgrade(Binary(Random(24577, 20)), version); }));
    EXPECT_TRUE(Printed("File size is out of range!\n")) << printed;
    EXPECT_EQ(1, Run([&] { return LT9611UX_Firmware_Upgrade(Binary({}), version); }));
    EXPECT_EQ(0u, chip.Flash().EraseCount());
    EXPECT_EQ(old, chip.Flash().Read(0, 0x8000));

    // The page writer keeps its own limit.
    const Bytes_t big(24577, 0);
    // WriteData is called directly, past the size check of the upgrade. The lambda returns 0 only
    // because Run expects an int.
    Run([&] { LT9611UX_WriteData(big.data(), static_cast<unsigned short>(big.size())); return 0; });
    EXPECT_EQ("File size is out of range!\n", printed);
    EXPECT_EQ(0u, chip.Flash().ProgramCount());
}

TEST_F(FlashDriver, StartUpUpdateFromTheImageDirectory)
{
    // What a bridge class's UpdateFirmware() does, end to end with an image made by objcopy.
    SimBoard::Lt86121exModel& chip = board.Lt86121ex();
    // The chip has 1.1 and the image's file name says V1.2, so the first update has to flash.
    chip.SetFirmwareVersion(1, 1);
    std::ifstream hex(std::string(QRL_HEX_FIXTURES) + "/plain.hex"), ref(std::string(QRL_HEX_FIXTURES) + "/plain.ref");
    std::stringstream hexText, refBytes;
    hexText << hex.rdbuf();
    refBytes << ref.rdbuf();
    root.Write("/srv/lontium/LT86121EX_V1.2_release.hex", hexText.str());
    DataConvertor convertor;
    // Update converts the image to a binary and passes its path and version to this function.
    auto flash = [](const char* bin, const unsigned char* version) { return lt86121ex_fw_update(bin, version); };

    EXPECT_EQ(0, Run([&] { return LontiumFirmware::Update(convertor, LontiumFirmware::LT86121EX_IMAGE, flash); }));
    const std::string image = refBytes.str();
    // Fixes the size so that an unreadable fixture stops the test here and does not compare as an
    // empty image.
    ASSERT_EQ(20000u, image.size());
    EXPECT_TRUE(Bytes_t(image.begin(), image.end()) == chip.Flash().Read(0, 20000));
    // The intermediate binary is removed once the update is done.
    EXPECT_FALSE(root.Exists("/tmp/lt86121ex.bin"));

    // Flashing does not change the version the model reports, so the test sets what a restarted
    // chip would say.
    chip.SetFirmwareVersion(1, 2);
    EXPECT_EQ(2, Run([&] { return LontiumFirmware::Update(convertor, LontiumFirmware::LT86121EX_IMAGE, flash); }));
    EXPECT_EQ(2u, chip.Flash().EraseCount()) << "the second start flashes nothing";
}
