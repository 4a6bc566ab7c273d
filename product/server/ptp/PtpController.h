#pragma once
// The PTP side of the server. Owns group "Ptp" and list "PtpMaster" at ".1",
// follows its own settings and the addresses of the network port chosen for
// PTP, and drives the PTP stack through one PtpControl: a change of
// connector, domain, sync mode or announce interval restarts the stack, an
// address change alone reconfigures it. Every 200 ms it publishes the lock
// state, the reference clock and the sample offset, and feeds the unit
// mode's precise-lock rule; the masters the stack reports are mirrored into
// "PtpMaster".
//
// Threads: HandleEvent runs on the engine's threads and only parses, stores
// and schedules; UpdatePtp and UpdateStatus run on the private schedule's
// thread, one at a time; VelmoraMasterCb runs on the stack's thread and
// attaches that thread to the engine. The settings sit under one mutex, the
// reference-clock text under another, the master mirror under a third (a
// restart empties it once the stack's thread has ended).
// Every operation keeps the framework's default: the controller acts on the
// stored values it follows.

#include "common/MediaTypes.h"
#include "ptp/PtpControl.h"
#include "ptp/PtpPreciseLock.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"
#include "zq/Schedule.h"
#include "zq/Uncopyable.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class IMemAdapter;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class PtpController : public TRM::IManagedEventSink, public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 200;
    static constexpr size_t MASTER_FIELDS = 10;
    // The labels of a "PtpMaster" row, in the order they are written.
    static const std::array<const char*, MASTER_FIELDS> MASTER_LABELS;

    PtpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule);
    // window and clock: the register window (the FPGA window) and the
    // private schedule's clock (the machine's); tests pass their own.
    PtpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IMemAdapter& window, ZQ::IClock* clock);
    ~PtpController() override;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // The stack's master-list callback (user: the controller).
    static void VelmoraMasterCb(void* user, const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                                IVelmoraInterface::VelmoraPtpMasterEventType_e kind);

    // "ptp=IEEE1588-2008:<dashed identity>:<domain>".
    static std::string GetRefClock(uint8_t domain, uint64_t clockIdentity);
    // Eight upper-case hexadecimal pairs joined by '-', most significant first.
    static std::string GetTranslateClockIdentity(uint64_t clockIdentity);
    // The adapter row of a connector (empty when there is none).
    TRM::COid GetNetworkConnectNicOid(NetworkConnector_e connector) const;

    // Sets the precise-lock flag and bit 3 of 0x9a098 to on.
    void SetVideoOutputSyncToPtp(bool on);

private:
    struct Settings_t {
        NetworkConnector_e connector = NETWORK_CONNECTOR_ETH0;
        uint8_t domain = 127;
        int8_t interval = 0;
        uint32_t syncMode = 1;
        ZQ::CIpAddress ip;
        ZQ::CMacAddress mac;
    };
    using MasterTexts_t = std::array<std::string, MASTER_FIELDS>;

    void UpdateVars();
    void ReadAddresses(NetworkConnector_e connector, ZQ::CIpAddress& ip, ZQ::CMacAddress& mac) const;
    void UpdatePtp(bool reset);
    void UpdateStatus();
    void SetVideoSyncToPtp(Lock_e state, int32_t seconds, int32_t nanoseconds);
    void SetPtpLockedStatus(Lock_e state, int32_t seconds, int32_t nanoseconds);
    void SchedulePtp(bool reset);
    void OnMaster(const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                  IVelmoraInterface::VelmoraPtpMasterEventType_e kind);
    void WriteStatus(const char* label, const std::string& text);
    // Empties "PtpMaster" and the mirror (the stack stopped).
    void RemoveMasters();

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule m_Schedule;
    TRM::CDbThread m_Thread;
    const TRM::COid m_Oid;

    // Read by the master callback until the stack is closed: declared before
    // the control, so that they outlive it.
    mutable std::mutex m_SettingsLock;
    Settings_t m_Settings;
    bool m_Pending = false;
    std::mutex m_RefClockLock;
    std::string m_RefClock;
    std::mutex m_MirrorLock;
    std::map<std::string, MasterTexts_t> m_Mirror;

    std::unique_ptr<PtpControl> m_Control;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    PtpPreciseLock m_PreciseLock;
    ZQ::CSchedule::CEvent m_StatusEvent;
};
