#pragma once
// The transmitter's compressed-audio path: the PCM the FPGA captures
// (AudioSoundInput) is encoded as AAC by the media framework's encode chain
// and written as ADTS packets into the FPGA's compressed-audio ring
// (AudioFragmentOutput), from which the IPMX compressed-audio stream is
// sent. Owns the group "AudioEncode" at its instance (five settings, seven
// status values published every 2000 ms while enabled) and follows the
// audio source type and sample rate of the input selection. The capture
// runs at the input's own rate; the encoder at 32, 44.1 or 48 kHz, and the
// chain resamples an input at 88.2 kHz or above to its 48 kHz.
//
// Threads: ExecuteOp, HandleEvent and HandleTrmEvent run on the framework's
// threads and only store values and (re)arm the commit; the commit, the
// status task, set-up and tear-down run on the schedule (and the tear-down
// in the destructor). Captured blocks, access units and bit-rate reports
// arrive on the capture thread.

#include "audio/AudioServiceTasks.h"
#include "audio/AudioFragmentOutput.h"
#include "audio/AudioSoundInput.h"
#include "common/MediaTypes.h"
#include "dlv/AudioEncodeChain.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class AudioEncoderService : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    // The least output bit rate that counts as encoding.
    static constexpr uint64_t MIN_BITRATE_BPS = 8000;
    static constexpr AudioCodecType_e DEFAULT_CODEC_TYPE = AUDIO_CODEC_TYPE_AAC;
    static constexpr AudioProfile_e DEFAULT_PROFILE = AUDIO_PROFILE_1;
    static constexpr AudioBitrate_e DEFAULT_BITRATTE = AUDIO_BITRATE_128K;
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t OUTPUT_CHANNELS = 2;
    static constexpr uint32_t SAMPLES_PER_BLOCK = 1024;

    struct Config_t {
        bool enabled = false;
        ModeAutoManual_e mode = MODE_AUTO;
        AudioCodecType_e codecType = DEFAULT_CODEC_TYPE;
        AudioProfile_e profile = DEFAULT_PROFILE;
        AudioBitrate_e bitrate = DEFAULT_BITRATTE;
        AudioSourceType_e sourceType = AUDIO_SOURCE_TYPE_I2S_PCM;
        AudioSampleRate_e sampleRate = AUDIO_SAMPLE_RATE_48000;
    };

    AudioEncoderService(TRM::CTrmServer& server, ZQ::CSchedule& schedule, TRM::COid oid);
    ~AudioEncoderService() override;
    AudioEncoderService(const AudioEncoderService&) = delete;
    AudioEncoderService& operator=(const AudioEncoderService&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // The rules of the commit and of the status, and the translation into
    // the encode chain's record (with the warnings of out-of-range values).
    static bool IsSupportCodec(AudioSourceType_e sourceType, ModeAutoManual_e mode, AudioCodecType_e codecType);
    void GetOutputAudioFormat(AudioCodecType_e& codecType, AudioProfile_e& profile) const;
    Dlv::AudioEncodeChain::Config_t GetTranslateConfig(const Config_t& config) const;
    uint64_t GetTranslateBitrate(AudioBitrate_e bitrate) const;
    Dlv::AudioCodecInfo_t::Codec_e GetTranslateCodec(AudioCodecType_e codecType, AudioProfile_e profile) const;
    uint32_t GetTranslateProfile(AudioProfile_e profile) const;
    uint32_t GetTranslateSampleRate(AudioSampleRate_e sampleRate) const;

    // The encode chain's bit-rate report (bit/s).
    void ReceiveAudioBitrate(unsigned long bitrate);

    // The stored configuration and whether it is marked changed.
    Config_t GetConfig() const;
    bool IsChanged() const { return m_Changed; }
    // True while the pipeline is connected and running.
    bool IsCodecSetUp() const { return m_CodecSetUp; }

private:
    void CommitConfig();
    void UpdateStatus();
    void UpdateVars();
    void SetUpCodec(const Config_t& config);
    void TearDownCodec();
    // Stores a value, marking the configuration changed when it differs.
    void Store(std::atomic<uint32_t>& member, uint32_t value);
    void Publish(const char* label, uint64_t value);

    TRM::CServerDataEngine& m_DataEngine;
    AudioServiceTasks m_Tasks;
    Dlv::AudioEncodeChain m_Chain;
    AudioSoundInput m_Input;
    AudioFragmentOutput m_Output;
    IpmxFpgaHal m_Ipmx;
    // The configuration, written by the framework's threads.
    std::atomic<uint32_t> m_Enabled{0};
    std::atomic<uint32_t> m_Mode{MODE_AUTO};
    std::atomic<uint32_t> m_CodecType{DEFAULT_CODEC_TYPE};
    std::atomic<uint32_t> m_Profile{DEFAULT_PROFILE};
    std::atomic<uint32_t> m_Bitrate{DEFAULT_BITRATTE};
    std::atomic<uint32_t> m_SourceType{AUDIO_SOURCE_TYPE_I2S_PCM};
    std::atomic<uint32_t> m_SampleRate{AUDIO_SAMPLE_RATE_48000};
    std::atomic<bool> m_Changed{false};
    std::atomic<uint64_t> m_OutputBitrate{0};
    std::atomic<uint32_t> m_OutputSampleRate{0};
    std::atomic<uint32_t> m_OutputChannels{OUTPUT_CHANNELS};
    const TRM::COid m_Oid;
    std::atomic<bool> m_CodecSetUp{false};
    log4cpp::Category& m_Logger;
    // The pipeline's subscriptions.
    const Dlv::AudioEncodeChain::UnitFunctor m_OnUnit;
    const Dlv::AudioEncodeChain::BitrateFunctor m_OnBitrate;
    const AudioSoundInput::SoundFunctor m_OnSound;
};
