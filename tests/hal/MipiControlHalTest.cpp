// The MIPI path: data types and blanking words of formats, the receive,
// loop-back and transmit set-ups, the path-control bits, the reset of the
// MIPI blocks with the receiver bridge, and the CSI-2 and D-PHY cores. The
// receiver bridge is the real chip class on the simulated board.

#include "BridgeBoard.h"
#include "HalTestUtil.h"
#include "RegisterModel.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/MipiControlHal.h"
#include "hal/MipiCsiRxHal.h"
#include "hal/MipiCsiTxHal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;
using Clock = std::chrono::steady_clock;

// Bit 0 of this register is the bypass used for loop-back and bit 1 is the black frame.
constexpr unsigned PATH = 0x90198;
// The width sits in the low half and the height in the high half: 1080 is 0x438 and 1920 is 0x780,
// which gives 0x04380780. The shift binds tighter than the OR.
constexpr unsigned SIZE_1080 = 1920 | 1080 << 16;
constexpr unsigned BLANKING_1080P60 = 45 << 16 | 280; // 1125 - 1080 lines, 2200 - 1920 pixels

// The bridge's input selection (default page) and audio output mode (audio page).
constexpr int BRIDGE_CONTROL = 0xE0, BRIDGE_INPUT = 0xB0, BRIDGE_AUDIO_PAGE = 0xE6, BRIDGE_AUDIO_MODE = 0x18;
constexpr int SELECT_HDMI = 0x11, SELECT_USBC = 0x22, AUDIO_SPDIF = 1;

// A test calls mipi and then looks at two independent records: mem holds the FPGA register
// accesses, and chip holds what the real bridge class sent over bus1. GPIO writes go to the sysfs
// journal of the board.
class Mipi : public BridgeBoard {
protected:
    // FPGA register writes (the bridge's register writes are read from its model).
    using Writes = HalTest::Writes;

    Mipi() : BridgeBoard("quorlin.mipicontrolhal")
    {
        // Building the bridge pulsed its reset and read its identity.
        chip.ClearJournal();
        // This body runs after the members below have been built, so it is the right place to drop
        // the traffic their construction caused. Tests can then compare complete journals from an
        // empty start.
        sysfs.ClearJournal();
        log.Clear();
    }

    // The input selections and audio modes the bridge took, in order.
    Writes_t BridgeSettings() const
    {
        // Page switches and other housekeeping writes are left out, so tests depend on the
        // settings themselves and not on how the bridge class reaches its pages.
        Writes_t settings;
        for (const auto& a : chip.Journal())
            if (a.write && ((a.page == BRIDGE_CONTROL && a.reg == BRIDGE_INPUT) ||
                               (a.page == BRIDGE_AUDIO_PAGE && a.reg == BRIDGE_AUDIO_MODE)))
                settings.emplace_back(a.page, a.reg, a.value);
        return settings;
    }

    SimBoard::Lt8668sxModel& chip = devices.Lt8668sx();
    TestSupport::RegisterModel mem;
    // The declaration order matters: mipi is given mem and bridge, so both have to be built before
    // it and outlive it.
    Lt8668sxControlHal bridge{bus1, gpio};
    MipiControlHal mipi{mem, gpio, bridge};
};

