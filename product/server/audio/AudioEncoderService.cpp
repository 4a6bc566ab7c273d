/*
 * Turns the stored encoding settings and the input's source type and sample rate into a running
 * pipeline from the capture through the encode chain to the output. Framework callbacks put values
 * into atomics and raise m_Changed; the commit task clears that mark, tears the pipeline down and,
 * if the settings allow, builds it again from translated values. A separate status task publishes
 * the configured format and the bit rate the chain last reported.
 */
#include "audio/AudioEncoderService.h"

#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

const char* const GROUP = "AudioEncode";
const char* const STATE = "audioencodeState";
const char* const MODE = "audioencodeMode";
const char* const CODEC = "audioencodeCodec";
const char* const PROFILE = "audioencodeProfile";
const char* const BITRATE = "audioencodeBitrate";
const char* const SOURCE_TYPE = "inputselectionAudioSourceType";
const char* const SAMPLE_RATE = "inputselectionAudioSampleRate";
// The input selection is read and subscribed at instance 0, whatever instance this encoder's own
// settings have.
const TRM::COid INPUT_OID(0);

constexpr uint64_t DEFAULT_BITRATE_BPS = 128000;
constexpr uint32_t DEFAULT_SAMPLE_RATE_HZ = 48000;

// The encoder's bit-rate table by index; 0 where the index has no rate.
constexpr uint64_t BITRATES[] = {0, 0, 0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000,
                                 192000, 224000, 256000, 320000, 384000, 448000};
constexpr uint32_t BITRATE_WARNED_UP_TO = 18;
constexpr uint32_t PROFILE_WARNED_UP_TO = 5;
constexpr uint32_t SAMPLE_RATE_WARNED_UP_TO = 8;

bool IsPcmSource(uint32_t sourceType)
{
    return sourceType == AUDIO_SOURCE_TYPE_I2S_PCM || sourceType == AUDIO_SOURCE_TYPE_MULTICHANNEL_PCM;
}

} // namespace

AudioEncoderService::AudioEncoderService(TRM::CTrmServer& server, ZQ::CSchedule& schedule, TRM::COid oid)
    : m_DataEngine(server.GetDataEngine())
    , m_Tasks(schedule, ZQ::CSchedule::Task(this, &AudioEncoderService::CommitConfig),
              ZQ::CSchedule::Task(this, &AudioEncoderService::UpdateStatus))
    , m_Ipmx(FpgaMemAdapter::Instance())
    , m_Oid(oid)
    , m_Logger(log4cpp::Category::getInstance("qrl.encode.audio" + oid.OidStr()))
    , m_OnUnit(&m_Output, &AudioFragmentOutput::ReceiveAccessUnit)
    , m_OnBitrate(this, &AudioEncoderService::ReceiveAudioBitrate)
    , m_OnSound(&m_Chain, &Dlv::AudioEncodeChain::PutSound)
{
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup(GROUP, m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
    m_DataEngine.Subscribe(SOURCE_TYPE, this, INPUT_OID.OidStr());
    m_DataEngine.Subscribe(SAMPLE_RATE, this, INPUT_OID.OidStr());
    // Fills the atomics from the stored settings and raises m_Changed, without which the commit
    // posted next would return at once.
    UpdateVars();
    m_Tasks.PostCommit();
}

AudioEncoderService::~AudioEncoderService()
{
    // No operation, event or task reaches the object once it is gone.
    m_DataEngine.UnregHandler(this);
    // The commit is cancelled first because it arms the status pass; the status pass does not arm
    // a commit.
    m_Tasks.CancelCommit();
    m_Tasks.CancelStatus();
    m_DataEngine.Unsubscribe(SOURCE_TYPE, this, INPUT_OID.OidStr());
    m_DataEngine.Unsubscribe(SAMPLE_RATE, this, INPUT_OID.OidStr());
    TearDownCodec();
}

AudioEncoderService::Config_t AudioEncoderService::GetConfig() const
{
    Config_t c;
    c.enabled = m_Enabled != 0;
    c.mode = static_cast<ModeAutoManual_e>(m_Mode.load());
    c.codecType = static_cast<AudioCodecType_e>(m_CodecType.load());
    c.profile = static_cast<AudioProfile_e>(m_Profile.load());
    c.bitrate = static_cast<AudioBitrate_e>(m_Bitrate.load());
    c.sourceType = static_cast<AudioSourceType_e>(m_SourceType.load());
    c.sampleRate = static_cast<AudioSampleRate_e>(m_SampleRate.load());
    return c;
}

void AudioEncoderService::UpdateVars()
{
    auto read = [this](const char* label, const TRM::COid& inst) {
        return static_cast<uint32_t>(m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToInt32(0));
    };
    m_Enabled = read(STATE, m_Oid) == 1 ? 1 : 0;
    m_Mode = read(MODE, m_Oid);
    m_CodecType = read(CODEC, m_Oid);
    m_Profile = read(PROFILE, m_Oid);
    m_Bitrate = read(BITRATE, m_Oid);
    m_SourceType = read(SOURCE_TYPE, INPUT_OID);
    m_SampleRate = read(SAMPLE_RATE, INPUT_OID);
    m_Changed = true;
}

void AudioEncoderService::Store(std::atomic<uint32_t>& member, uint32_t value)
{
    // The value is stored before the mark is raised, while the commit clears the mark before it
    // reads. The other way round, a commit in between could clear the mark, read the old value and
    // lose the change.
    if (member.exchange(value) != value)
        m_Changed = true;
}

// Only stores the setting. The rebuild waits for the transaction's commit event, so settings
// changed together need not each rebuild the pipeline. An operation on an unknown label is not
// marked executed.
void AudioEncoderService::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    const uint32_t value = op.GetValue().ToUInt32(0);
    if (label == STATE)
        Store(m_Enabled, value == 1 ? 1 : 0);
    else if (label == MODE)
        Store(m_Mode, value);
    else if (label == CODEC)
        Store(m_CodecType, value);
    else if (label == PROFILE)
        Store(m_Profile, value);
    else if (label == BITRATE)
        Store(m_Bitrate, value);
    else
        return;
    op.MarkExecuted();
}

