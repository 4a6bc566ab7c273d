// The HDMI / USB-C input: published status, commits, hot plug, watchdog.

#include "endpoints/UsbConnectStatus.h"

#include "HdmiInputFixture.h"
#include "LogCapture.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace EndpointsTest {
namespace {

const char* const STATUS_LABELS[] = {
    "hdmiinputVideoFormat",        "hdmiinputVideoTimingStandard",      "hdmiinputVideoChromaFormat",
    "hdmiinputVideoBitDepth",      "hdmiinputVideoColorimetry",         "hdmiinputAudioSourceType",
    "hdmiinputAudioChannelNumber", "hdmiinputAudioChannelNumberLayout", "hdmiinputAudioChannelLayout",
    "hdmiinputAudioChannelSamples", "hdmiinputAudioBitDepth",           "hdmiinputConnectionStatus",
    "hdmiinputHotPlugStatus",
};

// "label=value" of every change of the input's status, in order.
class StatusJournal : public TRM::IManagedEventSink {
public:
    explicit StatusJournal(TRM::CServerDataEngine& engine) : m_Engine(engine)
    {
        for (const char* label : STATUS_LABELS)
            m_Engine.Subscribe(label, this, ".1");
    }
    // The engine holds a pointer to this object, so it must be taken off before the memory goes. A
    // journal local to the test body ends before TearDown destroys the server, which keeps
    // m_Engine valid here.
    ~StatusJournal() override { m_Engine.UnsubscribeAll(this); }
    void HandleEvent(const std::string& label, const TRM::COid&, const std::string&, const std::string& newVal,
                     const TRM::CParam&) override
    {
        // Events may arrive on the engine's thread while the test calls Lines, so the list is
        // locked on both sides.
        std::lock_guard<std::mutex> g(m_Lock);
        m_Lines.push_back(label + "=" + newVal);
    }
    std::vector<std::string> Lines()
    {
        // Flush comes before the lock, not under it: HandleEvent needs the same lock, so changes
        // still being delivered could not get through.
        m_Engine.Flush();
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines;
    }

private:
    TRM::CServerDataEngine& m_Engine;
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

using HdmiInputTest = HdmiInputFixture;

TEST_F(HdmiInputTest, StatusIsTranslatedFromTheBridgeEveryTwoSeconds)
{
    MakeUnit(2);
    board->chip.Set(CONTROL, 0xA5, 1);
    Build(1);
    Event("inputselectionRestoreEnable", "1", "2"); // the watchdog's refreshes stay out
    StatusJournal journal(server->Engine());
    SetSource(Source1080p60());
    // 48100 is close enough to be taken as 48000; the 40000 used below is near no accepted rate
    // and gives 0.
    board->regs.Preset(PCM_RATE, 48100);
    SetAviColorimetry(2);
    Advance(2000);
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"hdmiinputVideoFormat=42", "hdmiinputVideoTimingStandard=1",
                                        "hdmiinputVideoChromaFormat=3", "hdmiinputVideoBitDepth=2",
                                        "hdmiinputVideoColorimetry=3", "hdmiinputAudioSourceType=3",
                                        "hdmiinputAudioChannelNumber=2", "hdmiinputAudioChannelNumberLayout=2",
                                        "hdmiinputAudioChannelLayout=0", "hdmiinputAudioChannelSamples=48000",
                                        "hdmiinputAudioBitDepth=1", "hdmiinputConnectionStatus=1",
                                        "hdmiinputHotPlugStatus=1"}));

    // One pass each, from the state the previous step left.
    const struct {
        const char* name;
        bool video;
        unsigned pcmRate;
        unsigned avi;         // colorimetry code the AVI InfoFrame holds
        bool hdrStatusEvent;
        std::map<std::string, std::string> expected;
    } steps[] = {
        {"no PCM rate to snap to: another record, colorimetry read",
         true, 40000, 1, false,
         {{"AudioSourceType", "1"}, {"AudioChannelSamples", "0"}, {"VideoColorimetry", "2"}, {"ConnectionStatus", "1"}}},
        {"an equal record keeps the colorimetry", true, 40000, 2, false, {{"VideoColorimetry", "2"}}},
        {"hdrStatus asks for it again", true, 40000, 2, true, {{"VideoColorimetry", "3"}}},
        {"video lost: not connected, colorimetry 0", false, 40000, 1, false,
         {{"VideoFormat", "0"}, {"ConnectionStatus", "2"}, {"VideoColorimetry", "0"}}},
        {"still lost: kept", false, 40000, 1, false, {{"ConnectionStatus", "2"}, {"VideoColorimetry", "0"}}},
        {"back: read again", true, 48000, 1, false,
         {{"VideoFormat", "42"}, {"ConnectionStatus", "1"}, {"VideoColorimetry", "2"}, {"AudioSourceType", "3"}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        SetSource(s.video ? Source1080p60() : std::map<uint8_t, uint8_t>());
        board->regs.Preset(PCM_RATE, s.pcmRate);
        // A new code alone is not noticed: the published value is the code plus 1, and step two
        // sets code 2 yet keeps the 2 published for code 1. It turns to 3 in step three, when the
        // hdrStatus event asks for a new read.
        SetAviColorimetry(s.avi);
        if (s.hdrStatusEvent)
            Event("hdrStatus", "1", "2");
        Advance(2000);
        for (const auto& e : s.expected)
            EXPECT_EQ(e.second, Read("hdmiinput" + e.first + ".1")) << e.first;
    }
}

// USB-C: the colorimetry comes from the DisplayPort stream attributes, not
// from the AVI InfoFrame.
TEST_F(HdmiInputTest, UsbcColorimetryIsReadFromTheStreamAttributes)
{
    MakeUnit(2);
    SetSource(Source1080p60());
    board->chip.Set(CONTROL, 0x95, 1); // among the status registers SetSource clears
    board->regs.Preset(PCM_RATE, 48000);
    // The AVI frame contradicts the stream attributes: its code 1 would be published as 2, so the
    // 3 below must come from them.
    SetAviColorimetry(1);
    board->chip.Set(0xF3, 0xEB, 13 << 1); // MISC0: BT.709
    Build(2);
    Event("inputselectionRestoreEnable", "1", "2");
    Advance(2000);
    EXPECT_EQ("3", Read("hdmiinputVideoColorimetry.1"));
    EXPECT_EQ("1", Read("hdmiinputConnectionStatus.1"));
    EXPECT_EQ("1", Read("hdmiinputHotPlugStatus.1"));
}

TEST_F(HdmiInputTest, CommitsFollowUnitModeOutputStateTestPatternAndInputType)
{
    const struct {
        unsigned mode;
        const char* outputState;
        const char* decodeTestMode;
        unsigned type;
        // An empty list means that the register is not written at all, which differs from {0}, a
        // write that closes the receiver.
        std::vector<unsigned> mipiRx, audioRx, pathSelect; // writes
        bool loopBack;                                     // path control written without SetMipiRx
        const char* resetLine;                             // levels driven on the bridge's reset line
        bool tasks;                                        // status and hot-plug tasks run
    } cases[] = {
        {2, "1", "2", 1, {3}, {1}, {1}, false, "", true},
        {2, "1", "2", 2, {3}, {1}, {1}, false, "", true},
        {2, "1", "2", 3, {3}, {1}, {1}, false, "", false},
        {2, "2", "2", 1, {0}, {0}, {}, false, "", true},
        {1, "1", "2", 1, {3}, {1}, {}, true, "1", true},
        {1, "1", "2", 2, {3}, {1}, {}, true, "1", true},
        {1, "1", "2", 3, {0}, {0}, {}, false, "0", false},
        {1, "1", "2", 4, {0}, {0}, {}, false, "0", false},
        {1, "1", "1", 1, {}, {}, {}, false, "", true},
        {1, "1", "1", 3, {}, {}, {}, false, "", false},
        {1, "2", "2", 1, {0}, {0}, {}, false, "", true},
        {1, "2", "2", 3, {0}, {0}, {}, false, "", false},
        {0, "1", "2", 1, {}, {}, {}, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " outputState " + c.outputState +
                     " test pattern " + c.decodeTestMode + " input " + std::to_string(c.type));
        MakeUnit(c.mode, c.outputState, c.decodeTestMode);
        // Building the unit may already have driven GPIO lines; the journal is emptied so that it
        // shows what happens from Build on.
        board->sysfs.ClearJournal();
        Build(c.type);
        EXPECT_EQ(c.mipiRx, WritesTo(MIPI_RX_ENABLE));
        EXPECT_EQ(c.audioRx, WritesTo(AUDIO_RX_ENABLE));
        EXPECT_EQ(c.pathSelect, WritesTo(MIPI_RX_PATH_SELECT));
        // Loop-back shows as a write to the path control with none to the path select; a set-up
        // through SetMipiRx writes the select too, as the open cases of mode 2 show.
        EXPECT_EQ(c.loopBack, c.pathSelect.empty() && !WritesTo(MIPI_PATH_CONTROL).empty());
        std::string levels;
        for (const auto& w : board->sysfs.Journal())
            if (w.gpio == SimBoard::BoardDevices::LT8668SX_RESET_GPIO && w.attribute == "value")
                levels += w.text;
        EXPECT_EQ(c.resetLine, levels);
        // Two seconds take in the hot-plug passes at 1 s and 2 s and the first status pass, so
        // both kinds of task had a chance to run.
        Advance(2000);
        EXPECT_EQ(c.tasks, Reads(0x95) > 0); // the USB-C line, polled on every hot-plug pass
        EXPECT_EQ(c.tasks, !Read("hdmiinputVideoFormat.1").empty());
        TearDown();
    }
}

// Receiver, test pattern off: only a change to or from the network input
// moves the bridge's reset line.
TEST_F(HdmiInputTest, BridgePowerFollowsChangesToAndFromTheNetworkInputOnly)
{
    MakeUnit(1);
    Build(1);
    const struct {
        const char* from;
        const char* to;
        // Leaving the network input for 4 keeps the line low, and so does 4 to 1, which does not
        // involve the network input. Just the step from 3 to 2 releases it, and 2 to 1 leaves it
        // so.
        bool heldInReset;
    } steps[] = {
        {"1", "3", true}, {"3", "4", true}, {"4", "1", true}, {"1", "3", true}, {"3", "2", false}, {"2", "1", false},
    };
    EXPECT_FALSE(board->chip.HeldInReset());
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.from) + " -> " + s.to);
        Event("inputselectionActiveSrc", s.from, s.to);
        Advance(100);
        EXPECT_EQ(s.heldInReset, board->chip.HeldInReset());
    }
}