TEST(MipiControlHal, DataTypeOfChromaFormatAndDepth)
{
    // The rows also pin the fallbacks. RGB at 12 bits and 4:4:4 at 10 bits both give the 8-bit RGB
    // index, 4:2:0 with 8 bits or no depth gives 8-bit 4:2:2, and an unknown chroma or depth gives
    // 10-bit 4:2:2.
    struct Case {
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        MipiControlHal::ColorSpace_e index;
        uint32_t code;
    } cases[] = {
        {VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_10BIT, MipiControlHal::COLOR_SPACE_YUV422_10BIT, 0x0C},
        {VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_12BIT, MipiControlHal::COLOR_SPACE_YUV422_12BIT, 0x1C},
        {VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_8BIT, MipiControlHal::COLOR_SPACE_YUV422_8BIT, 0x2C},
        {VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12BIT, MipiControlHal::COLOR_SPACE_RGB_8BIT, 0x3E},
        {VIDEO_CHROMA_FORMAT_YCBCR444, VIDEO_COLOR_DEPTH_10BIT, MipiControlHal::COLOR_SPACE_RGB_8BIT, 0x3E},
        {VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_8BIT, MipiControlHal::COLOR_SPACE_YUV422_8BIT, 0x2C},
        {VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_10BIT, MipiControlHal::COLOR_SPACE_YUV420_10BIT, 0x3D},
        {VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_NONE, MipiControlHal::COLOR_SPACE_YUV422_8BIT, 0x2C},
        {VIDEO_CHROMA_FORMAT_NONE, VIDEO_COLOR_DEPTH_8BIT, MipiControlHal::COLOR_SPACE_YUV422_10BIT, 0x0C},
        {static_cast<VideoChromaFormat_e>(5), VIDEO_COLOR_DEPTH_8BIT, MipiControlHal::COLOR_SPACE_YUV422_10BIT, 0x0C},
        {VIDEO_CHROMA_FORMAT_YCBCR422, static_cast<VideoColorDepth_e>(4), MipiControlHal::COLOR_SPACE_YUV422_10BIT, 0x0C},
    };
    for (const Case& c : cases) {
        const auto index = MipiControlHal::GetTranslateColorSpace(c.chroma, c.depth);
        EXPECT_EQ(index, c.index) << "chroma " << c.chroma << " depth " << c.depth;
        EXPECT_EQ(MipiControlHal::GetDataType(index), c.code) << "chroma " << c.chroma << " depth " << c.depth;
    }
    // Valid indexes run from 0 to 11. Index 12 lies past the last one and must give 0 instead of
    // reading beyond the table.
    const uint32_t byIndex[] = {0x3D, 0x3D, 0x3D, 0x2C, 0x0C, 0x1C, 0x3E, 0x0D, 0x1D, 0x3E, 0x0D, 0x1D, 0};
    for (unsigned i = 0; i < 13; ++i)
        EXPECT_EQ(MipiControlHal::GetDataType(static_cast<MipiControlHal::ColorSpace_e>(i)), byIndex[i]) << i;
}

TEST_F(Mipi, ReceiveSetUpLoopingTheInputBack)
{
    bridge.Disable(); // held in reset, the bridge takes no selection
    // The bridge logs to its own channel, so a second capture is needed next to the fixture's log.
    TestSupport::LogCapture bridgeLog("qrl.lt8668sxcontrolhal", true);
    // The false result comes from the bridge alone: the FPGA side is still set up completely, as
    // the five writes below show. A caller therefore cannot take false to mean that nothing
    // changed.
    EXPECT_FALSE(mipi.SetMipiRx(DISPLAY_TYPE_1920x1080P_6000, INPUT_TYPE_USBC, ENABLE_ON, VIDEO_CHROMA_FORMAT_YCBCR422,
        VIDEO_COLOR_DEPTH_10BIT, VIDEO_TIMING_STANDARD_CTA861))
        << "the bridge's result";
    EXPECT_EQ(mem.Writes(), (Writes{{0x906c4, 1}, {0x901cc, 0x0C}, {PATH, 1}, {0x901c0, BLANKING_1080P60},
                                {0x901d0, SIZE_1080}}));
    // All the register accesses fall under one hold of the lock, so another thread cannot slip its
    // own path setting in between.
    EXPECT_TRUE(InOneHold(mem));
    EXPECT_EQ(bridgeLog.Count("Input Source is USB Type-C"), 1u) << "the bridge is asked for the USB-C input";
    EXPECT_EQ(bridgeLog.Count("LT8668SX input selection not taken"), 1u);
    EXPECT_TRUE(BridgeSettings().empty());
}