void AudioEncoderService::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                      const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    // "true" counts as 1; 0, "false" and text that reads as 0 change nothing.
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    if (value != 0) {
        if (label == SOURCE_TYPE)
            Store(m_SourceType, value);
        else if (label == SAMPLE_RATE)
            Store(m_SampleRate, value);
    }
    // An input change requests its commit here instead of waiting for a commit event. The mark is
    // shared, so one left by a setting or by a disabled encoder posts a commit too.
    if (m_Changed)
        HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

void AudioEncoderService::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    // The pending status pass is cancelled by the commit, on the schedule:
    // cancelled here it could be running and re-arm itself.
    m_Tasks.PostCommit();
}

void AudioEncoderService::CommitConfig()
{
    // A change arriving while the commit runs marks the next commit.
    if (!m_Changed.exchange(false))
        return;
    const Config_t config = GetConfig();
    // Torn down before the checks below, so that a disabled or rejected configuration leaves
    // nothing running. A change to any setting rebuilds the whole pipeline.
    TearDownCodec();
    m_Ipmx.SetSecondAudioOutputEnable(config.enabled);
    // The status pass armed before runs on this schedule, so it is not
    // running now and cannot re-arm itself behind this cancellation.
    m_Tasks.CancelStatus();
    if (!config.enabled) {
        m_Logger.debug("encoder not enabled");
        m_Changed = true; // every later event 7 repeats this commit
        // A single pass publishes the disabled state, since UpdateStatus does not re-arm itself
        // while m_Enabled is 0.
        m_Tasks.PostStatus(0);
        return;
    }
    // Without a source or a rate the pipeline stays down. The mark is raised again so that the
    // next commit or input event retries, even if no value differs by then.
    if (config.sourceType == AUDIO_SOURCE_TYPE_NONE || config.sampleRate == AUDIO_SAMPLE_RATE_NONE) {
        m_Logger.warn("Ignore invalid config");
        m_Changed = true;
        return;
    }
    m_Logger.debug("inputSourceType:%u inputSampleRate:%u", unsigned(config.sourceType), unsigned(config.sampleRate));
    m_Logger.debug("mode:%u codecType:%u profile:%u bitrate:%u", unsigned(config.mode), unsigned(config.codecType),
                   unsigned(config.profile), unsigned(config.bitrate));
    // A refused codec leaves the mark cleared, so the next attempt needs a value that really
    // changes. The status pass still runs and reports 2, because the output bit rate is 0 without
    // a pipeline.
    if (IsSupportCodec(config.sourceType, config.mode, config.codecType))
        SetUpCodec(config);
    else
        m_Logger.error("The codec is unsupported");
    m_Tasks.PostStatus(0);
}

