// The simulated board's device models, driven at the wire level and through
// the simulated i2c-dev interface.

#include "simboard/BoardDevices.h"
#include "simboard/I2cDev.h"
#include "simboard/SysfsGpio.h"

#include "TempRoot.h"

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace SimBoard;

namespace {

// Register writes and reads as the wire carries them.
void Write(I2cDevice& chip, std::vector<uint8_t> bytes)
{
    // A fatal assertion leaves just this helper, not the calling test, which goes on after a
    // refused write. The first byte is the register, the rest is data.
    ASSERT_TRUE(chip.OnWrite(bytes.data(), bytes.size()));
}

uint8_t Read(I2cDevice& chip, uint8_t reg)
{
    uint8_t value = 0;
    chip.OnWrite(&reg, 1);
    chip.OnRead(&value, 1);
    return value;
}

} // namespace

TEST(SimRegisterChip, PointerAdvancesOverRegistersButNotOverPorts)
{
    Lt8668sxModel chip;
    Write(chip, {0x10, 1, 2, 3});
    EXPECT_EQ(2, chip.Get(0xE0, 0x11));
    EXPECT_EQ(3, chip.Get(0xE0, 0x12));

    // The write-data port of the flash takes a whole block at one register.
    Write(chip, {0x5A, 0x04});
    // If the pointer advanced here, 0xA1 would overwrite the 0x04 in 0x5A and 0xA2 would show up
    // in 0x5B, which is what the two checks below exclude.
    Write(chip, {0x59, 0xA0, 0xA1, 0xA2});
    EXPECT_EQ(0x04, chip.Get(0xE0, 0x5A)) << "port bytes must not spill into the next registers";
    EXPECT_EQ(0x00, chip.Get(0xE0, 0x5B));
    // The pointer does advance here, so 0x01 goes to 0x5C and 0x00 to 0x5D, the low bytes of flash
    // address 0x100. The address has to stand before 0x10 in 0x5A starts the program.
    Write(chip, {0x5C, 0x01, 0x00});
    Write(chip, {0x5A, 0x10});
    EXPECT_EQ((std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xFF}), chip.Flash().Read(0x100, 4));
}

TEST(SimRegisterChip, PagesWindowQueuedReadsAndJournal)
{
    Lt8668sxModel chip;
    Write(chip, {0xFF, 0xE1});
    EXPECT_EQ(1u, chip.Faults().size()) << "page 0xE1 selected with the window closed";
    chip.ClearFaults();

    // The window is opened through 0xEE on page 0xE0, so that page is selected first; selecting
    // 0xE1 afterwards raises no fault.
    Write(chip, {0xFF, 0xE0});
    Write(chip, {0xEE, 0x01});
    Write(chip, {0xFF, 0xE1});
    EXPECT_TRUE(chip.Faults().empty());
    EXPECT_EQ(0x19, Read(chip, 0x00));
    EXPECT_EQ(0x01, Read(chip, 0x01));
    EXPECT_EQ(0xE1, chip.Page());

    // Queued answers go out before the stored value, and the Set that follows does not displace
    // them: three reads take 3, 3 and 1, and the fourth and fifth find 9.
    chip.QueueReads(0xE1, 0x05, {3, 3, 1});
    chip.Set(0xE1, 0x05, 9);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 5; ++i)
        seen.push_back(Read(chip, 0x05));
    EXPECT_EQ((std::vector<uint8_t>{3, 3, 1, 9, 9}), seen);
    EXPECT_EQ(5u, chip.ReadCount(0xE1, 0x05));
    EXPECT_EQ((std::vector<uint8_t>{0xE1, 0xE0, 0xE1}), chip.WrittenValues(0xE0, 0xFF));
}

