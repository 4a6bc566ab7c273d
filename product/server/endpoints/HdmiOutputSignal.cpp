// What the HDMI output signals besides the picture: the colour format the
// chain carries, the AVI InfoFrame and the CEC commands to the display.

#include "endpoints/HdmiOutput.h"

#include "common/CommonInterface.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt9611uxcControlHal.h"

#include <log4cpp/Category.hh>

#include <cctype>

namespace {

using Space = MipiControlHal::ColorSpace_e;

// Colour space by output chroma format (row) and colour depth (column).
const Space COLOR_SPACE_TABLE[5][4] = {
    {Space::COLOR_SPACE_YUV420_8BIT, Space::COLOR_SPACE_YUV420_8BIT, Space::COLOR_SPACE_YUV420_8BIT,
     Space::COLOR_SPACE_YUV420_8BIT},
    {Space::COLOR_SPACE_RGB_8BIT, Space::COLOR_SPACE_RGB_8BIT, Space::COLOR_SPACE_RGB_8BIT,
     Space::COLOR_SPACE_RGB_8BIT},
    {Space::COLOR_SPACE_YUV420_8BIT, Space::COLOR_SPACE_YUV420_8BIT, Space::COLOR_SPACE_YUV420_10BIT,
     Space::COLOR_SPACE_YUV420_10BIT},
    {Space::COLOR_SPACE_YUV422_12BIT, Space::COLOR_SPACE_YUV422_12BIT, Space::COLOR_SPACE_YUV422_12BIT,
     Space::COLOR_SPACE_YUV422_12BIT},
    {Space::COLOR_SPACE_YUV444_8BIT, Space::COLOR_SPACE_YUV444_8BIT, Space::COLOR_SPACE_YUV444_8BIT,
     Space::COLOR_SPACE_YUV444_8BIT},
};

// The AVI InfoFrame's C, EC and ACE fields of a colorimetry (0 to 14).
struct ColorimetryFields {
    // Two bits in the frame. The value 3 hands over to ec, so ec counts for nothing in rows where
    // c is below 3.
    uint8_t c;
    uint8_t ec;
    // Goes into the last byte that BuildAviInfoFrame fills and has a meaning just with c 3 and ec
    // 7, the pair that also raises the frame to version 4.
    uint8_t ace;
};
// Indexed directly by the Colorimetry_e value, so the rows must keep the order of that
// enumeration. The last row repeats the fields of "not set".
const ColorimetryFields COLORIMETRY_FIELDS[15] = {
    {2, 0, 0}, // not set
    {0, 0, 0}, // no data
    {1, 0, 0}, // SMPTE 170M
    {2, 0, 0}, // BT.709
    {3, 0, 0}, // xvYCC601
    {3, 1, 0}, // xvYCC709
    {3, 2, 0}, // sYCC601
    {3, 3, 0}, // opYCC601
    {3, 4, 0}, // opRGB
    {3, 5, 0}, // BT.2020 constant luminance
    {3, 6, 0}, // BT.2020
    {3, 7, 0}, // P3 D65
    {3, 7, 1}, // P3 DCI
    {3, 7, 2}, // BT.2100
    {2, 0, 0},
};

// A colorimetry of 15 or more gets the "no data" fields instead of an access past the table. This
// differs from row 0, "not set", whose c is 2.
ColorimetryFields FieldsOf(Colorimetry_e colorimetry)
{
    return colorimetry < 15 ? COLORIMETRY_FIELDS[colorimetry] : ColorimetryFields{0, 0, 0};
}

// The AVI InfoFrame's Y field of a chroma format.
uint8_t YOf(VideoChromaFormat_e chroma)
{
    // RGB has no case of its own: it takes the default 0, as does an unknown format.
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_YCBCR420: return 3;
    case VIDEO_CHROMA_FORMAT_YCBCR422: return 1;
    case VIDEO_CHROMA_FORMAT_YCBCR444: return 2;
    default: return 0;
    }
}

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit. ParseCecCustomText also
// relies on the -1 to recognise a separator.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char comes first because std::tolower is undefined for a negative char.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

} // namespace

