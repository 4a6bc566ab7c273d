#pragma once
// The server object: builds the framework server and its services, the
// shared schedule and its thread, then every component of the unit; starts
// the framework server and its client listener; tears everything down in
// reverse order.
//
// Construction runs four phases:
//   1. the frame: framework server, framework services, schedule thread;
//   2. the components, in the assembly order of the members below;
//   3. the start: framework server, version records, client listener,
//      shared-schedule thread, `unitServerStatus` and `unitStatus`;
//   4. the unit-wide settings (followed variables, indicators, boot mark,
//      reset key).
// Teardown closes the client listener first, undoes the wiring between
// components, stops the shared-schedule thread and the unit-wide settings,
// then destroys the components backwards.

#include "common/DbAuthUser.h"
#include "core/DiscoverFeatures.h"
#include "core/DiscoverHardware.h"
#include "core/FanControl.h"
#include "core/HardwareController.h"
#include "core/NetworkConnectStatus.h"
#include "core/PhyAdapter.h"
#include "core/SoftwareController.h"
#include "core/Temperature.h"
#include "core/UnitSettings.h"
#include "gpio/GpioController.h"
#include "hal/AnalogAudioHal.h"
#include "hal/ClockRecoveryHal.h"
#include "hal/DanteAudioHal.h"
#include "hal/DigitalAudioHal.h"
#include "hal/FanControlHal.h"
#include "hal/GpioLedController.h"
#include "hal/I2cLedController.h"
#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "hal/MipiControlHal.h"
#include "hal/St20227FpgaHal.h"
#include "hal/VideoInputFpgaHal.h"
#include "i2c/I2cCommunicator.h"
#include "nmos/NmosSubsystemController.h"
#include "serial/SerialController.h"
#include "usb/UsbSubsystem.h"
#include "trm/DateTime.h"
#include "trm/DbThread.h"
#include "trm/NetworkSettings.h"
#include "trm/Security.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"
#include "trm/Utility.h"
#include "update/QuorlinUpdate.h"
#include "zq/Schedule.h"

#include <memory>
#include <string>

class IMemAdapter;
namespace log4cpp { class Category; }

class QuorlinServer {
public:
    static constexpr const char* DB_AUTH_USER = ::DB_AUTH_USER;

    // Returns when the whole server runs.
    explicit QuorlinServer(TRM::CServerOpts& opts);
    ~QuorlinServer();
    QuorlinServer(const QuorlinServer&) = delete;
    QuorlinServer& operator=(const QuorlinServer&) = delete;

    TRM::CTrmServer& GetTrmServer() { return m_TrmServer; }
    ZQ::CSchedule& GetSchedule() { return m_Schedule; }
    // False when the client listener could not be opened: the server has
    // asked the process to stop.
    bool IsReachable() const { return m_Reachable; }

private:
    void Start();
    void PublishServerStatus();
    // The wiring between the NMOS node and the software controller.
    ZQ::CFunctor<void()> RestartGopFunctor();
    EncoderController::UpdateVarsFunctor NmosVarsFunctor();
    ZQ::CFunctor<void()> UsbStatusFunctor();

    // The frame. The schedule thread is bound to the data engine, so it is
    // built after the framework server that owns the engine.
    log4cpp::Category& m_Logger;
    bool m_Reachable = true;
    ZQ::CSchedule m_Schedule;
    TRM::CTrmServer m_TrmServer;
    TRM::CDbThread m_ScheduleThread;
    TRM::CDateTime m_DateTime;
    TRM::CNetworkSettings m_NetworkSettings;
    TRM::CSecurity m_Security;
    TRM::CUtility m_Utility;

    // The components, in assembly order (destroyed backwards).
    // 1. Inventory.
    DiscoverFeatures m_DiscoverFeatures;
    DiscoverHardware m_DiscoverHardware;
    // 2. GPIO and the two I2C buses.
    GpioController m_GpioController;
    I2cCommunicator m_I2c0;
    I2cCommunicator m_I2c1;
    // 3. The bridge chips: each is reset, identified and brought to its
    //    image's firmware while it is built.
    Lt8668sxControlHal m_Lt8668sxControlHal;
    Lt9611uxcControlHal m_Lt9611uxcControlHal;
    Lt86121exControlHal m_Lt86121exControlHal;
    // 4. The MIPI path, the IPMX and IP blocks.
    MipiControlHal m_MipiControlHal;
    IpmxFpgaHal m_IpmxFpgaHal;
    IpFpgaHal m_IpFpgaHal;
    // 5. The Ethernet PHYs and the network port status.
    PhyAdapter m_PhyAdapter;
    NetworkConnectStatus m_NetworkConnectStatus;
    // 6. The ST 2022-7, video input, clock recovery and audio blocks.
    St20227FpgaHal m_St20227FpgaHal;
    VideoInputFpgaHal m_VideoInputFpgaHal;
    ClockRecoveryHal m_ClockRecoveryHal;
    DigitalAudioHal m_DigitalAudioHal;
    AnalogAudioHal m_AnalogAudioHal;
    DanteAudioHal m_DanteAudioHal;
    // 7. The hardware and software controllers, the firmware update.
    HardwareController m_HardwareController;
    SoftwareController m_SoftwareController;
    QuorlinUpdate m_Update;
    // 8. Fan hardware, temperature and fan control.
    FanControlHal m_FanControlHal;
    Temperature m_Temperature;
    FanControl m_FanControl;
    // 9. The LEDs.
    I2cLedController m_I2cLedController;
    GpioLedController m_GpioLedController;
    // 10. The NMOS node, created after every other component and started
    //     last.
    std::unique_ptr<NmosSubsystemController> m_Nmos;
    // 11. The USB subsystem, then the RS-232 over IP bridge.
    UsbSubsystem m_UsbSubsystem;
    SerialController m_SerialController;

    // The unit-wide settings and indicators (phase 4), with the LEDs, the
    // reset key, the utility service and the update component they drive.
    UnitSettings m_UnitSettings;
};
