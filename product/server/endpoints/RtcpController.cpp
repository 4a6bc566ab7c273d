/*
 * Keeps the RTCP information blocks in the FPGA in step with the unit's variables when sending,
 * and turns received blocks into published variables. On a transmitter, HandleEvent stores a new
 * value in m_Sender, sets a changed flag and queues CommitConfig, which rewrites the flagged
 * buffers through WritePacket. On a receiver, a repeating task runs UpdateStatus, which reads and
 * parses the buffers, then publishes the selected groups from m_Received. Sender and received
 * values have a mutex each, held for short copies and updates and released before variables are
 * published or subscribers called.
 */
#include "endpoints/RtcpController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// The variables a transmitter follows, in order.
const std::pair<const char*, const char*> FOLLOWED[] = {
    {"inputselectionAudioSampleRate", ".0"},
    {"inputselectionAudioChannelNumber", ".0"},
    {"inputselectionAudioChannelLayout", ".0"},
    {"inputselectionAudioSourceType", ".0"},
    {"hdmiinputVideoColorimetry", ".1"},
    {"st2110outputaudioPacketInterval", ".1"},
    {"st2110outputaudioMeasuredSampleRate", ".1"},
    {"videoencodeOutputFormat", ".1"},
    {"videoencodeOutputTimingStandard", ".1"},
    {"videoencodeOutputChromaFormat", ".1"},
    {"videoencodeOutputColorDepth", ".1"},
    {"videoencodeOutputMeasuredClock", ".1"},
    {"videoencodeOutputFormat", ".2"},
    {"videoencodeOutputTimingStandard", ".2"},
    {"videoencodeOutputChromaFormat", ".2"},
    {"videoencodeOutputColorDepth", ".2"},
    {"videoencodeOutputMeasuredClock", ".2"},
    {"audioencodeOutputCodecType", ".1"},
    {"audioencodeOutputProfile", ".1"},
    {"ptpRefClock", ".1"},
};

const IpmxCommon::IpmxType_e VIDEO = IpmxCommon::IPMX_TYPE_VIDEO;
const IpmxCommon::IpmxType_e AUDIO = IpmxCommon::IPMX_TYPE_AUDIO;

// Stores value into field; true when it differed.
template <typename T>
bool Assign(T& field, uint32_t value)
{
    // The cast comes first so that the comparison is made in the field's own type, which for many
    // callers is an enumeration.
    const T v = static_cast<T>(value);
    if (field == v)
        return false;
    field = v;
    return true;
}

} // namespace

// The unit mode is read before anything else is set up, since it decides between following
// variables and polling. UpdateVars then fills the sender values, and on a receiver also starts
// the poll. The commit queued last does the first full write on a transmitter and returns at once
// in other modes.
RtcpController::RtcpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx)
    : m_Logger(log4cpp::Category::getInstance("qrl.rtcpController"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_IpmxFpgaHal(ipmx)
{
    // The last-written audio blocks start from the same template that a fresh RtcpParam_t holds.
    for (auto& block : m_LastAudio)
        block = TemplateAudio();
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        m_IpmxFpgaHal.SetRtcpTxOverRide(false);
        Follow(true);
    }
    UpdateVars();
    ScheduleCommit();
}

RtcpController::~RtcpController()
{
    m_StatusEvent.Cancel();
    m_Commits.CancelAll();
    // Relies on the mode stored by the constructor, so the variables are unfollowed exactly when
    // they were followed.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        Follow(false);
    m_RtcpStatus.Clear();
}

long RtcpController::SubscribeRtcpStatus(const StatusFunctor& functor)
{
    return m_RtcpStatus.Subscribe(functor);
}

long RtcpController::UnSubscribeRtcpStatus(const StatusFunctor& functor)
{
    return m_RtcpStatus.Unsubscribe(functor);
}

// Both directions walk the same table, so each subscription has its matching removal; a variable
// added to FOLLOWED also needs a branch in HandleEvent, which otherwise ignores it.
void RtcpController::Follow(bool follow)
{
    for (const auto& f : FOLLOWED) {
        if (follow)
            m_DataEngine.Subscribe(f.first, this, f.second);
        else
            m_DataEngine.Unsubscribe(f.first, this, f.second);
    }
}

uint32_t RtcpController::ReadVar(const char* label, const char* inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, TRM::COid(inst)).GetValue().ToUInt32(0);
}

RtcpController::Received_t RtcpController::GetReceived(uint8_t index) const
{
    std::lock_guard<std::mutex> g(m_ReceivedLock);
    // Any index other than 0 selects the second group, so the access stays within the array. The
    // result is a copy, which the caller can use without the lock.
    return m_Received[index == 0 ? 0 : 1];
}

