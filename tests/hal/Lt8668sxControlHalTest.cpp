// The HDMI / USB-C receiver bridge against its chip model.

#include "hal/Lt8668sxControlHal.h"

#include "BridgeBoard.h"
#include "Capture.h"
#include "simboard/I2cBus.h"

#include <functional>
#include <map>
#include <memory>
#include <ostream>

using Status_t = Lt8668sxControlHal::Status_t;

// GoogleTest finds this through the namespace of the record's class, so it has to stay outside the
// unnamed namespace below. The channel layout is cast so that it prints as a number.
void PrintTo(const Status_t& s, std::ostream* os)
{
    *os << "{" << s.m_ActiveWidth << "x" << s.m_ActiveHeight << " total " << s.m_TotalWidth << "x"
        << s.m_TotalHeight << " rate " << s.m_FrameRate << " scan " << s.m_ScanType << " chroma "
        << s.m_ChromaFormat << " depth " << s.m_ColorDepth << " audio " << s.m_AudioSourceType << " ch "
        << s.m_AudioChannelNumber << " class " << s.m_AudioChannelNumberLayout << " ca "
        << unsigned(s.m_AudioChannelLayout) << " fs " << s.m_AudioSampleRate << " ss " << s.m_AudioBitDepth << "}";
}

namespace {

// The page the chip rests on; it carries the status registers and the 0xEE access switch.
constexpr uint8_t CONTROL = 0xE0;

// Puts the receiver HAL on bus 1 in front of its chip model. Tests load registers or InfoFrames
// into the model, call the HAL, and compare the result, the journal of writes and reads, and the
// log. Whatever a call does, it has to leave the chip on its default page, which most tests check
// after the call.
class ReceiverBridge : public BridgeBoard {
protected:
    ReceiverBridge() : BridgeBoard("qrl.lt8668sxcontrolhal") {}

    // Has to run before a test uses the hal member directly.
    Lt8668sxControlHal& Hal() { return Made(hal, bus1, chip); }
    void SetRegisters(const std::map<uint8_t, uint8_t>& registers)
    {
        for (const auto& r : registers)
            chip.Set(CONTROL, r.first, r.second);
    }
    // The chip is back on its default page with the access window closed.
    void ExpectLeftOnTheDefaultPage()
    {
        EXPECT_EQ(CONTROL, chip.Page());
        // 1 in this register opens access to the other pages, so a 0 shows that the call closed it
        // again.
        EXPECT_EQ(0, chip.Get(CONTROL, 0xEE));
        EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
    }

    SimBoard::Lt8668sxModel& chip = devices.Lt8668sx();
    std::unique_ptr<Lt8668sxControlHal> hal;
};

// Takes plain numbers and casts them, so a row can stay short and hold values without looking up
// enumerator names. The scan type is not a parameter: a record built here is progressive.
Status_t Record(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, uint32_t rate, uint32_t chroma, uint32_t depth,
                uint32_t audio, uint32_t channels, uint32_t channelClass, uint8_t allocation, uint32_t fs, uint32_t ss)
{
    Status_t s;
    s.m_ActiveWidth = w;
    s.m_ActiveHeight = h;
    s.m_TotalWidth = tw;
    s.m_TotalHeight = th;
    s.m_FrameRate = static_cast<VideoFrameRate_e>(rate);
    s.m_ScanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
    s.m_ChromaFormat = static_cast<VideoChromaFormat_e>(chroma);
    s.m_ColorDepth = static_cast<VideoColorDepth_e>(depth);
    s.m_AudioSourceType = static_cast<AudioSourceType_e>(audio);
    s.m_AudioChannelNumber = static_cast<AudioChannelNumber_e>(channels);
    s.m_AudioChannelNumberLayout = static_cast<AudioChannelNumber_e>(channelClass);
    s.m_AudioChannelLayout = static_cast<AudioChannelLayout_e>(allocation);
    s.m_AudioSampleRate = static_cast<AudioSampleRate_e>(fs);
    s.m_AudioBitDepth = static_cast<AudioBitDepth_e>(ss);
    return s;
}

} // namespace

