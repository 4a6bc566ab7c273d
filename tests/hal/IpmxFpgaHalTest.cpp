// The IPMX media block: JPEG XS cores through the driver, RTP cadence, video
// and audio paths, status and the two mailboxes.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "hal/IpmxFpgaHal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

// Exercises the media block's hardware class on a register model, from core configuration and RTP
// timing to status reads and the RTCP and HDR mailboxes. Tests preset or script what the registers
// answer, call one method, then compare returned values and recorded writes. Sizes that would
// overrun a buffer or a register field must be refused before any access. The multi-step sequences
// that share select or index registers are mostly checked to stay in one hold.
struct IpmxFpgaHalTest : ::testing::Test {
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal{mem};
};

// Gives each word a different, consecutive value, so a word stored at the wrong place shows up:
// with the default start, word 14 is 0x100e.
ZQ::CSlice<unsigned int> Words(unsigned count, unsigned first = 0x1000)
{
    ZQ::CSlice<unsigned int> s(count);
    for (unsigned i = 0; i < count; ++i)
        s[i] = first + i;
    return s;
}

TEST_F(IpmxFpgaHalTest, RtpTimestampCadenceOfEveryRate)
{
    // Four frame lengths in 90 kHz ticks are written, and the second value is used again as the
    // fourth. A frame at rate 1 lasts 3753.75 ticks, so one frame of 3753 and three of 3754 make
    // up the fraction. Rate 7 needs 1501.5 and alternates 1501 and 1502. The unknown rates 0 and
    // 11 get the 1500 of rate 8.
    struct Case {
        uint32_t rate;
        unsigned a, b, c;
    } cases[] = {
        {1, 3753, 3754, 3754}, {2, 3750, 3750, 3750}, {3, 3600, 3600, 3600}, {4, 3003, 3003, 3003},
        {5, 3000, 3000, 3000}, {6, 1800, 1800, 1800}, {7, 1501, 1502, 1501}, {8, 1500, 1500, 1500},
        {9, 900, 900, 900},    {10, 750, 750, 750},   {0, 1500, 1500, 1500}, {11, 1500, 1500, 1500},
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        hal.SetVideoTimestampIpmxOutput(static_cast<VideoFrameRate_e>(c.rate));
        EXPECT_EQ(mem.Writes(), (Writes{{0x910ac, 0xffffffc4}, {0x910b0, c.a}, {0x910b4, c.b}, {0x910b8, c.c},
                                    {0x910bc, c.b}}))
            << "rate " << c.rate;
    }
}

TEST_F(IpmxFpgaHalTest, FourFramesOfTheThousandAndOneRatesAreExactTickCounts)
{
    // 90 kHz ticks of four frames: 4 x 90000 x 1001 / 24000 and / 60000.
    const std::pair<VideoFrameRate_e, unsigned> cases[] = {
        {VIDEO_FRAME_RATE_23_98, 4u * 90000 * 1001 / 24000}, {VIDEO_FRAME_RATE_59_94, 4u * 90000 * 1001 / 60000},
        {VIDEO_FRAME_RATE_29_97, 4u * 90000 * 1001 / 30000}};
    // The products stay below 32 bits and divide without remainder, giving 15015, 6006 and 12012
    // ticks. A sum that is off by one would make the RTP clock drift a tick every four frames.
    for (const auto& c : cases) {
        hal.SetVideoTimestampIpmxOutput(c.first);
        const unsigned sum = mem.Peek(0x910b0) + mem.Peek(0x910b4) + mem.Peek(0x910b8) + mem.Peek(0x910bc);
        EXPECT_EQ(sum, c.second) << "rate " << c.first;
    }
}

TEST_F(IpmxFpgaHalTest, EncoderConfigurationLoadsCoreHeaderAndStarts)
{
    IpmxFpgaHal::EncoderConfig_t config;
    config.width = 1920;
    config.height = 1080;
    // Three bits per pixel, expressed in bytes: 777600 for this picture.
    config.budget = 1920 * 1080 * 3 / 8;
    config.preHeader = Words(15);
    ASSERT_TRUE(hal.ConfigTicoXsEncoder(config));
    EXPECT_TRUE(InOneHold(mem));
    EXPECT_EQ(mem.Peek(0x93000 + 0x1000), 1920u) << "the core at 0x93000 is configured";
    EXPECT_EQ(mem.Peek(0x93000 + 0x100c), 9u);
    EXPECT_EQ(mem.Peek(0x93000 + 0x1188), 0u) << "profile 60 writes no profile word";
    EXPECT_EQ(mem.Peek(0x93000 + 0x300), 60u) << "15 words are 60 bytes";
    // Header word i goes to offset 0x200 + 4 x i, so the last of 15 words is at 0x238.
    EXPECT_EQ(mem.Peek(0x93000 + 0x200), 0x1000u);
    EXPECT_EQ(mem.Peek(0x93000 + 0x238), 0x100eu);
    EXPECT_EQ(mem.Peek(0x93000 + 0x304), 1u);
    EXPECT_EQ(mem.Peek(0x93000 + 0x308), 26u);
    const auto writes = mem.Writes();
    ASSERT_FALSE(writes.empty());
    // The start must be the final write, because the core would otherwise run before its
    // configuration and header are complete.
    EXPECT_EQ(writes.back(), (std::pair<unsigned, unsigned>{0x93000 + 0x11fc, 1})) << "started last";
}

