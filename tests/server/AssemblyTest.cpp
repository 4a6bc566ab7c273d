// The assembled server on the simulated board: the bridge chips built in
// their place and identified, and the unit-wide settings, test mode, status
// monitor, unit mode and reset key driven through trmctl.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using ServerTest::ReadFile;
using ServerTest::ServerProcessTest;
using ServerTest::ToolResult;
using ServerTest::WaitFor;

const char* const GREEN_LED = "/sys/class/gpio/gpio337/value";
const char* const AMBER_LED = "/sys/class/gpio/gpio338/value";
const char* const RESET_KEY = "/sys/class/gpio/gpio364/value";

class AssemblyTest : public ServerProcessTest {
protected:
    // The levels of the green and the amber LED, as "10" or "01".
    std::string Leds() { return ReadFile(root + GREEN_LED).substr(0, 1) + ReadFile(root + AMBER_LED).substr(0, 1); }
    size_t LogCount(const std::string& text)
    {
        const std::string log = ServerLog();
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            ++n;
        return n;
    }
};

TEST_F(AssemblyTest, BridgeChipsAreIdentifiedAndTheUnitWideIndicatorsFollowTheirVariables)
{
    // A receiver (the sample board's image link is the receive image).
    BoardFile("/var/config/save/Unit.0", R"({"unitMode": "1"})");
    DebugLog({"qrl.lt8668sxcontrolhal", "qrl.lt9611uxccontrolhal", "qrl.lt86121excontrolhal", "qrl.simboard.led"});
    Start();
    EXPECT_EQ(Value("testmodedecodeEnable.1"), "2") << "the receiver's test mode";
    EXPECT_EQ(Value("testmodeencodeEnable.1"), "");
    // Every start marks the boot as good (the unit-wide settings start just
    // after the status is published).
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(root + "/media/bootconf/boot_failure_cnt") == "boot_failure_cnt=0\n\n"; }));
    EXPECT_TRUE(WaitFor([&] { return Leds() == "10"; })) << Leds();

    // Two alarms, cleared one after the other.
    const struct {
        const char* set;
        const char* status;
        const char* leds;
    } alarms[] = {{"alarmState.2=3", "2", "01"}, {"alarmState.5=3", "2", "01"}, {"alarmState.2=1", "2", "01"},
                  {"alarmState.5=1", "1", "10"}};
    for (const auto& a : alarms) {
        ASSERT_EQ(Ctl({"set", a.set}).status, 0) << a.set;
        EXPECT_TRUE(WaitFor([&] { return Value("unitStatus.0") == a.status && Leds() == a.leds; }))
            << a.set << ": " << Value("unitStatus.0") << " " << Leds();
    }

    // Dark mode on, then off again.
    ASSERT_EQ(Ctl({"set", "unitDarkMode.0=1"}).status, 0);
    ASSERT_EQ(Ctl({"set", "unitDarkMode.0=2"}).status, 0);

    // The identification LED blinks (amber while the unit is normal), then
    // gives the LEDs back to the status.
    ASSERT_EQ(Ctl({"set", "unitUidLed.0=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Leds() == "01"; }));
    ASSERT_EQ(Ctl({"set", "unitUidLed.0=2"}).status, 0);
    EXPECT_EQ(Leds(), "10");

    // Time zone: a zone of the tree is written for the system; anything else
    // is refused to the client and changes nothing.
    ASSERT_EQ(Ctl({"set", "datetimeTimeZone.0=Europe/Zurich"}).status, 0);
    EXPECT_EQ(ReadFile(root + "/etc/timezone"), "/etc/zoneinfo/Europe/Zurich\n");
    for (const char* hostile : {"datetimeTimeZone.0=../../x", "datetimeTimeZone.0=UTC;reboot",
                                "datetimeTimeZone.0=Mars/Olympus"}) {
        const ToolResult r = Ctl({"set", hostile});
        EXPECT_EQ(r.status, 1) << hostile;
        EXPECT_NE(r.err.find("time zone"), std::string::npos) << hostile << ": " << r.err;
    }
    EXPECT_EQ(Value("datetimeTimeZone.0"), "Europe/Zurich");
    EXPECT_EQ(ReadFile(root + "/etc/timezone"), "/etc/zoneinfo/Europe/Zurich\n");

    // The log is complete once the server has ended.
    EXPECT_EQ(Stop(), 0);
    const std::string log = ServerLog();
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    // The bridge chips were built in their place and identified.
    for (const char* identity : {"LT8668SX chip ID = 0x", "LT9611UX Chip ID = 0x", "LT86121EX chip ID = 0x"}) {
        const size_t at = log.find(identity);
        ASSERT_NE(at, std::string::npos) << identity << "\n" << log;
        EXPECT_EQ(log.compare(log.find(" is ", at), 12, " is correct\n"), 0) << log.substr(at, 80);
    }
    EXPECT_NE(log.find("recorded: mount /dev/mmcblk0p2 /media/bootconf/"), std::string::npos) << log;
    // The coloured LEDs: lit at start (dark mode off), every driver reset by
    // dark mode on, lit again.
    EXPECT_EQ(LogCount("LED driver 0x34: colour 2 of channel group 0 at 64"), 2u) << log;
    EXPECT_EQ(LogCount("LED driver 0x35: colour 1 of channel group 2 at 31"), 2u) << log;
    const size_t dark = log.find("LED driver 0x32: colour 2 of channel group 2 at 64");
    for (const char* driver : {"0x32", "0x33", "0x34", "0x35"})
        EXPECT_NE(log.find(std::string("LED driver ") + driver + ": reset", dark + 1), std::string::npos) << driver;
}

TEST_F(AssemblyTest, TransmitterTestModeStatusMonitorUnitModeChangeAndResetKey)
{
    ASSERT_EQ(ServerTest::RunTool({"/bin/sh", ServerTest::SOURCE + "/scripts/sim-board", "--mode", "tx", root}, dir)
                  .status, 0);
    BoardFile("/var/config/save/Unit.0", R"({"unitMode": "2"})");
    DebugLog({"qrl.QuorlinServer"});
    Start();
    EXPECT_EQ(Value("testmodedecodeEnable.1"), "") << "the transmitter's test mode only";
    // The reset key is held from now on: its third poll, seconds later,
    // runs the reset sequence while the steps below go on.
    BoardFile(RESET_KEY, "0");

    // Test mode: the input selection register, then the pattern's format.
    ASSERT_EQ(Ctl({"set", "testmodeencodeEnable.1=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x91028) == 1; }));
    for (const char* status : {"testmodeencodeVideoFormat.1", "testmodeencodeVideoChromaFormat.1",
                               "testmodeencodeVideoColorDepth.1"})
        EXPECT_TRUE(WaitFor([&] { return !Value(status).empty(); })) << status;

    // The status monitor logs a send-side register change at its next pass.
    SetRegister(0x9021c, 0x1ff);
    ASSERT_EQ(Ctl({"set", "statusmonitorState.0=1"}).status, 0);

    // A change of unit mode between two modes re-points the image and
    // latches the profile reboot.
    ASSERT_EQ(Ctl({"set", "unitMode.0=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return fs::read_symlink(root + "/rfs/active/boot/system.bit") == "lite_receive.bit"; }));

    // The reset sequence ran (while the monitor made its pass).
    EXPECT_TRUE(WaitFor([&] { return fs::exists(root + "/media/bootconf/boot_caused_by_reset"); }));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(root + "/var/config/save/Unit.0"); })) << "settings reset";
    BoardFile(RESET_KEY, "1");
    EXPECT_EQ(ReadFile(root + "/media/bootconf/boot_caused_by_reset"), "boot_caused_by_reset=1\n\n");

    EXPECT_EQ(Stop(), 0);
    const std::string log = ServerLog();
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR statusMonitor: RTP output copy overflow error from 0x0 to 0xff"), std::string::npos)
        << log;
    EXPECT_NE(log.find("m_ApplyProfile = 0 m_UnitModeChanged = 1"), std::string::npos) << log;
    const size_t pressed = log.find("The reset key button is pressed, factory reset and restart unit.");
    ASSERT_NE(pressed, std::string::npos) << log;
    size_t at = pressed;
    for (const char* step : {"recorded: mount /dev/mmcblk0p2 /media/bootconf/", "recorded: umount /media/bootconf/",
                             "persisted settings cleared", "recorded: /usr/sbin/default",
                             "recorded: /usr/sbin/reboot.sh"}) {
        at = log.find(step, at);
        EXPECT_NE(at, std::string::npos) << step << "\n" << log.substr(pressed);
        if (at == std::string::npos)
            break;
    }
}

} // namespace