// Multi-byte values have their high byte at the lower register. In the first row 0x077E is 1918,
// reported as 1920, and the clock 0x0243D4 is 148436 kHz. Over 2200 x 1125 that is 59.97 frames a
// second, 5997 in hundredths, the lowest rate that counts as 60. In the second row 148352 kHz
// gives 5994, which is 59.94.
TEST_F(ReceiverBridge, StatusIsDecodedFromTheControlPage)
{
    // The default layout is 32 because 0 is a real layout, as the first row shows.
    const Status_t none;
    EXPECT_EQ(32u, unsigned(none.m_AudioChannelLayout)) << "the default record";
    // The audio registers pack several fields. In the fourth row 0x9A = 0x05 is 6 channels, one
    // more than its low three bits, and 0x9B = 0x16 splits into sample rate 5 (bits 2 to 4) and
    // bit depth 2 (bits 0 and 1). Zero in those three channel bits, as in the third row, stays 0.
    const struct {
        const char* name;
        std::map<uint8_t, uint8_t> registers;
        Status_t expected;
    } cases[] = {
        {"1918 snaps to 1920; 148.5 MHz over 2200 x 1125 is 60",
         {{0x8C, 0x07}, {0x8D, 0x7E}, {0x8E, 0x04}, {0x8F, 0x38}, {0x85, 0x02}, {0x86, 0x43}, {0x87, 0xD4},
          {0x88, 0x08}, {0x89, 0x98}, {0x8A, 0x04}, {0x8B, 0x65}, {0xA1, 2}, {0xA2, 2}, {0x94, 0}, {0x9A, 0x01},
          {0x9B, 0x0D}, {0x9D, 0x00}},
         Record(1920, 1080, 2200, 1125, 8, 4, 2, 3, 2, 2, 0, 3, 1)},
        {"1915 keeps its value; 148.352 MHz is 59.94",
         {{0x8C, 0x07}, {0x8D, 0x7B}, {0x8E, 0x04}, {0x8F, 0x36}, {0x85, 0x02}, {0x86, 0x43}, {0x87, 0x80},
          {0x88, 0x08}, {0x89, 0x98}, {0x8A, 0x04}, {0x8B, 0x65}, {0xA1, 3}, {0xA2, 1}, {0x94, 1}, {0x9A, 0xF7},
          {0x9B, 0xFF}, {0x9D, 0x13}},
         Record(1915, 1080, 2200, 1125, 7, 3, 3, 2, 8, 8, 0x13, 7, 3)},
        {"zero totals give no frame rate; the rest is filled",
         {{0x8C, 0x0E}, {0x8D, 0xFE}, {0x8E, 0x08}, {0x8F, 0x72}, {0x85, 0x09}, {0x86, 0x10}, {0xA1, 0}, {0xA2, 3},
          {0x94, 3}, {0x9A, 0x08}, {0x9B, 0x00}, {0x9D, 0x02}},
         Record(3840, 2160, 0, 0, 0, 2, 1, 4, 0, 4, 0x02, 0, 0)},
        {"multichannel PCM, a rate between the table's ranges",
         {{0x8C, 0x02}, {0x8D, 0x80}, {0x8E, 0x01}, {0x8F, 0xE0}, {0x85, 0x00}, {0x86, 0x72}, {0x87, 0xD8},
          {0x88, 0x03}, {0x89, 0x20}, {0x8A, 0x02}, {0x8B, 0x0D}, {0xA1, 7}, {0xA2, 0}, {0x94, 4}, {0x9A, 0x05},
          {0x9B, 0x16}, {0x9D, 0x0B}},
         Record(640, 480, 800, 525, 0, 1, 1, 5, 6, 6, 0x0B, 5, 2)},
        {"no active height: the default record",
         {{0x8C, 0x07}, {0x8D, 0x80}, {0x8E, 0x00}, {0x8F, 0x00}, {0xA1, 2}, {0x9D, 0x13}}, none},
        {"no active width: the default record", {{0x8C, 0x00}, {0x8D, 0x00}, {0x8E, 0x04}, {0x8F, 0x38}}, none},
    };
    for (const auto& c : cases) {
        SetRegisters(c.registers);
        EXPECT_EQ(c.expected, Hal().GetStatus()) << c.name;
        // Status must come from the default page alone, without a visit to another one.
        for (const auto& read : Reads(chip))
            EXPECT_EQ(CONTROL, read.first) << c.name;
        ExpectLeftOnTheDefaultPage();
        // Rows list only the registers they need. The third row counts on its totals being 0 here,
        // which is also what tests that no division by zero takes place.
        for (int reg = 0x85; reg <= 0xA2; ++reg)
            chip.Set(CONTROL, static_cast<uint8_t>(reg), 0);
        chip.ClearJournal();
    }
    SimBoard::I2cBus::Bus1().Detach(0x43);
    EXPECT_EQ(none, Hal().GetStatus()) << "an absent chip reads as no input";
}

