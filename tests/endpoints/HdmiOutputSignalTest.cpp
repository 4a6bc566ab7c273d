// What the HDMI output signals besides the picture: the colour format over
// the chain, the AVI InfoFrame the HDMI transmitter sends and the CEC frames.

#include "HdmiOutputFixture.h"

#include <numeric>

namespace {

using EndpointsTest::HdmiOutputFixture;

// Commands() in the fixture compares these codes with byte 2 of each message the LT86121EX model
// took, so a test sees only the InfoFrames or only the colour conversions sent since the last
// ClearJournals().
constexpr char CMD_AVI = '4';
constexpr char CMD_COLOR = ';';
constexpr unsigned PACKING_BIT = 1u << 24;

// The 18 bytes of the AVI InfoFrame the transmitter took last.
std::vector<uint8_t> AviPayload(const std::vector<std::vector<uint8_t>>& frames)
{
    // back() on an empty vector is undefined. An empty result makes the callers' size or content
    // check fail instead.
    if (frames.empty())
        return {};
    // Skips the 4 bytes ahead of the payload. The message must hold at least 22 bytes, as the
    // range is not checked here.
    return {frames.back().begin() + 4, frames.back().begin() + 4 + 18};
}

unsigned Sum(const std::vector<uint8_t>& bytes)
{
    // The 0u start value makes the sum run in unsigned, so it does not wrap at 8 bits before the
    // modulo. A frame with a correct checksum gives 0: the 1080p60 frame expected below adds up to
    // 0x200.
    return std::accumulate(bytes.begin(), bytes.end(), 0u) % 256;
}

using HdmiOutputColorTest = HdmiOutputFixture;

// Calls ConvertColorFormat() directly for each row and checks the effects in turn: the packing
// register, the FPGA flag, the conversion command, the two published variables and the InfoFrame
// that follows.
TEST_F(HdmiOutputColorTest, ChromaAndDepthGiveThePackingTheFlagTheConversionAndWhatIsPublished)
{
    Build(1, {{"inputSelectionActive", "1"}, {"inputselectionPrimary", "1"}});
    // Lies outside the range of a register byte, so "not written" stays distinct from "written as
    // 0", which the chroma 1 rows expect.
    const int UNTOUCHED = -1;
    const struct {
        unsigned chroma, depth;
        int packing; // LT9611UXC register value written, or untouched
        bool flag;   // FPGA bit 24 of 0x901bc
        unsigned code;
        const char* chromaSent;
        const char* depthSent;
    } cases[] = {
        {0, 0, UNTOUCHED, false, 2, "2", "1"}, {0, 3, UNTOUCHED, false, 2, "2", "1"},
        {1, 0, 0, false, 0, "1", "1"},         {1, 2, 0, false, 0, "1", "1"},
        {2, 0, UNTOUCHED, false, 2, "2", "1"}, {2, 1, UNTOUCHED, false, 2, "2", "1"},
        {2, 2, UNTOUCHED, false, 3, "2", "2"}, {2, 3, UNTOUCHED, false, 3, "2", "2"},
        {3, 0, UNTOUCHED, false, 0, "3", "3"}, {3, 1, UNTOUCHED, false, 0, "3", "3"},
        {3, 3, UNTOUCHED, false, 0, "3", "3"}, {4, 0, 1, true, 1, "4", "1"},
        {4, 2, 1, true, 1, "4", "1"},          {4, 3, 1, true, 1, "4", "1"},
        // Outside the table: colour space 0.
        {5, 1, UNTOUCHED, false, 2, "2", "1"}, {4, 4, UNTOUCHED, false, 2, "2", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "chroma " << c.chroma << " depth " << c.depth);
        // The flag set before, so that a cleared bit shows.
        window.Write(HdmiOutput::PACKING_FLAG_REG, PACKING_BIT | 0x5);
        // Has to come after the preset above, so that the preset is not counted with the single
        // flag write expected below.
        ClearJournals();
        output->ConvertColorFormat(static_cast<VideoChromaFormat_e>(c.chroma), static_cast<VideoColorDepth_e>(c.depth));
        server->Engine().Flush();
        if (c.packing == UNTOUCHED)
            EXPECT_TRUE(Packing().empty());
        else
            EXPECT_EQ(Packing(), std::vector<uint8_t>{static_cast<uint8_t>(c.packing)});
        const auto flag = FpgaWrites(HdmiOutput::PACKING_FLAG_REG);
        ASSERT_EQ(flag.size(), 1u);
        // The 0x5 preset in the low bits must survive, so only bit 24 may change: 0x01000005 with
        // the flag, 0x00000005 without.
        EXPECT_EQ(flag[0], (c.flag ? PACKING_BIT : 0u) | 0x5);
        const auto convert = Commands(CMD_COLOR);
        ASSERT_EQ(convert.size(), 1u);
        EXPECT_EQ(convert[0][4], c.code);
        // The published pair is what is sent, not what was asked for: chroma 0 and the pairs
        // outside the table come back as "2" and "1", and chroma 3 gives depth "3" in each of its
        // rows.
        EXPECT_EQ(Read("hdmioutputVideoChromaFormat.1"), c.chromaSent);
        EXPECT_EQ(Read("hdmioutputVideoColorDepth.1"), c.depthSent);
        // The InfoFrame follows with what is sent.
        ASSERT_EQ(Commands(CMD_AVI).size(), 1u);
    }
}

TEST_F(HdmiOutputColorTest, ACommitSendsTheInfoFrameOfTheOutputFormat)
{
    // 4:2:2 at 10 bit, 1080p60 of CTA-861 (VIC 16), BT.709 from the HDMI input.
    Build(1, {{"inputSelectionActive", "1"},
              {"inputselectionPrimary", "1"},
              {"hdmioutputVideoFormat", "42"},
              {"outputVideoTimingStandard", "1"},
              {"outputVideoChromaFormat", "3"},
              {"outputVideoColorDepth", "2"}});
    // Hands the event straight to the output although the value is already stored. The commit
    // itself runs from the schedule, so Run() is needed before the frame can be read.
    Event("outputVideoTimingStandard", "1");
    Run();
    // Header 82 02 0D, checksum, then PB1 0x20 (4:2:2 is 1 << 5), PB2 0x88 (C 2 << 6 | R 8), PB3 0
    // and VIC 0x10. The bytes other than the checksum add up to 0x149, and 0x100 - 0x49 gives
    // 0xB7.
    const std::vector<uint8_t> expected = {0x82, 0x02, 0x0D, 0xB7, 0x20, 0x88, 0x00, 0x10, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(AviPayload(Commands(CMD_AVI)), expected);

    // P3 DCI from the HDMI input on 2160p60 (VIC 97): a version 4 frame.
    Set("hdmioutputVideoFormat", "60");
    Set("hdmiinputVideoColorimetry", "12");
    Run();
    // The journals are not cleared between the two commits. AviPayload() takes the last message,
    // so this is the newer frame.
    const auto frame = AviPayload(Commands(CMD_AVI));
    ASSERT_EQ(frame.size(), 18u);
    EXPECT_EQ(frame[1], 4);
    EXPECT_EQ(frame[2], 14);
    EXPECT_EQ(frame[7], 97);
    // Colorimetry 12 needs C 3, EC 7 and ACE 1. ACE sits in the upper half of the extra byte,
    // which is why the length grows to 14.
    EXPECT_EQ(frame[17], 0x10);
    EXPECT_EQ(Sum(frame), 0u);
}

TEST_F(HdmiOutputColorTest, AManualDecoderSendsTheConvertedColorimetry)
{
    Build(1, {{"inputSelectionActive", "1"},
              {"inputselectionPrimary", "3"},
              {"videodecodeFormatMode", "2"},
              {"hdmioutputVideoFormat", "42"},
              {"outputVideoChromaFormat", "3"},
              {"outputVideoColorDepth", "2"}});
    // With format mode 2, decoded values 9 and 4 are both sent as C 2 with EC 0, while 10 keeps
    // its own C 3 and EC 6.
    const struct {
        const char* decoded;
        uint8_t pb2; // C << 6 | R
        uint8_t pb3; // EC << 4
    } cases[] = {{"9", 0x88, 0x00}, {"10", 0xC8, 0x60}, {"4", 0x88, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded);
        Set("videodecodeNativeColorimetry", c.decoded);
        // ConvertColorFormat() sends the InfoFrame before it returns, so no Run() is needed
        // between the call and the read.
        output->ConvertColorFormat(VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_10BIT);
        const auto frame = AviPayload(Commands(CMD_AVI));
        ASSERT_EQ(frame.size(), 18u);
        EXPECT_EQ(frame[5], c.pb2);
        EXPECT_EQ(frame[6], c.pb3);
    }
    // Auto: the decoded colorimetry itself.
    Set("videodecodeFormatMode", "1");
    Set("videodecodeNativeColorimetry", "9");
    output->ConvertColorFormat(VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_10BIT);
    const auto frame = AviPayload(Commands(CMD_AVI));
    ASSERT_EQ(frame.size(), 18u);
    // The same decoded 9 that gave 0x88 and 0x00 in manual mode now keeps its own fields: 3 << 6 |
    // 8 is 0xC8 and EC 5 << 4 is 0x50.
    EXPECT_EQ(frame[5], 0xC8);
    EXPECT_EQ(frame[6], 0x50);
}

TEST(HdmiOutputInfoFrame, EveryColorimetryPacksItsFieldsAndAChecksum)
{
    // The row index is the colorimetry value. EC counts only when C is 3, and ACE only when EC is
    // 7. Values 0, 3 and 14 share one encoding, as do 1 and 15.
    const struct {
        uint8_t c, ec, ace;
    } fields[16] = {{2, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 1, 0}, {3, 2, 0}, {3, 3, 0},
                    {3, 4, 0}, {3, 5, 0}, {3, 6, 0}, {3, 7, 0}, {3, 7, 1}, {3, 7, 2}, {2, 0, 0}, {0, 0, 0}};
    for (uint32_t colorimetry = 0; colorimetry < 16; ++colorimetry) {
        SCOPED_TRACE(colorimetry);
        HdmiOutput::AviInfoFrameData_t data;
        data.chromaFormat = VIDEO_CHROMA_FORMAT_YCBCR444;
        data.colorimetry = static_cast<Colorimetry_e>(colorimetry);
        data.activeFormatAspectRatio = 8;
        data.vic = 16;
        const auto bytes = HdmiOutput::BuildAviInfoFrame(data);
        ASSERT_EQ(bytes.size(), 18u);
        EXPECT_EQ(Sum(bytes), 0u);
        // True for values 11 to 13. Row 11 has ACE 0 and still needs version 4, so the test must
        // look at EC and not at ACE.
        const bool v4 = fields[colorimetry].c == 3 && fields[colorimetry].ec == 7;
        EXPECT_EQ(bytes[1], v4 ? 4 : 2);
        EXPECT_EQ(bytes[2], v4 ? 14 : 13);
        EXPECT_EQ(bytes[4], 2 << 5);
        EXPECT_EQ(bytes[5], fields[colorimetry].c << 6 | 8);
        EXPECT_EQ(bytes[6], fields[colorimetry].ec << 4);
        EXPECT_EQ(bytes[17], fields[colorimetry].ace << 4);
    }
}

// Several inputs are wider than their fields, so a missing mask would spill into neighbouring bits
// and show in the expected bytes.
TEST(HdmiOutputInfoFrame, FieldsAreMaskedAndPlacedAndAHighVicGivesVersion3)
{
    HdmiOutput::AviInfoFrameData_t data;
    data.chromaFormat = VIDEO_CHROMA_FORMAT_YCBCR420;
    data.activeFormatPresent = 3; // 1 bit
    data.barInfo = 6;             // 2 bits each
    data.scanInfo = 5;
    data.colorimetry = COLORIMETRY_BT709;
    data.pictureAspectRatio = 2;
    data.activeFormatAspectRatio = 0x1A; // 4 bits
    data.rgbQuantizationRange = 1;
    data.nonUniformScaling = 3;
    // Above 127, so the VIC needs its eighth bit, which calls for version 3. The length stays 13.
    data.vic = 200;
    data.yccQuantizationRange = 1;
    data.contentType = 2;
    data.pixelRepetition = 0x13;
    data.endOfTopBar = 0x1234;
    data.startOfBottomBar = 0x5678;
    data.endOfLeftBar = 0x9ABC;
    data.startOfRightBar = 0xDEF0;
    const auto bytes = HdmiOutput::BuildAviInfoFrame(data);
    // PB1 to PB14.
    const std::vector<uint8_t> expected = {0x79, 0xAA, 0x07, 200,  0x63, 0x34, 0x12,
                                           0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 0x00};
    ASSERT_EQ(bytes.size(), 18u);
    // The header and checksum are checked separately below. PB1 is 3 << 5 | 1 << 4 | 2 << 2 | 1 =
    // 0x79, with 3, 6 and 5 masked to 1, 2 and 1. PB2 is 2 << 6 | 2 << 4 | 0xA = 0xAA. PB5 is 1 <<
    // 6 | 2 << 4 | 3 = 0x63. Each bar value goes low byte first.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), expected);
    EXPECT_EQ(bytes[0], 0x82);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(bytes[2], 13);
    EXPECT_EQ(Sum(bytes), 0u);
    // The checksum is the value that brings the byte sum to a multiple of 256, so a sum of 0 or
    // 0x100 gives 0, and a sum of 1 gives 0xFF.
    EXPECT_EQ(HdmiOutput::CalculateCheckSum({}), 0);
    EXPECT_EQ(HdmiOutput::CalculateCheckSum({0x80, 0x80}), 0);
    EXPECT_EQ(HdmiOutput::CalculateCheckSum({0x01}), 0xFF);
}

using HdmiOutputCecTest = HdmiOutputFixture;

TEST_F(HdmiOutputCecTest, StandardCommandsSendTheirFrames)
{
    Build(1);
    const struct {
        const char* value;
        std::vector<std::vector<uint8_t>> frames;
    } cases[] = {
        {"1", {{0x40, 0x04}}},
        {"2", {{0x40, 0x36}}},
        {"3", {{0x40, 0x44, 0x65}}},
        {"4", {{0x40, 0x44, 0x66}}},
        {"5", {}},
        {"0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The log is cleared together with the journals because both counts below are per case.
        // Values "5" and "0" must send nothing and log exactly one CEC_DEFAULT line.
        ClearJournals();
        log.Clear();
        Event("hdmioutputCecStandardCommand", c.value);
        EXPECT_EQ(CecFrames(), c.frames);
        EXPECT_EQ(log.Count("CEC_DEFAULT."), c.frames.empty() ? 1u : 0u);
    }
}

TEST_F(HdmiOutputCecTest, CustomTextsSendTheirBytesOrNothing)
{
    Build(1);
    const std::string seventeen = "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11";
    // Sixteen two-digit bytes and fifteen separators make 47 characters. This is the longest text
    // accepted, and one more byte is refused.
    const std::string sixteen = seventeen.substr(0, 47);
    // Colon, space and dash separate bytes, and hex digits may be of either case. One bad position
    // refuses the whole text, so no partial frame goes out: in "40004" the third character is a
    // digit where a separator belongs.
    const struct {
        std::string text;
        std::vector<uint8_t> frame; // empty: refused
    } cases[] = {
        {"40:04", {0x40, 0x04}},
        {"40 36", {0x40, 0x36}},
        {"4F-aB", {0x4F, 0xAB}},
        {"7f", {0x7F}},
        {sixteen, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {seventeen, {}},
        {"4x:04", {}},
        {"", {}},
        {std::string(300, '4'), {}},
        {"40:04:", {}},
        {"40:0", {}},
        {"40004", {}},
        {" 40:04", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ClearJournals();
        log.Clear();
        Event("hdmioutputCecCustomCommand", c.text);
        if (c.frame.empty()) {
            EXPECT_TRUE(CecFrames().empty());
            EXPECT_EQ(log.Count("refused"), 1u);
        } else {
            EXPECT_EQ(CecFrames(), std::vector<std::vector<uint8_t>>{c.frame});
        }
    }
}

TEST_F(HdmiOutputCecTest, ApplyCommandsSendTheStoredValuesAgain)
{
    Build(1);
    // Set() stores the value on the server, unlike Event(), so the apply commands below have
    // something to send again. Each Set() also sends its frame at once, hence the first check.
    Set("hdmioutputCecStandardCommand", "2");
    Set("hdmioutputCecCustomCommand", "40:04");
    EXPECT_EQ(CecFrames(), (std::vector<std::vector<uint8_t>>{{0x40, 0x36}, {0x40, 0x04}}));
    ClearJournals();
    Set("hdmioutputCecStandardCommandApply", "1");
    Set("hdmioutputCecCustomCommandApply", "1");
    EXPECT_EQ(CecFrames(), (std::vector<std::vector<uint8_t>>{{0x40, 0x36}, {0x40, 0x04}}));
}

TEST_F(HdmiOutputCecTest, MipiCrcStatusIsPublishedAndCleared)
{
    Build(1);
    chain->devices.Lt9611uxc().Set(0xD0, 0x97, 0x3A);
    Set("hdmioutputGetMipiCrcFifoStatusApply", "1");
    EXPECT_EQ(Read("hdmioutputMipiCrcFifoStatus.1"), "3A");
    Set("hdmioutputClearMipiCrcFifoStatusApply", "1");
    // Clearing takes two writes to the same register, and their order is part of the check: 0x3F
    // first, then 0x03.
    EXPECT_EQ(chain->devices.Lt9611uxc().WrittenValues(0xD0, 0x0A), (std::vector<uint8_t>{0x3F, 0x03}));
}

} // namespace