// Connects the pipeline from its far end: the output is started before the chain is given any
// sound, and the chain is configured before it is subscribed to the capture. The capture starts
// last, because blocks arrive on its own thread from then on.
void AudioEncoderService::SetUpCodec(const Config_t& config)
{
    if (m_CodecSetUp) {
        m_Logger.debug("ignore codec setup");
        return;
    }
    m_Logger.debug("Set Up audio encoder");
    m_Chain.Subscribe(m_OnUnit);
    m_Output.Start();
    m_Chain.SubscribeBitrate(m_OnBitrate);
    const Dlv::AudioEncodeChain::Config_t chain = GetTranslateConfig(config);
    m_Chain.Configure(chain);
    // This is the encoder's rate, not the capture's: an input rate without an encoder rate of its
    // own is published as 48000.
    m_OutputSampleRate = chain.sampleRate;
    m_Input.SubscribeSound(m_OnSound);
    AudioSoundInput::Config_t capture;
    capture.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(config.sampleRate);
    capture.channels = OUTPUT_CHANNELS;
    // One AAC frame covers 1024 samples per channel, about 21.3 ms at 48 kHz.
    capture.samplesPerBlock = SAMPLES_PER_BLOCK;
    m_Input.Configure(capture);
    m_Input.Start();
    m_CodecSetUp = true;
}

// Works from the capture end, so that no new sound enters while the chain is drained. m_OnUnit
// stays subscribed and the output stays started until the drain is over, so units delivered during
// it still have a receiver.
void AudioEncoderService::TearDownCodec()
{
    if (!m_CodecSetUp) {
        m_Logger.debug("ignore codec teardown");
        return;
    }
    m_Logger.debug("Tear Down audio encoder");
    m_Input.UnsubscribeSound(m_OnSound);
    m_Input.Stop();
    m_Chain.UnsubscribeBitrate(m_OnBitrate);
    m_Chain.Drain();
    m_Chain.Unsubscribe(m_OnUnit);
    m_Output.Stop();
    // Cleared once the bit-rate subscription is gone; a report during the drain could otherwise
    // bring the old rate back and make the status read 1.
    m_OutputBitrate = 0;
    m_OutputSampleRate = 0;
    m_OutputChannels = OUTPUT_CHANNELS;
    m_CodecSetUp = false;
}

void AudioEncoderService::ReceiveAudioBitrate(unsigned long bitrate)
{
    m_OutputBitrate = bitrate;
}

// In automatic mode the source alone decides, and only the two PCM types pass. In manual mode the
// source is not looked at, and only the PCM codec type is refused.
bool AudioEncoderService::IsSupportCodec(AudioSourceType_e sourceType, ModeAutoManual_e mode,
                                         AudioCodecType_e codecType)
{
    if (mode == MODE_AUTO)
        return IsPcmSource(sourceType);
    return codecType != AUDIO_CODEC_TYPE_PCM;
}

void AudioEncoderService::GetOutputAudioFormat(AudioCodecType_e& codecType, AudioProfile_e& profile) const
{
    const Config_t config = GetConfig();
    if (config.mode == MODE_AUTO) {
        const bool pcm = IsPcmSource(config.sourceType);
        codecType = pcm ? AUDIO_CODEC_TYPE_AAC : AUDIO_CODEC_TYPE_PCM;
        profile = pcm ? AUDIO_PROFILE_1 : AUDIO_PROFILE_NONE;
        return;
    }
    codecType = config.codecType;
    profile = config.codecType == AUDIO_CODEC_TYPE_PCM ? AUDIO_PROFILE_NONE : config.profile;
}

// For AAC the profile picks the codec. Any AAC profile other than these two yields CODEC_NONE
// without a warning, which is logged only for other codec types.
Dlv::AudioCodecInfo_t::Codec_e AudioEncoderService::GetTranslateCodec(AudioCodecType_e codecType,
                                                                     AudioProfile_e profile) const
{
    if (codecType == AUDIO_CODEC_TYPE_AAC) {
        if (profile == AUDIO_PROFILE_1)
            return Dlv::AudioCodecInfo_t::CODEC_AAC;
        if (profile == AUDIO_PROFILE_2)
            return Dlv::AudioCodecInfo_t::CODEC_AAC_LC;
    } else if (codecType <= AUDIO_CODEC_TYPE_OTHER_COMPRESSED) {
        m_Logger.warn("The codecType(%u) is unsupported", unsigned(codecType));
    }
    return Dlv::AudioCodecInfo_t::CODEC_NONE;
}