// Rates are in hundredths of a frame per second. Neighbouring standards meet without a gap, so
// 2398 is still code 1 and 2399 is already code 2, while 2425 lies between two ranges and gives 0.
// The last entry is the largest value the type holds.
TEST_F(ReceiverBridge, FrameRateRangesAreInclusiveAndTakenInKeyOrder)
{
    const struct {
        unsigned long rate;
        unsigned expected;
    } cases[] = {{0, 0},      {2373, 0},  {2374, 1},  {2398, 1},  {2399, 2},  {2424, 2},    {2425, 0},
                 {2500, 3},   {2966, 0},  {2967, 4},  {2998, 4},  {2999, 5},  {3030, 5},    {4950, 6},
                 {5050, 6},   {5933, 0},  {5934, 7},  {5996, 7},  {5997, 8},  {6060, 8},    {6061, 0},
                 {9900, 9},   {10100, 9}, {11880, 10}, {12120, 10}, {12121, 0}, {~0UL, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, unsigned(Hal().GetTranslateFrameRate(c.rate))) << c.rate;
}

TEST_F(ReceiverBridge, HdrChangeIsReportedOnceForEachNewState)
{
    // The first read only sets a known last state (it is process-wide).
    chip.QueueReads(CONTROL, 0x93, {1, 3, 3, 1, 1, 3, 2, 2, 0, 3, 5, 1});
    Hal().GetHdrChangedStatus();
    // Matches the queued values from the second on: 3, 3, 1, 1, 3, 2, 2, 0, 3, 5, 1. A 1 or 3 is
    // reported when it differs from the last 1 or 3. A 2 is reported at every read and leaves the
    // remembered state alone, so the 3 after it is no change. 0 and 5 are neither reported nor
    // remembered.
    const bool expected[] = {true, false, true, false, true, true, true, false, false, false, true};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(expected[i], hal->GetHdrChangedStatus()) << "call " << i;
    // One page select for each of the 12 reads, the first call included.
    EXPECT_EQ(std::vector<uint8_t>(12, CONTROL), chip.WrittenValues(CONTROL, 0xFF));
}

// The first byte of a frame is its type, and the HAL asks for a frame by writing that type to 0x0E
// of page 0xF0. Both reads take a minimum time, 100 ms for HDR and 50 ms for audio.
TEST_F(ReceiverBridge, InfoFramesAreReadThroughTheWindowAfterTheirWaits)
{
    LtCommon::HdrMetaData_t hdr{};
    const unsigned char head[] = {0x87, 0x01, 0x1A, 0x00, 0x02, 0x00, 0xC2, 0x33, 0xC4, 0x86};
    std::copy(std::begin(head), std::end(head), hdr.m_Bytes);
    hdr.m_Bytes[29] = 0x7F;
    // Computed last, since the sum has to cover the byte set just above.
    hdr.m_Bytes[3] = LtCommon::CalculateHdrDataCheckSum(hdr);
    chip.SetInfoFrame(0x87, std::vector<uint8_t>(hdr.m_Bytes, hdr.m_Bytes + 30));
    // The checksum 0x53 makes the bytes add up to 0x100, which is 0 in eight bits.
    const LtCommon::AudioInfoFrame_u audio = {{0x84, 0x01, 0x0A, 0x53, 0x11, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0}};
    chip.SetInfoFrame(0x84, std::vector<uint8_t>(audio.m_Bytes, audio.m_Bytes + 14));

    LtCommon::HdrMetaData_t read{};
    EXPECT_LE(100, Millis([&] { read = Hal().GetHdrMetaData(); }));
    EXPECT_TRUE(read == hdr);
    EXPECT_TRUE(log.Contains("LT8668SX get the HDR metadata from input source: "));
    EXPECT_TRUE(log.Contains(LtCommon::FormatArrayToString(hdr.m_Bytes, 30)));
    // The return to the default page is listed under 0xF0, because that page is still selected
    // when the write is made.
    const Writes_t window = {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xEE, 1},  {CONTROL, 0xFF, 0xF0},
                             {0xF0, 0x0E, 0x87},       {0xF0, 0xFF, CONTROL}, {CONTROL, 0xEE, 0}};
    EXPECT_EQ(window, Writes(chip));
    const auto reads = Reads(chip);
    // 30 bytes from 0xC2 on end at 0xDF. The check is fatal because front() and back() need a
    // non-empty list.
    ASSERT_EQ(30u, reads.size());
    EXPECT_EQ(std::make_pair(0xF0, 0xC2), reads.front());
    EXPECT_EQ(std::make_pair(0xF0, 0xDF), reads.back());
    ExpectLeftOnTheDefaultPage();

    LtCommon::AudioInfoFrame_u frame{};
    EXPECT_LE(50, Millis([&] { frame = hal->GetAudioInfoFrame(); }));
    EXPECT_TRUE(frame == audio);
    ExpectLeftOnTheDefaultPage();

    SimBoard::I2cBus::Bus1().Detach(0x43);
    EXPECT_TRUE(hal->GetHdrMetaData() == LtCommon::HdrMetaData_t{}) << "all zero from an absent chip";
    EXPECT_TRUE(hal->GetAudioInfoFrame() == LtCommon::AudioInfoFrame_u{});
}