TEST_F(Mipi, ReceiveSetUpWithoutLoopBackAndRefusedInput)
{
    // Both path bits are set beforehand to show that a set-up without loop-back writes 0 to the
    // whole register, so the black frame goes away together with the bypass. The data type and the
    // blanking word are not written in this case.
    mem.Preset(PATH, 3);
    EXPECT_TRUE(mipi.SetMipiRx(DISPLAY_TYPE_1920x1080P_6000, INPUT_TYPE_HDMI, ENABLE_OFF, VIDEO_CHROMA_FORMAT_RGB,
        VIDEO_COLOR_DEPTH_8BIT, VIDEO_TIMING_STANDARD_CTA861));
    EXPECT_EQ(mem.Writes(), (Writes{{0x906c4, 0}, {PATH, 0}, {0x901d0, SIZE_1080}}));
    EXPECT_EQ(BridgeSettings(), (Writes_t{{BRIDGE_CONTROL, BRIDGE_INPUT, SELECT_HDMI}}));
    EXPECT_EQ(chip.Get(BRIDGE_CONTROL, BRIDGE_INPUT), SELECT_HDMI);

    mem.ClearLog();
    chip.ClearJournal();
    log.Clear();
    EXPECT_FALSE(mipi.SetMipiRx(DISPLAY_TYPE_1920x1080P_6000, INPUT_TYPE_NONE, ENABLE_ON, VIDEO_CHROMA_FORMAT_RGB,
        VIDEO_COLOR_DEPTH_8BIT, VIDEO_TIMING_STANDARD_CTA861));
    // The log holds reads as well as writes, so an empty one means that the input type is checked
    // before any register is touched.
    EXPECT_TRUE(mem.Log().empty());
    EXPECT_TRUE(chip.Journal().empty()) << "the bridge is left alone";
    EXPECT_EQ(log.Count("SetMipiRx() Invalid parameter: inputType=0"), 1u);
}

TEST_F(Mipi, LoopBackSetsAndTransmitClearsOnlyTheBypassBit)
{
    // With the black-frame bit already set, loop-back has to turn 2 into 3 and the transmit set-up
    // has to bring it back to 2. A plain write of 1 or 0 would lose the black frame.
    mem.Preset(PATH, 2); // black frame on
    mipi.SetLoopBack(DISPLAY_TYPE_1920x1080P_6000, INPUT_TYPE_HDMI, VIDEO_CHROMA_FORMAT_YCBCR422,
        VIDEO_COLOR_DEPTH_8BIT, VIDEO_TIMING_STANDARD_CTA861);
    EXPECT_EQ(mem.Writes(), (Writes{{PATH, 3}, {0x901cc, 0x2C}, {0x901c0, BLANKING_1080P60}, {0x901d0, SIZE_1080}}));
    EXPECT_TRUE(InOneHold(mem));
    EXPECT_EQ(BridgeSettings(), (Writes_t{{BRIDGE_CONTROL, BRIDGE_INPUT, SELECT_HDMI}}));

    mem.ClearLog();
    chip.ClearJournal();
    mipi.SetMipiTx(DISPLAY_TYPE_3840x2160P_6000, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8BIT,
        VIDEO_TIMING_STANDARD_CTA861);
    // The 2160p blanking word comes from 2250 - 2160 = 90 lines and 4400 - 3840 = 560 pixels. Here
    // the data type is written before the path bit, whereas SetLoopBack() changes the path first.
    EXPECT_EQ(mem.Writes(), (Writes{{0x901cc, 0x3E}, {PATH, 2}, {0x901c0, 90u << 16 | 560}, {0x901d0, 3840 | 2160 << 16}}));
    EXPECT_TRUE(InOneHold(mem));
    EXPECT_TRUE(chip.Journal().empty()) << "the transmit side leaves the bridge alone";
}

TEST_F(Mipi, BypassAndBlackFrameBitsAreIndependent)
{
    // The two setters treat unexpected values differently: bypass 7 on a register of 3 clears bit
    // 0 and leaves 2, while black frame 5 on the same 3 writes 0 and takes the bypass bit with it.
    struct Step {
        bool blackFrame;
        unsigned value;
        unsigned before;
        unsigned after;
    } steps[] = {
        {false, 1, 0, 1}, {true, 1, 1, 3}, {false, 0, 3, 2}, {true, 0, 2, 0},
        {true, 1, 0x100, 0x102},  // other bits kept
        {false, 7, 3, 2},         // any other bypass value clears the bit
        {true, 5, 3, 0},          // any other black-frame value clears the register
    };
    for (const Step& s : steps) {
        mem.Preset(PATH, s.before);
        mem.ClearLog();
        if (s.blackFrame)
            mipi.SetBlackFrame(static_cast<MipiControlHal::OutputBlackFrame_e>(s.value));
        else
            mipi.SetByPass(static_cast<MipiControlHal::ByPass_e>(s.value));
        EXPECT_EQ(mem.Peek(PATH), s.after) << (s.blackFrame ? "black frame " : "bypass ") << s.value;
        // A setter that writes the whole register makes a single access, for which there is no
        // read and write to keep together.
        if (mem.Log().size() > 1) { // a read-modify-write
            EXPECT_TRUE(InOneHold(mem));
        }
    }
}