RtcpController::Sender_t RtcpController::GetSender(uint8_t index) const
{
    std::lock_guard<std::mutex> g(m_SenderLock);
    return m_Sender[index == 0 ? 0 : 1];
}

// Loads the starting values for both groups. The video format is read per instance, .1 for group 0
// and .2 for group 1, while colorimetry, audio and clock values are read once and given to both.
void RtcpController::UpdateVars()
{
    const uint32_t colorimetry = ReadVar("hdmiinputVideoColorimetry", ".1");
    const uint32_t sampleRate = ReadVar("inputselectionAudioSampleRate", ".0");
    const uint32_t packetInterval = ReadVar("st2110outputaudioPacketInterval", ".1");
    const uint32_t measuredRate = ReadVar("st2110outputaudioMeasuredSampleRate", ".1");
    const uint32_t channelNumber = ReadVar("inputselectionAudioChannelNumber", ".0");
    const uint32_t layout = ReadVar("inputselectionAudioChannelLayout", ".0");
    const uint32_t sourceType = ReadVar("inputselectionAudioSourceType", ".0");
    const uint32_t channelCount =
        CommonInterface::GetTranslateAudioChannelNumberLayout(static_cast<AudioChannelLayout_e>(layout));
    const uint32_t codecType = ReadVar("audioencodeOutputCodecType", ".1");
    const uint32_t profile = ReadVar("audioencodeOutputProfile", ".1");
    const std::string refClock =
        m_DataEngine.GetVar(DB_AUTH_USER, "ptpRefClock", TRM::COid(".1")).GetValue().ToString("");
    const std::string localMac =
        "localmac=" + CommonInterface::GetMacAddress(m_DataEngine, NETWORK_CONNECTOR_ETH0);
    const char* const INSTANCES[GROUPS] = {".1", ".2"};
    for (unsigned i = 0; i < GROUPS; ++i) {
        // Works on a copy, so the lock is not held while variables are read from the engine.
        Sender_t s = GetSender(i);
        s.displayType = static_cast<DisplayType_e>(ReadVar("videoencodeOutputFormat", INSTANCES[i]));
        s.timingStandard = static_cast<VideoTimingStandard_e>(ReadVar("videoencodeOutputTimingStandard", INSTANCES[i]));
        s.chroma = static_cast<VideoChromaFormat_e>(ReadVar("videoencodeOutputChromaFormat", INSTANCES[i]));
        s.depth = static_cast<VideoColorDepth_e>(ReadVar("videoencodeOutputColorDepth", INSTANCES[i]));
        s.measuredClock = ReadVar("videoencodeOutputMeasuredClock", INSTANCES[i]);
        // Both flags are set without comparing, so the first commit on a transmitter writes all
        // four buffers: two groups, each with video and audio.
        s.videoChanged = true;
        s.audioChanged = true;
        s.colorimetry = static_cast<Colorimetry_e>(colorimetry);
        s.sampleRate = static_cast<AudioSampleRate_e>(sampleRate);
        s.packetInterval = static_cast<AudioPacketInterval_e>(packetInterval);
        s.measuredSampleRate = measuredRate;
        s.channelNumber = channelNumber;
        s.channelLayout = layout;
        s.channelCount = channelCount;
        s.sourceType = sourceType;
        s.codecType = codecType;
        s.profile = profile;
        s.bitDepth = AUDIO_BIT_DEPTH_24;
        s.ptpRefClock = refClock;
        s.localMac = localMac;
        std::lock_guard<std::mutex> g(m_SenderLock);
        m_Sender[i] = s;
    }
    // The last argument makes this event repeat, unlike the single-run commit in ScheduleCommit.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        m_StatusEvent =
            m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &RtcpController::UpdateStatus), STATUS_PERIOD_MS, true);
}

