/*
 * Turns paged register reads of the receiver chip into a format record, colorimetry and
 * InfoFrames, and drives its input, audio and reset controls. Chip operations hold m_Lock from
 * page selection to the last access, because the selected page is state that all callers share.
 * Control-page registers are read directly; the other pages need an access window opened before
 * and closed after. The metadata, colorimetry and audio getters for InfoFrames share one path,
 * ReadInfoFrame, each with its own type and wait. Flash work goes through entries of a driver
 * address table, and a successful flash write ends in a reset pulse.
 */
#include "hal/Lt8668sxControlHal.h"

#include "common/CommonInterface.h"

#include "lontium/LontiumFirmware.h"
#include "lontium/lt8668sx_flash.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <atomic>

namespace {

constexpr unsigned char PAGE_CONTROL = 0xE0;
constexpr unsigned char PAGE_IDENTITY = 0xE1;
constexpr unsigned char PAGE_AUDIO = 0xE6;
constexpr unsigned char PAGE_INFOFRAME = 0xF0;
constexpr unsigned char PAGE_DP_MSA = 0xF3;

// The value written to INFOFRAME_SELECT is the InfoFrame's own type byte, so the same constant can
// later check byte 0 of what was read.
constexpr unsigned char INFOFRAME_SELECT = 0x0E;
constexpr unsigned char INFOFRAME_DATA = 0xC2;
constexpr unsigned char INFOFRAME_AVI = 0x82;
constexpr unsigned char INFOFRAME_AUDIO = 0x84;
constexpr unsigned char INFOFRAME_DRM = 0x87;
// Three header bytes, the checksum and payload bytes 1 to 14; the colorimetry decoding needs the
// last one, at index 17.
constexpr unsigned AVI_LENGTH = 18;

constexpr unsigned HDR_WAIT_MS = 100;
constexpr unsigned INFOFRAME_WAIT_MS = 50;
constexpr unsigned MIPI_TX_WAIT_MS = 10;

const uint32_t STANDARD_WIDTHS[] = {4096, 3840, 2560, 2304, 1920, 1680, 1600, 1440, 1280, 1024, 800, 720, 640};
const uint32_t STANDARD_HEIGHTS[] = {2880, 2160, 1600, 1440, 1200, 1080, 1050, 1024, 900, 768, 720, 600, 576, 480};

// The last HDR state reported (1 or 3), process-wide; 0 before the first.
std::atomic<unsigned> g_LastHdrState{0};

// Pulls a measured size onto a standard one at most 2 away, so that small measuring errors do not
// look like a new format. 1918 to 1922 become 1920, while 1917 fails the strict comparison and is
// returned as measured. The standard sizes lie further apart than the tolerance, so their order
// does not affect the result.
template <size_t N>
uint32_t Snap(uint32_t measured, const uint32_t (&sizes)[N])
{
    for (uint32_t size : sizes)
        if (size - 3 < measured && measured < size + 3)
            return size;
    return measured;
}

} // namespace

const std::map<VideoFrameRate_e, Lt8668sxControlHal::FrameRateRange_t> Lt8668sxControlHal::m_FrameRateTable = {
    {VIDEO_FRAME_RATE_23_98, {2374, 2398}}, {VIDEO_FRAME_RATE_24, {2399, 2424}},
    {VIDEO_FRAME_RATE_25, {2475, 2525}},    {VIDEO_FRAME_RATE_29_97, {2967, 2998}},
    {VIDEO_FRAME_RATE_30, {2999, 3030}},    {VIDEO_FRAME_RATE_50, {4950, 5050}},
    {VIDEO_FRAME_RATE_59_94, {5934, 5996}}, {VIDEO_FRAME_RATE_60, {5997, 6060}},
    {VIDEO_FRAME_RATE_100, {9900, 10100}},  {VIDEO_FRAME_RATE_120, {11880, 12120}},
};

// Compares all fields, and operator!= is built on it, so a field added to Status_t must be added
// here or its changes go unnoticed. The total sizes are compared as measured, without snapping.
bool Lt8668sxControlHal::Status_t::operator==(const Status_t& o) const
{
    return m_ActiveWidth == o.m_ActiveWidth && m_ActiveHeight == o.m_ActiveHeight &&
           m_TotalWidth == o.m_TotalWidth && m_TotalHeight == o.m_TotalHeight && m_FrameRate == o.m_FrameRate &&
           m_ScanType == o.m_ScanType && m_ChromaFormat == o.m_ChromaFormat && m_ColorDepth == o.m_ColorDepth &&
           m_AudioSourceType == o.m_AudioSourceType && m_AudioChannelNumber == o.m_AudioChannelNumber &&
           m_AudioChannelNumberLayout == o.m_AudioChannelNumberLayout &&
           m_AudioChannelLayout == o.m_AudioChannelLayout && m_AudioSampleRate == o.m_AudioSampleRate &&
           m_AudioBitDepth == o.m_AudioBitDepth;
}