TEST_F(HdmiInputTest, HdmiHotPlugReappliesWhenTwoPollsAgree)
{
    const struct {
        const char* name;
        std::vector<uint8_t> line;     // read by the passes at 1 s, 2 s, ...
        // The set-up is applied again when two polls in a row agree on a state other than the
        // applied one, which starts as plugged. For 0, 0, 1, 1 that is at the second poll
        // (unplugged) and the fourth (plugged); a single 0 changes nothing.
        std::vector<uint64_t> applied; // seconds at which the set-up is applied again
    } cases[] = {
        {"a one-poll glitch", {0, 1, 1, 1, 1}, {}},
        {"an unplug", {1, 0, 0, 0, 0}, {3}},
        {"nothing plugged at start", {0, 0, 0, 0, 0}, {2}},
        {"unplugged, then plugged", {0, 0, 1, 1, 1}, {2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeUnit(2);
        board->chip.Set(CONTROL, 0xA5, c.line.back());
        board->chip.QueueReads(CONTROL, 0xA5, c.line);
        Build(1);
        std::vector<uint64_t> applied;
        for (uint64_t s = 1; s <= c.line.size(); ++s) {
            // The commit in Build has already written this register, so growth within a step, not
            // the total, marks a new set-up.
            const size_t before = WritesTo(MIPI_RX_ENABLE).size();
            Advance(1000);
            if (WritesTo(MIPI_RX_ENABLE).size() != before)
                applied.push_back(s);
        }
        EXPECT_EQ(c.applied, applied);
        if (c.applied.empty()) {
            // Only the published state saw the glitch (status pass at 2 s,
            // before the poll of 2 s; the next one at 4 s).
            EXPECT_EQ(c.line.size(), Reads(0xA5));
        }
        TearDown();
    }
}

TEST_F(HdmiInputTest, AGlitchShowsOnlyInThePublishedHotPlugState)
{
    MakeUnit(2);
    board->chip.Set(CONTROL, 0xA5, 1);
    // The poll at 1 s takes the single queued 0, the later ones read 1. The status pass at 2 s
    // publishes what the 1 s poll left, hence "0" first and "1" at 4 s.
    board->chip.QueueReads(CONTROL, 0xA5, {0});
    Build(1);
    Advance(2000);
    EXPECT_EQ("0", Read("hdmiinputHotPlugStatus.1"));
    Advance(2000);
    EXPECT_EQ("1", Read("hdmiinputHotPlugStatus.1"));
    EXPECT_EQ(std::vector<unsigned>{3}, WritesTo(MIPI_RX_ENABLE));
}

TEST_F(HdmiInputTest, UsbcLineIsDebouncedWithFastRepolls)
{
    const struct {
        const char* name;
        unsigned type;
        std::vector<uint8_t> line; // answers of the USB-C hot-plug register, then the last value stays
        std::vector<uint64_t> reads; // ms of the polls
        // A poll that differs from the one before brings the next after 200 ms instead of 1000 ms,
        // and two equal polls settle the state. In the toggling case the 1 at 2000 ms starts five
        // fast polls up to 3000 ms; the next come at 4000 ms and 4200 ms, where 1 follows 1 and
        // the cable counts as connected.
        std::vector<std::pair<uint64_t, bool>> cable; // g_usbConnectStatus after the poll at ms
    } cases[] = {
        {"steady, then plugged", 2, {0, 1, 1}, {1000, 2000, 2200, 3200, 4200, 5200},
         {{1000, false}, {2000, false}, {2200, true}}},
        {"toggling: five fast polls, then the normal period",
         2, {0, 1, 0, 1, 0, 1, 0, 1, 1},
         {1000, 2000, 2200, 2400, 2600, 2800, 3000, 4000, 4200, 5200},
         {{1000, false}, {2800, false}, {3000, false}, {4000, false}, {4200, true}}},
        {"HDMI active: the USB-C line is polled too", 1, {1, 1}, {1000, 1200, 2200, 3200, 4200, 5200}, {{1200, true}}},
        {"network input: not polled", 3, {0}, {}, {{3000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is global and outlives each input. Starting from true, a false after the first
        // poll proves that the input wrote it, and the network case shows it untouched.
        g_usbConnectStatus = true;
        MakeUnit(2);
        board->chip.Set(CONTROL, 0x95, c.line.back());
        board->chip.QueueReads(CONTROL, 0x95, c.line);
        Build(c.type);
        std::vector<uint64_t> reads;
        auto cable = c.cable.begin();
        while (NowMs() < 5500) {
            const size_t before = Reads(0x95);
            Advance(100);
            if (Reads(0x95) != before)
                reads.push_back(NowMs());
            // Entries are taken in order, each at its own time, so the times in a case must rise
            // and be multiples of 100 ms to be checked.
            if (cable != c.cable.end() && cable->first == NowMs()) {
                EXPECT_EQ(cable->second, g_usbConnectStatus.load()) << NowMs();
                ++cable;
            }
        }
        EXPECT_EQ(c.reads, reads);
        TearDown();
        // The schedule's clock keeps running across cases, while now is the time since the start
        // of the case, against which the tables are written.
        now = 0;
    }
    g_usbConnectStatus = true;
}

// A plugged source whose video the FPGA's MIPI ports do not see.
TEST_F(HdmiInputTest, WatchdogResetsTheBridgeAndGivesUp)
{
    struct Case {
        const char* name;
        uint8_t hotPlug;
        std::map<uint64_t, std::function<void()>> actions; // at ms
        // A restart comes 12 s after arming and then at intervals of 12 s. Armed at 30 s gives 42,
        // 54 and 66 s; re-armed at 10 s gives 22, 34, 46 and 58 s.
        std::vector<uint64_t> restarts;                                   // ms
        // This is 60 s after arming, where a fifth restart would be due: 60 s from the start, or
        // 70 s after re-arming at 10 s. Arming at 30 s would reach it at 90 s, after the loop has
        // ended.
        uint64_t givesUpAt;                                               // ms, 0: does not
    };
    const Case cases[] = {
        {"continuous", 1, {}, {12000, 24000, 36000, 48000}, 60000},
        {"unplugged: never abnormal", 0, {}, {}, 0},
        {"disarmed by \"false\", armed by \"true\"", 1,
         {{5000, [this] { server->Set("inputselectionRestoreEnable", TRM::COid(0), "false"); }},
          {30000, [this] { server->Set("inputselectionRestoreEnable", TRM::COid(0), "true"); }}},
         {42000, 54000, 66000}, 0},
        {"a new active format re-arms with zero counters", 1,
         {{10000, [this] { Event("inputselectionActiveVideoFormat", "0", "42"); }}},
         {22000, 34000, 46000, 58000}, 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log("qrl.HdmiInputSource.1");
        MakeUnit(2);
        board->chip.Set(CONTROL, 0xA5, c.hotPlug);
        SetSource(Source1080p60());
        Build(1);
        const unsigned restarts0 = board->chip.RestartCount();
        std::vector<uint64_t> restarts;
        size_t portReadsAtGiveUp = 0;
        while (NowMs() < 72000) {
            const unsigned before = board->chip.RestartCount();
            Advance(100);
            if (board->chip.RestartCount() != before)
                restarts.push_back(NowMs());
            auto action = c.actions.find(NowMs());
            if (action != c.actions.end()) {
                action->second();
                schedule.RunDue();
            }
            if (NowMs() == c.givesUpAt)
                portReadsAtGiveUp = board->regs.ReadCount(MIPI_PORT0_FORMAT);
        }
        EXPECT_EQ(c.restarts, restarts);
        EXPECT_EQ(c.restarts.size(), board->chip.RestartCount() - restarts0);
        EXPECT_EQ(c.restarts.size(), log.Count("Need to restore input, reset lt8668sx!"));
        EXPECT_EQ(c.givesUpAt ? 1u : 0u, log.Count("Unable to restore the LT8668 for 60 seconds"));
        if (c.givesUpAt) {
            EXPECT_EQ(portReadsAtGiveUp, board->regs.ReadCount(MIPI_PORT0_FORMAT)) << "no check after giving up";
        }
        TearDown();
        now = 0;
    }
}

TEST_F(HdmiInputTest, MipiTransmitterResetsAreBoundedPerArming)
{
    TestSupport::LogCapture log("qrl.HdmiInputSource.1");
    MakeUnit(2);
    board->chip.Set(CONTROL, 0xA5, 1);
    SetSource(Source1080p60());
    Build(1);
    // 11 s stay below the 12 s at which the watchdog resets the whole bridge, so the writes to
    // 0xB3 are those of the transmitter resets, one log line each.
    Advance(11000);
    EXPECT_EQ(7u, board->chip.WrittenValues(CONTROL, 0xB3).size());
    EXPECT_EQ(7u, log.Count("The lt8668 input abnormal, reset mipi tx"));
    Event("inputselectionRestoreEnable", "2", "1");
    Advance(3000);
    EXPECT_LT(7u, board->chip.WrittenValues(CONTROL, 0xB3).size());
}

TEST_F(HdmiInputTest, EdidUpdateFlagOneReappliesTheSetUp)
{
    const struct {
        const char* value;
        bool reapplied;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        MakeUnit(2);
        Build(1);
        Advance(500);
        Event("edidUpdateFlag", "", c.value);
        Advance(100);
        EXPECT_EQ(c.reapplied ? 2u : 1u, WritesTo(MIPI_RX_ENABLE).size());
        EXPECT_EQ(c.reapplied ? 2u : 1u, WritesTo(AUDIO_RX_ENABLE).size());
        // The status task starts again with the new commit.
        Advance(1400);
        // The new commit at 600 ms restarts the 2 s period, so at 2000 ms no pass has run yet and
        // the first comes at 2600 ms. Without a new commit one pass ran at 2000 ms and the next is
        // due at 4000 ms.
        EXPECT_EQ(c.reapplied ? 0u : 1u, Reads(0x8C));
        Advance(600);
        EXPECT_EQ(1u, Reads(0x8C));
        TearDown();
        now = 0;
    }
}

// outputState 2 closes the receivers; a text that is no number keeps the
// stored state; every change commits.
TEST_F(HdmiInputTest, OutputStateTextsAreReadByTheValueRule)
{
    const struct {
        const char* text;
        // The stored state is 2 from the start, so 0 means that the text kept it or was read as 2,
        // as " 2x" is despite the space and the trailing letter; 3 means that the receivers
        // opened.
        unsigned mipiRx; // the second commit's write
    } cases[] = {{"abc", 0}, {"", 0}, {"2", 0}, {"1", 3}, {"true", 3}, {"false", 3}, {" 2x", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MakeUnit(2, "2");
        Build(1);
        Event("outputState", "2", c.text);
        Advance(100);
        EXPECT_EQ((std::vector<unsigned>{0, c.mipiRx}), WritesTo(MIPI_RX_ENABLE));
        TearDown();
        now = 0;
    }
}

TEST_F(HdmiInputTest, NothingRunsAfterDestruction)
{
    MakeUnit(2);
    board->chip.Set(CONTROL, 0xA5, 1);
    Build(1);
    Event("edidUpdateFlag", "", "1"); // a commit posted, not yet run
    Event("inputselectionRestoreEnable", "2", "1");
    // With nothing pending at this point, the checks after the destruction would prove nothing.
    EXPECT_LT(0u, schedule.Pending());
    input.reset();
    // Both logs are emptied after the destruction, so that what the destructor itself writes does
    // not count, just what a leftover task would do.
    board->chip.ClearJournal();
    board->regs.ClearLog();
    Advance(5000);
    EXPECT_TRUE(board->chip.Journal().empty());
    EXPECT_TRUE(board->regs.Log().empty());
    EXPECT_EQ(0u, schedule.Pending());
}

// The engine's events and the schedule's tasks on their own threads while
// the input is destroyed.
TEST_F(HdmiInputTest, EventsAndTasksOnTheirThreadsUntilDestruction)
{
    MakeUnit(2);
    board->chip.Set(CONTROL, 0xA5, 1);
    Build(1);
    std::atomic<bool> stop{false};
    // While this thread runs, it alone moves the clock; the test thread must not call the
    // fixture's Advance, whose step counter has no lock.
    std::thread runner([&] {
        while (!stop) {
            clock.Advance(100);
            schedule.RunDue();
        }
    });
    for (int i = 0; i < 20; ++i) {
        server->Set("inputselectionActiveSrc", TRM::COid(0), i % 2 ? "1" : "2");
        server->Set("inputselectionRestoreEnable", TRM::COid(0), i % 3 ? "1" : "2");
    }
    // The runner is still going here, so the destructor may meet tasks in progress and events in
    // delivery; stop is set afterwards for that reason.
    input.reset();
    stop = true;
    runner.join();
    EXPECT_EQ(0u, schedule.Pending());
}

} // namespace
} // namespace EndpointsTest
