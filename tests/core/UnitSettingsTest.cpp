// The unit-wide settings and indicators against the simulated GPIO (front
// LEDs, reset key) and LED-driver models, an in-process engine, a schedule
// on a manual clock and the command runner's journal.

#include "core/UnitSettings.h"
#include "gpio/GpioController.h"
#include "hal/GpioLedController.h"
#include "hal/I2cLedController.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"
#include "sys/CommandRunner.h"

#include "LogCapture.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include "zq/Clock.h"
#include "zq/Daemon.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Argv = Sys::Argv;
using TRM::COid;
using TRM::COp;

// Drives UnitSettings through an in-process server and simulated hardware, and checks what reaches
// the LEDs, files, image link, commands and variables. Build wires everything but does not call
// Start, so a test can try a single method or the whole start. Input arrives as client
// transactions or as direct HandleEvent calls. Slow follow-up work waits in a schedule on a manual
// clock and runs only when a test calls RunDue, directly or through Poll. The UID LED blinks on
// its own thread in real time, so those tests wait on the GPIO journal instead.
const unsigned GREEN = 334 + 3;
const unsigned AMBER = 334 + 4;
const unsigned RESET_KEY = 334 + 30;

using TestSupport::WaitFor;

// Operations handed directly to a service.
class Recorder : public TRM::ITrmHandler {
public:
    // Each operation becomes one text, for example label "updateRebootUnit", instance ".0" and
    // value "1" give "updateRebootUnit.0=1". The lock lets a service thread record while the test
    // reads.
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Ops.push_back(op.GetLabel() + op.GetInst().OidStr() + "=" + op.GetValueText());
    }
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<std::string> Ops()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Ops;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Ops;
};

class UnitWide : public ::testing::Test {
protected:
    // unitMode 2 with the link on the transmit image: setting 2 re-points nothing.
    void Build(unsigned unitMode = 2)
    {
        // Build may run several times in one test, so it first takes down the previous set, with
        // the unit going before the GPIO model and the server it works on. Resetting the server
        // separately also ends the old one before the new one is constructed.
        Sys::CommandRunner::SetSimHandler(nullptr);
        Sys::CommandRunner::ClearJournal();
        unit.reset();
        gpioSim.reset();
        server.reset();
        server.reset(new CoreTest::UnitServer(unitMode));
        // These groups hold variables of other components that the tests write or read back. The
        // instances must match the paths used later, such as analogaudioDirection.1 and
        // inputselectionPrimary.0.
        server->Group("DateTime", COid(0));
        server->Group("Utility", COid(0));
        server->Group("Profile", COid(0));
        server->Group("AnalogAudio", COid(1));
        server->Group("InputSelection", COid(0));
        server->Group("DanteAudioOutput", COid(1));
        gpioSim.reset(new SimBoard::SysfsGpio);
        // A high input is a released key and a low one a pressed key. It is set before the unit
        // exists so that no poll starts out with a pressed key.
        gpioSim->SetInput(RESET_KEY, true);
        unit.reset(new UnitSettings(server->Engine(), schedule, gpio, statusLeds, colourLeds, utility, update));
    }
    void TearDown() override
    {
        // The unit goes first, while the simulated GPIO and the engine it uses still exist.
        unit.reset();
        gpioSim.reset();
        server.reset();
        Sys::CommandRunner::SetSimHandler(nullptr);
    }
    // Green comes first: "10" is green alone, the normal state, and "01" is amber alone, the
    // alarm.
    std::string Leds() { return gpioSim->Value(GREEN) + gpioSim->Value(AMBER); }
    std::string Link() { return fs::read_symlink(server->Root().Host("/rfs/active/boot/system.bit")).string(); }
    // The clock moves one period at a time and due work runs after each step, so Poll(2) gives the
    // reset key two separate samples instead of one jump over both.
    void Poll(unsigned polls)
    {
        for (unsigned i = 0; i < polls; ++i) {
            clock.Advance(UnitSettings::RESET_KEY_PERIOD_MS);
            schedule.RunDue();
        }
    }
    // Front LED writes (gpio, value) since the last call.
    std::vector<std::pair<unsigned, std::string>> LedWrites()
    {
        // Other attributes and other pins are filtered out. Since the journal is emptied as well,
        // a call whose result is dropped serves to forget everything written so far.
        std::vector<std::pair<unsigned, std::string>> writes;
        for (const auto& w : gpioSim->Journal())
            if (w.attribute == "value" && (w.gpio == GREEN || w.gpio == AMBER))
                writes.emplace_back(w.gpio, w.text);
        gpioSim->ClearJournal();
        return writes;
    }