// The order matters: the reset pulse comes before the first register access. The result of the
// identity check is not used, so the firmware update runs even after a mismatch.
Lt8668sxControlHal::Lt8668sxControlHal(I2cCommunicator& i2c, GpioController& gpio)
    : m_Chip(i2c, gpio, LT8668SX_I2C_ADDR, PAGE_CONTROL, LT8668SX_RESET_MIO)
    , m_Logger(log4cpp::Category::getInstance("qrl.lt8668sxcontrolhal"))
{
    Reset();
    VerifyChipId();
    UpdateFirmware();
}

Lt8668sxControlHal::~Lt8668sxControlHal() = default;

// Takes the lock again when called from an operation that already holds it, which works only
// because the lock is recursive. The write lands on whichever page is selected at that moment.
int Lt8668sxControlHal::WriteRegister(unsigned char reg, unsigned char value)
{
    ZQ::CAutoLock g(m_Lock);
    return m_Chip.WriteRegister(reg, value);
}

int Lt8668sxControlHal::ReadRegister(unsigned char reg, unsigned char* out)
{
    ZQ::CAutoLock g(m_Lock);
    return m_Chip.ReadRegister(reg, out);
}

void Lt8668sxControlHal::Reset()
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.PulseReset();
}

// Only raises the line, without the low phase of Reset.
void Lt8668sxControlHal::Enable()
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.SetResetLine(true);
}

void Lt8668sxControlHal::Disable()
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.SetResetLine(false);
}

bool Lt8668sxControlHal::VerifyChipId()
{
    ZQ::CAutoLock g(m_Lock);
    unsigned char id[2];
    m_Chip.ReadIdentity(PAGE_IDENTITY, id, 2);
    const unsigned char high = id[0];
    const unsigned char low = id[1];
    if (high == 0x19 && low == 0x01) {
        m_Logger.debug("LT8668SX chip ID = 0x%02x%02x is correct", high, low);
        return true;
    }
    m_Logger.error("LT8668SX chip ID = 0x%02x%02x is incorrect, check with Reset timing or I2C communication", high,
                   low);
    return false;
}

