#pragma once
// The unit's local video input (instance ".1"): an HDMI or USB Type-C source
// received by the LT8668SX bridge, whose video goes to the FPGA's MIPI
// receiver and whose audio to the digital audio receiver. Owns the group
// "HdmiInput" and publishes there what the bridge detects (every 2000 ms);
// follows the input selection, `outputState`, the decode test mode,
// `edidUpdateFlag` and `hdrStatus`; opens the receive path (transmitter) or
// loops the input back to the local output (receiver, the bridge held in
// reset while the network input is active); re-applies its set-up when a
// source is plugged or unplugged; and runs a watchdog that resets the
// bridge's MIPI transmitter or the whole bridge while a plugged source
// delivers no usable video.
//
// Threads: HandleEvent runs on the engine's thread and only stores settings
// (atomics) and posts tasks; every other step, the watchdog's arming
// included, runs on the shared schedule, one at a time. No task of a
// destroyed object runs.

#include "common/MediaTypes.h"
#include "hal/Lt8668sxControlHal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class DigitalAudioHal;
class MipiControlHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class HdmiInputSource : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint8_t LT8668SX_RESET_LIMIT = 5;
    static constexpr uint8_t MIPI_TX_RESET_LIMIT = 6;
    static constexpr uint8_t ABNORMAL_CHECK_LIMIT = 12;
    static constexpr uint8_t USBC_FAST_POLL_LIMIT = 5;
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t HOT_PLUG_PERIOD_MS = 1000;
    static constexpr uint32_t HOT_PLUG_FAST_PERIOD_MS = 200;
    static constexpr uint32_t RESTORE_PERIOD_MS = 1000;

    // The input as published, one label per field (see PublishStatus).
    struct HdmiInputStatus_t {
        DisplayType_e videoFormat = DISPLAY_TYPE_4096x2160P_6000;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_NONE;
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_YCBCR422;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_10BIT;
        Colorimetry_e colorimetry = COLORIMETRY_NONE;
        AudioSourceType_e audioSourceType = AUDIO_SOURCE_TYPE_I2S_PCM;
        uint32_t audioChannelNumber = 2;
        uint32_t audioChannelNumberLayout = 2;
        uint32_t audioChannelLayout = 0; // CTA-861 allocation
        uint32_t audioChannelSamples = 48000; // Hz
        uint32_t audioBitDepth = 0;           // CTA-861 sample-size code
        uint32_t connectionStatus = 0;        // 1 connected with a usable format, 2 not

        // Every field but the timing standard, the colorimetry and the connection status.
        bool operator==(const HdmiInputStatus_t& other) const;
        bool operator!=(const HdmiInputStatus_t& other) const { return !(*this == other); }
    };

    HdmiInputSource(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                    Lt8668sxControlHal& bridge, MipiControlHal& mipi, DigitalAudioHal& digitalAudio);
    ~HdmiInputSource() override;
    HdmiInputSource(const HdmiInputSource&) = delete;
    HdmiInputSource& operator=(const HdmiInputSource&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // Each stores its value and marks the set-up changed when it differs.
    void SetInputEnable(Enable_e enable);
    void SetVideoFormat(DisplayType_e format);
    void SetInputType(InputType_e type);
    void SetLoopBackEnable(Enable_e enable);
    void SetChromaFormat(VideoChromaFormat_e chroma);
    void SetColorDepth(VideoColorDepth_e depth);
    void SetDecodeTestModeEnable(Enable_e enable);

    // The status record of a bridge status (colorimetry 0).
    HdmiInputStatus_t GetTranslateStatus(const Lt8668sxControlHal::Status_t& raw);

private:
    // Scheduled tasks.
    void CommitConfig();
    void UpdateStatus();
    void HotPlugProcess();
    void RestoreProcess();
    // The watchdog: armed with zeroed counters, or off.
    void RestoreOpen();
    void RestoreClose();
    // Re-arms the watchdog when it is armed (a new active format).
    void RestoreReopen();

    void UpdateVars();
    void Follow(bool follow);
    void OpenRx();
    void CloseRx();
    Colorimetry_e GetInputColorimetry();
    void PublishStatus();
    void Publish(const char* label, uint32_t value);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    bool ServesInput(uint32_t type) const { return type == INPUT_TYPE_HDMI || type == INPUT_TYPE_USBC; }
    void Mark(std::atomic<uint32_t>& field, uint32_t value);
    // A one-shot task at once, cancelled with the object.
    void Post(void (HdmiInputSource::*task)());
    // Arms a task into its handle unless the object is being destroyed;
    // Disarm cancels the task of a handle.
    void Arm(ZQ::CSchedule::CEvent& event, void (HdmiInputSource::*task)(), uint32_t delayMs, bool repeat);
    void Disarm(ZQ::CSchedule::CEvent& event);

    TRM::CServerDataEngine& m_Engine;
    ZQ::CSchedule& m_Schedule;
    std::mutex m_EventLock; // the three handles below and m_Stopping
    bool m_Stopping = false;
    ZQ::CSchedule::CEvent m_StatusEvent;
    ZQ::CSchedule::CEvent m_HotPlugEvent;
    ZQ::CSchedule::CEvent m_RestoreEvent;
    ZQ::CEventSet m_Posted; // every task handed to the schedule, cancelled together
    MipiControlHal& m_Mipi;

    // The settings as last followed.
    std::atomic<uint32_t> m_InputEnable{ENABLE_ON};
    std::atomic<uint32_t> m_VideoFormat{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<uint32_t> m_TimingStandard{VIDEO_TIMING_STANDARD_NONE};
    std::atomic<uint32_t> m_InputType{INPUT_TYPE_NONE};
    std::atomic<uint32_t> m_LoopBackEnable{ENABLE_ON};
    std::atomic<uint32_t> m_ChromaFormat{VIDEO_CHROMA_FORMAT_YCBCR422};
    std::atomic<uint32_t> m_ColorDepth{VIDEO_COLOR_DEPTH_10BIT};
    std::atomic<uint32_t> m_DecodeTestMode{ENABLE_NONE};
    std::atomic<bool> m_BridgePowerPending{false};
    std::atomic<bool> m_Changed{false};

    HdmiInputStatus_t m_Status;
    std::atomic<bool> m_ColorimetryRefresh{false};
    const TRM::COid m_Instance;
    Lt8668sxControlHal& m_Bridge;
    DigitalAudioHal& m_DigitalAudio;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    // Schedule thread only.
    uint32_t m_CommittedHotPlug = 1;
    uint32_t m_HotPlug = 1;
    uint32_t m_LastUsbcHotPlug = 0;
    Enable_e m_RestoreState = ENABLE_OFF;
    uint8_t m_BridgeResetCount = 0;
    uint8_t m_MipiTxResetCount = 0;
    uint32_t m_AbnormalCount = 0;

    std::atomic<uint32_t> m_OutputState{ENABLE_OFF};
    log4cpp::Category& m_Logger;
};