    // Declared before the schedule, which holds its address.
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    Recorder utility, update;
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<SimBoard::SysfsGpio> gpioSim;
    SimBoard::BoardDevices board;
    I2cCommunicator i2c{"/dev/i2c-1"};
    I2cLedController colourLeds{i2c};
    GpioController gpio;
    GpioLedController statusLeds{gpio};
    // Declared last and so destroyed first, before the schedule, recorders and LED controllers
    // passed to it.
    std::unique_ptr<UnitSettings> unit;
};

TEST_F(UnitWide, StartAppliesTheSettingsMarksTheBootAndArmsTheResetKey)
{
    Build();
    // The zone file and the value are both in place before Start: the check below expects Start to
    // apply a value that already exists, and a zone without a file would be refused.
    server->Root().Write("/etc/zoneinfo/Europe/Zurich", "TZif");
    server->Set("datetimeTimeZone", COid(0), "Europe/Zurich");
    unit->Start();
    EXPECT_EQ(server->Root().Read("/etc/timezone"), "/etc/zoneinfo/Europe/Zurich\n");
    EXPECT_EQ(Leds(), "10");
    // Dark mode off (2): the four coloured LEDs lit.
    EXPECT_EQ(board.Led(0x35).Levels(1), (std::array<uint8_t, 3>{31, 31, 31}));
    EXPECT_EQ(board.Led(0x33).Levels(1), (std::array<uint8_t, 3>{31, 31, 31}));
    EXPECT_EQ(board.Led(0x34).Levels(2), (std::array<uint8_t, 3>{64, 64, 64}));
    EXPECT_EQ(board.Led(0x32).Levels(2), (std::array<uint8_t, 3>{64, 64, 64}));
    // The mount is only simulated, so the file lands in an ordinary directory of the private root
    // and can still be read after the umount.
    EXPECT_EQ(server->Root().Read("/media/bootconf/boot_failure_cnt"), "boot_failure_cnt=0\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(server->Root().Host("/media/bootconf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The order matters: the data is flushed before the partition is unmounted.
    EXPECT_EQ(Sys::CommandRunner::Journal(),
              (std::vector<Argv>{{"mount", "/dev/mmcblk0p2", "/media/bootconf/"}, {"sync"}, {"umount", "/media/bootconf/"}}));
    // The one job left is the reset key's poll.
    EXPECT_EQ(schedule.Pending(), 1u);

    // Dark mode follows the variable; an empty text counts as 2.
    const struct {
        const char* value;
        uint8_t level;
    } cases[] = {{"1", 0}, {"2", 64}, {"0", 0}, {"", 64}};
    // Only "2" and the empty text light the LEDs here; "0" darkens them just as "1" does.
    for (const auto& c : cases) {
        unit->HandleEvent("unitDarkMode", COid(0), "", c.value, TRM::CParam());
        EXPECT_EQ(board.Led(0x32).Levels(2)[0], c.level) << c.value;
        // This LED's lit level is 31 and not 64, so only lit or dark is compared.
        EXPECT_EQ(board.Led(0x35).Levels(1)[0] != 0, c.level != 0) << c.value;
    }
}

TEST_F(UnitWide, AFailedMountWritesNothing)
{
    Build();
    // A status of 32 for mount alone. The journal must then end with the attempt itself: writing
    // on would put the file into the bare mount point, and there is nothing to unmount.
    Sys::CommandRunner::SetSimHandler([](const Argv& argv, std::string&) { return argv[0] == "mount" ? 32 : 0; });
    TestSupport::LogCapture log("qrl.QuorlinServer");
    EXPECT_FALSE(unit->BootconfSignature("boot_failure_cnt", "0"));
    EXPECT_FALSE(server->Root().Exists("/media/bootconf/boot_failure_cnt"));
    EXPECT_EQ(Sys::CommandRunner::Journal(), (std::vector<Argv>{{"mount", "/dev/mmcblk0p2", "/media/bootconf/"}}));
    EXPECT_TRUE(log.Contains("Mount /dev/mmcblk0p2 to /media/bootconf/ failed(32)!"));
}

// A stop asked for while the partition settles ends the wait (it is
// synced): the server stops at once even during its start.
TEST_F(UnitWide, AStopAskedForEndsTheSettleOfTheBootPartition)
{
    Build();
    // The request is made before the call, so the settle wait finds it already pending.
    ZQ::CDaemon::RequestStop();
    // The settle is a real wait and not on the manual clock, so it is measured with the steady
    // clock.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(unit->BootconfSignature("boot_failure_cnt", "0"));
    const auto took = std::chrono::steady_clock::now() - start;
    sigset_t mask;
    // With a null set the call only reads the current mask. It is restored after the daemon is
    // gone, so a change of signal blocking does not carry over to later tests.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    {
        ZQ::CDaemon daemon(false, "");
        // Block returns at once because a stop is pending, and uses it up. Left in place, the
        // request would also shorten the waits of later tests.
        EXPECT_EQ(daemon.Block(), 0); // takes the request
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    EXPECT_FALSE(ZQ::CDaemon::StopPending());
    // Half the settle time is a wide limit: it tells a shortened wait from a full one without
    // depending on exact timing.
    EXPECT_LT(took, std::chrono::milliseconds(UnitSettings::BOOTCONF_SETTLE_MS / 2));
    EXPECT_EQ(Sys::CommandRunner::Journal(),
              (std::vector<Argv>{{"mount", "/dev/mmcblk0p2", "/media/bootconf/"}, {"sync"}, {"umount", "/media/bootconf/"}}));
}

TEST_F(UnitWide, AlarmStateOfEveryInstanceDecidesTheUnitStatus)
{
    Build();
    unit->Start();
    // The unit is in alarm while at least one instance is. Clearing .1 keeps status 2 because .2
    // is still raised; "TRUE" on .2 clears the last one and gives 1. For .7 the value "2" raises
    // nothing, "3" does, and "1" clears it again.
    const struct {
        const char* inst;
        const char* value;
        const char* status;
        const char* leds;
    } steps[] = {
        {".1", "3", "2", "01"},    {".2", "3", "2", "01"}, {".1", "1", "2", "01"}, {".1", "false", "2", "01"},
        {".2", "TRUE", "1", "10"}, {".7", "2", "1", "10"}, {".7", "3", "2", "01"}, {".7", "1", "1", "10"},
    };
    for (const auto& s : steps) {
        LedWrites();
        ASSERT_TRUE(server->Txn({COp("alarmState", COid(s.inst), s.value)})) << s.inst;
        EXPECT_EQ(server->Read("unitStatus.0"), s.status) << s.inst << "=" << s.value;
        EXPECT_EQ(Leds(), s.leds) << s.inst << "=" << s.value;
    }
    // A raise while already in alarm writes nothing.
    ASSERT_TRUE(server->Txn({COp("alarmState", COid(".1"), "3")}));
    // Drops the writes of the first raise, so the emptiness check below concerns the second one
    // only.
    LedWrites();
    ASSERT_TRUE(server->Txn({COp("alarmState", COid(".2"), "3")}));
    EXPECT_TRUE(LedWrites().empty());
}

TEST_F(UnitWide, UidLedBlinksGreenDarkAmberDarkAndGivesTheLedsBackToTheStatus)
{
    Build();
    unit->Start();
    LedWrites();
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "1")}));
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "1")})); // keeps running
    // A status change while blinking does not reach the LEDs.
    ASSERT_TRUE(server->Txn({COp("alarmState", COid(".1"), "3")}));
    // Each step writes both LEDs, so ten writes are five steps: the full cycle of four and the
    // first step again.
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        for (const auto& w : gpioSim->Journal())
            n += w.attribute == "value" ? 1 : 0;
        return n >= 10;
    }));
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "2")}));
    using Writes = std::vector<std::pair<unsigned, std::string>>;
    const Writes writes = LedWrites();
    const Writes cycle = {
        {GREEN, "1"}, {AMBER, "0"}, {GREEN, "0"}, {AMBER, "0"}, {GREEN, "0"}, {AMBER, "1"}, {GREEN, "0"}, {AMBER, "0"},
        {GREEN, "1"}, {AMBER, "0"}};
    // Ten writes of blinking plus the two that show the unit status after the stop.
    ASSERT_GE(writes.size(), cycle.size() + 2);
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 10), cycle);
    // Stopped: the unit status (alarm) is shown, the cycle rests at its last step.
    EXPECT_EQ(Writes(writes.end() - 2, writes.end()), (Writes{{GREEN, "0"}, {AMBER, "1"}}));
    EXPECT_EQ(unit->GetUidLedStep(), 3u);
    EXPECT_FALSE(unit->IsUidLedOn());
    // Stopped twice: the LEDs are written again.
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "2")}));
    EXPECT_EQ(LedWrites().size(), 2u);
    // Blinking starts again with green.
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "1")}));
    ASSERT_TRUE(WaitFor([&] { return !gpioSim->Journal().empty(); }));
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "2")}));
    EXPECT_EQ(LedWrites().front(), (std::pair<unsigned, std::string>{GREEN, "1"}));
}

