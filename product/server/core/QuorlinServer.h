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
//   4. the unit-wide settings (followed variables, indicators).

#include "core/DiscoverFeatures.h"
#include "core/DiscoverHardware.h"
#include "core/FanControl.h"
#include "core/NetworkConnectStatus.h"
#include "core/PhyAdapter.h"
#include "core/Temperature.h"
#include "hal/FanControlHal.h"
#include "trm/DateTime.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/NetworkSettings.h"
#include "trm/Security.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"
#include "trm/Utility.h"
#include "update/QuorlinUpdate.h"
#include "zq/Schedule.h"

#include <cstdint>
#include <string>

class IMemAdapter;
namespace log4cpp { class Category; }

class QuorlinServer : public TRM::IManagedEventSink {
public:
    static const char* const BOOTCONF_DEV;
    static const char* const BOOTCONF_MOUNT_POINT;
    static const char* const DB_AUTH_USER;

    // Values of `unitServerStatus` and `unitStatus`.
    enum Status_e : uint32_t { STATUS_NORMAL = 1, STATUS_ALARM = 2 };

    // Returns when the whole server runs.
    explicit QuorlinServer(TRM::CServerOpts& opts);
    ~QuorlinServer() override;
    QuorlinServer(const QuorlinServer&) = delete;
    QuorlinServer& operator=(const QuorlinServer&) = delete;

    // Changes of the variables the server object follows.
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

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
    uint32_t m_UnitStatus = STATUS_NORMAL;

    // The components, in assembly order (destroyed backwards): inventory
    // first; then the hardware layer (GPIO, I2C buses, bridge chips, FPGA
    // blocks, PHY adapter and port status); the software controller with the
    // media controllers; update, temperature, fan and LED components; the USB
    // subsystem and the serial bridge; the NMOS node last.
    DiscoverFeatures m_DiscoverFeatures;
    DiscoverHardware m_DiscoverHardware;
    PhyAdapter m_PhyAdapter;
    NetworkConnectStatus m_NetworkConnectStatus;
    QuorlinUpdate m_Update;
    FanControlHal m_FanControlHal;
    Temperature m_Temperature;
    FanControl m_FanControl;
};
