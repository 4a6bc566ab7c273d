#pragma once
// The receiver's compressed-audio path: when the active input is IPMX and
// its audio comes over IP group 2, the ADTS frames the FPGA writes into the
// compressed-audio ring (AudioFragmentInput) are decoded by the media
// framework's decode chain and the PCM is played through the FPGA's PCM
// area (AudioSoundOutput); the output's send-done flag paces the reader.
// Owns the group "AudioDecode" at its instance (status values published
// every 2000 ms while decoding) and follows the native codec type written
// there and the active input and audio IP group of the input selection.
//
// Threads: HandleEvent and HandleTrmEvent run on the framework's threads
// and only store values and (re)arm the commit; the commit, the status
// task, set-up and tear-down run on the schedule (and the tear-down in the
// destructor). Decoded blocks, the stream's description and bit-rate
// reports arrive on the reader's thread.

#include "audio/AudioServiceTasks.h"
#include "audio/AudioFragmentInput.h"
#include "audio/AudioSoundOutput.h"
#include "common/MediaTypes.h"
#include "dlv/AudioDecodeChain.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class AudioDecoderService : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    // The least input bit rate that counts as decoding.
    static constexpr uint64_t MIN_BITRATE_BPS = 8000;
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t AUDIO_IP_GROUP = 2;

    AudioDecoderService(TRM::CTrmServer& server, ZQ::CSchedule& schedule, TRM::COid oid);
    ~AudioDecoderService() override;
    AudioDecoderService(const AudioDecoderService&) = delete;
    AudioDecoderService& operator=(const AudioDecoderService&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    // The group has no settings.
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    void ReceiveAudioInfo(const Dlv::AudioCodecInfo_t& info);
    void ReceiveAudioBitrate(unsigned long bitrate);

    static bool IsSupportCodec(AudioCodecType_e codecType) { return codecType != AUDIO_CODEC_TYPE_PCM; }
    bool GetState() const { return m_Enabled; }
    static Dlv::AudioCodecInfo_t::Codec_e GetTranslateCodec(AudioCodecType_e codecType);
    static uint32_t GetTranslateBitDepth(Dlv::AudioCodecInfo_t::AudioBitsPerSample_e bits);

    bool IsCodecSetUp() const { return m_CodecSetUp; }
    bool IsChanged() const { return m_Changed; }

private:
    void CommitConfig();
    void UpdateStatus();
    void UpdateVars();
    void SetUpCodec();
    void TearDownCodec();
    void Store(std::atomic<uint32_t>& member, uint32_t value);
    void Publish(const char* label, uint64_t value);

    TRM::CServerDataEngine& m_DataEngine;
    AudioServiceTasks m_Tasks;
    std::unique_ptr<Dlv::AudioDecodeChain> m_Chain; // while set up
    AudioFragmentInput m_Input;
    AudioSoundOutput m_Output;
    const TRM::COid m_Oid;
    std::atomic<bool> m_Enabled{false};
    std::atomic<uint32_t> m_CodecType{AUDIO_CODEC_TYPE_AAC};
    std::atomic<uint32_t> m_ActiveInput{INPUT_TYPE_NONE};
    std::atomic<uint32_t> m_IpGroup{0};
    std::atomic<bool> m_Changed{false};
    std::atomic<uint64_t> m_Bitrate{0};
    std::atomic<uint32_t> m_SampleRate{0};
    std::atomic<uint32_t> m_Channels{2};
    std::atomic<uint32_t> m_BitsPerSample{0};
    std::atomic<bool> m_CodecSetUp{false};
    log4cpp::Category& m_Logger;
    // The pipeline's subscriptions.
    const Dlv::AudioDecodeChain::SoundFunctor m_OnSound;
    const Dlv::AudioDecodeChain::InfoFunctor m_OnInfo;
    const Dlv::AudioDecodeChain::BitrateFunctor m_OnBitrate;
    const AudioFragmentInput::GetFlagFunctor m_OnGetFlag;
    const AudioFragmentInput::SetFlagFunctor m_OnSetFlag;
    AudioFragmentInput::FragmentFunctor m_OnFragment; // the chain of the set-up
};
