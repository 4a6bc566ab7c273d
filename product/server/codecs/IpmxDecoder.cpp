/*
 * Gathers the receive settings in m_Format and lets them reach the JPEG XS core only through a
 * commit. The setters do not touch the hardware, so a batch of changes costs one restart. A commit
 * writes the video path first and then resets and configures the core. Status polls work apart
 * from commits and carry only the last error count from one poll to the next.
 */
#include "codecs/IpmxDecoder.h"

#include "common/IpmxCommon.h"

#include <log4cpp/Category.hh>

namespace {
// Bits of the core's colour-mode word.
constexpr uint32_t COLOR_MODE_MASK = 0xf;
constexpr unsigned CODEC_VARIANT_BIT = 5;
} // namespace

IpmxDecoder::IpmxDecoder(IpmxFpgaHal& hal) : m_Hal(hal), m_Logger(log4cpp::Category::getInstance("qrl.IpmxDecoder"))
{
}

void IpmxDecoder::Stop()
{
    m_Hal.ResetTicoXsDecoder();
}

void IpmxDecoder::SetState(bool enabled)
{
    m_Logger.debug("set state %d", enabled);
    SetAndMark(m_Changed, m_Enabled, enabled);
}

bool IpmxDecoder::GetState()
{
    return m_Enabled;
}

void IpmxDecoder::SetNativeChromaFormat(VideoChromaFormat_e chroma)
{
    SetAndMark(m_Changed, m_Format.sourceChroma, chroma);
}

void IpmxDecoder::SetNativeColorDepth(VideoColorDepth_e depth)
{
    SetAndMark(m_Changed, m_Format.sourceDepth, depth);
}

void IpmxDecoder::SetColorMode(VideoColorMode_e mode)
{
    SetAndMark(m_Changed, m_Format.colorMode, mode);
}

void IpmxDecoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    SetAndMark(m_Changed, m_Format.manualChroma, chroma);
}

void IpmxDecoder::SetColorDepth(VideoColorDepth_e depth)
{
    SetAndMark(m_Changed, m_Format.manualDepth, depth);
}

void IpmxDecoder::SetNativeFormat(DisplayType_e format)
{
    SetAndMark(m_Changed, m_Format.sourceFormat, format);
}

void IpmxDecoder::SetNativeTimingStd(VideoTimingStandard_e standard)
{
    SetAndMark(m_Changed, m_Format.sourceTimingStd, standard);
}

void IpmxDecoder::SetFormatMode(ModeAutoManual_e mode)
{
    SetAndMark(m_Changed, m_Format.formatMode, mode);
}

// ResetDecoder sizes the core from the source format alone, so a manual format does not change
// that size; the commit it marks still restarts the core.
void IpmxDecoder::SetManualFormat(DisplayType_e format)
{
    SetAndMark(m_Changed, m_Format.manualFormat, format);
}

void IpmxDecoder::CommitConfig()
{
    if (!m_Changed)
        return;
    if (m_Enabled) {
        ConfigJpegVideo();
        ResetDecoder();
    } else {
        Stop();
    }
    m_Changed = false;
}

void IpmxDecoder::ConfigJpegVideo()
{
    m_Hal.SetJpegVideoParamRegister(m_Format.SourceVideoTiming());
}

// Looks at neither m_Enabled nor m_Changed: a direct call restarts the core at once and leaves a
// pending commit pending.
void IpmxDecoder::ResetDecoder()
{
    m_Logger.debug("%s()", __func__);
    Stop();
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(m_Format.sourceFormat);
    IpmxFpgaHal::DecoderConfig_t config;
    config.width = info.width;
    config.height = info.height;
    config.frameRate = IpmxCommon::GetTranslateFrameRate(info.frameRate);
    m_Hal.ConfigTicoXsDecoder(config);
}

void IpmxDecoder::GetStatus(Status_t& status)
{
    // Zeroed first, so fields the call leaves alone read as not valid and give status 2.
    IpmxFpgaHal::DecoderStatus_t core{};
    m_Hal.GetTicoXsDecoderStatus(core);
    if (!core.errorFlag && core.errorCounter == m_LastErrorCounter && core.valid && core.inputRate != 0) {
        status.status = 1;
        status.inBitrate = core.inputRate;
    } else {
        status.status = 2;
        status.inBitrate = 0;
        // With 0 stored and 3 read, this poll reports 2 and stores 3; the next clean poll that
        // reads 3 again reports 1.
        m_LastErrorCounter = core.errorCounter;
    }

    status.width = core.width;
    status.height = core.height;
    IpmxCommon::GetTranslateScanTypeAndFrameRate(core.frameTiming, status.scanType, status.frameRate);
    status.colorDepth = IpmxCommon::GetTranslateColorDepth(core.colorDepth);
    status.chromaFormat = IpmxCommon::GetTranslateChromaFormat(core.chromaWord & COLOR_MODE_MASK);
    // Bit 5 picks between two neighbouring codec values: a word of 0x21 gives PROFILE75 + 1, and
    // its low four bits give chroma code 1.
    status.codec = static_cast<VideoCodec_e>(VIDEO_CODEC_JPEGXS_PROFILE75 + (core.chromaWord >> CODEC_VARIANT_BIT & 1));
    // Needs the depth and chroma translated just above.
    status.outBitrate = IpmxCommon::GetTranslateBitrate(core.pixelRate, status.colorDepth, status.chromaFormat);
    m_Format.FillOutput(status);
}
