/*
 * Turns settings into a running or stopped decode pipeline. The constructor and later events store
 * the codec type, active input and IP group, mark a change and post a commit; the commit tears
 * down the old pipeline and, if decoding is enabled with a codec other than none or PCM, builds a
 * new one. Fragments then pass from the input through the chain to the sound output, while the
 * stream's description and bit rate land in atomics that the status task publishes. Set-up and
 * tear-down depend on their order, since these stages call each other through subscribed functors.
 */
#include "audio/AudioDecoderService.h"

#include "common/DbAuthUser.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

const char* const GROUP = "AudioDecode";
const char* const CODEC_TYPE = "audiodecodeNativeCodecType";
const char* const ACTIVE_SRC = "inputselectionActiveSrc";
const char* const IP_GROUP = "inputselectionAudioIpGroup";
const TRM::COid INPUT_OID(0);

} // namespace

AudioDecoderService::AudioDecoderService(TRM::CTrmServer& server, ZQ::CSchedule& schedule, TRM::COid oid)
    : m_DataEngine(server.GetDataEngine())
    , m_Tasks(schedule, ZQ::CSchedule::Task(this, &AudioDecoderService::CommitConfig),
              ZQ::CSchedule::Task(this, &AudioDecoderService::UpdateStatus))
    , m_Oid(oid)
    , m_Logger(log4cpp::Category::getInstance("qrl.decode.audio" + oid.OidStr()))
    , m_OnSound(&m_Output, &AudioSoundOutput::ReceiveSound)
    , m_OnInfo(this, &AudioDecoderService::ReceiveAudioInfo)
    , m_OnBitrate(this, &AudioDecoderService::ReceiveAudioBitrate)
    , m_OnGetFlag(&m_Output, &AudioSoundOutput::GetSendDoneFlag)
    , m_OnSetFlag(&m_Output, &AudioSoundOutput::SetSendDoneFlag)
{
    m_DataEngine.CreateGroup(GROUP, m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
    // Subscribing comes before the first read in UpdateVars, so a value that changes in between
    // still arrives as an event.
    m_DataEngine.Subscribe(CODEC_TYPE, this, m_Oid.OidStr());
    m_DataEngine.Subscribe(ACTIVE_SRC, this, INPUT_OID.OidStr());
    m_DataEngine.Subscribe(IP_GROUP, this, INPUT_OID.OidStr());
    UpdateVars();
    m_Tasks.PostCommit();
}

AudioDecoderService::~AudioDecoderService()
{
    m_DataEngine.UnregHandler(this);
    m_Tasks.CancelCommit();
    m_Tasks.CancelStatus();
    m_DataEngine.Unsubscribe(CODEC_TYPE, this, m_Oid.OidStr());
    m_DataEngine.Unsubscribe(ACTIVE_SRC, this, INPUT_OID.OidStr());
    m_DataEngine.Unsubscribe(IP_GROUP, this, INPUT_OID.OidStr());
    // Runs after both tasks are cancelled and while the input, chain and output members still
    // exist, since the subscribed functors point into them.
    TearDownCodec();
}

void AudioDecoderService::UpdateVars()
{
    auto read = [this](const char* label, const TRM::COid& inst) {
        return static_cast<uint32_t>(m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToInt32(0));
    };
    m_CodecType = read(CODEC_TYPE, m_Oid);
    m_IpGroup = read(IP_GROUP, INPUT_OID);
    m_ActiveInput = read(ACTIVE_SRC, INPUT_OID);
    m_Enabled = m_ActiveInput == INPUT_TYPE_IPMX && m_IpGroup == AUDIO_IP_GROUP;
    // Set unconditionally, because CommitConfig returns at once without it and the start-up commit
    // would do nothing.
    m_Changed = true;
}

void AudioDecoderService::Store(std::atomic<uint32_t>& member, uint32_t value)
{
    // The flag is raised only by a real difference and never cleared here, so writing the same
    // value again does not by itself restart a running pipeline.
    if (member.exchange(value) != value)
        m_Changed = true;
}

void AudioDecoderService::ExecuteOp(TRM::COpS&, TRM::CTxnS&, TRM::CServerDataEngine&) {}

void AudioDecoderService::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                      const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    // "true" counts as 1; "false" and unreadable text as 0.
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    if (label == CODEC_TYPE) {
        // A zero or unreadable codec type is dropped and the last one kept, whereas a zero input
        // or IP group below is stored and disables decoding.
        if (value != 0)
            Store(m_CodecType, value);
    } else if (label == ACTIVE_SRC || label == IP_GROUP) {
        Store(label == ACTIVE_SRC ? m_ActiveInput : m_IpGroup, value);
        // Both conditions are evaluated again whichever value changed: IPMX with group 2 enables,
        // IPMX with group 1 does not.
        m_Enabled = m_ActiveInput == INPUT_TYPE_IPMX && m_IpGroup == AUDIO_IP_GROUP;
    }
    // Also true when an earlier commit left the flag set, so even an event that changes nothing
    // posts another commit then.
    if (m_Changed)
        HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

void AudioDecoderService::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    m_Tasks.PostCommit();
}

