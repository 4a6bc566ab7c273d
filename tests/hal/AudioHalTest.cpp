// The analog, digital and Dante audio blocks. The digital block's HDMI
// transmitter is the real chip class on the simulated board.

#include "BridgeBoard.h"
#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "hal/AnalogAudioHal.h"
#include "hal/DanteAudioHal.h"
#include "hal/DigitalAudioHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/MemDevice.h"
#include "simboard/SysfsGpio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

// ---- analog ------------------------------------------------------------

struct Analog : ::testing::Test {
    // Members are built in declaration order and destroyed in reverse, so the temporary root
    // exists before the simulated GPIO and the controller, and outlives both.
    TestSupport::TempRoot root;
    SimBoard::SysfsGpio sysfs;
    GpioController gpio;
    TestSupport::RegisterModel mem;
    AnalogAudioHal analog{mem, gpio};

    // "line=level" of every GPIO value write (MIO 13 mute, 21 direction, 25 reset).
    std::vector<std::string> Lines() const
    {
        // Subtracting the base turns sysfs GPIO numbers back into MIO numbers. Writes to other
        // attributes are skipped, so only driven levels appear, in the order they were made.
        std::vector<std::string> lines;
        for (const auto& w : sysfs.Journal())
            if (w.attribute == "value")
                lines.push_back(std::to_string(w.gpio - GpioController::ZYNQMP_GPIO_BASE) + "=" + w.text);
        return lines;
    }
};

TEST_F(Analog, DirectionChangesMuteSwitchResetThenSetTheOutput)
{
    struct Case {
        const char* what;
        std::function<void(AnalogAudioHal&)> call;
        const char* direction;
        // Expected value of register 0x90644. It is 9 only for an enabled output; input and a
        // disabled output both give 8, so the two differ in bit 0 alone.
        unsigned output;
    } cases[] = {
        {"input", [](AnalogAudioHal& a) { a.SetDirectionAsInput(); }, "21=1", 8},
        {"output on", [](AnalogAudioHal& a) { a.SetDirectionAsOutput(ENABLE_ON); }, "21=0", 9},
        {"output off", [](AnalogAudioHal& a) { a.SetDirectionAsOutput(ENABLE_OFF); }, "21=0", 8},
    };
    for (const Case& c : cases) {
        sysfs.ClearJournal();
        mem.ClearLog();
        const auto start = std::chrono::steady_clock::now();
        c.call(analog);
        // Only a lower bound is checked, so a slow machine cannot fail the test. The steady clock
        // is used because it does not jump when the system time is set.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << c.what;
        EXPECT_EQ(Lines(), (std::vector<std::string>{"13=1", c.direction, "13=0", "25=1", "25=0", "25=1"})) << c.what;
        EXPECT_EQ(mem.Writes(), (Writes{{0x90644, c.output}})) << c.what;
    }
}

// Neither log is cleared first, so the exact lists below also show that constructing the class
// writes no register and drives no line.
TEST_F(Analog, OutputControlSourceVolumeAndActivity)
{
    analog.OpenAudioOutput();
    analog.CloseAudioOutput();
    analog.SetOutputChipRegisters(ENABLE_ON);
    // ENABLE_NONE must act as off: the fourth write to 0x90644 is 8, the same as after
    // CloseAudioOutput().
    analog.SetOutputChipRegisters(ENABLE_NONE);
    analog.SetOutputVolume(255);
    // The two ByGpio calls move only their own line. They add no register write, no unmute and no
    // reset pulse, unlike the full direction changes tested above.
    analog.SetDirectionByGpio(true);
    analog.SetAudioMuteByGpio(true);
    EXPECT_EQ(mem.Writes(), (Writes{{0x90644, 9}, {0x90644, 8}, {0x90644, 9}, {0x90644, 8}, {0x90650, 255}}));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"21=1", "13=1"}));

    struct Source {
        InputAudioSource_e source;
        // The codec matters as well as the source: IPMX gives 1 with PCM but 5 with AAC.
        AudioCodecType_e codec;
        unsigned value;
    } sources[] = {
        {INPUT_AUDIO_SOURCE_HDMI, AUDIO_CODEC_TYPE_PCM, 0}, {INPUT_AUDIO_SOURCE_IPMX, AUDIO_CODEC_TYPE_PCM, 1},
        {INPUT_AUDIO_SOURCE_IPMX, AUDIO_CODEC_TYPE_AAC, 5}, {INPUT_AUDIO_SOURCE_DANTE, AUDIO_CODEC_TYPE_PCM, 2},
        {INPUT_AUDIO_SOURCE_ANALOG, AUDIO_CODEC_TYPE_PCM, 3},
    };
    for (const Source& s : sources) {
        analog.SetAudioSource(s.source, s.codec);
        EXPECT_EQ(mem.Peek(0x90648), s.value) << s.source << "/" << s.codec;
    }

    // Any nonzero activity reads as status 1 and zero as 2. The value with only the top bit set
    // would expose a signed "greater than zero" test or a mask that drops high bits.
    for (unsigned activity : {0u, 1u, 0x80000000u}) {
        mem.Preset(0x90630, activity);
        mem.Preset(0x90678, activity);
        EXPECT_EQ(analog.GetInputStatus(), activity ? 1u : 2u);
        EXPECT_EQ(analog.GetOutputStatus(), activity ? 1u : 2u);
    }
}

