/*
 * Keeps the encoder settings under one lock and turns a copy of them into a single core
 * configuration when CommitConfig finds them changed. The commit resets the core, derives colour,
 * size, budget, profile and level, builds the code-stream header from those results and hands
 * everything to the hardware layer last. GetStatus takes the rates from the core and the format
 * from the stored settings, so it can show a format that is not yet committed. The reported output
 * clock is shared by all encoder objects.
 */
#include "codecs/IpmxEncoder.h"

#include "common/IpmxCommon.h"

#include <log4cpp/Category.hh>

// Level and sublevel codes of the JPEG XS profiles and levels.
const std::map<unsigned char, std::string> IpmxEncoder::m_LevelTable = {
    {4, "1k-1"}, {16, "2k-1"}, {32, "4k-1"}, {36, "4k-2"}, {40, "4k-3"}, {48, "8k-1"}, {52, "8k-2"}, {56, "8k-3"},
};

// Keys are the low byte of the word GetLevel builds. The entry for 6 must stay, as
// GetSubLevelString falls back on it with at(), which throws when the key is missing.
const std::map<unsigned char, std::string> IpmxEncoder::m_SubLevelTable = {
    {3, "Sublev2bpp"}, {4, "Sublev3bpp"}, {6, "Sublev4bpp"}, {8, "Sublev6bpp"}, {12, "Sublev9bpp"},
    {16, "Sublev12bpp"}, {128, "SublevFull"},
};

// Starts at 0, so the first measured clock above the tolerance is reported at once.
std::atomic<uint32_t> IpmxEncoder::s_LastOutputClock{0};

namespace {
// The first value past the chroma formats.
constexpr uint32_t CHROMA_FORMAT_END = VIDEO_CHROMA_FORMAT_YCBCR444 + 1;
} // namespace

IpmxEncoder::IpmxEncoder(IpmxFpgaHal& hal) : m_Hal(hal), m_Logger(log4cpp::Category::getInstance("qrl.IpmxEncoder"))
{
}

void IpmxEncoder::SetState(bool)
{
    // The JPEG XS encoder is always programmed.
}

// Like the other setters, holds the lock while it stores and marks, so that CommitConfig never
// copies a half-written group of settings or misses the mark. The codec only decides the
// code-stream profile.
void IpmxEncoder::SetCodec(VideoCodec_e codec)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.codec, codec);
}

void IpmxEncoder::SetInputChromaFormat(VideoChromaFormat_e chroma)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.sourceChroma, chroma);
}

void IpmxEncoder::SetInputColorDepth(VideoColorDepth_e depth)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.sourceDepth, depth);
}

void IpmxEncoder::SetColorMode(VideoColorMode_e mode)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.colorMode, mode);
}

void IpmxEncoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.manualChroma, chroma);
}

void IpmxEncoder::SetColorDepth(VideoColorDepth_e depth)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.manualDepth, depth);
}

// Mode, bit rate and bits per pixel are worked out together at commit: they yield the bits per
// pixel behind the budget and the Mbit/s figure for the code-stream header.
void IpmxEncoder::SetBitrateMode(VideoBitrateMode_e mode)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.bitrateMode, mode);
}

void IpmxEncoder::SetBitsPerPixel(VideoBpp_e bpp)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.bpp, bpp);
}

void IpmxEncoder::SetBitrate(int mbps)
{
    m_Logger.debug("%s(%u) %d", __func__, static_cast<unsigned>(__LINE__), mbps);
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.bitrate, mbps);
}

void IpmxEncoder::SetInputFormat(DisplayType_e format)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.sourceFormat, format);
}

void IpmxEncoder::SetInputTimingStd(VideoTimingStandard_e standard)
{
    // Only the status shows it: the core does not depend on the timing.
    std::lock_guard<std::mutex> g(m_SettingsLock);
    m_Settings.format.sourceTimingStd = standard;
}

// Reaches the core only inside the code-stream header; no other configuration field depends on it.
void IpmxEncoder::SetInputColorimetery(Colorimetry_e colorimetry)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.colorimetry, colorimetry);
}

void IpmxEncoder::SetFormatMode(ModeAutoManual_e mode)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.formatMode, mode);
}

void IpmxEncoder::SetManualFormat(DisplayType_e format)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Changed, m_Settings.format.manualFormat, format);
}

void IpmxEncoder::Stop()
{
    // The reset comes before the mark. The other way round, a commit on the other thread could
    // program the core and clear the mark in between, and the reset would then leave the core idle
    // with nothing pending.
    m_Hal.ResetTicoXsEncoder();
    std::lock_guard<std::mutex> g(m_SettingsLock);
    m_Changed = true;
}