TEST_F(IpmxFpgaHalTest, EncoderRefusesWhatTheCoreCannotTake)
{
    TestSupport::LogCapture log("quorlin.ipmxfpgahal");
    IpmxFpgaHal::EncoderConfig_t config;
    config.width = 1920;
    config.height = 1080;
    config.budget = 1920 * 1080 * 3 / 8;

    // 63 words is the largest header accepted: 252 bytes still fit the 8-bit count, and the last
    // word lands at 0x2f8.
    config.preHeader = Words(63);
    ASSERT_TRUE(hal.ConfigTicoXsEncoder(config));
    EXPECT_EQ(mem.Peek(0x93000 + 0x300), 252u);
    EXPECT_EQ(mem.Peek(0x93000 + 0x2f8), 0x103eu);

    // 64 words would be a byte count of 256, kept to 0 by the 8-bit register.
    mem.ClearLog();
    config.preHeader = Words(64);
    EXPECT_FALSE(hal.ConfigTicoXsEncoder(config));
    EXPECT_TRUE(mem.Writes().empty());

    config.preHeader = Words(15);
    config.budget = 100; // below the code stream's fixed overhead
    // The header is valid again here, so the refusal can only come from the budget.
    EXPECT_FALSE(hal.ConfigTicoXsEncoder(config));
    EXPECT_TRUE(mem.Writes().empty());
    EXPECT_EQ(log.Count("refused"), 2u);
}

TEST_F(IpmxFpgaHalTest, DecoderLineTimesAndSequence)
{
    // Both values divide a clock figure by lines per second, height x rate; the width plays no
    // part. 1080 lines at 60 and 2160 lines at 30 both make 64800 lines per second, hence 3086 and
    // 3858 in either case. A height or rate of 0 must give 0 instead of a division by 0.
    struct Case {
        uint32_t width, height, rate;
        unsigned a, b;
    } cases[] = {
        {1920, 1080, 60, 200000000 / (1080 * 60), 250000000 / (1080 * 60)},
        {3840, 2160, 30, 200000000 / (2160 * 30), 250000000 / (2160 * 30)},
        {1920, 1080, 0, 0, 0},
        {1920, 0, 60, 0, 0},
        {1, 1, 1, 200000000 & 0xffff, 250000000 & 0xffff}, // low 16 bits
        {65536, 65536, 65536, 0, 0},                        // no 32-bit wrap to a division by 0
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        IpmxFpgaHal::DecoderConfig_t config;
        config.width = c.width;
        config.height = c.height;
        config.frameRate = c.rate;
        ASSERT_TRUE(hal.ConfigTicoXsDecoder(config));
        EXPECT_EQ(mem.Peek(0x95000 + 0x80), c.a) << c.height << "@" << c.rate;
        // The second value is stored two bits up in its register, so 3858 reads back as 15432.
        EXPECT_EQ(mem.Peek(0x95000 + 0x1344), c.b << 2) << c.height << "@" << c.rate;
        EXPECT_EQ(mem.Peek(0x95000 + 0x7c), 11u);
        const auto runModes = mem.WritesTo(0x95000 + 0x38);
        EXPECT_EQ(runModes, (std::vector<unsigned>{0, 3})) << "stopped, configured, started";
        EXPECT_TRUE(InOneHold(mem));
    }
}