TEST_F(UnitWide, TurningTheUidLedOffNeverHoldsAnotherClientsWrite)
{
    Build();
    // A step lasts an hour: the blink thread's wait never ends by itself here.
    unit->SetUidLedStepMs(3600 * 1000);
    unit->Start();
    LedWrites();
    ASSERT_TRUE(server->Txn({COp("unitUidLed", COid(0), "1")}));
    // The first step is shown; its wait begins.
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        for (const auto& w : gpioSim->Journal())
            n += w.attribute == "value" ? 1 : 0;
        return n >= 2;
    }));
    // The first step and the normal status write the same values, so the step's writes must be
    // dropped for the last check to mean anything.
    LedWrites();
    // One client turns the LED off while another writes a setting.
    std::atomic<int> answers{0};
    auto client = [&](const char* label, const char* value) {
        // Label and value are captured by copy because the thread runs on after this lambda's own
        // parameters are gone.
        return std::thread([&, label, value] {
            TRM::CTxnS txn("client");
            txn.AddOp(COp(label, COid(0), value));
            if (server->Engine().ExecuteTransaction(txn))
                ++answers;
        });
    };
    std::thread off = client("unitUidLed", "2");
    std::thread other = client("unitDarkMode", "1");
    // Both are answered while the step's wait is still running: no later
    // step was shown, only the unit status the LEDs went back to.
    ASSERT_TRUE(WaitFor([&] { return answers == 2; }));
    off.join();
    other.join();
    EXPECT_FALSE(unit->IsUidLedOn());
    using Writes = std::vector<std::pair<unsigned, std::string>>;
    // Exactly one pair, green on and amber off, is the normal status. A second blink step would
    // have added a write that turns green off.
    EXPECT_EQ(LedWrites(), (Writes{{GREEN, "1"}, {AMBER, "0"}}));
}

