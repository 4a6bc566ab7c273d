#pragma once
// Relays the HDR static metadata (the Dynamic Range and Mastering InfoFrame)
// of the active source: from the receiver bridge for the HDMI input, from
// the FPGA's HDR receive buffer for a network input of IP group 1. Only PQ
// metadata (EOTF 2) is kept; anything else counts as no HDR. When the
// metadata changes (or an update is forced) the HDMI transmitter is told to
// send the InfoFrame or to stop, and on a transmitter the metadata also goes
// to the FPGA's HDR send buffer. Publishes `hdrStatus` ("Hdr" ".0"): 1 while
// PQ metadata of a present source is in force, else 2.
//
// The update runs every 2000 ms and at once after a change of the primary
// input, the IP group or an HDMI reconnection. A transmitter chip that does
// not take the command is tried again 500 ms later, five attempts in a row
// at most (one counter for the whole process).
//
// Threads: HandleEvent runs on the engine's threads and only stores values
// (atomics) and posts the update; the update, the status and the chip
// retries run on the shared schedule, one at a time. No task runs after the
// destructor.

#include "common/MediaTypes.h"
#include "hal/LtCommon.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"
#include "zq/Slice.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class IpmxFpgaHal;
class Lt86121exControlHal;
class Lt8668sxControlHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class HdrController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t UPDATE_PERIOD_MS = 2000;
    static constexpr uint32_t RETRY_DELAY_MS = 500;
    // Failed transmitter commands in a row after which the relay gives up.
    static constexpr uint8_t FAILURE_LIMIT = 5;
    // Words of an HDR packet in the FPGA's buffers, the first giving the
    // number of words after it.
    static constexpr unsigned PACKET_WORDS = 9;

    HdrController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, Lt8668sxControlHal& receiver,
                  Lt86121exControlHal& transmitter, IpmxFpgaHal& ipmx);
    ~HdrController() override;
    HdrController(const HdrController&) = delete;
    HdrController& operator=(const HdrController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // The tasks of the shared schedule.
    void UpdateHdrConfig();
    void UpdateHdrStatus();
    void ConfigLt86121();

    // PQ metadata: type 0x87, version 1, length 26 and EOTF 2.
    static bool IsHdrInputSource(const LtCommon::HdrMetaData_t& data);
    // The packet form of the metadata (the checksum is not carried), and
    // back: a packet whose first word is not 8 reads as no HDR; the
    // checksum is computed again.
    static ZQ::CSlice<unsigned int> BuildPacket(const LtCommon::HdrMetaData_t& data);
    static void ParsePacket(const ZQ::CSlice<unsigned int>& packet, LtCommon::HdrMetaData_t& data);

    LtCommon::HdrMetaData_t GetCurrentMetaData() const { return m_Current; }

private:
    void UpdateVars();
    LtCommon::HdrMetaData_t GetHdrMetaData();
    void SetHdrOutput();
    ZQ::CSlice<unsigned int> ReadPacket();
    void WritePacket(const ZQ::CSlice<unsigned int>& packet);
    void Post(void (HdrController::*task)(), uint32_t delayMs);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CSchedule::CEvent m_UpdateEvent;
    std::mutex m_PostLock; // m_Stopping against the posts
    bool m_Stopping = false;
    ZQ::CEventSet m_Posts; // one-shot updates, status runs and chip retries
    Lt8668sxControlHal& m_Receiver;
    Lt86121exControlHal& m_Transmitter;
    IpmxFpgaHal& m_Ipmx;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    std::atomic<uint32_t> m_InputKind{INPUT_TYPE_HDMI};
    std::atomic<uint32_t> m_IpGroup{1};
    std::atomic<bool> m_Force{false};
    LtCommon::HdrMetaData_t m_Current{}; // the schedule's own
    const TRM::COid m_Oid;
};