// Three fields are consulted in turn. C decides unless it is 3, which refers to EC; EC decides
// unless it is 7, which refers to ACE. So C 2 with EC 7 is still 3, and C 3 with EC 6 is 10. ACE
// values from 3 up and a frame of another type give 0.
TEST_F(ReceiverBridge, HdmiColorimetryFromTheAviInfoFrame)
{
    const struct {
        unsigned char type;
        unsigned c, ec, ace;
        unsigned expected;
    } cases[] = {
        {0x82, 0, 0, 0, 1},  {0x82, 1, 0, 0, 2},  {0x82, 2, 7, 0, 3},  {0x82, 3, 0, 0, 4},
        {0x82, 3, 1, 0, 5},  {0x82, 3, 6, 0, 10}, {0x82, 3, 7, 0, 11}, {0x82, 3, 7, 1, 12},
        {0x82, 3, 7, 2, 13}, {0x82, 3, 7, 3, 0},  {0x82, 3, 7, 15, 0}, {0x00, 3, 7, 1, 0},
    };
    for (const auto& c : cases) {
        // Other bits of the same bytes set, to be ignored.
        std::vector<uint8_t> avi = {c.type, 0x02, 0x0D, 0x00, 0x52, static_cast<uint8_t>(c.c << 6 | 0x2A),
                                    static_cast<uint8_t>(c.ec << 4 | 0x8F)};
        avi.resize(18, 0x00);
        // ACE is the upper half of byte 17. For C 3, EC 7, ACE 1 the three bytes are 0xEA, 0xFF
        // and 0x1F.
        avi[17] = static_cast<uint8_t>(c.ace << 4 | 0x0F);
        chip.SetInfoFrame(0x82, avi);
        EXPECT_EQ(c.expected, unsigned(Hal().GetHdmiInputColorimetry()))
            << "C " << c.c << " EC " << c.ec << " ACE " << c.ace << " type " << int(c.type);
        // The request stays in the register, so it shows that the AVI frame was asked for.
        EXPECT_EQ(0x82, chip.Get(0xF0, 0x0E));
        ExpectLeftOnTheDefaultPage();
    }
    EXPECT_TRUE(log.Contains("LT8668SX get the AVI metadata from input source: "));
    SimBoard::I2cBus::Bus1().Detach(0x43);
    EXPECT_EQ(0u, unsigned(hal->GetHdmiInputColorimetry()));
}