TEST_F(IpmxFpgaHalTest, DecoderStatusIsReadInOrder)
{
    // Three presets differ from the value reported. The upper half of 0xabcd000a must be dropped
    // to leave a depth of 10, 1000 is multiplied by 64 to give 64000, and 37125000 by 4 to give
    // 148500000.
    const std::pair<unsigned, unsigned> regs[] = {{0x95014, 1920}, {0x9501c, 1080}, {0x9502c, 0x23}, {0x95044, 7},
        {0x95048, 0xabcd000a}, {0x91834, 0x55}, {0x918a4, 1000}, {0x918a8, 37125000}, {0x91890, 0}, {0x91894, 4},
        {0x91898, 1}};
    for (const auto& r : regs)
        mem.Preset(r.first, r.second);
    IpmxFpgaHal::DecoderStatus_t s{};
    EXPECT_TRUE(hal.GetTicoXsDecoderStatus(s));
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    EXPECT_EQ(s.colorDepth, 10u);
    EXPECT_EQ(s.chromaWord, 0x23u);
    EXPECT_EQ(s.coreWord, 7u);
    EXPECT_EQ(s.frameTiming, 0x55u);
    EXPECT_EQ(s.inputRate, 64000u);
    EXPECT_EQ(s.pixelRate, 148500000u);
    EXPECT_EQ(s.errorFlag, 0u);
    EXPECT_EQ(s.errorCounter, 4u);
    EXPECT_TRUE(s.valid);
    std::vector<unsigned> order;
    // The log holds reads as well, and comparing all of it also proves that the status call writes
    // nothing and reads each register once.
    for (const auto& a : mem.Log())
        order.push_back(a.offset);
    EXPECT_EQ(order, (std::vector<unsigned>{0x95014, 0x9501c, 0x9502c, 0x95044, 0x95048, 0x91834, 0x918a4, 0x918a8,
                         0x91890, 0x91894, 0x91898}));

    // Only the value 1 counts as valid. A 2 makes both the return value and the field false,
    // although s still held true from the call before.
    mem.Preset(0x91898, 2);
    EXPECT_FALSE(hal.GetTicoXsDecoderStatus(s));
    EXPECT_FALSE(s.valid);
}

TEST_F(IpmxFpgaHalTest, RatesAndClocks)
{
    mem.Preset(0x91050, 10);
    mem.Preset(0x91054, 7000);
    mem.Preset(0x91670, 2000);
    mem.Preset(0x91080, 37125000);
    mem.Preset(0x91360, 48000);
    IpmxFpgaHal::EncoderStatus_t s{};
    // The bit rate is the counter times 64, 7000 giving 448000, and the input rate is its register
    // times 144, 10 giving 1440.
    EXPECT_EQ(hal.GetTicoXsEncoderStatus(s), 448000u);
    EXPECT_EQ(s.inputRate, 1440u);
    EXPECT_EQ(hal.GetVcuEncoderStatus(s), 128000u);
    // The same struct is passed again, so this shows that the call overwrites the 1440 left by the
    // previous one with 0.
    EXPECT_EQ(s.inputRate, 0u);
    EXPECT_EQ(hal.GetVideoTxClock(), 148500000u);
    EXPECT_EQ(hal.GetAudioTxSampleRate(), 48000u);

    mem.Preset(0x920f4, 594000000);
    // The clock is a quarter of the register, 594000000 / 4, and is reported only while the valid
    // word is exactly 1; other words give 0.
    const std::pair<unsigned, unsigned> valid[] = {{1, 148500000}, {0, 0}, {2, 0}, {0xffffffff, 0}};
    for (const auto& v : valid) {
        mem.Preset(0x920f8, v.first);
        EXPECT_EQ(hal.GetRtcpVideoClock(), v.second) << "valid word " << v.first;
    }

    mem.Preset(0x91b30, 0);
    EXPECT_EQ(hal.GetAudioMode(), AUDIO_MODE_I2S_HBR);
    mem.Preset(0x91b30, 5);
    EXPECT_EQ(hal.GetAudioMode(), AUDIO_MODE_I2S_PCM_MULTICHANNEL);
}

