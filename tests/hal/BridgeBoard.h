#pragma once
// The simulated board under the HDMI bridge-chip classes: a private system
// root, sysfs GPIO with the chips' reset lines wired to their models, both
// I2C buses and the GPIO access; the classes' own log lines are captured at
// every level.

#include "gpio/GpioController.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"

#include "LogCapture.h"
#include "TempRoot.h"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class BridgeBoard : public ::testing::Test {
protected:
    explicit BridgeBoard(const std::string& category)
        : log(category), m_Category(log4cpp::Category::getInstance(category))
    {
        devices.ConnectResetLines(sysfs);
        root.Write("/tmp/.keep", "");
        m_Category.setPriority(log4cpp::Priority::DEBUG);
    }
    ~BridgeBoard() override { m_Category.setPriority(log4cpp::Priority::NOTSET); }

    // Register writes as {page, register, value}.
    using Writes_t = std::vector<std::tuple<int, int, int>>;
    static Writes_t Writes(const SimBoard::RegisterChip& chip)
    {
        Writes_t writes;
        for (const auto& a : chip.Journal())
            if (a.write)
                writes.emplace_back(a.page, a.reg, a.value);
        return writes;
    }
    // The registers read, in order, as {page, register}.
    static std::vector<std::pair<int, int>> Reads(const SimBoard::RegisterChip& chip)
    {
        std::vector<std::pair<int, int>> reads;
        for (const auto& a : chip.Journal())
            if (!a.write)
                reads.emplace_back(a.page, a.reg);
        return reads;
    }
    // The levels a GPIO line was driven to ("0"/"1" value writes), in order.
    std::string Levels(unsigned gpio) const
    {
        std::string levels;
        for (const auto& w : sysfs.Journal())
            if (w.gpio == gpio && w.attribute == "value")
                levels += w.text;
        return levels;
    }
    // A frame of the HDMI transmitter's command mailbox as its model records
    // it: 'W' 'F' code ':', the payload, zeros up to 34 bytes.
    static std::vector<uint8_t> MailboxFrame(char code, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> frame = {'W', 'F', static_cast<uint8_t>(code), ':'};
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(34, 0);
        return frame;
    }
    // The chip class, made on first use on the bus; its start-up accesses
    // are left out of the chip model's journal and of the captured log.
    template <typename Hal>
    Hal& Made(std::unique_ptr<Hal>& hal, I2cCommunicator& bus, SimBoard::RegisterChip& chip)
    {
        if (!hal) {
            hal = std::make_unique<Hal>(bus, gpio);
            chip.ClearJournal();
            log.Clear();
        }
        return *hal;
    }
    template <typename F>
    static long Millis(F&& run)
    {
        const auto start = std::chrono::steady_clock::now();
        run();
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    }

    TestSupport::TempRoot root;
    SimBoard::SysfsGpio sysfs;
    SimBoard::BoardDevices devices;
    I2cCommunicator bus0{"/dev/i2c-0"};
    I2cCommunicator bus1{"/dev/i2c-1"};
    GpioController gpio;
    TestSupport::LogCapture log;

private:
    log4cpp::Category& m_Category;
};