// Updates the sender values and their flags, and leaves the FPGA to the commit. Values that are
// ignored return early and queue no commit. A value equal to the stored one still queues a commit,
// which then writes nothing unless another flag is pending.
void RtcpController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                 const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    {
        std::lock_guard<std::mutex> g(m_SenderLock);
        // 17 is the length of the prefix, so this branch takes the five per-group encoder
        // variables; the others apply to both groups.
        if (label.compare(0, 17, "videoencodeOutput") == 0) {
            // Instance .1 gives group 0 and .2 gives group 1. A digit of 0 wraps round to
            // 4294967295 and is rejected by the range check, as is 3 or more.
            const uint32_t group = inst.GetDigitL(0) - 1;
            if (group >= GROUPS) {
                m_Logger.debug("inst %s unsupport", inst.OidStr().c_str());
                return;
            }
            Sender_t& s = m_Sender[group];
            bool changed = false;
            if (label == "videoencodeOutputMeasuredClock") {
                changed = Assign(s.measuredClock, value);
            } else {
                // A zero format leaves the last known one in place. The measured clock above is
                // exempt, so it can drop to 0.
                if (value == 0)
                    return;
                if (label == "videoencodeOutputFormat")
                    changed = Assign(s.displayType, value);
                else if (label == "videoencodeOutputTimingStandard")
                    changed = Assign(s.timingStandard, value);
                else if (label == "videoencodeOutputChromaFormat")
                    changed = Assign(s.chroma, value);
                else if (label == "videoencodeOutputColorDepth")
                    changed = Assign(s.depth, value);
                else
                    return;
            }
            // Or-ing keeps a flag that an earlier event set and no commit has taken yet; a plain
            // assignment would lose that change.
            s.videoChanged |= changed;
        } else if (label == "hdmiinputVideoColorimetry") {
            if (value == 0)
                return;
            for (auto& s : m_Sender)
                s.videoChanged |= Assign(s.colorimetry, value);
        } else if (label == "ptpRefClock") {
            // The reference clock is part of both video and audio blocks, so both flags are set,
            // here without comparing with the old text. It uses newVal itself because the value is
            // text, not a number.
            for (auto& s : m_Sender) {
                s.ptpRefClock = newVal;
                s.videoChanged = true;
                s.audioChanged = true;
            }
        } else if (label == "inputselectionAudioChannelLayout") {
            const uint32_t count =
                CommonInterface::GetTranslateAudioChannelNumberLayout(static_cast<AudioChannelLayout_e>(value));
            for (auto& s : m_Sender) {
                s.audioChanged |= Assign(s.channelLayout, value);
                // The count follows from the layout, so it is refreshed alongside it and needs no
                // flag of its own.
                s.channelCount = count;
            }
        } else {
            // For these two a zero is skipped and the stored value stays; the other audio
            // variables accept 0 as a real value.
            const bool zeroIgnored =
                label == "st2110outputaudioPacketInterval" || label == "inputselectionAudioSampleRate";
            if (zeroIgnored && value == 0)
                return;
            for (auto& s : m_Sender) {
                bool changed = false;
                if (label == "st2110outputaudioPacketInterval")
                    changed = Assign(s.packetInterval, value);
                else if (label == "inputselectionAudioSampleRate")
                    changed = Assign(s.sampleRate, value);
                else if (label == "st2110outputaudioMeasuredSampleRate")
                    changed = Assign(s.measuredSampleRate, value);
                else if (label == "inputselectionAudioChannelNumber")
                    changed = Assign(s.channelNumber, value);
                else if (label == "inputselectionAudioSourceType")
                    changed = Assign(s.sourceType, value);
                else if (label == "audioencodeOutputCodecType")
                    changed = Assign(s.codecType, value);
                else if (label == "audioencodeOutputProfile")
                    changed = Assign(s.profile, value);
                else
                    return;
                s.audioChanged |= changed;
            }
        }
    }
    ScheduleCommit();
}

// Runs once, with no delay, on the shared schedule. Several events can queue several commits: the
// first takes all the flags set so far and the later ones find nothing to do. Holding the events
// in m_Commits lets the destructor cancel those still waiting.
void RtcpController::ScheduleCommit()
{
    m_Commits.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &RtcpController::CommitConfig), 0, false));
}

void RtcpController::CommitConfig()
{
    if (m_UnitMode != UNIT_MODE_TRANSMITTER)
        return;
    std::array<bool, GROUPS> video{};
    std::array<bool, GROUPS> audio{};
    {
        // Flags are read and cleared in one locked step. A change that arrives afterwards sets its
        // flag again and queues its own commit, so it is not lost.
        std::lock_guard<std::mutex> g(m_SenderLock);
        for (unsigned i = 0; i < GROUPS; ++i) {
            video[i] = m_Sender[i].videoChanged;
            audio[i] = m_Sender[i].audioChanged;
            m_Sender[i].videoChanged = false;
            m_Sender[i].audioChanged = false;
        }
    }
    // Writes just the flagged buffers: a new colorimetry, for instance, rewrites the two video
    // buffers and leaves both audio ones alone.
    for (uint8_t i = 0; i < GROUPS; ++i) {
        if (video[i])
            WritePacket(i, VIDEO);
        if (audio[i])
            WritePacket(i, AUDIO);
    }
}

// Builds the block for this group and type, turns it into words and hands them to the matching
// FPGA channel; group 1 audio, for example, goes to channel 4.
void RtcpController::WritePacket(uint8_t index, Type type)
{
    m_Logger.debug("%s(%u) mediaType = %u", "WritePacket", unsigned(__LINE__), unsigned(type));
    RtcpParam_t param = GetRtcpParam(index, type);
    m_IpmxFpgaHal.WriteRtcpCpuData(IpmxCommon::GetFpgaRtcpChannel(index, type),
                                   GetTranslateParamToBuffer(index, type, param));
}