uint32_t AudioEncoderService::GetTranslateProfile(AudioProfile_e profile) const
{
    if (profile >= AUDIO_PROFILE_1 && profile <= AUDIO_PROFILE_4)
        return profile - 1;
    if (profile == AUDIO_PROFILE_NONE || profile == AUDIO_PROFILE_INVALID)
        m_Logger.warn("The profile is invalid");
    return 0;
}

// Index 5 gives 56000. Index 1 holds 0 and index 18 lies past the table's end, so both are logged
// and become 128000; index 19 becomes 128000 without a warning. The bound is tested before the
// table is read.
uint64_t AudioEncoderService::GetTranslateBitrate(AudioBitrate_e bitrate) const
{
    if (bitrate < sizeof BITRATES / sizeof BITRATES[0] && BITRATES[bitrate] != 0)
        return BITRATES[bitrate];
    if (bitrate <= BITRATE_WARNED_UP_TO)
        m_Logger.warn("The bitrate(%u) is unsupported", unsigned(bitrate));
    return DEFAULT_BITRATE_BPS;
}

uint32_t AudioEncoderService::GetTranslateSampleRate(AudioSampleRate_e sampleRate) const
{
    switch (sampleRate) {
    case AUDIO_SAMPLE_RATE_32000: return 32000;
    case AUDIO_SAMPLE_RATE_44100: return 44100;
    case AUDIO_SAMPLE_RATE_48000: return 48000;
    default: break;
    }
    if (sampleRate <= SAMPLE_RATE_WARNED_UP_TO)
        m_Logger.warn("The sampleRate(%u) is unsupported, default sample rate", unsigned(sampleRate));
    return DEFAULT_SAMPLE_RATE_HZ;
}

// Automatic mode ignores the stored codec, profile and bit rate and uses AAC main at the default
// rate. The sample rate follows the input in both modes.
Dlv::AudioEncodeChain::Config_t AudioEncoderService::GetTranslateConfig(const Config_t& config) const
{
    Dlv::AudioEncodeChain::Config_t chain;
    if (config.mode == MODE_AUTO) {
        chain.codec = Dlv::AudioCodecInfo_t::CODEC_AAC;
        chain.profile = Dlv::AudioEncodeChain::PROFILE_AAC_MAIN;
        chain.bitrate = GetTranslateBitrate(DEFAULT_BITRATTE);
    } else {
        chain.profile = GetTranslateProfile(config.profile);
        chain.codec = GetTranslateCodec(config.codecType, config.profile);
        chain.bitrate = GetTranslateBitrate(config.bitrate);
    }
    chain.sampleRate = GetTranslateSampleRate(config.sampleRate);
    return chain;
}

void AudioEncoderService::Publish(const char* label, uint64_t value)
{
    m_DataEngine.UpdateVar(label, m_Oid, TRM::NumberToText(value), false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

void AudioEncoderService::UpdateStatus()
{
    AudioCodecType_e codecType = AUDIO_CODEC_TYPE_NONE;
    AudioProfile_e profile = AUDIO_PROFILE_NONE;
    GetOutputAudioFormat(codecType, profile);
    uint32_t status = 2;
    // A pass that sees the switch off is the last until a commit posts another. ExecuteOp stores
    // the switch at once, so this can happen before the commit has torn the pipeline down.
    if (m_Enabled) {
        m_Tasks.PostStatus(STATUS_PERIOD_MS);
        // A reported 128000 gives 1; 7999, or 0 before the first report, gives 2.
        status = m_OutputBitrate >= MIN_BITRATE_BPS ? 1 : 2;
    } else {
        m_OutputBitrate = 0;
    }
    Publish("audioencodeStatus", status);
    Publish("audioencodeInputSourceType", m_SourceType);
    Publish("audioencodeOutputCodecType", codecType);
    Publish("audioencodeOutputProfile", profile);
    Publish("audioencodeOutputBitrate", m_OutputBitrate);
    Publish("audioencodeOutputSampleRate", m_OutputSampleRate);
    Publish("audioencodeOutputChannelNumber", m_OutputChannels);
}