TEST_F(Mipi, EnablesStatusAndFormatRegisters)
{
    mipi.OpenMipiRx();
    mipi.CloseMipiRx();
    mipi.OpenMipiTx();
    mipi.CloseMipiTx();
    // The width and height reach no register: each call shows up as one write of the data type to
    // 0x901cc. The second call uses an index past the last format and writes 0.
    mipi.SetVideoFormat(1920, 1080, MipiControlHal::COLOR_SPACE_RGB_10BIT);
    mipi.SetVideoFormat(0, 0, static_cast<MipiControlHal::ColorSpace_e>(12));
    EXPECT_EQ(mem.Writes(), (Writes{{0x901ac, 3}, {0x901ac, 0}, {0x901b0, 3}, {0x901b0, 0}, {0x901cc, 0x0D},
                                {0x901cc, 0}}));

    // The result is 1 when both ports report a nonzero status and 2 as soon as either of them
    // reads 0. The values themselves do not matter, as 5 and 7 show.
    struct Status {
        unsigned port0, port1, result;
    } statuses[] = {{5, 0, 2}, {0, 5, 2}, {0, 0, 2}, {5, 7, 1}};
    for (const Status& s : statuses) {
        mem.Preset(0x901c4, s.port0);
        mem.Preset(0x901c8, s.port1);
        EXPECT_EQ(mipi.GetMipiTxPortStatus(), s.result) << s.port0 << " " << s.port1;
    }
    mem.Preset(0x90180, 42);
    mem.Preset(0x90184, 60);
    EXPECT_EQ(mipi.GetMipiPort0VideoFormat(), 42u);
    EXPECT_EQ(mipi.GetMipiPort1VideoFormat(), 60u);
    EXPECT_TRUE(mipi.GetMipiTxReady());
}

