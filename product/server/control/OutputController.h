#pragma once
// The unit's output side: builds and owns the output endpoints (the IPMX
// outputs ".1" and ".2", the NDI output table ".1", the HDMI output ".1" and
// the Dante audio output ".1"; every one in every unit mode, each deciding
// by itself whether to act), and computes the output video format, which it
// publishes in its group "Output" (".0") and as `hdmioutputVideoFormat`
// (".1"). The format follows, in order: the decoder's test pattern (receiver
// only), then the active source: the HDMI / USB-C input (1, 2) or the
// decoded stream as the video wall scales it (3); any other source keeps
// the last format. The format is published once before the outputs exist:
// the HDMI output reads it in its constructor.
//
// It relays subscriptions to the HDMI output's chip-reset notification and
// hands out the flow receivers of its software test sinks (it builds none).
//
// Threads: HandleEvent runs on the engine's threads and only stores values
// (atomics) and posts a commit; the commits run on the shared schedule. A
// change that lands during a commit sets changed again and posts a further
// commit. No commit runs after the destructor.

#include "common/MediaTypes.h"
#include "endpoints/FlowReceiver.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Functor.h"
#include "zq/EventSet.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DanteAudioHal;
class DanteAudioOutput;
class HdmiOutput;
class IpFpgaHal;
class IpmxOutput;
class Lt86121exControlHal;
class Lt9611uxcControlHal;
class MipiControlHal;
class MockOutput;
class NdiOutput;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace ZQ { class CSchedule; }
namespace log4cpp { class Category; }

class OutputController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    OutputController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpFpgaHal& ip, MipiControlHal& mipi,
                     Lt9611uxcControlHal& lt9611uxc, Lt86121exControlHal& lt86121ex, DanteAudioHal& dante);
    ~OutputController() override;
    OutputController(const OutputController&) = delete;
    OutputController& operator=(const OutputController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // Recomputes and publishes the format when a followed value moved.
    void CommitConfig();
    // Computes the output format and publishes its five variables.
    void UpdateVars();

    // Passed on to every HDMI output's chip-reset notification.
    void SubscribeResetHdmi(const ZQ::CFunctor<void()>& functor);
    void UnsubscribeResetHdmi(const ZQ::CFunctor<void()>& functor);

    // The flow receiver of test sink index; only type 0 is served. False,
    // and the receiver untouched, for another type or an index past the
    // sinks.
    bool GetFlow(OutputType_e type, unsigned long index, FlowReceiver_t& receiver);

    // The endpoints (tests).
    HdmiOutput& GetHdmiOutput() { return *m_HdmiOutputs.at(0); }
    IpmxOutput& GetIpmxOutput(size_t index) { return *m_IpmxOutputs.at(index); }

private:
    void BuildOutputs(TRM::CTrmServer& server, Lt9611uxcControlHal& lt9611uxc, Lt86121exControlHal& lt86121ex,
                      DanteAudioHal& dante);
    void Follow(bool follow);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void Publish(const char* label, const TRM::COid& inst, uint32_t value);
    // Stores a non-zero value; changed when it moved.
    void Store(std::atomic<uint32_t>& field, uint32_t value);
    void Post();

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine* m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    IpFpgaHal& m_Ip;
    MipiControlHal& m_Mipi;
    ZQ::CEventSet m_Commits;

    std::atomic<uint32_t> m_ActiveSource{INPUT_TYPE_HDMI};
    std::atomic<uint32_t> m_DecodeTestMode{ENABLE_OFF};
    std::atomic<uint32_t> m_OutputFormat{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<uint32_t> m_TimingStandard{VIDEO_TIMING_STANDARD_NONE};
    std::atomic<uint32_t> m_ChromaFormat{VIDEO_CHROMA_FORMAT_YCBCR422};
    std::atomic<uint32_t> m_ColorDepth{VIDEO_COLOR_DEPTH_12BIT};
    std::atomic<bool> m_Changed{false};
    const TRM::COid m_Oid;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    std::vector<std::unique_ptr<MockOutput>> m_TestSinks;
    std::vector<std::unique_ptr<HdmiOutput>> m_HdmiOutputs;
    std::vector<std::unique_ptr<IpmxOutput>> m_IpmxOutputs;
    std::vector<std::unique_ptr<NdiOutput>> m_NdiOutputs;
    std::vector<std::unique_ptr<DanteAudioOutput>> m_DanteOutputs;
};
