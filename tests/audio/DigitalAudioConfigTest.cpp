// The digital audio configuration: the FPGA's IPMX audio block, the digital
// output mode and what the HDMI transmitter chip is sent (audio InfoFrame,
// audio mode, sample rate).

#include "AudioFixture.h"

namespace {

using namespace AudioTest;

// The helpers read two different things: Sent, Received and OutputMode give what the registers
// hold now, while InfoFrame and Commands filter the chip model's journals. A journal can hold
// several configurations, so tests look at its end.
class DigitalAudio : public AudioFixture {
protected:
    // The send side's rate, constant, interval flag, pair mask and pair count.
    std::vector<unsigned> Sent() const { return Registers({0x91324, 0x91328, 0x9132c, 0x91330, 0x91334}); }
    // The receive side's rate, constant, interval flag, pair count and audio clock.
    std::vector<unsigned> Received() const { return Registers({0x91b14, 0x91b18, 0x91b1c, 0x91b20, 0x9210c}); }
    unsigned OutputMode() const { return Peek(0x906c0); }
    std::vector<unsigned> Registers(std::initializer_list<unsigned> offsets) const
    {
        // Values keep the order of the offsets, so one comparison covers a whole register group
        // and an index such as Sent()[3] is its fourth offset, the pair mask.
        std::vector<unsigned> values;
        for (unsigned offset : offsets)
            values.push_back(Peek(offset));
        return values;
    }
    // The transmitter's last audio InfoFrame (page 0xEB, 0xB1 to 0xBE).
    std::vector<unsigned> InfoFrame() const
    {
        std::vector<unsigned> bytes;
        for (const auto& a : board->devices.Lt86121ex().Journal())
            if (a.write && a.page == 0xEB && a.reg >= 0xB1 && a.reg <= 0xBE)
                bytes.push_back(a.value);
        // 0xB1 to 0xBE is 14 registers, so the last 14 writes are the last frame, provided it is
        // written whole and in register order. With fewer writes they are returned as they are,
        // and the comparison fails instead of the iterator running off the front.
        return bytes.size() < 14 ? bytes : std::vector<unsigned>(bytes.end() - 14, bytes.end());
    }
    // The transmitter's mailbox commands as (command code, first payload byte).
    std::vector<std::pair<unsigned, unsigned>> LastCommands(size_t count) const
    {
        // Commands() returns a new vector at each call, so both iterators must come from this one
        // copy. The std::min keeps a count larger than the journal within it.
        const auto all = Commands();
        return std::vector<std::pair<unsigned, unsigned>>(all.end() - std::min(count, all.size()), all.end());
    }
    std::vector<std::pair<unsigned, unsigned>> Commands() const
    {
        std::vector<std::pair<unsigned, unsigned>> commands;
        for (const auto& frame : board->devices.Lt86121ex().Commands())
            commands.emplace_back(frame[2], frame[4]);
        return commands;
    }
};

// The frame with an empty payload still carries a valid checksum: 256 - (0x84 + 0x01 + 0x0a) =
// 0x71.
const std::vector<unsigned> NO_INFOFRAME = {0x84, 0x01, 0x0a, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Its payload byte is 1 for PCM, 2 for HBR and 0 for S/PDIF raw, which is not the numbering the
// log line prints for audioMode (hbr 3, raw 4).
constexpr unsigned AUDIO_MODE_COMMAND = 57;
constexpr unsigned SAMPLE_RATE_COMMAND = 51;

TEST_F(DigitalAudio, TransmitterSendsTheChannelsOfTheSelectedSource)
{
    // Layouts are given where they must not count: HBR gets four pairs with layout 0, and Dante
    // stays at one pair with layout 19. S/PDIF raw is the row that sets the interval flag.
    const struct {
        const char* what;
        Values_t values;
        std::vector<unsigned> sent;
        unsigned outputMode;
        unsigned chipMode;
    } cases[] = {
        {"HDMI HBR: four pairs whatever the layout",
         {{"inputselectionAudioSource", "1"}, {"inputselectionAudioSourceType", "4"},
          {"hdmiinputAudioSourceType", "4"}, {"hdmiinputAudioChannelSamples", "48000"},
          {"inputselectionAudioChannelLayout", "0"}},
         {48000, 1, 0, 15, 4}, 1, 2},
        {"HDMI S/PDIF raw: one pair",
         {{"inputselectionAudioSource", "1"}, {"inputselectionAudioSourceType", "2"},
          {"hdmiinputAudioSourceType", "2"}, {"hdmiinputAudioChannelSamples", "32000"}},
         {32000, 1, 1, 1, 1}, 3, 0},
        {"Dante: one pair (48 kHz until the receive component describes it)",
         {{"inputselectionAudioSource", "2"}, {"inputselectionAudioSourceType", "4"},
          {"inputselectionAudioChannelLayout", "19"}, {"hdmiinputAudioSourceType", "4"}},
         {48000, 1, 0, 1, 1}, 1, 2},
        {"no source: the defaults",
         {{"hdmiinputAudioChannelSamples", "96000"}, {"hdmiinputAudioSourceType", "4"},
          {"inputselectionAudioSourceType", "4"}},
         {48000, 1, 0, 1, 1}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Build(2, c.values);
        EXPECT_EQ(Sent(), c.sent);
        // The exact list matters: a second load during the build would add another 1, 0 and fail
        // here.
        EXPECT_EQ(WritesTo(0x91300), (std::vector<unsigned>{1, 0})) << "loaded in one strobe";
        EXPECT_TRUE(WritesTo(0x91b14).empty()) << "not the receive side";
        EXPECT_EQ(OutputMode(), c.outputMode);
        EXPECT_EQ(InfoFrame(), NO_INFOFRAME) << "no InfoFrame values but for PCM";
        // The sample rate command comes last, so the audio mode is the one before it. With fewer
        // than two commands the index wraps round and at() throws.
        EXPECT_EQ(Commands().at(Commands().size() - 2), std::make_pair(AUDIO_MODE_COMMAND, c.chipMode));
        // gtest tears the fixture down once, after the test body, so each further Build in the
        // same test needs this call first.
        TearDown();
    }

    // The Dante input's rate as its receive component announces it.
    Build(2, {{"inputselectionAudioSource", "2"}});
    // Code 2 stands for 44100 Hz, so the send side must leave the 48000 it used in the Dante row
    // above.
    Set("danteaudioinputSampleRate", "2");
    Run();
    EXPECT_EQ(Sent(), (std::vector<unsigned>{44100, 1, 0, 1, 1}));
}

TEST_F(DigitalAudio, PairsFollowTheSelectedLayoutAndAnIpmxInputForcesItsOutputMode)
{
    Build(2, {{"inputselectionAudioSource", "1"}, {"inputselectionAudioSourceType", "5"},
              {"hdmiinputAudioSourceType", "5"}});
    // Source type 5 gives mode 0, so the 4 expected further down can only come from the IPMX
    // input.
    EXPECT_EQ(OutputMode(), 0u);
    // The rows are the ends of each range: 1 to 3 give two pairs, 4 to 11 three, 12 to 31 four.
    // The mask has one bit a pair, so three pairs give 7. Layout 0 comes last to show the count
    // falling again.
    const struct {
        const char* layout;
        unsigned mask;
        unsigned pairs;
    } layouts[] = {{"1", 3, 2}, {"3", 3, 2}, {"4", 7, 3}, {"11", 7, 3}, {"12", 15, 4}, {"31", 15, 4}, {"0", 1, 1}};
    for (const auto& l : layouts) {
        Set("inputselectionAudioChannelLayout", l.layout);
        Run();
        EXPECT_EQ(Sent()[3], l.mask) << l.layout;
        EXPECT_EQ(Sent()[4], l.pairs) << l.layout;
    }
    Set("inputselectionActiveSrc", "3");
    Run();
    EXPECT_EQ(OutputMode(), 4u) << "IPMX input";
    Set("hdmiinputAudioSourceType", "4");
    Run();
    EXPECT_EQ(OutputMode(), 4u) << "whatever the source type";
    Set("inputselectionActiveSrc", "1");
    Run();
    // Mode 1 belongs to source type 4, which was set while the IPMX input hid it; a return to the
    // earlier 0 would mean that change was lost.
    EXPECT_EQ(OutputMode(), 1u);
}

TEST_F(DigitalAudio, ReceiverTakesTheReceivedRateWithThe48kHzClockFamily)
{
    // HDMI is set to 32 kHz, apart from the last received rate of 192 kHz, so the final check can
    // tell which of the two the chip follows.
    Build(1, {{"inputselectionAudioSource", "1"}, {"hdmiinputAudioChannelSamples", "32000"}});
    // The clock is 51.2 times the rate, with 44.1 kHz and its multiples counted as 48 kHz and its
    // multiples: 88200 is clocked as 96000, giving 4915200. Interval 1 gives flag 0 and interval 2
    // gives flag 1.
    const struct {
        const char* rate;
        const char* interval;
        std::vector<unsigned> received;
    } cases[] = {
        {"2", "1", {44100, 1, 0, 1, 2457600}},  {"2", "2", {44100, 1, 1, 1, 2457600}},
        {"1", "2", {32000, 1, 1, 1, 1638400}},  {"3", "2", {48000, 1, 1, 1, 2457600}},
        {"4", "1", {88200, 1, 0, 1, 4915200}},  {"6", "1", {176400, 1, 0, 1, 9830400}},
        {"7", "1", {192000, 1, 0, 1, 9830400}},
    };
    for (const auto& c : cases) {
        Set("st2110inputaudioSampleRate", c.rate);
        Set("st2110inputaudioPacketInterval", c.interval);
        Run();
        EXPECT_EQ(Received(), c.received) << c.rate << " " << c.interval;
        EXPECT_EQ(Peek(0x906cc), 0u);
        EXPECT_TRUE(WritesTo(0x91324).empty()) << "not the send side";
    }
    // The pairs of the received layout.
    Set("st2110inputaudioChannelLayout", "19");
    Run();
    // Index 3 is the pair count on this side; the send side has its mask there.
    EXPECT_EQ(Received()[3], 4u);
    // The transmitter chip runs at the selected source's rate: HDMI, 32 kHz.
    EXPECT_EQ(Commands().back(), std::make_pair(SAMPLE_RATE_COMMAND, 0x3Bu));
}

TEST_F(DigitalAudio, WithoutAUnitModeThe44kHzClockIsNotReplaced)
{
    // Mode 0 keeps 44100 * 51.2 = 2257920, where the receiver has 2457600 for the same rate.
    Build(0, {{"inputselectionAudioSource", "1"}, {"hdmiinputAudioChannelSamples", "44100"}});
    EXPECT_EQ(Received(), (std::vector<unsigned>{44100, 1, 0, 1, 2257920}));
    EXPECT_EQ(InfoFrame(), NO_INFOFRAME);
}

// In both frames the byte after the checksum is 0x10 plus the channel count less one, and the next
// is the rate code times four plus the bit depth code: 8 channels give 0x17, and rate 5 with depth
// 1 gives 0x15.
TEST_F(DigitalAudio, PcmInfoFrameModeAndRateReachTheHdmiTransmitter)
{
    // Transmitter: the HDMI input's description.
    Build(2, {{"inputselectionAudioSource", "1"}, {"hdmiinputAudioSourceType", "3"},
              {"hdmiinputAudioChannelNumber", "2"}, {"hdmiinputAudioChannelSamples", "48000"},
              {"hdmiinputAudioBitDepth", "3"}, {"hdmiinputAudioChannelLayout", "0"}});
    // 2-channel 48 kHz 24-bit PCM: 256 - (0x84 + 0x01 + 0x0a + 0x11 + 0x0f) = 0x51.
    EXPECT_EQ(InfoFrame(), (std::vector<unsigned>{0x84, 0x01, 0x0a, 0x51, 0x11, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(LastCommands(2), (std::vector<std::pair<unsigned, unsigned>>{{AUDIO_MODE_COMMAND, 1},
                                                                      {SAMPLE_RATE_COMMAND, 0x2B}}));
    EXPECT_EQ(OutputMode(), 0u);
    // The 48000 samples a second of the HDMI input appear here as rate code 3, the scale the other
    // inputs' parameters use.
    EXPECT_TRUE(log.Contains("audioMode=1(1=pcm/2=pcm_multi/3=hbr/4=raw), sampleRate=3, bitDepth(1=16bit/3=24bit)=3, "
                             "chnNum=2, chnLayout=0x0"));
    TearDown();

    // Receiver: the selected input's; a source type out of the table (1,
    // as stored at start) counts as PCM.
    Build(1, {{"inputselectionAudioSource", "4"}, {"inputselectionAudioSourceType", "1"},
              {"inputselectionAudioChannelNumber", "8"}, {"inputselectionAudioSampleRate", "5"},
              {"inputselectionAudioBitDepth", "1"}, {"inputselectionAudioChannelLayout", "19"}});
    // 8 channels, 96 kHz, 16 bit, allocation 0x13.
    EXPECT_EQ(InfoFrame(), (std::vector<unsigned>{0x84, 0x01, 0x0a, 0x32, 0x17, 0x15, 0, 0x13, 0, 0, 0, 0, 0, 0}));
    // InfoFrame and rate command have different sources here: the frame says 96 kHz, from the
    // selected input's description, while the command carries the same 0x2B as the 48 kHz case
    // above.
    EXPECT_EQ(LastCommands(2), (std::vector<std::pair<unsigned, unsigned>>{{AUDIO_MODE_COMMAND, 1},
                                                                      {SAMPLE_RATE_COMMAND, 0x2B}}))
        << "the received IPMX rate (48 kHz until described)";
    EXPECT_EQ(OutputMode(), 0u);

    // The HDMI transmitter chip's reset asks for the configuration again.
    const size_t commands = Commands().size();
    // No parameter changes, so the one run and the two further commands, mode and rate, can only
    // come from this call.
    controller->ResetConfig();
    EXPECT_EQ(Run(), 1u);
    EXPECT_EQ(Commands().size(), commands + 2);
}

} // namespace