TEST_F(UnitWide, ResetKeyHeldForThreePollsRunsTheResetSequence)
{
    Build(2);
    unit->Start();
    // Start has already marked the boot; its mount, sync and umount must not count towards the
    // reset.
    Sys::CommandRunner::ClearJournal();
    gpioSim->SetInput(RESET_KEY, false);
    Poll(2);
    gpioSim->SetInput(RESET_KEY, true);
    Poll(1); // released: the count starts again
    gpioSim->SetInput(RESET_KEY, false);
    // Four pressed polls so far, but never three in a row, so nothing may have run yet.
    Poll(2);
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());
    EXPECT_TRUE(update.Ops().empty());
    // The third pressed poll in a row sets off the whole sequence. The reset mark is written to
    // the boot partition before the defaults script runs.
    Poll(1);
    EXPECT_EQ(Sys::CommandRunner::Journal(),
              (std::vector<Argv>{{"mount", "/dev/mmcblk0p2", "/media/bootconf/"},
                                 {"sync"},
                                 {"umount", "/media/bootconf/"},
                                 {"/usr/sbin/default"},
                                 {"sync"}}));
    EXPECT_EQ(server->Root().Read("/media/bootconf/boot_caused_by_reset"), "boot_caused_by_reset=1\n\n");
    // These two requests go straight to the handlers passed to the constructor, which is why the
    // recorders see them.
    EXPECT_EQ(utility.Ops(), std::vector<std::string>{"utilityResetSettings.0=1"});
    EXPECT_EQ(update.Ops(), std::vector<std::string>{"updateRebootUnit.0=1"});
    EXPECT_EQ(Link(), "lite_receive.bit");
    // The count restarted: two more pressed polls do nothing.
    Sys::CommandRunner::ClearJournal();
    Poll(2);
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());
}