// Builds the record in steps: active size, timing and frame rate, video format, then audio. The
// lock is held throughout, so the reads cannot be mixed with another caller's page change.
Lt8668sxControlHal::Status_t Lt8668sxControlHal::GetStatus()
{
    ZQ::CAutoLock g(m_Lock);
    Status_t status;
    m_Chip.SelectControlPage();
    const uint32_t width = static_cast<uint32_t>(m_Chip.Read(0x8C)) << 8 | m_Chip.Read(0x8D);
    const uint32_t height = static_cast<uint32_t>(m_Chip.Read(0x8E)) << 8 | m_Chip.Read(0x8F);
    // One zero dimension is enough to count as no input. The record is still untouched here, so
    // the caller gets the defaults, including NO_INPUT_CHANNEL_LAYOUT.
    if (width == 0 || height == 0)
        return status;
    status.m_ActiveWidth = Snap(width, STANDARD_WIDTHS);
    status.m_ActiveHeight = Snap(height, STANDARD_HEIGHTS);

    unsigned char timing[7];
    for (unsigned i = 0; i < 7; ++i)
        timing[i] = m_Chip.Read(static_cast<unsigned char>(0x85 + i));
    // Seven consecutive registers, high byte first: a 24-bit pixel clock in kHz, then the 16-bit
    // total width and height.
    const uint64_t clockKhz = static_cast<uint64_t>(timing[0]) << 16 | static_cast<uint64_t>(timing[1]) << 8 | timing[2];
    status.m_TotalWidth = static_cast<uint32_t>(timing[3]) << 8 | timing[4];
    status.m_TotalHeight = static_cast<uint32_t>(timing[5]) << 8 | timing[6];
    const uint64_t pixels = static_cast<uint64_t>(status.m_TotalWidth) * status.m_TotalHeight;
    // Kilohertz times 100000 gives hundredths of a hertz per pixel. For 148500 kHz and 2200 x 1125
    // the result is 14850000000 / 2475000 = 6000, which the table maps to 60 frames. The product
    // exceeds 32 bits, hence the 64-bit operands, and empty totals give 0 instead of a division by
    // zero.
    const uint64_t rate = pixels == 0 ? 0 : clockKhz * 100000 / pixels;
    status.m_FrameRate = GetTranslateFrameRate(static_cast<unsigned long>(rate));
    status.m_ScanType = VIDEO_SCAN_TYPE_PROGRESSIVE;

    switch (m_Chip.Read(0xA1)) {
    case 2: status.m_ColorDepth = VIDEO_COLOR_DEPTH_10BIT; break;
    case 3: status.m_ColorDepth = VIDEO_COLOR_DEPTH_12BIT; break;
    default: status.m_ColorDepth = VIDEO_COLOR_DEPTH_8BIT; break;
    }
    switch (m_Chip.Read(0xA2)) {
    case 0: status.m_ChromaFormat = VIDEO_CHROMA_FORMAT_RGB; break;
    case 1: status.m_ChromaFormat = VIDEO_CHROMA_FORMAT_YCBCR422; break;
    case 2: status.m_ChromaFormat = VIDEO_CHROMA_FORMAT_YCBCR444; break;
    default: status.m_ChromaFormat = VIDEO_CHROMA_FORMAT_YCBCR420; break;
    }

    // Audio InfoFrame payload bytes 1, 2 and 4, and the audio kind.
    const unsigned char pb1 = m_Chip.Read(0x9A);
    const unsigned char pb2 = m_Chip.Read(0x9B);
    const unsigned char pb4 = m_Chip.Read(0x9D);
    switch (m_Chip.Read(0x94)) {
    case 1: status.m_AudioSourceType = AUDIO_SOURCE_TYPE_SPDIF; break;
    case 3: status.m_AudioSourceType = AUDIO_SOURCE_TYPE_HBR; break;
    case 4: status.m_AudioSourceType = AUDIO_SOURCE_TYPE_MULTICHANNEL_PCM; break;
    default: status.m_AudioSourceType = AUDIO_SOURCE_TYPE_I2S_PCM; break;
    }
    // The low four bits hold the channel count minus one: code 1 becomes 2 channels, code 7
    // becomes 8. Code 0 means the InfoFrame does not state the count, so the field keeps
    // AUDIO_CHANNELS_NONE, as it does for codes above 7.
    const unsigned channelCode = pb1 & 0x0F;
    if (channelCode >= 1 && channelCode <= 7)
        status.m_AudioChannelNumber = static_cast<AudioChannelNumber_e>(channelCode + 1);
    status.m_AudioChannelLayout = static_cast<AudioChannelLayout_e>(pb4);
    status.m_AudioChannelNumberLayout =
        CommonInterface::GetTranslateAudioChannelNumberLayout(static_cast<AudioChannelLayout_e>(pb4));
    // Bits 4 to 2 hold the sampling frequency and bits 1 to 0 the sample size. A byte of 0x0D
    // gives codes 3 and 1, which are cast directly, so the enum values must stay equal to the
    // CTA-861 codes.
    status.m_AudioSampleRate = static_cast<AudioSampleRate_e>((pb2 >> 2) & 0x07);
    status.m_AudioBitDepth = static_cast<AudioBitDepth_e>(pb2 & 0x03);
    return status;
}

// Expects hundredths of a frame per second. It takes no lock because it reads only the constant
// table.
VideoFrameRate_e Lt8668sxControlHal::GetTranslateFrameRate(unsigned long rate)
{
    for (const auto& entry : m_FrameRateTable)
        if (entry.second.m_Min <= rate && rate <= entry.second.m_Max)
            return entry.first;
    return VIDEO_FRAME_RATE_NONE;
}

bool Lt8668sxControlHal::GetHdmiHotPlugState()
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.SelectControlPage();
    // Just the value 1 counts as connected; any other reading is reported as unplugged.
    return m_Chip.Read(0xA5) == 1;
}

bool Lt8668sxControlHal::GetUsbcHotPlugState()
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.SelectControlPage();
    return m_Chip.Read(0x95) == 1;
}

bool Lt8668sxControlHal::SetInputSelection(Lt8668sxInputSource_e source)
{
    ZQ::CAutoLock g(m_Lock);
    const bool hdmi = source == LT8668SX_INPUT_HDMI;
    m_Logger.debug(hdmi ? "Input Source is HDMI" : "Input Source is USB Type-C");
    // The selection register is written only if the page change succeeded; otherwise the value
    // could land on a register of another page.
    if (m_Chip.SelectControlPage() != 0 || WriteRegister(0xB0, hdmi ? 0x11 : 0x22) != 0) {
        m_Logger.error("LT8668SX input selection not taken: the chip does not answer");
        return false;
    }
    return true;
}

