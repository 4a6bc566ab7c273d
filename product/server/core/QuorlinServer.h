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

#include "core/DiscoverFeatures.h"
#include "core/DiscoverHardware.h"
#include "core/HardwareController.h"
#include "core/SoftwareController.h"
#include "gpio/GpioController.h"
#include "hal/ClockRecoveryHal.h"
#include "hal/GpioLedController.h"
#include "hal/I2cLedController.h"
#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "hal/St20227FpgaHal.h"
#include "hal/VideoInputFpgaHal.h"
#include "i2c/I2cCommunicator.h"
#include "trm/DateTime.h"
#include "trm/DbThread.h"
#include "trm/NetworkSettings.h"
#include "trm/Security.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"
#include "trm/Utility.h"
#include "zq/Schedule.h"

#include <cstdint>
#include <string>

class IMemAdapter;
namespace log4cpp { class Category; }

class QuorlinServer {
public:
    static const char* const DB_AUTH_USER;

    // Values of `unitServerStatus` and `unitStatus`.
    enum Status_e : uint32_t { STATUS_NORMAL = 1, STATUS_ALARM = 2 };

    // Returns when the whole server runs.
    explicit QuorlinServer(TRM::CServerOpts& opts);
    ~QuorlinServer();
    QuorlinServer(const QuorlinServer&) = delete;
    QuorlinServer& operator=(const QuorlinServer&) = delete;

    TRM::CTrmServer& GetTrmServer() { return m_TrmServer; }
    ZQ::CSchedule& GetSchedule() { return m_Schedule; }

private:
    // The one FPGA register window every FPGA block gets; on the simulated
    // board its device file is made under the system root before the first
    // mapping.
    static IMemAdapter& FpgaWindow();
    void Start();
    void PublishServerStatus();

    // The frame. The schedule thread is bound to the data engine, so it is
    // built after the framework server that owns the engine.
    log4cpp::Category& m_Logger;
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
    // 4. MipiControlHal's place; the IPMX and IP blocks.
    IpmxFpgaHal m_IpmxFpgaHal;
    IpFpgaHal m_IpFpgaHal;
    // 5. PhyAdapter's and NetworkConnectStatus's places.
    // 6. The ST 2022-7, video input and clock recovery blocks; the places of
    //    DigitalAudioHal, AnalogAudioHal and DanteAudioHal after them.
    St20227FpgaHal m_St20227FpgaHal;
    VideoInputFpgaHal m_VideoInputFpgaHal;
    ClockRecoveryHal m_ClockRecoveryHal;
    // 7. The hardware and software controllers; QuorlinUpdate's place.
    HardwareController m_HardwareController;
    SoftwareController m_SoftwareController;
    // 8. The places of FanControlHal, Temperature and FanControl.
    // 9. The LEDs.
    I2cLedController m_I2cLedController;
    GpioLedController m_GpioLedController;
    // 10. The NMOS node's owning pointer (NmosSubsystemController), created
    //     after every other component and started last.
    // 11. The places of UsbSubsystem and SerialController.
};