TEST_F(Mipi, ResetHoldsBothBlocksThenPulsesTheBridgeReset)
{
    std::vector<std::pair<Clock::time_point, size_t>> marks; // at each reset write: GPIO writes so far
    // The hook runs at the moment of each reset write and notes the time and the length of the
    // GPIO journal. That ties together two records that otherwise share no common order.
    for (unsigned reg : {0x9019cu, 0x90194u})
        mem.OnWrite(reg, [&](unsigned) { marks.emplace_back(Clock::now(), sysfs.Journal().size()); });
    // Building the bridge in the fixture already restarted the chip, so the check further down
    // compares with this count and not with zero.
    const unsigned restarts = chip.RestartCount();
    const auto start = Clock::now();
    EXPECT_EQ(mipi.ResetMipiRxTx(), 0);
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(mem.Writes(), (Writes{{0x9019c, 3}, {0x90194, 3}, {0x9019c, 0}, {0x90194, 0}}));
    ASSERT_EQ(marks.size(), 4u);
    // marks[1] is the write that puts the second block into reset and marks[2] the first release,
    // so between them both blocks are held. The times are checked as lower bounds, which a slow
    // machine cannot break.
    EXPECT_GE(marks[2].first - marks[1].first, std::chrono::milliseconds(100));
    // No GPIO write had happened by the last release, so the bridge's pulse comes entirely after
    // it.
    EXPECT_EQ(marks[3].second, 0u) << "the bridge is reset after the MIPI blocks are released";
    std::vector<std::string> values;
    // Other attributes, such as the pin's direction, are skipped, because the levels driven on the
    // pin are what make up the pulse.
    for (const auto& w : sysfs.Journal())
        if (w.attribute == "value")
            values.push_back(std::to_string(w.gpio) + "=" + w.text);
    EXPECT_EQ(values, (std::vector<std::string>{"334=0", "334=1"})); // MIO 0 low, then high
    EXPECT_EQ(chip.RestartCount(), restarts + 1) << "the bridge restarted";
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(Mipi, BridgeInputAndAudioMode)
{
    // Three calls give four settings: HDMI with SPDIF sets both the input and the audio mode,
    // while the other two calls set the input alone. The chroma format and depth passed to
    // RestoreLt8668sxConfig() leave no trace in these registers.
    mipi.InitInput(INPUT_TYPE_HDMI, AUDIO_MODE_SPDIF);
    mipi.InitInput(INPUT_TYPE_USBC, AUDIO_MODE_AUTO);
    mipi.RestoreLt8668sxConfig(INPUT_TYPE_TEST_GENERATOR, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8BIT);
    // Audio mode 5 (auto) leaves the bridge's audio mode alone; every input but HDMI selects USB-C.
    EXPECT_EQ(BridgeSettings(), (Writes_t{{BRIDGE_CONTROL, BRIDGE_INPUT, SELECT_HDMI},
                                    {BRIDGE_AUDIO_PAGE, BRIDGE_AUDIO_MODE, AUDIO_SPDIF},
                                    {BRIDGE_CONTROL, BRIDGE_INPUT, SELECT_USBC},
                                    {BRIDGE_CONTROL, BRIDGE_INPUT, SELECT_USBC}}));
    EXPECT_TRUE(chip.Faults().empty());
    // Selecting an input this way stays on the bridge's bus and does not even read an FPGA
    // register.
    EXPECT_TRUE(mem.Log().empty());
}

TEST(MipiCsiHal, ReceiverTransmitterAndDphyRegisters)
{
    TestSupport::RegisterModel rx;
    MipiCsiRxHal receiver(rx);
    // The receiver is programmed with twice the line count, 2 * 1080 = 2160, while the transmitter
    // further down takes 1080 unchanged.
    receiver.SetLineCount(1080);
    receiver.InterruptEnable(false);
    EXPECT_EQ(receiver.InterruptStatus(false), 0);
    EXPECT_EQ(receiver.InterruptStatus(true), 0);
    EXPECT_EQ(rx.Writes(), (Writes{{0x40, 2160}, {0x28, 0xffffffff}, {0x24, 0xffffffff}, {0x20, 1}, {0x24, 0xffffffff}}));

    // With a D-PHY present, its reset pulse at 0x1000 comes before the one of the core at 0x00.
    // The values run in opposite directions: the D-PHY gets 1 and then 2, the core 2 and then 1.
    for (bool withDphy : {true, false}) {
        TestSupport::RegisterModel tx;
        MipiCsiTxHal transmitter(tx, withDphy);
        transmitter.Reset();
        const Writes reset = withDphy ? Writes{{0x1000, 1}, {0x1000, 2}, {0x00, 2}, {0x00, 1}}
                                      : Writes{{0x00, 2}, {0x00, 1}};
        EXPECT_EQ(tx.Writes(), reset) << withDphy;
    }

    TestSupport::RegisterModel tx;
    MipiCsiTxHal transmitter(tx, false);
    // The line count goes into four registers of each of two blocks, at 0x4040 and 0x6040, and
    // each block's write of 1 to 0x4000 or 0x6000 follows after its four counts.
    transmitter.SetLineCount(1080);
    transmitter.Disable();
    transmitter.Enable();
    EXPECT_EQ(tx.Writes(), (Writes{{0x4040, 1080}, {0x4044, 1080}, {0x4048, 1080}, {0x404c, 1080}, {0x4000, 1},
                               {0x6040, 1080}, {0x6044, 1080}, {0x6048, 1080}, {0x604c, 1080}, {0x6000, 1},
                               {0x00, 2}, {0x00, 1}}));

    TestSupport::RegisterModel phy;
    MipiDphyHal dphy(phy);
    // Disable() writes 1 and Enable() writes 2. Initialize() does both in that order, so three
    // calls give four writes and the D-PHY ends up enabled.
    dphy.Disable();
    dphy.Enable();
    dphy.Initialize();
    EXPECT_EQ(phy.Writes(), (Writes{{0x1000, 1}, {0x1000, 2}, {0x1000, 1}, {0x1000, 2}}));
}

} // namespace