TEST_F(ReceiverBridge, UsbcColorimetryFromMisc0)
{
    // Indexed by bits 1 to 4 of MISC0: 0x0E has 7 there and gives 12.
    const unsigned byV[16] = {1, 4, 4, 1, 1, 1, 1, 12, 1, 5, 5, 1, 8, 3, 3, 1};
    for (unsigned v = 0; v < 16; ++v) {
        // 0xE1 sets exactly the bits outside the field, so both passes must give the same answer.
        for (uint8_t other : {0x00, 0xE1}) {
            const uint8_t misc0 = static_cast<uint8_t>(v << 1 | other);
            chip.Set(0xF3, 0xEB, misc0);
            EXPECT_EQ(byV[v], unsigned(Hal().GetUsbcInputColorimetry())) << "MISC0 " << int(misc0);
            ExpectLeftOnTheDefaultPage();
        }
    }
    chip.Set(0xF3, 0xEB, 0x0E);
    log.Clear();
    EXPECT_EQ(12u, unsigned(hal->GetUsbcInputColorimetry()));
    EXPECT_TRUE(log.Contains("LT8668SX get the symbol misc0 from Usbc MSA packet: 0x0e"));
    chip.Set(0xF3, 0xEB, 0x1E);
    EXPECT_EQ(1u, unsigned(hal->GetUsbcInputColorimetry()));
    SimBoard::I2cBus::Bus1().Detach(0x43);
    // 1 is also the answer for a MISC0 of 0, so a caller cannot tell a missing chip from that
    // input.
    EXPECT_EQ(1u, unsigned(hal->GetUsbcInputColorimetry())) << "an absent chip reads MISC0 0";
}

TEST_F(ReceiverBridge, EdidIsWrittenIntoTheFlashReadBackAndEndsWithAReset)
{
    std::string edid(256, '\0');
    // Since 7 is odd, the 256 bytes take every value once, so a lost or misplaced byte cannot go
    // unnoticed.
    for (size_t i = 0; i < edid.size(); ++i)
        edid[i] = static_cast<char>(i * 7 + 3);
    root.Write("/tmp/edid.bin", edid);
    Hal();
    // Taken after the HAL exists, so only restarts caused by the calls below are counted.
    const unsigned restarts = chip.RestartCount();

    bool written = false;
    CaptureLontium([&] { written = hal->UpdateEdid("/tmp/edid.bin"); });
    EXPECT_TRUE(written);
    // Reads the model's flash directly, which checks the write without relying on ReadEdid.
    const std::vector<uint8_t> flash = chip.Flash().Read(0x70000, 256);
    EXPECT_EQ(edid, std::string(flash.begin(), flash.end()));
    EXPECT_EQ(restarts + 1, chip.RestartCount()) << "a reset pulse after the write";
    EXPECT_EQ("0101", Levels(334).substr(Levels(334).size() - 4)) << "the pulse is the last the line saw";

    ZQ::CSlice<unsigned char> back;
    CaptureLontium([&] { back = hal->ReadEdid(); });
    // A wrong length ends the test here, before the contents are compared.
    ASSERT_EQ(256u, back.Length());
    EXPECT_EQ(edid, std::string(back.begin(), back.end()));

    // The count stays at one more than at the start: the successful write caused that restart, and
    // this call adds none.
    CaptureLontium([&] { written = hal->UpdateEdid("/tmp/missing.bin"); });
    EXPECT_FALSE(written);
    EXPECT_EQ(restarts + 1, chip.RestartCount()) << "no reset pulse after a failed write";
    EXPECT_TRUE(chip.Faults().empty());
}

