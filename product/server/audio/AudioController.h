#pragma once
// Where the unit's audio comes from, where it goes and at what level. Owns
// the groups "AnalogAudio" and "DanteDevice" and, by unit mode,
// "St2110OutputAudio" (transmitter) or "St2110InputAudio" (receiver), all at
// its instance; follows the audio description of the selected input, the
// HDMI input, the received IPMX audio and the Dante send component; and
// programs the IPMX, digital, analog and Dante audio blocks.
//
// Settings and notifications store a value and mark what must be applied;
// after a transaction (or a notification) a commit on the shared schedule
// applies what is marked: routing, analog direction, the digital audio
// configuration (while the outputs are not off), unmute and levels. Each
// commit then queues the Dante supervision on a private schedule with its
// own thread: it keeps the Dante service's configuration file current and
// starts, restarts or, after about 30 idle minutes, stops the service.
//
// Threads: ExecuteOp, HandleTrmEvent and HandleEvent run on the engine's
// thread; the start-up passes, the commits, ResetConfig's commit and the
// status task run on the shared schedule; the Dante supervision on the
// private thread. Values shared between them are atomics; the Dante
// configuration texts are guarded by their own lock.

#include "audio/DanteDep.h"
#include "common/MediaTypes.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class AnalogAudioHal;
class DanteAudioHal;
class DigitalAudioHal;
class IpmxFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class AudioController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t DANTE_IDLE_PERIOD_MS = 1000;
    // Idle periods after which an unneeded Dante service is stopped.
    static constexpr uint32_t DANTE_IDLE_LIMIT = 1800;

    // The digital audio configuration of the FPGA's IPMX audio block.
    struct DigitalAudioConfig_t {
        uint32_t reserved = 0;
        uint32_t sampleRate = 0; // Hz
        uint32_t constant = 1;
        uint32_t interval = 0; // 1 for a 1 ms packet interval
        uint32_t channelMask = 1;
        uint32_t channelPairs = 1;
        uint32_t audioClock = 0;
    };

    // The private schedule runs on the shared schedule's clock.
    AudioController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx,
                    DigitalAudioHal& digital, AnalogAudioHal& analog, DanteAudioHal& dante);
    ~AudioController() override;
    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // Re-applies the digital configuration (the HDMI transmitter chip was reset).
    void ResetConfig();

    // The schedule of the Dante supervision (tests wake it after moving the clock).
    ZQ::CSchedule& GetDanteSchedule() { return m_DanteSchedule; }

    // The translations of the configuration and of the levels.
    static AudioMode_e GetDigitalAudioMode(AudioSourceType_e type);
    static uint8_t CalculateVolume(uint8_t level);
    static uint32_t GetChannelMask(uint32_t layout);