void RtcpController::ReadPacket(uint8_t index, Type type, ZQ::CSlice<unsigned int>& out)
{
    ZQ::CSlice<unsigned int> buffer(BufferWords(index, type));
    // Cleared first, so words the read does not fill are 0 rather than leftovers.
    std::fill(buffer.begin(), buffer.end(), 0u);
    m_IpmxFpgaHal.ReadRtcpCpuData(IpmxCommon::GetFpgaRtcpChannel(index, type), buffer);
    out = buffer;
}

void RtcpController::Publish(const char* label, uint32_t value)
{
    m_DataEngine.UpdateVar(label, TRM::COid(1), TRM::NumberToText(value), false,
                           TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// One receive pass. The video and audio groups are chosen separately, so the published video may
// come from one IP group and the audio from the other.
void RtcpController::UpdateStatus()
{
    const uint32_t active = ReadVar("inputselectionActiveSrc", ".0");
    const uint32_t ipGroup = ReadVar("inputselectionIpGroup", ".0");
    const uint32_t audioIpGroup = ReadVar("inputselectionAudioIpGroup", ".0");
    // With another input selected the pass ends here: no buffer is read, and the variables keep
    // what was last published.
    if (active != INPUT_TYPE_IPMX)
        return;
    // IP group 1 is index 0; any other value, 0 included, falls to index 1.
    const uint8_t videoGroup = ipGroup == 1 ? 0 : 1;
    const uint8_t audioGroup = audioIpGroup == 1 ? 0 : 1;
    const uint32_t clock = m_IpmxFpgaHal.GetRtcpVideoClock();
    // All four buffers are parsed, not just the selected ones, so GetReceived also has current
    // values for the group that is not in use.
    for (uint8_t i = 0; i < GROUPS; ++i) {
        for (Type type : {VIDEO, AUDIO}) {
            ZQ::CSlice<unsigned int> buffer;
            ReadPacket(i, type, buffer);
            ParsePacket(i, type, buffer);
        }
    }
    Received_t v;
    Received_t a;
    {
        std::lock_guard<std::mutex> g(m_ReceivedLock);
        m_Received[videoGroup].rtcpVideoClock = clock;
        Received_t& r = m_Received[audioGroup];
        uint32_t mode = 0;
        // The mode comes from the hardware unless the second group is selected and carries AAC.
        // Hardware modes 2 and 3 become 4 and 5 above two channels: mode 2 with 8 channels gives
        // 4, while with 2 channels it stays 2.
        if (audioIpGroup == 1 || m_Received[1].codecType != AUDIO_CODEC_TYPE_AAC) {
            mode = m_IpmxFpgaHal.GetAudioMode();
            if (r.channelCount > 2 && mode == 2)
                mode = 4;
            else if (r.channelCount > 2 && mode == 3)
                mode = 5;
        } else {
            // For AAC on the second group the mode follows from the channel count alone: 6
            // channels give 5, 2 channels give 3.
            mode = r.channelCount > 2 ? 5 : 3;
        }
        r.audioMode = mode;
        // Copies are taken so that publishing and the subscribers run without the lock. A
        // subscriber that calls GetReceived would otherwise block on a mutex its own thread
        // already holds.
        v = m_Received[videoGroup];
        a = r;
    }
    Publish("videodecodeNativeFormat", v.displayType);
    Publish("videodecodeNativeTimingStandard", v.timingStandard);
    Publish("videodecodeNativeChromaFormat", v.chroma);
    Publish("videodecodeNativeColorDepth", v.depth);
    Publish("videodecodeNativeColorimetry", v.colorimetry);
    Publish("st2110inputaudioSampleRate", a.sampleRate);
    Publish("st2110inputaudioBitDepth", a.bitDepth);
    Publish("st2110inputaudioPacketInterval", a.packetInterval);
    Publish("st2110inputaudioChannelLayout", a.channelLayout);
    Publish("st2110inputaudioChannelNumber", a.channelNumber);
    Publish("st2110inputaudioMode", a.audioMode);
    // Carries the same value as st2110inputaudioMode, after the adjustment for the channel count.
    Publish("audiodecodeNativeSourceType", a.audioMode);
    Publish("audiodecodeNativeCodecType", a.codecType);
    Publish("audiodecodeNativeProfile", a.profile);
    // Subscribers are called on each pass that gets this far, whether or not anything changed, so
    // they must do their own comparing and return quickly to keep the shared schedule moving.
    m_RtcpStatus(v.displayType, v.timingStandard, v.rtcpVideoClock);
}