TEST_F(ReceiverBridge, InputAudioModeColorSpaceHotPlugAndMipiReset)
{
    const Writes_t selectPage = {{CONTROL, 0xFF, CONTROL}};
    // Builds the expected writes for a call that works on another page: select the default page,
    // open access, switch, do the work, switch back, close. The first number of an entry is the
    // page in force, so the way back is listed under the other page.
    auto window = [](uint8_t page, Writes_t inside) {
        Writes_t w = {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xEE, 1}, {CONTROL, 0xFF, page}};
        w.insert(w.end(), inside.begin(), inside.end());
        w.insert(w.end(), {{page, 0xFF, CONTROL}, {CONTROL, 0xEE, 0}});
        return w;
    };
    using In = Lt8668sxControlHal::Lt8668sxInputSource_e;
    using Space = Lt8668sxControlHal::Lt8668sxColorSpace_e;
    // The rows run in order on one chip, so a row can depend on what an earlier one left behind.
    // The two MIPI rows do: the same call writes 1 when it finds 0 and 0 when it finds 1. A null
    // text means that the log is not checked.
    const struct {
        const char* name;
        std::function<void(Lt8668sxControlHal&)> run;
        Writes_t writes;
        const char* logged;
    } cases[] = {
        {"HDMI", [](auto& h) { EXPECT_TRUE(h.SetInputSelection(In(1))); }, {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB0, 0x11}},
         "Input Source is HDMI"},
        {"USB-C", [](auto& h) { EXPECT_TRUE(h.SetInputSelection(In(2))); },
         {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB0, 0x22}}, "Input Source is USB Type-C"},
        {"any other input", [](auto& h) { EXPECT_TRUE(h.SetInputSelection(In(3))); },
         {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB0, 0x22}}, "Input Source is USB Type-C"},
        {"S/PDIF audio", [](auto& h) { h.SetAudioMode(AUDIO_MODE_SPDIF); }, window(0xE6, {{0xE6, 0x18, 1}}),
         "LT8668SX set audio mode: SPDIF"},
        {"I2S audio", [](auto& h) { h.SetAudioMode(AUDIO_MODE_I2S_HBR); }, window(0xE6, {{0xE6, 0x18, 0}}),
         "LT8668SX set audio mode: IIS"},
        {"colour space 9", [](auto& h) { h.SetColorSpace(Space(9)); }, {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB1, 0x11}},
         nullptr},
        {"colour space 4", [](auto& h) { h.SetColorSpace(Space(4)); }, {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB1, 0x00}},
         nullptr},
        {"another colour space", [](auto& h) { h.SetColorSpace(Space(5)); }, selectPage, nullptr},
        {"HDMI hot plug", [](auto& h) { EXPECT_TRUE(h.GetHdmiHotPlugState()); }, selectPage, nullptr},
        {"USB-C hot plug", [](auto& h) { EXPECT_FALSE(h.GetUsbcHotPlugState()); }, selectPage, nullptr},
        {"MIPI transmitter on", [](auto& h) { h.ResetMipiTx(); }, {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB3, 1}},
         "ResetMipiTx:"},
        {"MIPI transmitter off", [](auto& h) { h.ResetMipiTx(); }, {{CONTROL, 0xFF, CONTROL}, {CONTROL, 0xB3, 0}},
         "ResetMipiTx"},
    };
    // Neither hot plug register is 0, yet USB-C has to read as unplugged, so a plain test for
    // non-zero would fail. 0xB3 starts at 0 for the first MIPI row.
    SetRegisters({{0xA5, 1}, {0x95, 2}, {0xB3, 0}});
    for (const auto& c : cases) {
        chip.ClearJournal();
        log.Clear();
        c.run(Hal());
        EXPECT_EQ(c.writes, Writes(chip)) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        }
        ExpectLeftOnTheDefaultPage();
    }
    // The journal is cleared for each row, so these two reads belong to the last one.
    EXPECT_EQ(2u, chip.ReadCount(CONTROL, 0xB3)) << "read before and after the toggle";

    // The hot plug register keeps its value while the chip is in reset, so the false below comes
    // from the missing answer, and the same query succeeds again after Enable.
    hal->Disable();
    EXPECT_TRUE(chip.HeldInReset());
    EXPECT_FALSE(hal->GetHdmiHotPlugState()) << "a chip held in reset does not answer";
    EXPECT_FALSE(hal->SetInputSelection(In(1))) << "nor takes an input selection";
    EXPECT_TRUE(log.Contains("LT8668SX input selection not taken"));
    hal->Enable();
    EXPECT_FALSE(chip.HeldInReset());
    EXPECT_TRUE(hal->GetHdmiHotPlugState());
}