void AudioDecoderService::CommitConfig()
{
    // Cleared before the settings are read, so a change stored during this commit raises the flag
    // again and gets a commit of its own.
    if (!m_Changed.exchange(false))
        return;
    m_Tasks.CancelStatus();
    // Every change rebuilds from nothing: SetUpCodec ignores a pipeline that is still up, so a new
    // codec type would otherwise not take effect.
    TearDownCodec();
    if (!m_Enabled) {
        m_Logger.debug("decoder not enabled");
        // The change stays pending, so the next event or committed transaction tries again. The
        // status pass posted below publishes the idle values once and does not repeat itself.
        m_Changed = true;
        m_Tasks.PostStatus(STATUS_PERIOD_MS);
        return;
    }
    const uint32_t codecType = m_CodecType;
    if (codecType == AUDIO_CODEC_TYPE_NONE) {
        m_Logger.warn("Ignore invalid config");
        m_Changed = true;
        return;
    }
    m_Logger.debug("codecType:%u", codecType);
    if (codecType == AUDIO_CODEC_TYPE_PCM)
        m_Logger.error("The codecType(%u) is unsupported", codecType);
    else
        SetUpCodec();
    m_Tasks.PostStatus(0);
}

Dlv::AudioCodecInfo_t::Codec_e AudioDecoderService::GetTranslateCodec(AudioCodecType_e codecType)
{
    // Any codec type but AAC becomes CODEC_NONE, including compressed ones that CommitConfig lets
    // through.
    return codecType == AUDIO_CODEC_TYPE_AAC ? Dlv::AudioCodecInfo_t::CODEC_AAC_LC : Dlv::AudioCodecInfo_t::CODEC_NONE;
}

uint32_t AudioDecoderService::GetTranslateBitDepth(Dlv::AudioCodecInfo_t::AudioBitsPerSample_e bits)
{
    // Gives a code rather than a number of bits: 24-bit samples give 3, and an unlisted depth
    // gives 0.
    switch (bits) {
    case Dlv::AudioCodecInfo_t::BITS_PER_SAMPLE_16: return 1;
    case Dlv::AudioCodecInfo_t::BITS_PER_SAMPLE_20: return 2;
    case Dlv::AudioCodecInfo_t::BITS_PER_SAMPLE_24: return 3;
    case Dlv::AudioCodecInfo_t::BITS_PER_SAMPLE_32: return 4;
    default: return 0;
    }
}