TEST(SimFlash, EraseNeedsWriteEnableAndProgramOnlyClearsBits)
{
    FlashController flash;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& f) { faults.push_back(f); };
    flash.Load(0x8000, {0x00, 0x00});

    flash.Command(0x01, 0, 0x8001, fault);
    EXPECT_EQ(0u, flash.EraseCount());
    EXPECT_EQ(1u, faults.size());

    flash.Command(0x04, 0, 0, fault);
    // The address need not be the start of the block: erasing at 0xFFFF also resets the bytes
    // loaded at 0x8000, which lie in the same block.
    flash.Command(0x01, 0, 0xFFFF, fault);
    EXPECT_EQ(1u, flash.EraseCount());
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF}), flash.Read(0x8000, 2));
    // An erase uses up the write enable, which is why a later erase or program needs its own
    // command 0x04 first.
    EXPECT_FALSE(flash.WriteEnabled());

    // Without write enable the FIFO is dropped.
    flash.PushData(0x12, fault);
    // Besides leaving the flash as it is, the dropped program must discard 0x12; were it still
    // queued, it would be the first byte of the next program at 0x8000. No fault is counted for
    // it.
    flash.Command(0x10, 0xDF, 0x8000, fault);
    EXPECT_EQ(0xFF, flash.Read(0x8000, 1)[0]);

    flash.Command(0x04, 0, 0, fault);
    flash.PushData(0x0F, fault);
    flash.Command(0x10, 0xDF, 0x8000, fault);
    flash.Command(0x04, 0, 0, fault);
    flash.PushData(0xF1, fault);
    // Programming can clear bits but not set them: 0x0F is already stored, so 0xF1 leaves 0x0F &
    // 0xF1 = 0x01.
    flash.Command(0x10, 0xDF, 0x8000, fault);
    EXPECT_EQ(0x01, flash.Read(0x8000, 1)[0]);
    EXPECT_EQ(2u, faults.size()) << "the second program was over a byte not erased";

    // One read command fills the FIFO with 32 bytes: one is popped here and 31 in the loop, so the
    // pop after that finds it empty, returns 0xFF and adds the third fault.
    flash.Command(0x10, FlashController::READ_MODE, 0x8000, fault);
    EXPECT_EQ(0x01, flash.PopData(fault));
    for (int i = 1; i < 32; ++i)
        flash.PopData(fault);
    EXPECT_EQ(0xFF, flash.PopData(fault));
    EXPECT_EQ(3u, faults.size()) << "read FIFO read while empty";

    for (int i = 0; i < 33; ++i)
        flash.PushData(0, fault);
    EXPECT_EQ(4u, faults.size()) << "write FIFO overflow";
}

TEST(SimLt86121ex, MailboxEchoesFlagsTakesFramesAndCanStall)
{
    Lt86121exModel chip;
    chip.SetResponse({0x4F, 0x4B});
    // A transaction has two steps: 0x01 in 0xDE asks for the mailbox and 0xAE echoes 1; after the
    // frame is written, 0x02 hands it over and 0xAE echoes 2.
    Write(chip, {0xDE, 0x01});
    EXPECT_EQ(1, Read(chip, 0xAE));
    Write(chip, {0xB0, 'W', 'F', '8', ':'});
    Write(chip, {0xDE, 0x02});
    EXPECT_EQ(2, Read(chip, 0xAE));
    ASSERT_EQ(1u, chip.Commands().size());
    const std::vector<uint8_t> frame = chip.Commands()[0];
    ASSERT_EQ(34u, frame.size());
    EXPECT_EQ('8', frame[2]);
    EXPECT_EQ(0x4F, chip.Get(0xE0, 0x85));
    EXPECT_EQ(0x4B, chip.Get(0xE0, 0x86));

    // The first step still works and the second stalls, so 0xAE stays at 1 and no second command
    // is recorded.
    chip.StallMailbox(false, true);
    Write(chip, {0xDE, 0x01});
    Write(chip, {0xDE, 0x02});
    EXPECT_EQ(1, Read(chip, 0xAE));
    EXPECT_EQ(1u, chip.Commands().size());

    chip.StallMailbox(true, false);
    // 0xAE still holds the 1 of the stalled transaction, so it is zeroed by hand; otherwise the
    // check for 0 could not show that the first step is ignored.
    chip.Set(0xE0, 0xAE, 0);
    Write(chip, {0xDE, 0x01});
    EXPECT_EQ(0, Read(chip, 0xAE));

    chip.SetChipId({0x19, 0x01, 0xE3});
    EXPECT_EQ((std::vector<uint8_t>{0x19, 0x01, 0xE3}), chip.ChipId());
}

TEST(SimLt8668sx, InfoFrameWindowCapturesTheSelectedType)
{
    Lt8668sxModel chip;
    chip.SetInfoFrame(0x84, {0x84, 0x01, 0x0A, 0x53, 0x11});
    Write(chip, {0xFF, 0xE0});
    Write(chip, {0xEE, 0x01});
    Write(chip, {0xFF, 0xF0});
    // Writing the type to 0x0E copies that frame to 0xC2 onwards, so byte 4, 0x11, appears at
    // 0xC6. A type without a frame must read 0 there, not the previous frame.
    Write(chip, {0x0E, 0x84});
    EXPECT_EQ(0x84, Read(chip, 0xC2));
    EXPECT_EQ(0x11, Read(chip, 0xC6));
    Write(chip, {0x0E, 0x87});
    EXPECT_EQ(0x00, Read(chip, 0xC2)) << "no HDR InfoFrame held";
}

