#pragma once
// The composition root of the media side: builds every media controller in
// a fixed order, decides by unit mode which extra controller exists and
// which notifications connect the controllers. It has no thread, no
// variables and no handler of its own; the controllers are destroyed
// backwards, each ending its own tasks, followers and threads.
//
// The controllers of the media control, endpoint, audio and PTP subsystems
// come with their own issues; each has its place, named in the member list
// and in the constructor, where it is added with its wiring.

#include "audio/AudioController.h"
#include "control/ClockRecovery.h"
#include "control/DecoderController.h"
#include "control/EdidController.h"
#include "control/EncoderController.h"
#include "control/HdrController.h"
#include "control/InputController.h"
#include "control/OutputController.h"
#include "control/ProcessingController.h"
#include "common/MediaTypes.h"
#include "core/StatusMonitor.h"
#include "core/TestModeController.h"
#include "endpoints/RtcpController.h"
#include "endpoints/SdpController.h"
#include "endpoints/SdpInputController.h"
#include "ptp/PtpController.h"

#include <cstdint>
#include <map>
#include <memory>

class AnalogAudioHal;
class ClockRecoveryHal;
class DanteAudioHal;
class DigitalAudioHal;
class IpFpgaHal;
class IpmxFpgaHal;
class Lt86121exControlHal;
class Lt8668sxControlHal;
class Lt9611uxcControlHal;
class MipiControlHal;
class St20227FpgaHal;
class VideoInputFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace ZQ { class CSchedule; }
namespace log4cpp { class Category; }

class SoftwareController {
public:
    SoftwareController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx, IpFpgaHal& ip,
                       St20227FpgaHal& st20227, ClockRecoveryHal& clockRecovery, Lt8668sxControlHal& rx,
                       MipiControlHal& mipi, Lt9611uxcControlHal& dsi, Lt86121exControlHal& tx,
                       DigitalAudioHal& digitalAudio, AnalogAudioHal& analogAudio, DanteAudioHal& danteAudio,
                       VideoInputFpgaHal& videoInput);
    ~SoftwareController();
    SoftwareController(const SoftwareController&) = delete;
    SoftwareController& operator=(const SoftwareController&) = delete;

    UnitMode_e GetUnitMode() const { return m_UnitMode; }

    // Forwarded to the encoder controller in unit mode 2 only (0 and
    // nothing done otherwise); the subscriber is the NMOS node.
    long SubscribeUpdateVars(const EncoderController::UpdateVarsFunctor& functor);
    long UnsubscribeUpdateVars(const EncoderController::UpdateVarsFunctor& functor);
    void RestartEncoderStreamGop();

    // Joins the test sink (output type, index) to the test source (input
    // type, index) as the flow flowId; a flow id already known is first
    // detached from its old source. Failures are logged. The flows are
    // detached first in the destructor.
    void UpdateFlow(unsigned long flowId, InputType_e inputType, unsigned long inputIndex, OutputType_e outputType,
                    unsigned long outputIndex);

private:
    struct Flow_t {
        InputType_e inputType;
        unsigned long inputIndex;
        OutputType_e outputType;
        unsigned long outputIndex;
    };
    void DetachFlow(const char* caller, const Flow_t& flow);

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    IpmxFpgaHal& m_IpmxFpgaHal;
    IpFpgaHal& m_IpFpgaHal;
    St20227FpgaHal& m_St20227FpgaHal;
    ClockRecoveryHal& m_ClockRecoveryHal;

    // The controllers, in construction order.
    TestModeController m_TestModeController;
    EdidController m_EdidController;
    InputController m_InputController;
    AudioController m_AudioController;
    EncoderController m_EncoderController;
    DecoderController m_DecoderController;
    ProcessingController m_ProcessingController;
    OutputController m_OutputController;
    HdrController m_HdrController;
    SdpInputController m_SdpInputController;
    SdpController m_SdpController;
    std::unique_ptr<ClockRecovery> m_ClockRecovery; // unit mode 1 only
    RtcpController m_RtcpController;
    PtpController m_PtpController;
    StatusMonitor m_StatusMonitor;

    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    // The audio controller's re-configuration after an HDMI chip reset
    // (unit modes other than 1).
    ZQ::CFunctor<void()> m_ResetAudio;
    // Unit mode 1: the IP-group-2 input's stream-changed notice to the decoder controller.
    ZQ::CFunctor<void()> m_StreamStopped;
    // Unit mode 1: the RTCP controller's status to the clock recovery.
    RtcpController::StatusFunctor m_RtcpStatus;
    std::map<unsigned long, Flow_t> m_Flows;
};