// ---- digital -----------------------------------------------------------

class Digital : public BridgeBoard {
protected:
    // FPGA register writes (the transmitter's are read from its model).
    using Writes = HalTest::Writes;
    using Frames = std::vector<std::vector<uint8_t>>;

    // The base constructor has already wired the reset lines when the members below are built, so
    // the transmitter's reset pulse reaches its model. This body runs after all members exist, so
    // clearing here removes everything they did at start-up.
    Digital() : BridgeBoard("quorlin.digitalAudioHal")
    {
        // Building the transmitter pulsed its reset and read its identity.
        chip.ClearJournal();
        log.Clear();
    }

    // The mailbox frames the transmitter took from the first'th on.
    Frames CommandsFrom(size_t first) const
    {
        // One copy is kept so that both iterators below come from the same vector. A start index
        // beyond the end is clamped to the size and gives an empty list.
        const Frames all = chip.Commands();
        return Frames(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
    }
    // The values written to the audio InfoFrame registers (page 0xEB, 0xB1 to 0xBE), in order.
    std::vector<unsigned char> InfoFrameWrites() const
    {
        // The range 0xB1 to 0xBE is 14 registers, one for each byte of the expected frames. A
        // register written twice would give a longer list, so comparing it also proves that each
        // was written just once.
        std::vector<unsigned char> bytes;
        for (const auto& a : chip.Journal())
            if (a.write && a.page == 0xEB && a.reg >= 0xB1 && a.reg <= 0xBE)
                bytes.push_back(a.value);
        return bytes;
    }

    SimBoard::Lt86121exModel& chip = devices.Lt86121ex();
    TestSupport::RegisterModel mem;
    // Has to be declared before the digital block, which takes it by reference in its constructor.
    Lt86121exControlHal transmitter{bus0, gpio};
    DigitalAudioHal digital{mem, transmitter};
};

// Each window reaches 1000 Hz to both sides of its standard rate, with the edges included: 31000
// and 33000 give 32000, while 30999 and 33001 give 0. A rate between two windows, such as 45101,
// also gives 0.
TEST_F(Digital, MeasuredPcmRateSnapsToTheStandardRateOfItsWindow)
{
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0}, {30999, 0}, {31000, 32000}, {33000, 32000}, {33001, 0},
        {43100, 44100}, {45100, 44100}, {45101, 0}, {47000, 48000}, {48000, 48000}, {49000, 48000},
        {87200, 88200}, {89200, 88200}, {95000, 96000}, {97000, 96000}, {175400, 176400}, {177400, 176400},
        {191000, 192000}, {193000, 192000}, {193001, 0}, {UINT_MAX, 0},
    };
    for (const auto& c : cases) {
        mem.Preset(0x906b4, c.first);
        EXPECT_EQ(digital.GetNonStandardPcmSampleRate(), c.second) << c.first;
    }
}

