#include "core/QuorlinServer.h"

#include "hal/FpgaMemAdapter.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "zq/Daemon.h"
#include "zq/IpAddress.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

namespace {
const char* const DEFAULT_NETWORK_ADDRESS = "10.0.0.61";
const uint32_t ALL_DATETIME_FEATURES = 0xffffffffu;
const TRM::COid UNIT_INST(0);

TRM::CParam TextValue()
{
    return TRM::CParam(TRM::CParam::TYPE_STRING);
}
} // namespace

QuorlinServer::QuorlinServer(TRM::CServerOpts& opts)
    // Phase 1: the frame.
    : m_Logger(log4cpp::Category::getInstance("qrl.QuorlinServer"))
    , m_TrmServer(opts)
    , m_ScheduleThread(m_TrmServer.GetDataEngine(), "QRL-Schedule",
                       m_Schedule, ZQ::CThread::GetPriority())
    , m_DateTime(m_TrmServer.GetDataEngine(), ALL_DATETIME_FEATURES)
    , m_NetworkSettings(m_TrmServer, m_Schedule, ZQ::CIpAddress(DEFAULT_NETWORK_ADDRESS), {}, {})
    , m_Security(m_TrmServer.GetDataEngine())
    , m_Utility(m_TrmServer.GetDataEngine())
    // Phase 2: the components.
    , m_DiscoverFeatures(m_TrmServer.GetDataEngine())
    , m_DiscoverHardware(m_TrmServer.GetDataEngine())
    , m_I2c0("/dev/i2c-0")
    , m_I2c1("/dev/i2c-1")
    , m_Lt8668sxControlHal(m_I2c1, m_GpioController)
    , m_Lt9611uxcControlHal(m_I2c0, m_GpioController)
    , m_Lt86121exControlHal(m_I2c0, m_GpioController)
    , m_MipiControlHal(FpgaMemAdapter::Instance(), m_GpioController, m_Lt8668sxControlHal)
    , m_IpmxFpgaHal(FpgaMemAdapter::Instance())
    , m_IpFpgaHal(FpgaMemAdapter::Instance())
    , m_PhyAdapter(m_TrmServer.GetDataEngine(), m_Schedule)
    , m_NetworkConnectStatus(m_NetworkSettings, m_TrmServer.GetDataEngine(), m_Schedule, FpgaMemAdapter::Instance(), m_PhyAdapter)
    , m_St20227FpgaHal(FpgaMemAdapter::Instance())
    , m_VideoInputFpgaHal(FpgaMemAdapter::Instance())
    , m_ClockRecoveryHal(FpgaMemAdapter::Instance(), m_VideoInputFpgaHal)
    , m_DigitalAudioHal(FpgaMemAdapter::Instance(), m_Lt86121exControlHal)
    , m_AnalogAudioHal(FpgaMemAdapter::Instance(), m_GpioController)
    , m_DanteAudioHal(FpgaMemAdapter::Instance())
    , m_SoftwareController(m_TrmServer, m_Schedule, m_IpmxFpgaHal, m_IpFpgaHal, m_St20227FpgaHal, m_ClockRecoveryHal,
                           m_Lt8668sxControlHal, m_MipiControlHal, m_Lt9611uxcControlHal, m_Lt86121exControlHal,
                           m_DigitalAudioHal, m_AnalogAudioHal, m_DanteAudioHal, m_VideoInputFpgaHal)
    , m_Update(m_TrmServer.GetDataEngine())
    , m_FanControlHal(FpgaMemAdapter::Instance())
    , m_Temperature(m_TrmServer.GetDataEngine(), m_Schedule)
    , m_FanControl(m_TrmServer, m_Schedule, m_FanControlHal, m_Temperature)
    , m_I2cLedController(m_I2c1)
    , m_GpioLedController(m_GpioController)
    , m_UsbSubsystem(m_TrmServer, m_Schedule)
    , m_SerialController(m_TrmServer, FpgaMemAdapter::Instance())
    , m_UnitSettings(m_TrmServer.GetDataEngine(), m_Schedule, m_GpioController, m_GpioLedController,
                     m_I2cLedController, m_Utility, m_Update)
{
    // The inventory is published once every component exists, before the
    // NMOS node is created.
    m_DiscoverHardware.Initialize();
    // Then the NMOS node, wired to the software controller and the USB
    // subsystem and started before the listener.
    m_Nmos.reset(new NmosSubsystemController(m_TrmServer, m_Schedule, m_IpFpgaHal));
    m_Nmos->SubscribeRestartEncoderStreamGop(RestartGopFunctor());
    m_UsbSubsystem.SubscribeUsbIpServerStatus(UsbStatusFunctor());
    m_SoftwareController.SubscribeUpdateVars(NmosVarsFunctor());
    m_Nmos->Start();

    // Phase 3.
    Start();
    // Phase 4.
    m_UnitSettings.Start();
}

QuorlinServer::~QuorlinServer()
{
    // No client operation may reach a component while it is destroyed.
    m_TrmServer.StopListening();
    // The wiring to the NMOS node is undone in the order it was made.
    m_Nmos->UnsubscribeRestartEncoderStreamGop(RestartGopFunctor());
    m_UsbSubsystem.UnsubscribeUsbIpServerStatus(UsbStatusFunctor());
    m_SoftwareController.UnsubscribeUpdateVars(NmosVarsFunctor());
    // No scheduled task runs from here on; the unit-wide settings stop
    // following their variables, blinking and polling the reset key.
    m_ScheduleThread.Cancel();
    m_UnitSettings.Stop();
    // The components and the frame are destroyed backwards by their members.
}

ZQ::CFunctor<void()> QuorlinServer::RestartGopFunctor()
{
    return ZQ::CFunctor<void()>(&m_SoftwareController, &SoftwareController::RestartEncoderStreamGop);
}

ZQ::CFunctor<void()> QuorlinServer::UsbStatusFunctor()
{
    return ZQ::CFunctor<void()>(m_Nmos.get(), &NmosSubsystemController::UpdateUsbIpServerStatus);
}

EncoderController::UpdateVarsFunctor QuorlinServer::NmosVarsFunctor()
{
    return EncoderController::UpdateVarsFunctor(m_Nmos.get(), &NmosSubsystemController::ProcessVarsEvent);
}

void QuorlinServer::Start()
{
    m_TrmServer.StartServer();
    TRM::CVersions& versions = m_TrmServer.GetVersions();
    versions.AddVersion("TRM", "TRM", "trunk.r8641", "");
    versions.AddVersion("TRMSVN", "TRM SVN#", "b'8641'", "");

    m_Logger.debug("Listen for clients");
    if (!m_TrmServer.StartListening()) {
        // Nobody could reach it: the server stops (the listener said why).
        m_Reachable = false;
        ZQ::CDaemon::RequestStop();
    }

    // Every task scheduled while the components were built runs from here on.
    m_ScheduleThread.Run();
    PublishServerStatus();
}

void QuorlinServer::PublishServerStatus()
{
    TRM::CServerDataEngine& engine = m_TrmServer.GetDataEngine();
    engine.UpdateVar("unitServerStatus", UNIT_INST, TRM::NumberToText(STATUS_NORMAL), false, TextValue(), true);
    engine.UpdateVar("unitStatus", UNIT_INST, TRM::NumberToText(m_UnitSettings.GetUnitStatus()), false, TextValue(),
                     true);
}
