#pragma once
// The transmitter's video encoding: in unit mode 2 it builds the JPEG XS
// encoder on the FPGA core (encoder 0, variable instance ".1"), the AVC/HEVC
// encoder on the codec unit (encoder 1, ".2") and the compressed-audio
// encoder service, and owns the group "VideoEncode" at ".1" and ".2".
// Client settings go straight into the matching encoder's setters, the
// active input's format is relayed into both encoders, every encoder with
// uncommitted settings is committed on the shared schedule after a
// transaction, and each encoder's status is published every 2000 ms. Moves
// of the JPEG XS output bit rate by 1000000 or more are reported to the
// subscribers (the NMOS node). In any other unit mode it builds nothing.
//
// Threads: ExecuteOp, HandleEvent and HandleTrmEvent run on the framework's
// threads and call only the encoders' setters; ApplyUpdates, UpdateStatus
// and the bit-rate report run on the shared schedule, one at a time. Each
// encoder's changed mark is an atomic flag of its own. No task of the
// controller runs after its destructor.

#include "codecs/VideoEncoder.h"
#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Delegate.h"
#include "zq/EventSlots.h"
#include "zq/Schedule.h"
#include "zq/Uncopyable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AudioEncoderService;
class IpmxFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class EncoderController : public TRM::IManagedEventSink, public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    static constexpr unsigned ENCODERS = 2;
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    // Output bit-rate moves reported to the subscribers, bit/s.
    static constexpr uint32_t BITRATE_REPORT_STEP = 1000000;

    using UpdateVarsFunctor = ZQ::CFunctor<void(const std::string&, const std::string&, const std::string&)>;
    // Makes encoder index 0 (JPEG XS) or 1 (AVC/HEVC); the real encoders
    // when none is given.
    using EncoderFactory = std::function<std::shared_ptr<VideoEncoder>(unsigned index)>;

    EncoderController(const TRM::COid& inst, TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx,
                      EncoderFactory factory = nullptr);
    ~EncoderController() override;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // Subscribers of the bit-rate report (label, instance, value), called on
    // the schedule's thread; they must not block it.
    long SubscribeUpdateVars(const UpdateVarsFunctor& functor);
    long UnsubscribeUpdateVars(const UpdateVarsFunctor& functor);
    // A peer asks the AVC/HEVC encoder for a new GOP.
    void RestartVcuStreamGop();

    // Per encoder: the encoder's setter, and its changed mark.
    void SetState(int index, Enable_e value);
    void SetCodec(int index, VideoCodec_e value);
    void SetColorMode(int index, VideoColorMode_e value);
    void SetChromaFormat(int index, VideoChromaFormat_e value);
    void SetColorDepth(int index, VideoColorDepth_e value);
    void SetBitrateMode(int index, VideoBitrateMode_e value);
    void SetBitsPerPixel(int index, VideoBpp_e value);
    void SetBitrate(int index, int value);
    void SetFormatMode(int index, ModeAutoManual_e value);
    void SetManualFormat(int index, DisplayType_e value);
    void SetInputFormat(int index, DisplayType_e value);
    void SetInputTimingStd(int index, VideoTimingStandard_e value);
    void SetInputChromaFormat(int index, VideoChromaFormat_e value);
    void SetInputColorDepth(int index, VideoColorDepth_e value);
    void SetInputColorimetery(int index, Colorimetry_e value);

    // The active input's properties: published in the encoder's instance
    // and, when not 0, handed to the encoder (true). The Encoders forms do
    // it for every encoder and are true when each one took the value.
    bool UpdateInputFormat(int index, uint32_t value);
    bool UpdateInputTimingStd(int index, uint32_t value);
    bool UpdateInputChromaFormat(int index, uint32_t value);
    bool UpdateInputColorDepth(int index, uint32_t value);
    bool UpdateInputColorimetry(int index, uint32_t value);
    bool UpdateEncodersInputFormat(uint32_t value);
    bool UpdateEncodersInputTimingStd(uint32_t value);
    bool UpdateEncodersInputChromaFormat(uint32_t value);
    bool UpdateEncodersInputColorDepth(uint32_t value);
    bool UpdateEncodersInputColorimetry(uint32_t value);

    // The scheduled steps.
    void ApplyUpdates();
    void UpdateStatus();

private:
    enum Slot_e : size_t { STATUS_SLOT, SLOTS };
    using Relay = bool (EncoderController::*)(int, uint32_t);

    void Follow(bool follow);
    void SetupEncoders(const EncoderFactory& factory);
    void SetupEncoder(int index);
    bool UpdateEncoders(Relay relay, uint32_t value);
    // Publishes the input property in the encoder's instance.
    void WriteInput(int index, const char* label, uint32_t value);
    void ProcessVideoBitrate(unsigned bitrate);
    // The encoder of an index (asserted valid) after its mark is raised.
    VideoEncoder& Marked(int index);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void Write(const char* label, const TRM::COid& inst, const std::string& text);
    const TRM::COid& InstanceOf(size_t index) const { return index == 0 ? m_FirstInst : m_SecondInst; }

    log4cpp::Category& m_Logger;
    TRM::CTrmServer& m_Server;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CEventSlots m_Events; // the status task and the posted commits
    IpmxFpgaHal& m_IpmxFpgaHal;
    std::vector<std::shared_ptr<VideoEncoder>> m_Encoders; // fixed after construction
    std::shared_ptr<AudioEncoderService> m_AudioEncoder;
    const TRM::COid m_Inst;
    const TRM::COid m_FirstInst{1};
    const TRM::COid m_SecondInst{2};
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    std::array<std::atomic<bool>, ENCODERS> m_EncoderChanged{};
    ZQ::CDelegate<void(const std::string&, const std::string&, const std::string&)> m_UpdateVars;
};
