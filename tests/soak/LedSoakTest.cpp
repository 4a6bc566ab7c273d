// The simulated board of a running server, driven as long as a busy unit
// drives its LEDs: its resident size stays where it was after the first
// writes.

#include "gpio/GpioController.h"
#include "hal/GpioLedController.h"
#include "hal/I2cLedController.h"
#include "hal/SimBoardSetup.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// Freed memory is used again at once instead of waiting in the sanitizer's
// quarantine, which would look like growth (the environment's options still
// apply on top).
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0";
}

namespace {

// This process's resident size in KiB.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

TEST(LedSoak, ResidentSizeStaysFlatOver100000LedWrites)
{
    // The board's sysfs files in memory where the machine has it (a disk
    // file system writes back every truncated file as it is closed).
    if (std::filesystem::is_directory("/dev/shm"))
        ::setenv("TMPDIR", "/dev/shm", 1);
    TestSupport::TempRoot root;
    const std::unique_ptr<SimBoardSetup> board = SimBoardSetup::SetUp();
    ASSERT_TRUE(board);
    GpioController gpio;
    GpioLedController statusLeds(gpio);
    I2cCommunicator i2c("/dev/i2c-1");
    I2cLedController colourLeds(i2c);

    // Each write turns an LED over: the status LEDs between normal and
    // alarm, the coloured ones on and off (dark mode).
    auto flip = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const bool on = i % 2 == 0;
            if (i % 4 == 0) {
                const bool normal = i % 8 == 0;
                ASSERT_EQ(statusLeds.TurnGreenLedOnOff(normal), 0);
                ASSERT_EQ(statusLeds.TurnAmberLedOnOff(!normal), 0);
            } else if (on) {
                colourLeds.TurnLedOn(I2cLedController::LED_USB1, I2cLedController::LED_COLOR_2, 25);
            } else {
                colourLeds.TurnLedOff(I2cLedController::LED_USB1);
            }
        }
    };
    const auto start = std::chrono::steady_clock::now();
    flip(0, 1000);
    const long first = ResidentKiB();
    ASSERT_GT(first, 0);
    flip(1000, 100000);
    const long last = ResidentKiB();
    EXPECT_LT(last - first, 3 * 1024) << first << " KiB after 1,000 writes, " << last << " KiB after 100,000";
    std::cout << "resident " << first << " -> " << last << " KiB in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    EXPECT_EQ(board->Devices().Led(0x34).Levels(2)[0], 0) << "the last write turned the LED off";
}

} // namespace