// Modes 0 and 5 are logged as "auto" and send no frame, while values outside the known modes (6
// and 200) fall back to byte 1, the same as mode 1.
TEST_F(Digital, AudioModeCommandBytes)
{
    struct Case {
        unsigned mode;
        int byte; // -1: nothing sent
        const char* text;
    } cases[] = {
        {0, -1, "auto"}, {1, 1, "iis pcm"}, {2, 3, "iis pcm multichannel"}, {3, 2, "iis raw hbr"},
        {4, 0, "spdif raw"}, {5, -1, "auto"}, {6, 1, "iis pcm"}, {200, 1, "iis pcm"},
    };
    for (const Case& c : cases) {
        log.Clear();
        // The model keeps collecting frames over the loop, so the count before the call marks
        // where this call's frames begin.
        const size_t before = chip.Commands().size();
        digital.SetLontiumAudioMode(static_cast<AudioMode_e>(c.mode));
        // An empty list for -1 demands that no frame was sent at all. Mode 2, for example, expects
        // 'W', 'F', 57, ':', 3 and then zeros up to 34 bytes.
        const Frames expected = c.byte < 0 ? Frames{} : Frames{MailboxFrame(57, {static_cast<uint8_t>(c.byte)})};
        EXPECT_EQ(CommandsFrom(before), expected) << c.mode;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("SetLontiumAudioMode() audio mode: ") + c.text})
            << c.mode;
    }
    EXPECT_TRUE(chip.Faults().empty());
}

// Unlike the audio mode, each rate value sends a frame. Values without a byte of their own (8 and
// 255) send 0x2B, the same as 0 and 3.
TEST_F(Digital, SampleRateCommandBytes)
{
    const uint8_t bytes[] = {0x2B, 0x3B, 0x0B, 0x2B, 0x8B, 0xAB, 0xCB, 0xEB, 0x2B, 0x2B};
    for (unsigned rate = 0; rate < 10; ++rate) {
        const size_t before = chip.Commands().size();
        // The tenth table entry stands for the value 255 instead of 9, to reach the far end of a
        // byte-sized range.
        digital.SetLontiumAudioSampleRate(static_cast<AudioSampleRate_e>(rate == 9 ? 255 : rate));
        EXPECT_EQ(CommandsFrom(before), (Frames{MailboxFrame(51, {bytes[rate]})})) << rate;
    }
    EXPECT_TRUE(chip.Faults().empty());
}