void AudioDecoderService::SetUpCodec()
{
    if (m_CodecSetUp) {
        m_Logger.debug("ignore codec setup");
        return;
    }
    m_Logger.debug("Set Up audio decoder");
    m_Chain = std::make_unique<Dlv::AudioDecodeChain>();
    m_Chain->SubscribeSound(m_OnSound);
    // The output is started before the input, so it is ready when the first decoded block arrives.
    m_Output.Start();
    m_Chain->SubscribeInfo(m_OnInfo);
    m_Chain->SubscribeAudioBitrate(m_OnBitrate);
    m_Chain->SetCodec(GetTranslateCodec(static_cast<AudioCodecType_e>(m_CodecType.load())));
    // Holds a raw pointer to this chain, so it is made anew at each set-up and must be
    // unsubscribed before the chain is destroyed.
    m_OnFragment = AudioFragmentInput::FragmentFunctor(m_Chain.get(), &Dlv::AudioDecodeChain::PutFragment);
    m_Input.SubscribeFragment(m_OnFragment);
    m_Input.SubscribeGetSendDoneFlag(m_OnGetFlag);
    m_Input.SubscribeSetSendDoneFlag(m_OnSetFlag);
    // Started last, once the chain and the flag functors are in place, because fragments may flow
    // from here on.
    m_Input.Start();
    m_CodecSetUp = true;
}

void AudioDecoderService::TearDownCodec()
{
    if (!m_CodecSetUp) {
        m_Logger.debug("ignore codec teardown");
        return;
    }
    if (!m_Chain) {
        m_Logger.error("invalid parameter");
        return;
    }
    m_Logger.debug("Tear Down audio decoder");
    // The source is cut off first, so that no new fragment enters the chain while it is being
    // emptied.
    m_Input.UnsubscribeFragment(m_OnFragment);
    m_Input.UnsubscribeGetSendDoneFlag(m_OnGetFlag);
    m_Input.UnsubscribeSetSendDoneFlag(m_OnSetFlag);
    m_Input.Stop();
    m_Chain->UnsubscribeInfo(m_OnInfo);
    m_Chain->UnsubscribeAudioBitrate(m_OnBitrate);
    // Drained with the sound subscription still in place and the output still running, so blocks
    // the chain delivers now can still be played.
    m_Chain->Drain();
    m_Chain->UnsubscribeSound(m_OnSound);
    m_Chain.reset();
    m_Output.Stop();
    m_CodecSetUp = false;
}

void AudioDecoderService::ReceiveAudioInfo(const Dlv::AudioCodecInfo_t& info)
{
    m_Logger.debug("%s()%d:", "ReceiveAudioInfo", __LINE__);
    // Only stored here, on the reader's thread; the next status pass publishes the values.
    m_SampleRate = info.sampleRate;
    m_Channels = info.GetChannelCount();
    m_BitsPerSample = GetTranslateBitDepth(info.bitsPerSample);
}

void AudioDecoderService::ReceiveAudioBitrate(unsigned long bitrate)
{
    m_Bitrate = bitrate;
}

void AudioDecoderService::Publish(const char* label, uint64_t value)
{
    m_DataEngine.UpdateVar(label, m_Oid, TRM::NumberToText(value), false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

void AudioDecoderService::UpdateStatus()
{
    uint32_t status = 2;
    uint64_t sampleRate = 0, channels = 0;
    // Re-arms itself only while decoding is wanted; otherwise one pass publishes status 2 with
    // zero rate and channels, and the task ends until a commit posts it again.
    if (m_Enabled && m_CodecType != AUDIO_CODEC_TYPE_PCM) {
        m_Tasks.PostStatus(STATUS_PERIOD_MS);
        sampleRate = m_SampleRate;
        channels = m_Channels;
        // Status 1 needs a reported input rate of at least the minimum: 8000 bit/s gives 1, 7999
        // gives 2.
        status = m_Bitrate >= MIN_BITRATE_BPS ? 1 : 2;
    } else {
        m_Bitrate = 0;
    }
    Publish("audiodecodeStatus", status);
    Publish("audiodecodeNativeBitrate", m_Bitrate);
    Publish("audiodecodeSampleRate", sampleRate);
    Publish("audiodecodeBitsPerSample", m_BitsPerSample);
    Publish("audiodecodeChannelNumber", channels);
}