HdmiOutput::ColorSpace_e HdmiOutput::GetTranslateColorSpaceOutput(VideoChromaFormat_e chroma, VideoColorDepth_e depth)
{
    // Keeps both indexes inside the table. The two limits must remain the last row and the last
    // column; a format or depth beyond them falls back to 4:2:0 with 8 bit.
    if (chroma > VIDEO_CHROMA_FORMAT_YCBCR444 || depth > VIDEO_COLOR_DEPTH_12BIT)
        return Space::COLOR_SPACE_YUV420_8BIT;
    return COLOR_SPACE_TABLE[chroma][depth];
}

// Switches the packing on for 8-bit 4:4:4 and explicitly off for another space, so a setting from
// an earlier format does not stay on.
void HdmiOutput::PackageYuv444ToRgb888(ColorSpace_e space)
{
    m_Lt9611uxc.PackageYuv444ToRgb888(space == Space::COLOR_SPACE_YUV444_8BIT ? Lt9611uxcControlHal::LT9611UXC_ENABLE
                                                                              : Lt9611uxcControlHal::LT9611UXC_DISABLE);
}

Colorimetry_e HdmiOutput::ConvertManualColorimetry(Colorimetry_e colorimetry)
{
    // BT.2020 passes unchanged and the rest is reduced to BT.709; a BT.2100 input, for instance,
    // comes out as BT.709.
    return colorimetry == COLORIMETRY_BT2020YCCRGB ? COLORIMETRY_BT2020YCCRGB : COLORIMETRY_BT709;
}

// The parameters are copies that ConvertProperColorFormat overwrites, so the InfoFrame, the log
// and the published variables show the format carried, not the one requested. A request for 4:4:4
// at 12 bit maps to COLOR_SPACE_YUV444_8BIT and is published with a depth of 8 bit.
void HdmiOutput::ConvertColorFormat(VideoChromaFormat_e chroma, VideoColorDepth_e depth)
{
    const ColorSpace_e space = GetTranslateColorSpaceOutput(chroma, depth);
    // Compares enumerator order: moving an entry of ColorSpace_e changes which spaces reach the
    // LT9611UXC here.
    if (space > Space::COLOR_SPACE_YUV422_12BIT)
        PackageYuv444ToRgb888(space);
    FpgaMemAdapter::Instance().WriteBitField(PACKING_FLAG_REG, PACKING_FLAG_BIT,
                                             space == Space::COLOR_SPACE_YUV444_8BIT);
    // Has to precede SetAviInfoFrame and the two Publish calls, which use the chroma and depth it
    // writes back.
    ConvertProperColorFormat(space, chroma, depth);
    SetAviInfoFrame(chroma);
    m_Logger.debug("%s() chromaFormat:%u colorDepth:%u", "ConvertColorFormat", unsigned(chroma), unsigned(depth));
    Publish("hdmioutputVideoChromaFormat", chroma);
    Publish("hdmioutputVideoColorDepth", depth);
}

