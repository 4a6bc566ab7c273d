#pragma once
// The receiver's video decoding: in unit mode 1 it builds the two video
// decoders (IP group 1 JPEG XS on the FPGA core, IP group 2 AVC/HEVC on the
// codec unit) and the audio decoder service, owns the group "VideoDecode"
// at its instance, hands the native stream format and the user's output
// settings to the decoder of the selected IP group, publishes that
// decoder's status every 200 ms, resets the JPEG XS decoder when it stays
// unlocked while its stream is present, and passes the IP-group-2 input's
// stream-changed notification to the AVC/HEVC decoder. In any other unit
// mode it exists and does nothing.
//
// Threads: HandleEvent, ExecuteOp, HandleTrmEvent and ReceiveStreamStopped
// run on the framework's threads and only store (atomics) and schedule;
// ApplyUpdates, UpdateStatus and MonitorProcess run on the shared schedule,
// one at a time, and are the only callers of the decoders' setters,
// commits and status. The decoder list is fixed after construction. No
// task of the controller runs after its destructor.

#include "codecs/VideoDecoder.h"
#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSlots.h"
#include "zq/Schedule.h"
#include "zq/Uncopyable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AudioDecoderService;
class IpmxFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class DecoderController : public TRM::IManagedEventSink, public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    static constexpr unsigned DECODERS = 2;
    static constexpr uint32_t APPLY_DELAY_MS = 200;
    static constexpr uint32_t STATUS_PERIOD_MS = 200;
    static constexpr uint32_t MONITOR_PERIOD_MS = 1000;
    // A reset after this many unlocked checks in a row, and the watchdog
    // gives up after this many resets in a row.
    static constexpr uint32_t UNLOCK_LIMIT = 8;
    static constexpr uint32_t RESET_LIMIT = 5;

    // Makes decoder index 0 (JPEG XS) or 1 (AVC/HEVC); the real decoders
    // when none is given.
    using DecoderFactory = std::function<std::shared_ptr<VideoDecoder>(unsigned index)>;

    DecoderController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx,
                      DecoderFactory factory = nullptr);
    ~DecoderController() override;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // The IPMX input of IP group 2 changes or stops its stream (called while
    // it holds its configuration lock: only hands the notice on).
    void ReceiveStreamStopped();

    // The IP group whose decoder serves the selection: 1 or 2 for the IPMX
    // input (any IP group but 1 is group 2), 0 for any other input.
    static uint32_t GetInputSource(uint32_t inputType, uint32_t ipGroup);

private:
    enum Slot_e : size_t { STATUS_SLOT, WATCHDOG_SLOT, APPLY_SLOT, SLOTS };

    void BuildDecoders(const DecoderFactory& factory);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    uint32_t ReadManualFormat() const;
    void Follow(bool follow);
    void Arm(Slot_e slot, void (DecoderController::*task)(), uint32_t delayMs);
    void ApplyUpdates();
    void UpdateStatus();
    void MonitorProcess();
    void Publish(const char* label, uint32_t value);
    static bool Store(std::atomic<uint32_t>& field, uint32_t value);

    log4cpp::Category& m_Logger;
    TRM::CTrmServer& m_Server;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    IpmxFpgaHal& m_IpmxFpgaHal;
    const TRM::COid m_Oid;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    // The status, watchdog and apply tasks; closed by the destructor.
    ZQ::CEventSlots m_Events;

    // Entry 0 serves IP group 1, entry 1 IP group 2.
    std::array<std::shared_ptr<VideoDecoder>, DECODERS> m_Decoders;
    static constexpr std::array<uint32_t, DECODERS> GROUP_OF = {1, 2};
    std::shared_ptr<AudioDecoderService> m_AudioDecoder;

    // Written on the framework's threads, read by ApplyUpdates.
    std::atomic<uint32_t> m_State{ENABLE_OFF};
    std::atomic<uint32_t> m_MonitorEnable{ENABLE_OFF};
    std::atomic<uint32_t> m_TestMode{ENABLE_OFF};
    std::atomic<uint32_t> m_ActiveSource{0};
    std::atomic<uint32_t> m_IpGroup{0};
    std::atomic<uint32_t> m_NativeFormat{0};
    std::atomic<uint32_t> m_NativeTiming{0};
    std::atomic<uint32_t> m_NativeChroma{0};
    std::atomic<uint32_t> m_NativeDepth{0};
    std::atomic<uint32_t> m_ManualFormat{0};
    std::atomic<uint32_t> m_FormatMode{0};
    std::atomic<uint32_t> m_Chroma{0};
    std::atomic<uint32_t> m_ColorMode{0};
    std::atomic<uint32_t> m_Depth{0};
    std::atomic<bool> m_Changed{false};

    // The schedule's own.
    uint32_t m_SelectedGroup = 0;
    uint32_t m_PreviousGroup = 0;
    uint32_t m_LastStatus = 0;
    uint32_t m_UnlockCount = 0;
    uint32_t m_ResetCount = 0;
};