TEST_F(UnitWide, UnitModeChangeWritesTheDefaultsOfTheNewMode)
{
    Build(2);
    // The expected values follow the order of the reads below. "02" gives the same defaults as
    // "2", so the text is not compared literally, and "false" gets those of "1" although
    // SetUnitMode refuses it as a mode.
    const struct {
        const char* value;
        std::vector<std::string> written;
    } cases[] = {
        {"2", {"1", "1", "1", "1", "1"}},
        {"1", {"2", "4", "3", "4", "4"}},
        {"true", {"2", "4", "3", "4", "4"}},
        {"false", {"2", "4", "3", "4", "4"}},
        {"02", {"1", "1", "1", "1", "1"}},
    };
    for (const auto& c : cases) {
        unit->CheckConfig(c.value);
        EXPECT_EQ((std::vector<std::string>{server->Read("analogaudioDirection.1"),
                                            server->Read("analogaudioInputAudioSource.1"),
                                            server->Read("inputselectionPrimary.0"),
                                            server->Read("inputselectionAudioSource.0"),
                                            server->Read("danteaudiooutputAudioSource.1")}),
                  c.written)
            << c.value;
    }
    // Through the variable: the image link follows, then the defaults. The
    // client is answered first: the follow-up (with its settle time) runs on
    // the schedule, not on the engine's thread.
    unit->Start();
    const std::string before = Link();
    ASSERT_TRUE(server->Txn({COp("unitMode", COid(0), "1")}));
    EXPECT_EQ(Link(), before);
    // Exactly one job is due, the follow-up. The clock has not moved, so the reset key's poll does
    // not run.
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(Link(), "lite_receive.bit");
    // The "02" row left this at "1", so "3" can only come from the follow-up.
    EXPECT_EQ(server->Read("inputselectionPrimary.0"), "3");
}

TEST_F(UnitWide, ProfileRebootNeedsAnAppliedProfileAndARealUnitModeChange)
{
    using Event = std::pair<const char*, std::pair<const char*, const char*>>; // label, old, new
    const Event apply{"profileApplyProfile", {"", "Demo"}};
    // A reboot needs both events, in either order. The mode event counts only when the old value
    // is a set mode and differs from the new one: 1 to 2 does, 0 to 2 and 2 to 2 do not.
    const struct {
        const char* name;
        std::vector<Event> events;
        const char* reboot;
    } cases[] = {
        {"applied, then changed", {apply, {"unitMode", {"1", "2"}}}, "1"},
        {"changed, then applied", {{"unitMode", {"1", "2"}}, apply}, "1"},
        {"mode was unset", {{"unitMode", {"0", "2"}}, apply}, "0"},
        {"mode written again", {{"unitMode", {"2", "2"}}, apply}, "0"},
        {"applied only", {apply, apply}, "0"},
        {"changed only", {{"unitMode", {"1", "2"}}, {"unitMode", {"2", "2"}}}, "0"},
    };
    for (const auto& c : cases) {
        // A new unit for each case, so that no event remembered from the previous one can complete
        // a pair.
        Build(2);
        for (const auto& e : c.events) {
            // Calling the handler directly lets a case choose the old value, whatever the engine
            // holds.
            unit->HandleEvent(e.first, COid(0), e.second.first, e.second.second, TRM::CParam());
            schedule.RunDue(); // a unit-mode change is followed up there
        }
        EXPECT_EQ(server->Read("profileApplyProfileReboot.0"), c.reboot) << c.name;
    }
    // The flags clear together once the reboot is asked for.
    server->Set("profileApplyProfileReboot", COid(0), "0");
    unit->HandleEvent("unitMode", COid(0), "1", "2", TRM::CParam());
    schedule.RunDue();
    unit->HandleEvent("profileApplyProfile", COid(0), "", "Demo", TRM::CParam());
    // Put back to "0" so that a second request would be visible. The next profile is applied
    // without a new mode change and must leave it alone.
    server->Set("profileApplyProfileReboot", COid(0), "0");
    unit->HandleEvent("profileApplyProfile", COid(0), "", "Demo", TRM::CParam());
    EXPECT_EQ(server->Read("profileApplyProfileReboot.0"), "0");
}