// Reduces a colour space to the format really used and returns it through the two references. An
// unlisted space leaves both as the caller passed them.
void HdmiOutput::ConvertProperColorFormat(ColorSpace_e space, VideoChromaFormat_e& chroma, VideoColorDepth_e& depth)
{
    // Stays NONE for 4:2:2 and RGB, whose cases below set the chroma and depth but choose no
    // conversion.
    Lt86121exControlHal::ColorFormatConvert_e code = Lt86121exControlHal::COLOR_FORMAT_CONVERT_NONE;
    switch (space) {
    case Space::COLOR_SPACE_YUV420_8BIT:
        chroma = VIDEO_CHROMA_FORMAT_YCBCR420;
        depth = VIDEO_COLOR_DEPTH_8BIT;
        code = Lt86121exControlHal::COLOR_FORMAT_CONVERT_YUV420_8BIT;
        break;
    case Space::COLOR_SPACE_YUV420_10BIT:
    case Space::COLOR_SPACE_YUV420_12BIT:
        chroma = VIDEO_CHROMA_FORMAT_YCBCR420;
        depth = VIDEO_COLOR_DEPTH_10BIT;
        code = Lt86121exControlHal::COLOR_FORMAT_CONVERT_YUV420_10BIT;
        break;
    case Space::COLOR_SPACE_YUV422_8BIT:
    case Space::COLOR_SPACE_YUV422_10BIT:
    case Space::COLOR_SPACE_YUV422_12BIT:
        chroma = VIDEO_CHROMA_FORMAT_YCBCR422;
        depth = VIDEO_COLOR_DEPTH_12BIT;
        break;
    case Space::COLOR_SPACE_YUV444_8BIT:
    case Space::COLOR_SPACE_YUV444_10BIT:
    case Space::COLOR_SPACE_YUV444_12BIT:
        chroma = VIDEO_CHROMA_FORMAT_YCBCR444;
        depth = VIDEO_COLOR_DEPTH_8BIT;
        code = Lt86121exControlHal::COLOR_FORMAT_CONVERT_YUV444_8BIT;
        break;
    case Space::COLOR_SPACE_RGB_8BIT:
    case Space::COLOR_SPACE_RGB_10BIT:
    case Space::COLOR_SPACE_RGB_12BIT:
        chroma = VIDEO_CHROMA_FORMAT_RGB;
        depth = VIDEO_COLOR_DEPTH_8BIT;
        break;
    default:
        break;
    }
    // Sent on each call, NONE included, so the chip is also told when the new format needs no
    // conversion.
    m_Lt86121ex.Config(Lt86121exControlHal::LT86121EX_CMD_COLOR_FORMAT_CONVERT, &code);
}

void HdmiOutput::SetAviInfoFrame(VideoChromaFormat_e chroma)
{
    // The converted colorimetry counts just when the three conditions meet: a receiver, fed over
    // IPMX, with manual decoding. Otherwise the native one is signalled.
    const bool manual = m_UnitMode == UNIT_MODE_RECEIVER && m_InputType == INPUT_TYPE_IPMX &&
                        m_DecodeFormatMode == MODE_MANUAL;
    AviInfoFrameData_t data;
    data.chromaFormat = chroma;
    data.colorimetry = manual ? m_ConvertedColorimetry.load() : m_NativeColorimetry.load();
    data.activeFormatAspectRatio = 8; // as the picture
    data.vic = CommonInterface::GetTranslateVic(m_VideoFormat, m_TimingStandard);
    const std::vector<uint8_t> frame = BuildAviInfoFrame(data);
    m_Lt86121ex.Config(Lt86121exControlHal::LT86121EX_CMD_AVI_INFOFRAME, &frame);
}

// Byte 0 is the type, 1 the version, 2 the length and 3 the checksum; data byte n of the frame is
// therefore bytes[3 + n]. AVI_INFOFRAME_LENGTH must be at least 18, as index 17 is written.
std::vector<uint8_t> HdmiOutput::BuildAviInfoFrame(const AviInfoFrameData_t& data)
{
    const ColorimetryFields f = FieldsOf(data.colorimetry);
    // The colorimetry is tested before the VIC, so a frame that needs the ACE field is version 4
    // even with a VIC above 127. BT.2100 has the fields 3, 7, 2: version 4, length 14 and 0x20 in
    // byte 17.
    uint8_t version = 2;
    if (f.c == 3 && f.ec == 7)
        version = 4;
    else if (data.vic & 0x80)
        version = 3;
    std::vector<uint8_t> bytes(AVI_INFOFRAME_LENGTH, 0);
    bytes[0] = 0x82;
    bytes[1] = version;
    bytes[2] = version == 4 ? 14 : 13;
    // The masks keep an oversized value from spilling into its neighbours. For 4:2:0 YOf gives 3,
    // which puts 0x60 in the upper bits.
    bytes[4] = static_cast<uint8_t>(YOf(data.chromaFormat) << 5 | (data.activeFormatPresent & 1) << 4 |
                                    (data.barInfo & 3) << 2 | (data.scanInfo & 3));
    // BT.709 with active format 8 and picture aspect ratio 0 gives 2 << 6 | 8, that is 0x88.
    bytes[5] = static_cast<uint8_t>((f.c & 3) << 6 | (data.pictureAspectRatio & 3) << 4 |
                                    (data.activeFormatAspectRatio & 0xF));
    bytes[6] = static_cast<uint8_t>((f.ec & 7) << 4 | (data.rgbQuantizationRange & 3) << 2 |
                                    (data.nonUniformScaling & 3));
    bytes[7] = data.vic;
    bytes[8] = static_cast<uint8_t>((data.yccQuantizationRange & 3) << 6 | (data.contentType & 3) << 4 |
                                    (data.pixelRepetition & 0xF));
    // Each bar takes two bytes, low byte first, from byte 9 to byte 16. A value of 0x0438 is
    // stored as 0x38, 0x04.
    const uint16_t bars[4] = {data.endOfTopBar, data.startOfBottomBar, data.endOfLeftBar, data.startOfRightBar};
    for (size_t i = 0; i < 4; ++i) {
        bytes[9 + 2 * i] = static_cast<uint8_t>(bars[i] & 0xFF);
        bytes[10 + 2 * i] = static_cast<uint8_t>(bars[i] >> 8);
    }
    bytes[17] = static_cast<uint8_t>((f.ace & 0xF) << 4);
    // Must come last: it covers the finished bytes, and byte 3 itself is still 0 while they are
    // summed.
    bytes[3] = CalculateCheckSum(bytes);
    return bytes;
}

