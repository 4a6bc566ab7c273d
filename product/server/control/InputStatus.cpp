// The status half of the input controller: every 200 ms the active input,
// its video format and the selected audio source's properties, published at
// "InputSelection" ".0"; the FPGA's input picture registers when the active
// picture changes; and the primary input's connection status as its
// endpoint reports it.

#include "control/InputController.h"

#include "common/CommonInterface.h"
#include "common/IpmxCommon.h"
#include "hal/VideoInputFpgaHal.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

namespace {

const TRM::COid ONE(1);

// The defaults count: a source without a format branch sets only the format, and an unlocked
// receiver resets to them, so both end with 4:2:2 at 10 bit.
struct Picture {
    uint32_t format = 0;
    uint32_t timing = 0;
    uint32_t chroma = VIDEO_CHROMA_FORMAT_YCBCR422;
    uint32_t depth = VIDEO_COLOR_DEPTH_10BIT;
};

// Defaults stand for what a source does not report: Dante overwrites the rate and channel counts
// and keeps PCM, 24 bit and layout 0.
struct Audio {
    uint32_t sourceType = 3; // two-channel PCM
    uint32_t sampleRate = AUDIO_SAMPLE_RATE_48000;
    uint32_t bitDepth = AUDIO_BIT_DEPTH_24;
    uint32_t channelNumber = 2;
    uint32_t channelLayout = 0;
    uint32_t channelNumberLayout = 2;
};

} // namespace

// Anything but 1 in m_InputActive selects the secondary. With the initial settings, 1 gives
// INPUT_TYPE_HDMI and 2 gives INPUT_TYPE_USBC.
InputType_e InputController::GetActiveInputType() const
{
    return static_cast<InputType_e>(m_InputActive == 1 ? m_Primary.load() : m_Secondary.load());
}

// One status pass: collect the active input's picture in p, let an unlocked receiver override it,
// program the FPGA if p differs from the last picture, then publish. The remembered picture has no
// lock, so this must stay on the status task.
void InputController::UpdateStatus()
{
    const InputType_e type = GetActiveInputType();
    WriteVar("inputselectionActiveSrc", type);

    // The chroma format and depth an input carries through the video path.
    auto translate = [](uint32_t chroma, uint32_t depth, Picture& p) {
        VideoChromaFormat_e outChroma = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e outDepth = VIDEO_COLOR_DEPTH_NONE;
        CommonInterface::GetTranslateInputVideoChromaFormat(static_cast<VideoChromaFormat_e>(chroma),
                                                            static_cast<VideoColorDepth_e>(depth), outChroma,
                                                            outDepth);
        p.chroma = outChroma;
        p.depth = outDepth;
    };
    Picture p;
    // Test mode takes precedence over the input type, and its chroma and depth are used as read,
    // without translate.
    if (m_TestModeEnable == ENABLE_ON) {
        const bool transmitter = m_UnitMode == UNIT_MODE_TRANSMITTER;
        p.format = ReadVar(transmitter ? "testmodeencodeVideoFormat" : "testmodedecodeVideoFormat", ONE);
        p.chroma = ReadVar(transmitter ? "testmodeencodeVideoChromaFormat" : "testmodedecodeVideoChromaFormat", ONE);
        p.depth = ReadVar(transmitter ? "testmodeencodeVideoColorDepth" : "testmodedecodeVideoColorDepth", ONE);
        // The timing still comes from the real input in test mode; every type other than IPMX uses
        // the HDMI row.
        p.timing = ReadVar(type == INPUT_TYPE_IPMX ? "videodecodeNativeTimingStandard" : "hdmiinputVideoTimingStandard",
                           ONE);
    } else if (type == INPUT_TYPE_HDMI || type == INPUT_TYPE_USBC) {
        p.format = ReadVar("hdmiinputVideoFormat", ONE);
        p.timing = ReadVar("hdmiinputVideoTimingStandard", ONE);
        translate(ReadVar("hdmiinputVideoChromaFormat", ONE), ReadVar("hdmiinputVideoBitDepth", ONE), p);
    } else if (type == INPUT_TYPE_IPMX) {
        p.format = ReadVar("videodecodeNativeFormat", ONE);
        p.timing = ReadVar("videodecodeNativeTimingStandard", ONE);
        translate(ReadVar("videodecodeNativeChromaFormat", ONE), ReadVar("videodecodeNativeColorDepth", ONE), p);
    } else {
        p.format = FALLBACK_FORMAT;
    }
    // Comes after the source selection so that it overrides test mode too: a receiver without lock
    // gets the fallback picture whatever was read above.
    if (m_UnitMode == UNIT_MODE_RECEIVER && ReadVar("inputselectionActiveInputStatus", m_Instance) == LOCK_UNLOCKED) {
        p = Picture();
        p.format = FALLBACK_FORMAT;
        p.timing = 1;
    }

    // The remembered picture starts as all zeros, so the first one with a non-zero value is
    // programmed; identical passes after that skip the hardware writes.
    if (p.format != m_VideoFormat || p.chroma != m_VideoChromaFormat || p.depth != m_VideoColorDepth ||
        p.timing != m_VideoTimingStandard) {
        // Must be stored before SetVideoInputPicture, which takes its values from these fields and
        // not from p.
        m_VideoFormat = p.format;
        m_VideoChromaFormat = p.chroma;
        m_VideoColorDepth = p.depth;
        m_VideoTimingStandard = p.timing;
        SetVideoInputPicture();
        // Only a transmitter sets the clock divider here; with format 0 nothing is looked up and
        // the divider is not written.
        if (m_UnitMode == UNIT_MODE_TRANSMITTER && p.format != 0) {
            const IpmxCommon::VideoClockInfo_t clock = IpmxCommon::GetVideoClockInfo(
                static_cast<DisplayType_e>(p.format), static_cast<VideoTimingStandard_e>(p.timing));
            m_VideoInput.SetVideoClockCfg(clock.divider);
        }
    }
    WriteVar("inputselectionActiveVideoFormat", p.format);
    WriteVar("inputselectionActiveVideoTimingStandard", p.timing);
    WriteVar("inputselectionActiveVideoChromaFormat", p.chroma);
    WriteVar("inputselectionActiveVideoColorDepth", p.depth);
    UpdateAudioStatus();
}