void Lt8668sxControlHal::SetAudioMode(AudioMode_e mode)
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.OpenAccessWindow(PAGE_AUDIO);
    if (mode == AUDIO_MODE_SPDIF) {
        m_Logger.debug("LT8668SX set audio mode: SPDIF");
        WriteRegister(0x18, 1);
    } else {
        m_Logger.debug("LT8668SX set audio mode: IIS");
        WriteRegister(0x18, 0);
    }
    m_Chip.CloseAccessWindow();
}

// For a value other than the two handled ones the control page is selected but 0xB1 keeps its
// content.
void Lt8668sxControlHal::SetColorSpace(Lt8668sxColorSpace_e colorSpace)
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.SelectControlPage();
    if (colorSpace == LT8668SX_COLOR_SPACE_9)
        WriteRegister(0xB1, 0x11);
    else if (colorSpace == LT8668SX_COLOR_SPACE_4)
        WriteRegister(0xB1, 0x00);
}

// Reporting a change also consumes it: the exchange stores the new state, so a second caller
// asking next gets false. With 1 stored, the readings 1, 2, 3, 3 give false, true, true, false.
// State 2 is not stored, so 1, 2, 1 ends with false. The first settled reading after program start
// is reported as a change.
bool Lt8668sxControlHal::GetHdrChangedStatus()
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.SelectControlPage();
    const unsigned char state = m_Chip.Read(0x93);
    if (state == 2)
        return true;
    if (state == 1 || state == 3)
        return g_LastHdrState.exchange(state) != state;
    return false;
}

// Selects the InfoFrame type, waits for the chip to present it and copies count bytes from 0xC2
// upwards. The buffer must hold count bytes. The lock stays held during the wait, so other
// operations on this chip are delayed by up to 100 ms.
void Lt8668sxControlHal::ReadInfoFrame(unsigned char type, unsigned waitMs, unsigned char* bytes, unsigned count)
{
    ZQ::CAutoLock g(m_Lock);
    m_Chip.OpenAccessWindow(PAGE_INFOFRAME);
    WriteRegister(INFOFRAME_SELECT, type);
    ZQ::CThread::Sleep(waitMs);
    for (unsigned i = 0; i < count; ++i)
        bytes[i] = m_Chip.Read(static_cast<unsigned char>(INFOFRAME_DATA + i));
    m_Chip.CloseAccessWindow();
}

LtCommon::HdrMetaData_t Lt8668sxControlHal::GetHdrMetaData()
{
    ZQ::CAutoLock g(m_Lock);
    LtCommon::HdrMetaData_t data{};
    ReadInfoFrame(INFOFRAME_DRM, HDR_WAIT_MS, data.m_Bytes, LtCommon::HDR_METADATA_LENGTH);
    m_Logger.debug("LT8668SX get the HDR metadata from input source: ");
    m_Logger.debug("%s", LtCommon::FormatArrayToString(data.m_Bytes, LtCommon::HDR_METADATA_LENGTH).c_str());
    return data;
}

Colorimetry_e Lt8668sxControlHal::GetHdmiInputColorimetry()
{
    ZQ::CAutoLock g(m_Lock);
    unsigned char avi[AVI_LENGTH] = {};
    ReadInfoFrame(INFOFRAME_AVI, INFOFRAME_WAIT_MS, avi, AVI_LENGTH);
    m_Logger.debug("LT8668SX get the AVI metadata from input source: ");
    m_Logger.debug("%s", LtCommon::FormatArrayToString(avi, AVI_LENGTH).c_str());
    // Without the AVI type in byte 0 the remaining bytes are not an AVI InfoFrame and must not be
    // decoded.
    if (avi[0] != INFOFRAME_AVI)
        return COLORIMETRY_NONE;
    // Three fields extend one another: C in payload byte 2, EC in byte 3 and ACE in byte 14. C
    // below 3 gives values 1 to 3; C = 3 refers to EC, which gives 4 to 10; EC = 7 refers to ACE,
    // which gives 11 to 13. For example, C = 3 with EC = 6 returns 10. The casts rely on
    // Colorimetry_e keeping this numbering.
    const unsigned c = avi[5] >> 6;
    const unsigned ec = (avi[6] >> 4) & 0x07;
    const unsigned ace = avi[17] >> 4;
    if (c < 3)
        return static_cast<Colorimetry_e>(c + 1);
    if (ec < 7)
        return static_cast<Colorimetry_e>(ec + 4);
    return ace <= 2 ? static_cast<Colorimetry_e>(ace + 11) : COLORIMETRY_NONE;
}