TEST_F(IpmxFpgaHalTest, SetterRegisters)
{
    // Each row lists the complete write sequence of one setter, so an extra or reordered write
    // fails too. Some polarities are easy to get wrong: mute writes opposite values to its two
    // registers, and enabling the second audio output writes 0. Input selection sends index 0 to
    // one register and both 1 and 7 to the other. The audio output setter holds 0x91300 at 1 while
    // it changes the format and returns it to 0 last.
    struct Case {
        const char* what;
        std::function<void()> call;
        Writes expected;
    } cases[] = {
        {"pixels per line", [&] { hal.SetPixelsPerline(1920); }, {{0x91024, 1920}}},
        {"input selection 0", [&] { hal.SetVideoInputSelection(0, 1); }, {{0x91028, 1}}},
        {"input selection 1", [&] { hal.SetVideoInputSelection(1, 2); }, {{0x9102c, 2}}},
        {"input selection 7", [&] { hal.SetVideoInputSelection(7, 3); }, {{0x9102c, 3}}},
        {"output selection", [&] { hal.SetVideoOutputSelection(4); }, {{0x91824, 4}}},
        {"vcu delay", [&] { hal.SetVcuVideoOutDelay(400200); }, {{0x91644, 400200}}},
        {"vcu tx payload", [&] { hal.SetVcuTxRtpPayloadType(RTP_PAYLOAD_TYPE_AVC); }, {{0x91634, 96}}},
        {"vcu rx payload", [&] { hal.SetVcuRxRtpPayloadType(RTP_PAYLOAD_TYPE_HEVC); }, {{0x91e30, 97}}},
        {"audio out", [&] { hal.SetAudioIpmxOutput(48000, 1, 0, 3, 2); },
            {{0x91300, 1}, {0x91324, 48000}, {0x91328, 1}, {0x9132c, 0}, {0x91330, 3}, {0x91334, 2}, {0x91300, 0}}},
        {"audio in", [&] { hal.SetAudioIpmxInput(44100, 1, 1, 4, 2457600); },
            {{0x91b14, 44100}, {0x91b18, 1}, {0x91b1c, 1}, {0x91b20, 4}, {0x9210c, 2457600}}},
        {"volume", [&] { hal.SetAudioIpmxOutputVolume(200); }, {{0x9060c, 200}, {0x908a8, 200}}},
        {"codec type", [&] { hal.SetAudioIpmxOutputCodecType(2); }, {{0x9168c, 2}}},
        {"audio input", [&] { hal.SetAudioIpmxInputSeletion(1); }, {{0x91e88, 1}}},
        {"clock channel", [&] { hal.SetAudioClockRcvChannel(4); }, {{0x92108, 4}}},
        {"mute", [&] { hal.SetAudioOutputMute(true); }, {{0x91b90, 1}, {0x91b0c, 0}}},
        {"unmute", [&] { hal.SetAudioOutputMute(false); }, {{0x91b90, 0}, {0x91b0c, 1}}},
        {"second audio on", [&] { hal.SetSecondAudioOutputEnable(true); }, {{0x916a4, 0}}},
        {"second audio off", [&] { hal.SetSecondAudioOutputEnable(false); }, {{0x916a4, 1}}},
        {"rtcp override on", [&] { hal.SetRtcpTxOverRide(true); }, {{0x91278, 0xff}}},
        {"rtcp override off", [&] { hal.SetRtcpTxOverRide(false); }, {{0x91278, 0}}},
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        c.call();
        EXPECT_EQ(mem.Writes(), c.expected) << c.what;
    }
}

TEST_F(IpmxFpgaHalTest, CoreResetSequences)
{
    auto start = std::chrono::steady_clock::now();
    hal.ResetTicoXsEncoder();
    // Only a lower bound is checked, since a sleep may last longer on a busy machine; the steady
    // clock is not moved by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // Each of the three resets is pulsed from 0 to 1 in turn, and they are released together at
    // the end, in the same order.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91030, 0}, {0x91030, 1}, {0x91034, 0}, {0x91034, 1}, {0x91038, 0},
                                {0x91038, 1}, {0x91030, 0}, {0x91034, 0}, {0x91038, 0}}));
    mem.ClearLog();
    start = std::chrono::steady_clock::now();
    hal.ResetTicoXsDecoder();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(mem.Writes(), (Writes{{0x91880, 0}, {0x91880, 1}, {0x91884, 0}, {0x91884, 1}, {0x91880, 0},
                                {0x91884, 0}}));
}