private:
    struct VarRule;
    static const VarRule* FindRule(const std::string& label);

    // Start-up and the tasks.
    void BuildDataGroup();
    void UpdateVars();
    void Initialize();
    void CommitConfig();
    void UpdateStatus();
    void UpdateDanteAudio();

    // Steps of a commit.
    void SetAudioSource();
    void SetAudioSelection();
    void SetAnalogAudio();
    void CheckConfig();
    void SetDigitalAudio();
    void GetTranslateDigitalAudioConfig(AudioMode_e mode, DigitalAudioConfig_t& config) const;
    // The rate of an audio source (48 kHz for analog and none), of the selected one.
    AudioSampleRate_e GetAudioSampleRate(InputAudioSource_e source) const;
    AudioSampleRate_e SelectedSourceRate() const
    {
        return GetAudioSampleRate(static_cast<InputAudioSource_e>(m_AudioSource.load()));
    }
    void GetAudioChannelInfo(AudioMode_e mode, uint32_t& mask, uint32_t& pairs) const;
    void SetOutputVolume();
    void UpdateAudioPacketInterval(uint32_t interval);

    // Stores a value by its rule and marks what it asks for; true when it
    // was accepted. Load keeps it unchecked; true when it differs.
    bool Store(const VarRule& rule, const std::string& text);
    bool Load(const VarRule& rule, const std::string& text);
    static uint32_t Convert(const VarRule& rule, const std::string& text);
    // The instance of a variable: the unit's for the input selection and
    // the output state, else the controller's.
    TRM::COid InstOf(const std::string& label) const;
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void WriteVar(const char* label, const TRM::COid& inst, const std::string& text);
    DanteDep::Config_t DanteConfig() const;

    void AddSharedTask(void (AudioController::*task)(), uint32_t delayMs, bool repeat);
    void ScheduleCommit();
    void ScheduleDante(uint32_t delayMs);
    void CancelDante();

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule m_DanteSchedule;
    TRM::CDbThread m_DanteThread;
    ZQ::CSchedule& m_Schedule;
    std::mutex m_EventLock; // the task handles
    std::vector<ZQ::CSchedule::CEvent> m_SharedEvents;
    ZQ::CSchedule::CEvent m_DanteEvent;
    IpmxFpgaHal& m_Ipmx;
    DigitalAudioHal& m_Digital;
    AnalogAudioHal& m_Analog;
    DanteAudioHal& m_Dante;
    const TRM::COid m_Oid;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    // The audio description: active input, source types, rates, bit depths,
    // layouts with their channel classes and channel numbers of the HDMI
    // input, the received IPMX audio and the selected input.
    std::atomic<uint32_t> m_ActiveSrc{INPUT_TYPE_NONE};
    std::atomic<uint32_t> m_HdmiSourceType{AUDIO_SOURCE_TYPE_I2S_PCM};
    std::atomic<uint32_t> m_IpmxSourceType{AUDIO_SOURCE_TYPE_I2S_PCM};
    std::atomic<uint32_t> m_SelSourceType{AUDIO_SOURCE_TYPE_I2S_PCM};
    std::atomic<uint32_t> m_HdmiRate{AUDIO_SAMPLE_RATE_48000};
    std::atomic<uint32_t> m_IpmxRate{AUDIO_SAMPLE_RATE_48000};
    std::atomic<uint32_t> m_SelRate{AUDIO_SAMPLE_RATE_48000};
    std::atomic<uint32_t> m_HdmiDepth{AUDIO_BIT_DEPTH_24};
    std::atomic<uint32_t> m_IpmxDepth{AUDIO_BIT_DEPTH_24};
    std::atomic<uint32_t> m_SelDepth{AUDIO_BIT_DEPTH_24};
    std::atomic<uint32_t> m_RecvCodec{AUDIO_CODEC_TYPE_PCM};
    std::atomic<uint32_t> m_SentCodec{AUDIO_CODEC_TYPE_PCM};
    std::atomic<uint32_t> m_PacketInterval{AUDIO_PACKET_INTERVAL_125US};
    std::atomic<uint32_t> m_AudioSource{INPUT_AUDIO_SOURCE_HDMI};
    std::atomic<uint32_t> m_HdmiLayout{0};
    std::atomic<uint32_t> m_IpmxLayout{0};
    std::atomic<uint32_t> m_SelLayout{0};
    std::atomic<uint32_t> m_HdmiClass{AUDIO_CHANNELS_2};
    std::atomic<uint32_t> m_IpmxClass{AUDIO_CHANNELS_2};
    std::atomic<uint32_t> m_SelClass{AUDIO_CHANNELS_2};
    std::atomic<uint32_t> m_AudioIpGroup{1};
    std::atomic<uint32_t> m_HdmiChannels{2};
    std::atomic<uint32_t> m_IpmxChannels{2};
    std::atomic<uint32_t> m_SelChannels{2};
    std::atomic<uint32_t> m_ChannelSelect{1};
    std::atomic<bool> m_UnmutePending{false};
    std::atomic<bool> m_DigitalChanged{true};

    // The analog port: direction (1 input, 2 output), the source of its
    // output and the output's enable.
    std::atomic<uint32_t> m_AnalogDirection{2};
    std::atomic<uint32_t> m_AnalogSource{INPUT_AUDIO_SOURCE_HDMI};
    std::atomic<uint32_t> m_AnalogOutputEnable{ENABLE_OFF};
    std::atomic<bool> m_AnalogChanged{true};

    // Dante. The supervision state (wanted, idle periods, stopped) and the
    // service control belong to the private thread alone.
    mutable std::mutex m_DanteConfigLock;
    DanteDep::Config_t m_DanteConfig{"DEP", "eth0"};
    std::atomic<uint32_t> m_DanteRate{AUDIO_SAMPLE_RATE_48000};
    const uint32_t m_DanteDepth = AUDIO_BIT_DEPTH_24;
    std::atomic<uint32_t> m_DanteSendSource{INPUT_AUDIO_SOURCE_HDMI};
    std::atomic<uint32_t> m_DanteSendEnable{ENABLE_OFF};
    std::atomic<bool> m_DanteConfigChanged{true};
    uint32_t m_DanteWanted = 0; // 0 not decided, 1 needed, 2 not needed
    uint32_t m_IdlePeriods = 0;
    bool m_DanteStopped = true;
    std::atomic<bool> m_DanteChanged{true};
    DanteDep m_DanteDep;

    // Level and mute (ENABLE_ON muted) of the IPMX, HDMI, analog and Dante
    // outputs; bit n of m_VolumeChanged asks for output n.
    std::atomic<uint32_t> m_IpmxVolume{0};
    std::atomic<uint32_t> m_IpmxMute{0};
    std::atomic<uint32_t> m_HdmiVolume{0};
    std::atomic<uint32_t> m_HdmiMute{0};
    std::atomic<uint32_t> m_AnalogVolume{0};
    std::atomic<uint32_t> m_AnalogMute{0};
    std::atomic<uint32_t> m_DanteVolume{0};
    std::atomic<uint32_t> m_DanteMute{0};
    std::atomic<uint32_t> m_VolumeChanged{15};

    std::atomic<uint32_t> m_OutputState{ENABLE_OFF};
    std::atomic<bool> m_Changed{false};
    // The published measured send rate (transmitter).
    uint32_t m_HeldTxRate = 0;
};