void InputController::SetVideoInputPicture()
{
    m_Logger.debug("%s videoInputFormat = %u videoInputChromaFormat = %u videoInputColorDepth = %u "
                   "videoInputTimingStd = %u",
                   "SetVideoInputPicture", m_VideoFormat, m_VideoChromaFormat, m_VideoColorDepth,
                   m_VideoTimingStandard);
    // One zero part is enough to skip the timing and pixel format; the capture configuration below
    // is still written.
    if (m_VideoFormat != 0 && m_VideoChromaFormat != 0 && m_VideoColorDepth != 0) {
        IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(
            static_cast<DisplayType_e>(m_VideoFormat), static_cast<VideoTimingStandard_e>(m_VideoTimingStandard));
        // The chroma code stays unshifted and the depth code moves up four bits, as the shift
        // binds tighter than the or. Chroma code 2 with depth code 1 gives 2 | 16 = 18.
        timing.pixelFormat =
            IpmxCommon::GetTranslateChromaFormatValue(static_cast<VideoChromaFormat_e>(m_VideoChromaFormat)) |
            IpmxCommon::GetTranslateColorDepth(static_cast<VideoColorDepth_e>(m_VideoColorDepth)) << 4;
        m_VideoInput.SetVideoPictureRegister(timing);
    }
    m_VideoInput.SetVideoInputRegister(VideoInputFpgaHal::VIDEO_CFG_CAPTURE);
}