TEST(SimLt9611uxc, DownstreamEdidAndCecFrames)
{
    Lt9611uxcModel chip;
    std::vector<uint8_t> edid(256);
    // Falling values make each byte tell its offset: with 0x07 in 0x0A the window starts at offset
    // 7, where 255 - 7 gives 248.
    for (size_t i = 0; i < edid.size(); ++i)
        edid[i] = static_cast<uint8_t>(255 - i);
    chip.SetDownstreamEdid(edid);
    Write(chip, {0xFF, 0x80});
    Write(chip, {0xEE, 0x01});
    Write(chip, {0xFF, 0xB0});
    Write(chip, {0x0B, 0x10});
    Write(chip, {0x0A, 0x07});
    EXPECT_EQ(248, Read(chip, 0xB0));

    // 0x41 takes the length 2, and the two frame bytes follow in 0x42 and 0x43. The write to 0x24
    // sends them, so it must come last.
    Write(chip, {0x41, 0x02, 0x40, 0x36});
    Write(chip, {0x24, 0x40});
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0x40, 0x36}}), chip.CecFrames());

    chip.SetFirmwareVersion(1, 2, 3);
    EXPECT_EQ(0x12, chip.Get(0xB0, 0x21));
    EXPECT_EQ(0x03, chip.Get(0xB0, 0x20));
}

TEST(SimLedDriver, ResetClearsEveryChannel)
{
    LedDriverModel led;
    Write(led, {0x00, 0x40});
    Write(led, {0x17, 0x80});
    EXPECT_TRUE(led.Enabled());
    EXPECT_EQ((std::array<uint8_t, 3>{0x80, 0, 0}), led.Levels(1));
    Write(led, {0x3F, 0xFF});
    EXPECT_FALSE(led.Enabled());
    EXPECT_EQ((std::array<uint8_t, 3>{0, 0, 0}), led.Levels(1));
    EXPECT_EQ(1u, led.ResetCount());
}

TEST(SimI2cDev, KernelRequestsReachTheDevicesAtTheirAddresses)
{
    BoardDevices board;
    int fd = I2cDev::Open("/dev/i2c-1");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(I2cDev::Owns(fd));
    EXPECT_EQ(0, I2cDev::Ioctl(fd, I2C_SLAVE_FORCE, 0x35));
    // 0x80 is one past the largest 7-bit address. The refusal must leave 0x35 selected, because
    // the SMBus write below goes out without selecting it again.
    EXPECT_EQ(-1, I2cDev::Ioctl(fd, I2C_SLAVE, 0x80));
    EXPECT_EQ(EINVAL, errno);

    i2c_smbus_data data{};
    data.byte = 0x40;
    i2c_smbus_ioctl_data req{I2C_SMBUS_WRITE, 0x00, I2C_SMBUS_BYTE_DATA, &data};
    EXPECT_EQ(0, I2cDev::Ioctl(fd, I2C_SMBUS, reinterpret_cast<unsigned long>(&req)));
    EXPECT_TRUE(board.Led(0x35).Enabled());
    EXPECT_FALSE(board.Led(0x34).Enabled());

    // The old block read always reads a whole block.
    data.block[0] = 4;
    // A length of 4 is asked for and 32 comes back, so the caller's buffer has to hold a full
    // block whatever it requests; i2c_smbus_data does.
    i2c_smbus_ioctl_data block{I2C_SMBUS_READ, 0x00, I2C_SMBUS_I2C_BLOCK_BROKEN, &data};
    EXPECT_EQ(0, I2cDev::Ioctl(fd, I2C_SMBUS, reinterpret_cast<unsigned long>(&block)));
    EXPECT_EQ(32, data.block[0]);

    uint8_t byte = 0;
    i2c_msg msg{0x50, I2C_M_RD, 1, &byte};
    i2c_rdwr_ioctl_data rdwr{&msg, 1};
    EXPECT_EQ(-1, I2cDev::Ioctl(fd, I2C_RDWR, reinterpret_cast<unsigned long>(&rdwr)));
    EXPECT_EQ(ENXIO, errno) << "no device at 0x50";
    msg.addr = 0x35;
    EXPECT_EQ(1, I2cDev::Ioctl(fd, I2C_RDWR, reinterpret_cast<unsigned long>(&rdwr)));
    EXPECT_EQ(-1, I2cDev::Ioctl(fd, 0x1234, 0));
    EXPECT_EQ(ENOTTY, errno);

    EXPECT_EQ(0, I2cDev::Close(fd));
    EXPECT_FALSE(I2cDev::Owns(fd));
    EXPECT_EQ(-1, I2cDev::Open("/dev/i2c-2"));
    I2cBus::Bus0().SetNodePresent(false);
    EXPECT_EQ(-1, I2cDev::Open("/dev/i2c-0"));
    // The buses are shared by the whole process, so the node is put back, or later tests could not
    // open it.
    I2cBus::Bus0().SetNodePresent(true);
}