void IpmxEncoder::CommitConfig()
{
    // Marked clean with the copy taken: a change stored while the core is
    // programmed is committed by the next run.
    Settings_t s;
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        if (!m_Changed)
            return;
        // The copy lets the slow hardware work below run without the lock, so setters are not held
        // up, and every value derived below comes from the same set of settings.
        s = m_Settings;
        m_Changed = false;
    }
    m_Hal.ResetTicoXsEncoder();

    IpmxFpgaHal::EncoderConfig_t config;
    const VideoChromaFormat_e chroma = s.format.OutputChroma();
    // The depth is first brought to a supported one, so the core and the code-stream header get
    // the same number of bits.
    const VideoColorDepth_e depth = IpmxCommon::GetTranslateSupportedColorDepth(s.format.OutputDepth());
    config.colorMode = IpmxCommon::GetTranslateColorMode(chroma);
    config.colorDepth = static_cast<uint16_t>(IpmxCommon::GetTranslateColorDepth(depth));
    config.weightType = GetTranslateWeightType(m_Weight);
    config.csProfile = GetTranslateCsProfile(s.codec);

    const DisplayType_e format = s.format.OutputFormat();
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    double bitsPerPixel = 0;
    unsigned mbps = 0;
    IpmxCommon::GetOutputBppAndBitrateMbps(s.bitrateMode, s.bitrate, s.bpp, format, bitsPerPixel, mbps);

    config.width = info.width;
    config.height = info.height;
    // Bytes per frame: 3840 x 2160 at 4 bits per pixel gives 8294400 x 4 / 8 = 4147200. The
    // product is formed in double, so it cannot overflow 32 bits on the way, and a fraction of a
    // byte is cut off.
    config.budget = static_cast<uint32_t>(static_cast<double>(info.width) * bitsPerPixel * info.height / 8);
    config.profile = GetProfile(chroma);
    config.level = GetLevel(bitsPerPixel, format);
    m_Logger.debug("%s() bpp:%lf budget:%u bitrate:%uMbps colorimetry:%u", __func__, bitsPerPixel, config.budget,
        mbps, static_cast<unsigned>(s.colorimetry));
    // Must follow the profile, level and depth above, since the header repeats them and has to
    // agree with the configuration it travels in.
    IpmxCommon::ConstructCodeStreamHeaderData(mbps, format, 0, config.profile, config.level, chroma,
        static_cast<uint16_t>(config.colorDepth), s.colorimetry, config.preHeader);
    PrintConfig(config);

    // Line length and time-stamp rate are set before the core is configured, while it is still in
    // reset from above.
    m_Hal.SetPixelsPerline(config.width);
    m_Hal.SetVideoTimestampIpmxOutput(info.frameRate);
    m_Hal.ConfigTicoXsEncoder(config);
}

void IpmxEncoder::GetStatus(Status_t& status)
{
    IpmxFpgaHal::EncoderStatus_t rates{};
    m_Hal.GetTicoXsEncoderStatus(rates);
    status.inBitrate = rates.inputRate;
    status.outBitrate = rates.outputRate;
    // An output rate of 399999 bit/s still gives 2; the input rate plays no part.
    status.status = rates.outputRate >= RUNNING_MIN_BITRATE ? 1 : 2;
    CodecFormat_t format;
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        format = m_Settings.format;
    }
    // Comes before the profile name, which is chosen from the status's output chroma format. The
    // copy is taken under the lock because the setters run on another thread.
    format.FillOutput(status);
    status.outputProfile = GetProfileString(status.outputChromaFormat);
    // Level and sublevel are the same constants GetLevel programs, so the status matches the core
    // without reading it back.
    status.outputLevel = GetLevelString(LEVEL_4K_2);
    status.outputSublevel = GetSubLevelString(SUBLEVEL_4BPP);
    status.outputMeasuredClock = GetOutputMeasuredClock();
}

// CommitConfig passes m_Weight, which is constant, so commits always get 0 from here.
uint32_t IpmxEncoder::GetTranslateWeightType(IpmxCompressionWeight_e weight)
{
    switch (weight) {
    case IPMX_COMPRESSION_WEIGHT_VISUAL:
        return 0;
    case IPMX_COMPRESSION_WEIGHT_PSNR:
        return 1;
    default:
        m_Logger.error("%s() invalid weight type", __func__);
        return 0;
    }
}

// A codec that was never set also gives CS_PROFILE_FIP.
uint32_t IpmxEncoder::GetTranslateCsProfile(VideoCodec_e codec)
{
    return codec == VIDEO_CODEC_JPEGXS_PROFILE75 ? CS_PROFILE_HIGH : CS_PROFILE_FIP;
}