// The source is the separate audio choice, not the active video input. An unlisted one publishes
// the Audio defaults: 48 kHz, 24 bit, two channels.
void InputController::UpdateAudioStatus()
{
    Audio a;
    switch (ReadVar("inputselectionAudioSource", m_Instance)) {
    case INPUT_AUDIO_SOURCE_HDMI:
        a.sourceType = ReadVar("hdmiinputAudioSourceType", ONE);
        a.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(ReadVar("hdmiinputAudioChannelSamples", ONE));
        a.bitDepth = ReadVar("hdmiinputAudioBitDepth", ONE);
        a.channelNumber = ReadVar("hdmiinputAudioChannelNumber", ONE);
        a.channelLayout = ReadVar("hdmiinputAudioChannelLayout", ONE);
        a.channelNumberLayout = ReadVar("hdmiinputAudioChannelNumberLayout", ONE);
        break;
    case INPUT_AUDIO_SOURCE_DANTE:
        a.sampleRate = ReadVar("danteaudioinputSampleRate", ONE);
        a.channelNumber = ReadVar("danteaudioinputChannels", ONE);
        a.channelNumberLayout = a.channelNumber;
        break;
    case INPUT_AUDIO_SOURCE_IPMX:
        // Outside a receiver the st2110input variables are not read, and the defaults are
        // published.
        if (m_UnitMode != UNIT_MODE_RECEIVER)
            break;
        {
            const uint32_t mode = ReadVar("st2110inputaudioMode", ONE);
            const auto layout = static_cast<AudioChannelLayout_e>(ReadVar("st2110inputaudioChannelLayout", ONE));
            a.sourceType = mode;
            a.sampleRate = ReadVar("st2110inputaudioSampleRate", ONE);
            a.bitDepth = ReadVar("st2110inputaudioBitDepth", ONE);
            a.channelLayout = layout;
            a.channelNumberLayout = CommonInterface::GetTranslateAudioChannelNumberLayout(layout);
            // Modes 2 and 4 publish the layout's translated number in both variables, so a
            // translation to 8 gives 8 twice; other modes take the plain channel count.
            a.channelNumber = mode == 2 || mode == 4 ? a.channelNumberLayout
                                                     : uint32_t(CommonInterface::GetTranslateAudioChannelNumber(layout));
        }
        break;
    default: break;
    }
    WriteVar("inputselectionAudioSourceType", a.sourceType);
    WriteVar("inputselectionAudioSampleRate", a.sampleRate);
    WriteVar("inputselectionAudioBitDepth", a.bitDepth);
    WriteVar("inputselectionAudioChannelNumber", a.channelNumber);
    WriteVar("inputselectionAudioChannelLayout", a.channelLayout);
    WriteVar("inputselectionAudioChannelNumberLayout", a.channelNumberLayout);
}

// Reads the status on demand, where UpdateActiveSrcStatus reacts to a report. It looks at the
// primary input; HDMI and USB-C share one row, and types not listed give 0.
unsigned InputController::GetActiveSrcStatus() const
{
    switch (m_Primary.load()) {
    case INPUT_TYPE_HDMI:
    case INPUT_TYPE_USBC: return ReadVar("hdmiinputConnectionStatus", ONE);
    case INPUT_TYPE_IPMX:
        return ReadVar("ipmxinputConnectionStatus", m_IpGroup == 2 ? m_IpmxStatus2 : m_IpmxStatus1);
    default: return 0;
    }
}

// Passes an endpoint's report on only if it belongs to the primary input; UpdateStatus reads the
// result to decide on the fallback picture. With an IPMX primary, a row that does not match the IP
// group is logged and dropped.
void InputController::UpdateActiveSrcStatus(const std::string& label, const TRM::COid& inst, Lock_e value)
{
    const uint32_t primary = m_Primary;
    if ((primary == INPUT_TYPE_HDMI || primary == INPUT_TYPE_USBC) && label == "hdmiinputConnectionStatus") {
        WriteVar("inputselectionActiveInputStatus", value);
    } else if (primary == INPUT_TYPE_IPMX && label == "ipmxinputConnectionStatus") {
        // Read once, so that both halves of the test and the warning use the same group.
        const uint32_t group = m_IpGroup;
        if ((inst == m_IpmxStatus1 && group == 1) || (inst == m_IpmxStatus2 && group == 2))
            WriteVar("inputselectionActiveInputStatus", value);
        else
            m_Logger.warn("unsupport inst %s for input ip group %d", inst.OidStr().c_str(), int(group));
    }
}