TEST_F(IpmxFpgaHalTest, RtcpBufferWritesStayInsideTheirBuffer)
{
    EXPECT_EQ(hal.WriteRtcpCpuData(2, Words(3, 7)), 0);
    // The address is the buffer index << 6 plus the word number, so buffer 2 starts at 0x80. Every
    // word sets its own address and data before its strobe goes 0, 1, 0.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91264, 0x80}, {0x91268, 7}, {0x91260, 0}, {0x91260, 1}, {0x91260, 0},
                                {0x91264, 0x81}, {0x91268, 8}, {0x91260, 0}, {0x91260, 1}, {0x91260, 0},
                                {0x91264, 0x82}, {0x91268, 9}, {0x91260, 0}, {0x91260, 1}, {0x91260, 0}}));
    EXPECT_TRUE(InOneHold(mem));

    mem.ClearLog();
    EXPECT_EQ(hal.WriteRtcpCpuData(1, Words(64)), 0);
    const auto addresses = mem.WritesTo(0x91264);
    ASSERT_EQ(addresses.size(), 64u);
    EXPECT_EQ(addresses.front(), 0x40u);
    EXPECT_EQ(addresses.back(), 0x7fu) << "the last word of buffer 1, not the first of buffer 2";

    TestSupport::LogCapture log("quorlin.ipmxfpgahal");
    mem.ClearLog();
    // A 65th word would get address 0x80 and overwrite the start of buffer 2.
    EXPECT_EQ(hal.WriteRtcpCpuData(1, Words(65)), -1);
    // 0x4000000 << 6 is 2 to the power of 32, which becomes 0 in 32 bits and would hit buffer 0.
    EXPECT_EQ(hal.WriteRtcpCpuData(0x4000000, Words(1)), -1) << "index << 6 would lose bits";
    EXPECT_TRUE(mem.Writes().empty());
    EXPECT_EQ(log.Count("refused"), 2u);
}

TEST_F(IpmxFpgaHalTest, RtcpBufferReadsAsManyWordsAsTheSliceHolds)
{
    std::vector<unsigned> answers(51);
    std::iota(answers.begin(), answers.end(), 500);
    // The data register answers with the next value at each read, so the slice matches only if
    // every word is read exactly once and in order.
    mem.Script(0x92128, answers);
    ZQ::CSlice<unsigned int> words(51);
    EXPECT_EQ(hal.ReadRtcpCpuData(3, words), 0);
    EXPECT_EQ(std::vector<unsigned>(words.begin(), words.end()), answers);
    EXPECT_EQ(mem.WritesTo(0x92120), std::vector<unsigned>{3}) << "buffer selected once";
    const auto indices = mem.WritesTo(0x92124);
    ASSERT_EQ(indices.size(), 51u);
    EXPECT_EQ(indices.back(), 50u);
    EXPECT_TRUE(InOneHold(mem));

    mem.ClearLog();
    // Filled with known values beforehand, so that the check of the first word shows a refused
    // read leaves the caller's slice as it was.
    ZQ::CSlice<unsigned int> tooMany = Words(65, 9);
    EXPECT_EQ(hal.ReadRtcpCpuData(3, tooMany), -1);
    EXPECT_TRUE(mem.Log().empty());
    EXPECT_EQ(tooMany[0], 9u);
}

TEST_F(IpmxFpgaHalTest, HdrBuffers)
{
    EXPECT_EQ(hal.WriteHdrCpuData(Words(2, 8)), 0);
    // The write to 0x91500 comes once, ahead of all words. Each word then takes an index, the data
    // and a strobe of 1 and 0, without the leading 0 of the RTCP strobe.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91500, 0}, {0x91514, 0}, {0x91518, 8}, {0x91510, 1}, {0x91510, 0},
                                {0x91514, 1}, {0x91518, 9}, {0x91510, 1}, {0x91510, 0}}));
    EXPECT_TRUE(InOneHold(mem));

    mem.ClearLog();
    mem.Script(0x91d14, {21, 22, 23, 24, 25, 26, 27, 28, 29});
    ZQ::CSlice<unsigned int> packet(9);
    EXPECT_EQ(hal.ReadHdrCpuData(packet), 0);
    EXPECT_EQ(mem.WritesTo(0x91d10), (std::vector<unsigned>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(std::vector<unsigned>(packet.begin(), packet.end()),
        (std::vector<unsigned>{21, 22, 23, 24, 25, 26, 27, 28, 29}));

    // The buffers hold 64 words; received packets start at word 3.
    mem.ClearLog();
    EXPECT_EQ(hal.WriteHdrCpuData(Words(64)), 0);
    // 61 words is the most a read can take: the first index is 3, so the last is 3 + 60 = 63. A
    // slice of 62 would ask for index 64, past the end of the buffer.
    ZQ::CSlice<unsigned int> most(61);
    EXPECT_EQ(hal.ReadHdrCpuData(most), 0);
    EXPECT_EQ(mem.WritesTo(0x91d10).back(), 63u);
    mem.ClearLog();
    ZQ::CSlice<unsigned int> tooMany(62);
    EXPECT_EQ(hal.WriteHdrCpuData(Words(65)), -1);
    EXPECT_EQ(hal.ReadHdrCpuData(tooMany), -1);
    EXPECT_TRUE(mem.Log().empty());
}

} // namespace
