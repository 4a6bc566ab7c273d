/*
 * Assembles the media controllers, wires them according to the unit mode, and routes flows from
 * inputs to outputs. The mode is read once during construction; it selects which callbacks are
 * connected and whether the encoder calls have an effect. A flow is made by fetching a receiver
 * from the output controller and subscribing it at the input controller, and it is remembered by
 * id so it can be detached later. The destructor detaches the flows, then undoes the callbacks.
 */
#include "core/SoftwareController.h"

#include "common/CommonInterface.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

SoftwareController::SoftwareController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx,
                                       IpFpgaHal& ip, St20227FpgaHal& st20227, ClockRecoveryHal& clockRecovery,
                                       Lt8668sxControlHal& rx, MipiControlHal& mipi,
                                       Lt9611uxcControlHal& dsi, Lt86121exControlHal& tx,
                                       DigitalAudioHal& digitalAudio, AnalogAudioHal& analogAudio,
                                       DanteAudioHal& danteAudio, VideoInputFpgaHal& videoInput)
    : m_Logger(log4cpp::Category::getInstance("qrl.SoftwareController"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_IpmxFpgaHal(ipmx)
    , m_IpFpgaHal(ip)
    , m_St20227FpgaHal(st20227)
    , m_ClockRecoveryHal(clockRecovery)
    , m_TestModeController(TRM::COid(1), server, schedule, ipmx)
    , m_EdidController(TRM::COid(1), server, schedule, rx, dsi)
    , m_InputController(server, schedule, ip, st20227, rx, mipi, digitalAudio, danteAudio, videoInput)
    , m_AudioController(TRM::COid(1), server, schedule, ipmx, digitalAudio, analogAudio, danteAudio)
    , m_EncoderController(TRM::COid(1), server, schedule, ipmx)
    , m_DecoderController(TRM::COid(1), server, schedule, ipmx)
    , m_ProcessingController(TRM::COid(1), server, schedule, mipi, ipmx)
    , m_OutputController(server, schedule, ip, mipi, dsi, tx, danteAudio)
    , m_HdrController(server, schedule, rx, tx, ipmx)
    , m_SdpInputController(server)
    , m_SdpController(server, schedule)
    , m_RtcpController(server, schedule, ipmx)
    , m_PtpController(server, schedule)
    , m_StatusMonitor(server, schedule)
{
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        // The clock recovery object has to exist before the functor takes its address. RTCP status
        // then drives its clock adjustment, and a changed input stream tells the decoder that
        // reception stopped.
        m_ClockRecovery = std::make_unique<ClockRecovery>(TRM::COid(1), server, schedule, clockRecovery);
        m_RtcpStatus = RtcpController::StatusFunctor(m_ClockRecovery.get(), &ClockRecovery::AdjustClock);
        m_RtcpController.SubscribeRtcpStatus(m_RtcpStatus);
        m_StreamStopped = ZQ::CFunctor<void()>(&m_DecoderController, &DecoderController::ReceiveStreamStopped);
        m_InputController.SubscribeStreamChanged(m_StreamStopped);
    } else {
        // Every mode other than receiver comes here: an HDMI reset from the output side makes the
        // audio controller reset its configuration. The functor is kept in a member so the
        // destructor can unsubscribe with the same one.
        m_ResetAudio = ZQ::CFunctor<void()>(&m_AudioController, &AudioController::ResetConfig);
        m_OutputController.SubscribeResetHdmi(m_ResetAudio);
    }
    m_Logger.debug("media controllers built for unit mode %u", unsigned(m_UnitMode));
}

SoftwareController::~SoftwareController()
{
    // First the flows are detached, then the wiring of the unit mode is
    // undone with the functors of construction (unit mode 1:
    // RtcpController::UnSubscribeRtcpStatus, InputController::
    // UnsubscribeStreamChanged). The controllers then go backwards as members.
    for (const auto& flow : m_Flows)
        DetachFlow(__func__, flow.second);
    // DetachFlow leaves the map alone, which keeps the loop above valid; the entries go only
    // afterwards.
    m_Flows.clear();
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        m_RtcpController.UnSubscribeRtcpStatus(m_RtcpStatus);
        m_InputController.UnsubscribeStreamChanged(m_StreamStopped);
    } else {
        m_OutputController.UnsubscribeResetHdmi(m_ResetAudio);
    }
}

// Outside transmitter mode the functor is not registered and the result is 0, so callers can
// subscribe without checking the mode themselves.
long SoftwareController::SubscribeUpdateVars(const EncoderController::UpdateVarsFunctor& functor)
{
    return m_UnitMode == UNIT_MODE_TRANSMITTER ? m_EncoderController.SubscribeUpdateVars(functor) : 0;
}

long SoftwareController::UnsubscribeUpdateVars(const EncoderController::UpdateVarsFunctor& functor)
{
    return m_UnitMode == UNIT_MODE_TRANSMITTER ? m_EncoderController.UnsubscribeUpdateVars(functor) : 0;
}

// Does nothing unless the unit is a transmitter, so it can be connected as a callback in any mode.
void SoftwareController::RestartEncoderStreamGop()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        m_EncoderController.RestartVcuStreamGop();
}

// The receiver is not stored with the flow, so it is fetched again from the output to identify the
// subscription. Without it the input is not asked to unsubscribe. Failures are only logged, under
// the caller's name, and the caller carries on.
void SoftwareController::DetachFlow(const char* caller, const Flow_t& flow)
{
    FlowReceiver_t receiver;
    if (!m_OutputController.GetFlow(flow.outputType, flow.outputIndex, receiver))
        m_Logger.error("%s()%d: Could not get FlowReceiver from output to unsubscribe.", caller, __LINE__);
    else if (!m_InputController.UnsubscribeFlow(flow.inputType, flow.inputIndex, receiver))
        m_Logger.error("%s()%d: Could not unsubscribe from input.", caller, __LINE__);
}

void SoftwareController::UpdateFlow(unsigned long flowId, InputType_e inputType, unsigned long inputIndex,
                                    OutputType_e outputType, unsigned long outputIndex)
{
    // The old route must be detached while its record is still there, because the next assignment
    // overwrites it. If flow 7 moves from output index 0 to 1, index 0 is unsubscribed first. A
    // repeated identical call also detaches and subscribes again.
    auto known = m_Flows.find(flowId);
    if (known != m_Flows.end())
        DetachFlow(__func__, known->second);
    const Flow_t flow{inputType, inputIndex, outputType, outputIndex};
    // The route is recorded before subscribing and stays recorded if that fails, so a later update
    // or the destructor will still try to detach it.
    m_Flows[flowId] = flow;
    FlowReceiver_t receiver;
    if (!m_OutputController.GetFlow(flow.outputType, flow.outputIndex, receiver))
        m_Logger.error("%s()%d: Could not get FlowReceiver from output to subscribe.", __func__, __LINE__);
    else if (!m_InputController.SubscribeFlow(flow.inputType, flow.inputIndex, receiver))
        m_Logger.error("%s()%d: Could not subscribe to input.", __func__, __LINE__);
}