// The frame opens with the fixed bytes 0x84, 0x01, 0x0a, then the checksum, which makes all bytes
// add up to a multiple of 256. For the second case the others sum to 0xce, so the checksum is
// 0x100 - 0xce = 0x32.
TEST_F(Digital, AudioInfoFrameBytesAndChecksum)
{
    struct Case {
        // Coding goes in the high half of the fifth byte and channels in the low half: 1 and 7
        // give 0x17. The sixth is frequency shifted left by 2 plus size: 5 and 1 give 0x15.
        // Allocation is the eighth byte.
        unsigned char coding, channels, frequency, size, allocation;
        std::vector<unsigned char> bytes;
    } cases[] = {
        // 2-channel 48 kHz 24-bit PCM: 256 - (0x84 + 0x01 + 0x0a + 0x11 + 0x0f) = 0x51.
        {1, 1, 3, 3, 0, {0x84, 0x01, 0x0a, 0x51, 0x11, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0}},
        // 8-channel 96 kHz 16-bit PCM, allocation 0x13.
        {1, 7, 5, 1, 0x13, {0x84, 0x01, 0x0a, 0x32, 0x17, 0x15, 0, 0x13, 0, 0, 0, 0, 0, 0}},
        // Coding type 0 (refer to the stream), nothing else.
        {0, 0, 0, 0, 0, {0x84, 0x01, 0x0a, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        chip.ClearJournal();
        digital.SetOutputAudioInfoFrame(c.coding, c.channels, c.frequency, c.size, c.allocation);
        const std::vector<unsigned char> frame = InfoFrameWrites();
        EXPECT_EQ(frame, c.bytes) << "written once, byte by byte";
        unsigned sum = 0;
        // Recomputed from the bytes actually written, so the checksum rule is tested independently
        // of the expected table.
        for (unsigned char b : frame)
            sum += b;
        EXPECT_EQ(sum % 256, 0u);
        EXPECT_TRUE(chip.Commands().empty()) << "not a mailbox command";
    }
    EXPECT_TRUE(chip.Faults().empty());
}

// Transmitter mode uses the registers 0x908a0 and 0x90608; the receiver uses 0x906c4 and 0x906c8,
// and so does UNIT_MODE_NONE. The second register of each pair takes the same source numbers as
// the analog block: HDMI 0, IPMX 1 or 5 with AAC, Dante 2, analog 3.
TEST_F(Digital, SourceRegistersOfReceiverAndTransmitter)
{
    struct Case {
        UnitMode_e unitMode;
        InputAudioSource_e source;
        AudioCodecType_e codec;
        Writes writes;
    } cases[] = {
        {UNIT_MODE_RECEIVER, INPUT_AUDIO_SOURCE_DANTE, AUDIO_CODEC_TYPE_PCM, {{0x906c4, 0}, {0x906c8, 2}}},
        {UNIT_MODE_RECEIVER, INPUT_AUDIO_SOURCE_HDMI, AUDIO_CODEC_TYPE_PCM, {{0x906c4, 1}, {0x906c8, 0}}},
        {UNIT_MODE_RECEIVER, INPUT_AUDIO_SOURCE_IPMX, AUDIO_CODEC_TYPE_AAC, {{0x906c4, 0}, {0x906c8, 5}}},
        {UNIT_MODE_NONE, INPUT_AUDIO_SOURCE_ANALOG, AUDIO_CODEC_TYPE_PCM, {{0x906c4, 0}, {0x906c8, 3}}},
        {UNIT_MODE_TRANSMITTER, INPUT_AUDIO_SOURCE_IPMX, AUDIO_CODEC_TYPE_PCM, {{0x908a0, 1}, {0x90608, 1}}},
        {UNIT_MODE_TRANSMITTER, INPUT_AUDIO_SOURCE_HDMI, AUDIO_CODEC_TYPE_PCM, {{0x908a0, 0}, {0x90608, 0}}},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the exact comparison covers just this call's two writes.
        mem.ClearLog();
        digital.SetAudioSource(c.unitMode, c.source, c.codec);
        EXPECT_EQ(mem.Writes(), c.writes) << c.unitMode << " " << c.source;
        EXPECT_TRUE(InOneHold(mem));
    }
}

// Nine calls give ten writes, so at least one call writes more than once. The sequence is compared
// as a whole, which fixes the order as well as the values. The volume reaches 0x906d4 unscaled.
TEST_F(Digital, ReceivePathModesAndVolume)
{
    digital.OpenAudioRx();
    digital.CloseAudioRx();
    digital.OpenI2sInput();
    digital.CloseI2sInput();
    digital.SetInput();
    digital.SetAudioInputMode(DigitalAudioHal::DIGITAL_AUDIO_MODE_RAW);
    digital.SetAudioOutputMode(DigitalAudioHal::DIGITAL_AUDIO_MODE_HBR);
    digital.SetOutput(0);
    digital.SetOutputVolume(200);
    EXPECT_EQ(mem.Writes(), (Writes{{0x90688, 1}, {0x90688, 0}, {0x9068c, 0}, {0x9068c, 1}, {0x9068c, 1},
                                {0x9068c, 0}, {0x90680, 3}, {0x906c0, 1}, {0x906cc, 0}, {0x906d4, 200}}));
}

// ---- Dante -------------------------------------------------------------

struct Dante : ::testing::Test {
    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;

    // Puts the simulated memory device below the root, which already exists at this point. The
    // tests build DanteAudioHal themselves, after this, because it maps the device on
    // construction.
    Dante() { MemDevice::CreateSim(); }

    // Bytes of the simulated physical memory, read past the mapping.
    std::vector<uint8_t> Physical(uint64_t address, size_t count) const
    {
        // Reading the device file directly checks the physical address independently of the
        // mapping, which a write and read through the same class could not do.
        std::ifstream device(root.Host("/dev/mem"), std::ios::binary);
        device.seekg(static_cast<std::streamoff>(address));
        std::vector<uint8_t> bytes(count);
        device.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
        return bytes;
    }
    static ZQ::CSlice<int> Samples(std::initializer_list<int> values)
    {
        return ZQ::CSlice<int>::Copy(values.begin(), values.size());
    }
};

TEST_F(Dante, SamplesGoToThePhysicalWindowAndComeBack)
{
    DanteAudioHal dante(mem);
    ASSERT_TRUE(dante.IsMapped());
    // Offset 0x100 in the window lands at physical 0xb0000100. Words are stored low byte first, so
    // 0x04030201 becomes the bytes 1, 2, 3, 4.
    dante.WriteAudioInputData(0x100, Samples({0x04030201, -1}));
    EXPECT_EQ(Physical(0xb0000100, 8), (std::vector<uint8_t>{1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff}));

    // The slice's own length decides how many samples are read back.
    ZQ::CSlice<int> back(2);
    dante.ReadAudioData(0x100, back);
    EXPECT_EQ(back, Samples({0x04030201, -1}));
}

// A block that does not fit is refused whole: neither the words that would still fit are written,
// nor is the reader's slice touched.
TEST_F(Dante, BlocksOutsideTheWindowOrMisalignedAreRefused)
{
    DanteAudioHal dante(mem);
    const unsigned end = DanteAudioHal::DANTE_DDR_SIZE;
    // These words also serve as a marker: they must survive all the refused writes below. The log
    // capture starts afterwards, so it sees only the refusals.
    dante.WriteAudioInputData(end - 12, Samples({7, 8, 9})); // the last three words: fits exactly
    TestSupport::LogCapture log("quorlin.DanteAudioHal");

    struct Case {
        unsigned offset;
        size_t count;
        // Misaligned and empty blocks are dropped silently, while blocks beyond the window are
        // logged, once for the write and once for the read, hence the count of 2.
        bool logged;
    } cases[] = {
        {6, 1, false},           // not a multiple of 4
        {0, 0, false},           // no samples
        {end - 8, 3, true},      // one word beyond the window
        {end, 1, true},
        {0xfffffffc, 2, true},   // would wrap around in 32 bits
    };
    for (const Case& c : cases) {
        log.Clear();
        // The written block holds 0x55 and the read slice starts at 0, so a stray copy in either
        // direction shows up as a changed value.
        ZQ::CSlice<int> block(c.count);
        for (auto& s : block)
            s = 0x55;
        dante.WriteAudioInputData(c.offset, block);
        ZQ::CSlice<int> read(c.count);
        dante.ReadAudioData(c.offset, read);
        for (int s : read)
            EXPECT_EQ(s, 0) << "the slice is left alone at 0x" << std::hex << c.offset;
        EXPECT_EQ(log.Count("refused"), c.logged ? 2u : 0u) << std::hex << c.offset;
    }
    ZQ::CSlice<int> tail(3);
    dante.ReadAudioData(end - 12, tail);
    EXPECT_EQ(tail, Samples({7, 8, 9})) << "nothing was written over the end of the window";
    EXPECT_EQ(Physical(0xb0000000 + end, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    // A 32-bit sum for offset 0xfffffffc and 8 bytes would be 4 and seem to fit; the second word
    // would then land here, at the start of the window.
    EXPECT_EQ(Physical(0xb0000000, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Sample transfers need the mapping, but registers go through the separate register access. A
// missing device must therefore turn the transfers into no-ops without disabling the volume
// control.
TEST_F(Dante, WithoutTheDeviceNothingIsCopied)
{
    TestSupport::TempRoot bare; // no simulated device below this root
    DanteAudioHal dante(mem);
    EXPECT_FALSE(dante.IsMapped());
    ZQ::CSlice<int> samples(4);
    dante.WriteAudioInputData(0, samples);
    dante.ReadAudioData(0, samples);
    dante.SetOutputVolume(3);
    EXPECT_EQ(mem.Writes(), (Writes{{0x907a8, 3}})) << "the registers are still reached";
}

TEST_F(Dante, MetadataClockAndSourceRegisters)
{
    DanteAudioHal dante(mem);
    // The third argument keeps only its low 16 bits, so 0x12345 becomes 0x2345 beside 0x400 in the
    // upper half. The values are written before 0x90750 is pulsed 0, 1, 0.
    dante.WriteAudioInputMetadata(0, 0x400, 0x12345);
    EXPECT_EQ(mem.Writes(), (Writes{{0x90754, 0}, {0x90758, 0x400u << 16 | 0x2345}, {0x90750, 0}, {0x90750, 1},
                                {0x90750, 0}}));
    EXPECT_TRUE(InOneHold(mem));

    mem.ClearLog();
    // The first register gets 512 times the sample rate, 24576000 for 48 kHz. As with the
    // metadata, the pulse on the last register follows the values.
    dante.SetAudioInputMclk(48000);
    EXPECT_EQ(mem.Writes(), (Writes{{0x90770, 48000 * 512}, {0x90774, 148500000}, {0x90778, 0}, {0x90778, 1},
                                {0x90778, 0}}));
    EXPECT_TRUE(InOneHold(mem));

    mem.ClearLog();
    dante.SetAudioInputReferenceTimestamp(0xdeadbeef);
    dante.SetAudioSource(INPUT_AUDIO_SOURCE_ANALOG, AUDIO_CODEC_TYPE_PCM);
    dante.SetOutputVolume(128);
    EXPECT_EQ(mem.Writes(), (Writes{{0x9075c, 0xdeadbeef}, {0x907a0, 3}, {0x907a8, 128}}));
    mem.Preset(0x90a54, 123456789);
    EXPECT_EQ(dante.GetEpochNsTimestamp(), 123456789u);
}

} // namespace
