#pragma once
// The unit's video input choice. Owns the group "InputSelection" ".0" (the
// primary and secondary input, the IP group of the network input and the
// switching settings), the group "Igmp" ".1" and the lists "IpmxInput" and
// "IpmxInputIgmp" ".0", and builds every input endpoint: the HDMI / USB-C
// input ".1", the NDI input table ".1", the Dante audio input ".1" and the
// IPMX inputs ".0.1" (IP group 1) and ".0.2" (IP group 2); the video preview
// is a member. On a receiver it programs the FPGA's seamless switching,
// sharing the switch register with the scaler. A manual switch-over swaps
// primary and secondary. Every 200 ms it publishes the active input, its
// video format and its audio (InputStatus.cpp).
//
// Threads: ExecuteOp, HandleTrmEvent and HandleEvent run on the engine's
// threads; the commit runs on the thread delivering event 7 or the chroma
// notification (the constructor's on the constructing thread), one at a
// time; the status task runs on the shared schedule. The settings are
// atomics; the picture members belong to the status task.

#include "common/MediaTypes.h"
#include "endpoints/FlowReceiver.h"
#include "endpoints/VideoPreview.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Functor.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DanteAudioHal;
class DanteAudioInput;
class DigitalAudioHal;
class GeneratorInput;
class HdmiInputSource;
class IpFpgaHal;
class IpmxInputSource;
class Lt8668sxControlHal;
class MipiControlHal;
class NdiInput;
class St20227FpgaHal;
class VideoInputFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class InputController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 200;
    // The owner's name on the shared switch register.
    static constexpr const char* SWITCH_OWNER = "InputController";
    // Seamless-switching set-up of the video processing block.
    static constexpr unsigned CHROMA_REG = 0x9a070;
    static constexpr unsigned SWITCH_MODE_REG = 0x9a078;
    static constexpr unsigned SWITCH_DELAY_REG = 0x9a07c;
    static constexpr unsigned SWITCH_CONTROL_REG = 0x9a098;
    static constexpr unsigned SWITCH_CONTROL_BIT = 2;
    static constexpr unsigned SWITCH_DISPLAY_REG = 0x9a0ac;
    // The fallback display type of a missing picture.
    static constexpr DisplayType_e FALLBACK_FORMAT = DISPLAY_TYPE_3840x2160P_6000;

    InputController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpFpgaHal& ip, St20227FpgaHal& st20227,
                    Lt8668sxControlHal& rx, MipiControlHal& mipi, DigitalAudioHal& digitalAudio,
                    DanteAudioHal& danteAudio, VideoInputFpgaHal& videoInput);
    ~InputController() override;
    InputController(const InputController&) = delete;
    InputController& operator=(const InputController&) = delete;

    // The stream-changed notification of the IP-group-2 input, told before
    // it re-programs its video channel, with the input's lock held.
    long SubscribeStreamChanged(const ZQ::CFunctor<void()>& functor);
    long UnsubscribeStreamChanged(const ZQ::CFunctor<void()>& functor);
    // The software media flow of a test-pattern generator input (type 4);
    // false for another type or an index without a generator.
    bool SubscribeFlow(InputType_e type, unsigned long index, const FlowReceiver_t& receiver);
    bool UnsubscribeFlow(InputType_e type, unsigned long index, const FlowReceiver_t& receiver);

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    VideoPreview& GetVideoPreview() { return m_VideoPreview; }

private:
    void BuildInputs(TRM::CTrmServer& server, ZQ::CSchedule& schedule, Lt8668sxControlHal& rx,
                     DigitalAudioHal& digitalAudio, DanteAudioHal& danteAudio);
    void Follow(bool follow);
    void UpdateVars();
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void WriteVar(const char* label, uint32_t value);
    void HandleVars(const std::string& label, const TRM::COid& inst, const TRM::CParam& value);
    void CommitConfig();
    void SwitchingConfig();
    void SetSeamlessSwitchingMode(Enable_e mode);
    void CancelStatusEvent();
    // Stores a setting; true when it changed.
    static bool Store(std::atomic<uint32_t>& field, uint32_t value);

    // Input status (InputStatus.cpp).
    InputType_e GetActiveInputType() const;
    void UpdateStatus();
    void SetVideoInputPicture();
    void UpdateAudioStatus();
    unsigned GetActiveSrcStatus() const;
    void UpdateActiveSrcStatus(const std::string& label, const TRM::COid& inst, Lock_e value);

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    std::mutex m_EventLock; // m_StatusEvent
    ZQ::CSchedule::CEvent m_StatusEvent;
    std::mutex m_CommitLock; // one commit at a time
    IpFpgaHal& m_Ip;
    St20227FpgaHal& m_St20227;
    MipiControlHal& m_Mipi;
    VideoInputFpgaHal& m_VideoInput;
    VideoPreview m_VideoPreview;

    std::atomic<uint32_t> m_Primary{INPUT_TYPE_HDMI};
    std::atomic<uint32_t> m_IpGroup{1};
    std::atomic<uint32_t> m_Secondary{INPUT_TYPE_USBC};
    std::atomic<bool> m_ManualSwitchover{false};
    std::atomic<uint32_t> m_SwitchOn{1};
    std::atomic<uint32_t> m_RestoreOn{1};
    std::atomic<uint32_t> m_SwitchOverInterval{10};
    std::atomic<uint32_t> m_SeamlessSwitchingState{ENABLE_OFF};
    std::atomic<uint32_t> m_SwitchingDisplay{1};
    std::atomic<uint32_t> m_NativeChromaFormat{VIDEO_CHROMA_FORMAT_YCBCR422};
    std::atomic<uint32_t> m_TestModeEnable{ENABLE_OFF};
    // The input picture last programmed (the status task's own).
    uint32_t m_VideoFormat = 0;
    uint32_t m_VideoChromaFormat = 0;
    uint32_t m_VideoColorDepth = 0;
    uint32_t m_VideoTimingStandard = 0;
    std::atomic<bool> m_Changed{false};
    std::atomic<uint32_t> m_InputActive{1};

    const TRM::COid m_Instance;
    const TRM::COid m_IpmxStatus1; // the video path-1 row of IP group 1
    const TRM::COid m_IpmxStatus2; // and of IP group 2
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    std::vector<std::unique_ptr<GeneratorInput>> m_GeneratorInputs; // none are built
    std::vector<std::unique_ptr<HdmiInputSource>> m_HdmiInputs;
    std::vector<std::unique_ptr<IpmxInputSource>> m_IpmxInputs;
    std::vector<std::unique_ptr<NdiInput>> m_NdiInputs;
    std::vector<std::unique_ptr<DanteAudioInput>> m_DanteAudioInputs;
};