void IpmxEncoder::CheckChroma(const char* function, VideoChromaFormat_e chroma)
{
    // 0 (not set) and the first value past the chroma formats are reported;
    // other values are taken quietly.
    if (chroma == VIDEO_CHROMA_FORMAT_NONE || static_cast<uint32_t>(chroma) == CHROMA_FORMAT_END)
        m_Logger.error("%s() invalid video chroma format", function);
}

// A chroma reported by CheckChroma still gets the 4:4:4 profile, so the commit goes on.
uint16_t IpmxEncoder::GetProfile(VideoChromaFormat_e chroma)
{
    CheckChroma(__func__, chroma);
    return chroma == VIDEO_CHROMA_FORMAT_YCBCR420 ? PROFILE_HIGH_420_12 : PROFILE_HIGH_444_12;
}

uint16_t IpmxEncoder::GetLevel(double, DisplayType_e)
{
    // The level goes in the high byte and the sublevel in the low one: 0x24 and 0x06 make 0x2406.
    // The arguments are not used.
    return static_cast<uint16_t>(LEVEL_4K_2 << 8 | SUBLEVEL_4BPP);
}

std::string IpmxEncoder::GetLevelString(unsigned char level)
{
    const auto it = m_LevelTable.find(level);
    // The fallback needs key 36 (LEVEL_4K_2) in the table; without it at() would throw.
    return it != m_LevelTable.end() ? it->second : m_LevelTable.at(LEVEL_4K_2);
}

std::string IpmxEncoder::GetSubLevelString(unsigned char sublevel)
{
    const auto it = m_SubLevelTable.find(sublevel);
    return it != m_SubLevelTable.end() ? it->second : m_SubLevelTable.at(SUBLEVEL_4BPP);
}

std::string IpmxEncoder::GetProfileString(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        return "High420.12";
    case VIDEO_CHROMA_FORMAT_RGB:
    case VIDEO_CHROMA_FORMAT_YCBCR422:
    case VIDEO_CHROMA_FORMAT_YCBCR444:
        return "High444.12";
    default:
        // Reached with a chroma that has no profile name; the empty result is the caller's only
        // sign, as the log line is written for two of these values only.
        CheckChroma(__func__, chroma);
        return "";
    }
}

unsigned IpmxEncoder::GetOutputMeasuredClock()
{
    const uint32_t clock = m_Hal.GetVideoTxClock();
    const uint32_t last = s_LastOutputClock.load();
    // The difference is taken from the larger value, because an unsigned subtraction the other way
    // would wrap to a huge move.
    const uint32_t move = clock > last ? clock - last : last - clock;
    // The comparison is with the reported clock, not the last reading, so slow drift adds up until
    // it counts. With 148500000 reported, a reading of 148503000 moves by 3000 and is ignored;
    // 148505000 moves by 5000 and is taken.
    if (move > CLOCK_TOLERANCE)
        s_LastOutputClock.store(clock);
    return s_LastOutputClock.load();
}

// Only writes debug lines; a colour mode, weight or code-stream profile outside the listed codes
// prints no line of its own.
void IpmxEncoder::PrintConfig(const IpmxFpgaHal::EncoderConfig_t& c)
{
    m_Logger.debug("%s() image width: %u", __func__, c.width);
    m_Logger.debug("%s() image height: %u", __func__, c.height);
    switch (c.colorMode) {
    case 0:
        m_Logger.debug("%s() The color mode: RGB", __func__);
        break;
    case 1:
        m_Logger.debug("%s() The color mode: YUV422", __func__);
        break;
    case 2:
        m_Logger.debug("%s() The color mode: YUV420", __func__);
        break;
    case 8:
        m_Logger.debug("%s() The color mode: YUV444", __func__);
        break;
    default:
        break;
    }
    m_Logger.debug("%s() The color depth: %u", __func__, c.colorDepth);
    m_Logger.debug("%s() The budget size: %u", __func__, c.budget);
    if (c.weightType == 0)
        m_Logger.debug("%s() The weight type: VISUAL", __func__);
    else if (c.weightType == 1)
        m_Logger.debug("%s() The weight type: PSNR", __func__);
    switch (c.csProfile) {
    case CS_PROFILE_FIP:
        m_Logger.debug("%s() The cs profile: FIP", __func__);
        break;
    case CS_PROFILE_FIP_EC:
        m_Logger.debug("%s() The cs profile: FIP EC", __func__);
        break;
    case CS_PROFILE_HIGH:
        m_Logger.debug("%s() The cs profile: JPEG XS HIGH", __func__);
        break;
    default:
        break;
    }
    m_Logger.debug("%s() The profile: 0x%x", __func__, static_cast<unsigned>(c.profile));
    m_Logger.debug("%s() The level: 0x%x", __func__, static_cast<unsigned>(c.level));
}