TEST_F(UnitWide, TimeZoneIsARegularZoneFileNameOrRefused)
{
    Build();
    for (const char* zone : {"UTC", "Europe/Zurich", "Etc/GMT+1", "America/Port-au-Prince", "America/Argentina/Salta"})
        server->Root().Write(std::string("/etc/zoneinfo/") + zone, "TZif");
    // This file exists, so "../passwd" and "/etc/passwd" are refused for their form and not
    // because nothing is there.
    server->Root().Write("/etc/passwd", "root:x:0:0");
    // "Empty" is a well-formed name that leads to a directory, so it passes the name check and
    // fails the search for a regular file.
    fs::create_directories(server->Root().Host("/etc/zoneinfo/Empty"));
    unit->Start();
    // The accepted zones come first and end with America/Argentina/Salta, so after each refused
    // one /etc/timezone must still name that zone. "Europe/../UTC" is refused although it would
    // lead to an existing file.
    const struct {
        std::string zone;
        bool accepted;
        const char* message;
    } cases[] = {
        {"Europe/Zurich", true, ""},
        {"Etc/GMT+1", true, ""},
        {"America/Argentina/Salta", true, ""},
        {"../../x", false, "Invalid time zone name"},
        {"../passwd", false, "Invalid time zone name"},
        {"/etc/passwd", false, "Invalid time zone name"},
        {"Europe/../UTC", false, "Invalid time zone name"},
        {"Europe//Zurich", false, "Invalid time zone name"},
        {"UTC; reboot", false, "Invalid time zone name"},
        {"$(reboot)", false, "Invalid time zone name"},
        {"UTC\n", false, "Invalid time zone name"},
        {"", false, "Invalid time zone name"},
        {"Empty", false, "Unknown time zone"},
        {"Nowhere/City", false, "Unknown time zone"},
        {std::string(300, 'A'), false, "Invalid time zone name"},
    };
    for (const auto& c : cases) {
        const TRM::CRet ret = server->Txn({COp("datetimeTimeZone", COid(0), c.zone)});
        EXPECT_EQ(bool(ret), c.accepted) << c.zone;
        if (c.accepted) {
            EXPECT_EQ(server->Root().Read("/etc/timezone"), "/etc/zoneinfo/" + c.zone + "\n");
        } else {
            EXPECT_NE(ret.GetMessage().find(c.message), std::string::npos) << c.zone << ": " << ret.GetMessage();
            EXPECT_EQ(server->Root().Read("/etc/timezone"), "/etc/zoneinfo/America/Argentina/Salta\n") << c.zone;
        }
    }
    // A name that reaches the operation another way is checked again there.
    TestSupport::LogCapture log("qrl.QuorlinServer");
    // A direct call skips the check made on the transaction.
    unit->SetTimeZone("../../etc/passwd");
    EXPECT_EQ(server->Root().Read("/etc/timezone"), "/etc/zoneinfo/America/Argentina/Salta\n");
    EXPECT_TRUE(log.Contains("SetTimeZone"));
    EXPECT_TRUE(Sys::CommandRunner::Journal().size() == 3u); // only the boot mark's commands
}

TEST_F(UnitWide, FactoryResetOnAnyChangeOfTheResetSetting)
{
    Build(2);
    unit->Start();
    Sys::CommandRunner::ClearJournal();
    // Even "0" starts the reset: the write itself counts, not its value.
    ASSERT_TRUE(server->Txn({COp("utilityResetSettings", COid(0), "0")}));
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty()); // answered before the reset's settle time
    EXPECT_EQ(schedule.RunDue(), 1u);
    // Unlike the reset key's sequence there is no mount, so no reset mark is written to the boot
    // partition.
    EXPECT_EQ(Sys::CommandRunner::Journal(), (std::vector<Argv>{{"/usr/sbin/default"}, {"sync"}}));
    // Build(2) had put the link on the transmit image, so the reset also returns the unit to the
    // receive image.
    EXPECT_EQ(Link(), "lite_receive.bit");
}

} // namespace