TEST(SimI2cBus, ModelsStaySoundWhenTestsPokeThemDuringTransfers)
{
    BoardDevices board;
    // The two threads write different registers, 0x16 here and 0x17 below, so the number of
    // journal entries for 0x16 is exact: 2000 if none is lost.
    std::thread host([&] {
        for (int i = 0; i < 2000; ++i) {
            uint8_t msg[2] = {0x16, static_cast<uint8_t>(i)};
            I2cBus::Msg m{0x32, false, msg, 2};
            I2cBus::Bus1().Transfer(&m, 1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        board.Led(0x32).Set(0, 0x17, static_cast<uint8_t>(i));
        (void)board.Led(0x32).Levels(0);
    }
    host.join();
    EXPECT_EQ(2000u, board.Led(0x32).WrittenValues(0, 0x16).size());
}

TEST(SimBoardDevices, DetachMakesAChipAbsentAndDestructionDetachesAll)
{
    {
        BoardDevices board;
        EXPECT_NE(nullptr, I2cBus::Bus0().Device(0x4D));
        I2cBus::Bus1().Detach(0x43);
        uint8_t reg = 0;
        I2cBus::Msg m{0x43, false, &reg, 1};
        // Transfer returns the negative error itself, unlike I2cDev::Ioctl, which returns -1 and
        // sets errno.
        EXPECT_EQ(-ENXIO, I2cBus::Bus1().Transfer(&m, 1));
    }
    for (uint16_t a : {0x4D, 0x2B})
        EXPECT_EQ(nullptr, I2cBus::Bus0().Device(a));
    for (uint16_t a : {0x43, 0x32, 0x33, 0x34, 0x35})
        EXPECT_EQ(nullptr, I2cBus::Bus1().Device(a));
}

TEST(SimSysfsGpio, ExportCreatesTheLineAsTheKernelWould)
{
    TestSupport::TempRoot root;
    SysfsGpio gpio;
    EXPECT_TRUE(root.Exists("/sys/class/gpio/export"));
    Sysfs::Written("/sys/class/gpio/export", "364");
    EXPECT_EQ("in", root.Read("/sys/class/gpio/gpio364/direction"));
    EXPECT_EQ("0", root.Read("/sys/class/gpio/gpio364/value"));
    // The 1 is put into the file directly, so a second export that set the line up afresh would
    // show as 0.
    root.Write("/sys/class/gpio/gpio364/value", "1");
    Sysfs::Written("/sys/class/gpio/export", "364");
    EXPECT_EQ("1", root.Read("/sys/class/gpio/gpio364/value")) << "a second export changes nothing";
    Sysfs::Written(root.Host("/sys/class/gpio/gpio364/direction"), "out");
    EXPECT_EQ("0", gpio.Value(364)) << "an output starts low";
    // A text that is no number leaves no trace, neither in Exports nor in the journal, whose three
    // entries are the two exports and the direction.
    Sysfs::Written("/sys/class/gpio/export", "36x");
    EXPECT_EQ((std::vector<unsigned>{364, 364}), gpio.Exports());
    ASSERT_EQ(3u, gpio.Journal().size());
    EXPECT_EQ("direction", gpio.Journal()[2].attribute);
    gpio.SetInput(400, true);
    EXPECT_EQ("1", gpio.Value(400));
    EXPECT_EQ(2u, gpio.Exports().size()) << "set-up is no export";
}

TEST(SimLontiumChip, ResetLineHoldsTheChipAndAPulseRestartsIt)
{
    Lt86121exModel chip;
    Write(chip, {0xEE, 0x01});
    Write(chip, {0xFF, 0xE1});
    Write(chip, {0xDE, 0x01});
    chip.SetResetLine(false);
    uint8_t reg = 0x00;
    EXPECT_FALSE(chip.OnWrite(&reg, 1)) << "held in reset: no acknowledge";
    EXPECT_FALSE(chip.OnRead(&reg, 1));
    chip.SetResetLine(true);
    EXPECT_EQ(0u, chip.RestartCount()) << "a glitch shorter than the reset time";
    EXPECT_EQ(0xE1, chip.Page());

    chip.SetResetLine(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(LontiumChip::MIN_RESET_MS + 5));
    chip.SetResetLine(true);
    EXPECT_EQ(1u, chip.RestartCount());
    EXPECT_EQ(0xE0, chip.Page()) << "back on the default page";
    EXPECT_EQ(0, chip.Get(0xE0, 0xEE)) << "the access window closed";
    EXPECT_EQ(0, chip.Get(0xE0, 0xAE)) << "the mailbox flags cleared";
    EXPECT_EQ((std::vector<uint8_t>{0x19, 0x01, 0xE2}), chip.ChipId()) << "what the chip reports stays";
}

TEST(SimBoardDevices, ResetLinesFollowSysfsGpio)
{
    TestSupport::TempRoot root;
    SysfsGpio gpio;
    BoardDevices board;
    board.ConnectResetLines(gpio);
    const struct {
        unsigned line;
        LontiumChip& chip;
    } lines[] = {{334, board.Lt8668sx()}, {335, board.Lt9611uxc()}, {357, board.Lt86121ex()}};
    for (const auto& l : lines) {
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(l.line);
        Sysfs::Written("/sys/class/gpio/export", std::to_string(l.line));
        Sysfs::Written(dir + "/value", "0");
        EXPECT_FALSE(l.chip.HeldInReset()) << l.line << ": an input drives nothing";
        root.Write(dir + "/direction", "out");
        Sysfs::Written(dir + "/direction", "out");
        EXPECT_TRUE(l.chip.HeldInReset()) << l.line << ": an output starts low";
        std::this_thread::sleep_for(std::chrono::milliseconds(LontiumChip::MIN_RESET_MS + 5));
        Sysfs::Written(dir + "/value", "1");
        EXPECT_FALSE(l.chip.HeldInReset()) << l.line;
        EXPECT_EQ(1u, l.chip.RestartCount()) << l.line;
    }
}

TEST(SimLt86121ex, FrameWrittenWithoutTheMailboxIsAFault)
{
    Lt86121exModel chip;
    Write(chip, {0xB4, 0x01});
    ASSERT_EQ(1u, chip.Faults().size());
    EXPECT_EQ("mailbox register 0xB4 written without the mailbox", chip.Faults()[0]);
    Write(chip, {0xDE, 0x01});
    Write(chip, {0xB0, 'W', 'F', '8', ':'});
    Write(chip, {0xDE, 0x02});
    Write(chip, {0xA7, 0x01});
    EXPECT_EQ(1u, chip.Faults().size()) << "inside a transaction, and outside the frame, it is no fault";
}

TEST(SimLt9611uxc, TimingIsTakenOnRequestAndLostOnRestart)
{
    Lt9611uxcModel chip;
    Write(chip, {0xEE, 0x01});
    Write(chip, {0xFF, 0xD0});
    // The first entry is the register, so the 15 values fill 0x0D to 0x1B by pointer advance;
    // taken drops that entry again.
    std::vector<uint8_t> timing = {0x0D};
    for (uint8_t i = 1; i <= 15; ++i)
        timing.push_back(i);
    Write(chip, timing);
    EXPECT_TRUE(chip.Timing().empty()) << "not taken yet";
    Write(chip, {0xFF, 0xB0});
    Write(chip, {0x28, 0x80});
    const std::vector<uint8_t> taken(timing.begin() + 1, timing.end());
    EXPECT_EQ(taken, chip.Timing());
    chip.SetResetLine(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(LontiumChip::MIN_RESET_MS + 5));
    chip.SetResetLine(true);
    EXPECT_TRUE(chip.Timing().empty());
    EXPECT_EQ(0, chip.Get(0xD0, 0x0D));
    // TimingsTaken is a history and survives the restart that empties Timing.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{taken}), chip.TimingsTaken());
}