Colorimetry_e Lt8668sxControlHal::GetUsbcInputColorimetry()
{
    ZQ::CAutoLock g(m_Lock);
    static const Colorimetry_e BY_MISC0[14] = {
        COLORIMETRY_XVYCC601, COLORIMETRY_XVYCC601, COLORIMETRY_NO_DATA, COLORIMETRY_NO_DATA,
        COLORIMETRY_NO_DATA,  COLORIMETRY_NO_DATA,  COLORIMETRY_P3_DCI,  COLORIMETRY_NO_DATA,
        COLORIMETRY_XVYCC709, COLORIMETRY_XVYCC709, COLORIMETRY_NO_DATA, COLORIMETRY_OPRGB,
        COLORIMETRY_BT709,    COLORIMETRY_BT709};
    m_Chip.OpenAccessWindow(PAGE_DP_MSA);
    const unsigned char misc0 = m_Chip.Read(0xEB);
    m_Chip.CloseAccessWindow();
    m_Logger.debug("LT8668SX get the symbol misc0 from Usbc MSA packet: 0x%02x", misc0);
    // Bits 4 to 1 select the entry; bit 0 and the bits above are dropped. 0x18 gives 12 and thus
    // entry 11, COLORIMETRY_OPRGB. The table covers 1 to 14, so 0 and 15 are caught before
    // indexing.
    const unsigned v = (misc0 >> 1) & 0x0F;
    return v == 0 || v == 15 ? COLORIMETRY_NO_DATA : BY_MISC0[v - 1];
}

LtCommon::AudioInfoFrame_u Lt8668sxControlHal::GetAudioInfoFrame()
{
    ZQ::CAutoLock g(m_Lock);
    LtCommon::AudioInfoFrame_u frame{};
    ReadInfoFrame(INFOFRAME_AUDIO, INFOFRAME_WAIT_MS, frame.m_Bytes, LtCommon::AUDIO_INFOFRAME_LENGTH);
    return frame;
}

bool Lt8668sxControlHal::UpdateEdid(const std::string& path)
{
    ZQ::CAutoLock g(m_Lock);
    // The table yields plain addresses, so the cast type must match the signature of the entry it
    // is taken from.
    auto update = reinterpret_cast<lt8668sx_edid_update_t>(
        lt8668sx_get_driver_address_table()[LT8668SX_ENTRY_EDID_UPDATE]);
    if (update(path.c_str()) != 0) {
        m_Logger.error("LT8668SX EDID update from %s failed", path.c_str());
        return false;
    }
    Reset();
    return true;
}

ZQ::CSlice<unsigned char> Lt8668sxControlHal::ReadEdid()
{
    ZQ::CAutoLock g(m_Lock);
    ZQ::CSlice<unsigned char> edid(EDID_LENGTH);
    auto read = reinterpret_cast<lt8668sx_edid_read_t>(lt8668sx_get_driver_address_table()[LT8668SX_ENTRY_EDID_READ]);
    read(edid.Data(), static_cast<int>(EDID_LENGTH));
    return edid;
}

// Flips the control once per call: 0 becomes 1, and any other value becomes 0. A second call
// therefore flips it back rather than repeating the first.
void Lt8668sxControlHal::ResetMipiTx()
{
    ZQ::CAutoLock g(m_Lock);
    m_Logger.debug("%s:%d ResetMipiTx", "ResetMipiTx", __LINE__);
    m_Chip.SelectControlPage();
    const unsigned char before = m_Chip.Read(0xB3);
    ZQ::CThread::Sleep(MIPI_TX_WAIT_MS);
    WriteRegister(0xB3, before == 0 ? 1 : 0);
    m_Chip.Read(0xB3);
}

void Lt8668sxControlHal::UpdateFirmware()
{
    ZQ::CAutoLock g(m_Lock);
    const int result = LontiumFirmware::Update(
        m_Convertor, LontiumFirmware::LT8668SX_IMAGE, [](const char* bin, const unsigned char* version) {
            auto update = reinterpret_cast<lt8668sx_fw_update_t>(
                lt8668sx_get_driver_address_table()[LT8668SX_ENTRY_FW_UPDATE]);
            return update(LT8668SX_MODE_FIRMWARE, bin, version);
        });
    // Only result 0 leads to a reset pulse; with any other result the reset line is left alone.
    // The lock is still held, so no other operation gets between flashing and reset.
    if (result == 0)
        Reset();
}