// Returns the value that brings the sum of the bytes to a multiple of 256. If they add up to 145
// the result is 111; if the sum is already a multiple, the outer modulo turns 256 into 0.
uint8_t HdmiOutput::CalculateCheckSum(const std::vector<uint8_t>& bytes)
{
    unsigned sum = 0;
    for (const uint8_t b : bytes)
        sum += b;
    return static_cast<uint8_t>((256 - sum % 256) % 256);
}

// Power and mute are each one switch with two commands: standby is power disabled, restoring the
// volume is mute disabled. Another value is logged and sends nothing.
void HdmiOutput::CecStandardCommandProcess(Cec_e& command)
{
    switch (command) {
    case CEC_DISPLAY_ON: m_Lt9611uxc.SetCecPower(Lt9611uxcControlHal::LT9611UXC_ENABLE); break;
    case CEC_DISPLAY_STANDBY: m_Lt9611uxc.SetCecPower(Lt9611uxcControlHal::LT9611UXC_DISABLE); break;
    case CEC_MUTE: m_Lt9611uxc.SetCecAudioMute(Lt9611uxcControlHal::LT9611UXC_ENABLE); break;
    case CEC_RESTORE_VOLUME: m_Lt9611uxc.SetCecAudioMute(Lt9611uxcControlHal::LT9611UXC_DISABLE); break;
    default: m_Logger.error("CEC_DEFAULT."); break;
    }
}

// Turns text such as "40 04" into the bytes 0x40, 0x04. After a refusal the frame may hold the
// bytes read so far, so it is to be used just when the result is true.
bool HdmiOutput::ParseCecCustomText(const std::string& text, std::vector<uint8_t>& frame)
{
    frame.clear();
    // n bytes take 3n - 1 characters.
    if (text.empty() || (text.size() + 1) % 3 != 0 || (text.size() + 1) / 3 > CEC_FRAME_MAX)
        return false;
    // The length check makes offset + 1 valid in each round. With "40 04" the rounds start at 0
    // and 3, and the last one has no separator to look at.
    for (size_t offset = 0; offset < text.size(); offset += 3) {
        const int high = HexDigit(text[offset]);
        const int low = HexDigit(text[offset + 1]);
        if (high < 0 || low < 0)
            return false;
        // A separator may be any character but a hexadecimal digit. A digit in this place means
        // that the bytes are not split in pairs, as in "40004".
        if (offset + 2 < text.size() && HexDigit(text[offset + 2]) >= 0)
            return false;
        frame.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

void HdmiOutput::CecCustomCommandProcess(const std::string& text)
{
    std::vector<uint8_t> frame;
    // What passes is 1 to CEC_FRAME_MAX bytes long, so no length check follows before the frame
    // goes to the chip.
    if (!ParseCecCustomText(text, frame)) {
        m_Logger.error("%s: CEC text of %zu characters refused: 1 to %zu bytes of two hexadecimal digits, one "
                       "separator between them",
                       "CecCustomCommandProcess", text.size(), CEC_FRAME_MAX);
        return;
    }
    m_Lt9611uxc.SetCecCustomCommand(frame);
}
