#pragma once
// The FPGA video processing block between the video sources and the outputs:
// which source feeds the processing path and the preview thumbnail, which of
// the two output channels takes the scaled or the unscaled picture, the
// output timing, the output clock generator (M / N) and the generator reset;
// on a transmitter the scaler job, on a receiver the black frame (or the
// generator's picture) after the input was lost for a while. On a receiver
// it owns the video wall, which then drives the scaler.
//
// It owns no group: it follows other components' variables, keeps a copy of
// what it needs and reprograms the hardware from that copy.
//
// Threads: HandleEvent runs on the engine's threads and only stores values
// (atomics) and posts tasks; the commit, the selection and the black-frame
// task run on the shared schedule, one at a time, and are the only code
// that touches the hardware. No task runs after the destructor.

#include "control/VideoWall.h"
#include "common/MediaTypes.h"
#include "hal/VideoProcessFpgaHal.h"
#include "hal/VpssController.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IpmxFpgaHal;
class MipiControlHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class ProcessingController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    // The black-frame delay is the output video mode timeout in these units.
    static constexpr uint32_t BLACK_FRAME_STEP_MS = 500;
    // The MIPI receiver's port video formats and the processing block's
    // network video register (0: no video).
    static constexpr unsigned MIPI_PORT0_FORMAT_REG = 0x90180;
    static constexpr unsigned MIPI_PORT1_FORMAT_REG = 0x90184;
    static constexpr unsigned NETWORK_VIDEO_REG = 0x9a020;

    // The IPMX block is not used by the processing path.
    ProcessingController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                         MipiControlHal& mipi, IpmxFpgaHal& ipmx);
    ~ProcessingController() override;
    ProcessingController(const ProcessingController&) = delete;
    ProcessingController& operator=(const ProcessingController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    VideoProcessFpgaHal::VideoInputSelection_e GetInputSource() const;
    // The format and timing the processing path produces.
    void GetOutputVideoFormatAndTiming(DisplayType_e& format, VideoTimingStandard_e& timing) const;
    // The receiver's video wall; nullptr in other unit modes.
    VideoWall* GetVideoWall() { return m_VideoWall.get(); }

private:
    void Follow(bool follow);
    void UpdateVars();
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void Post(void (ProcessingController::*task)());
    void CommitConfig();
    void ConfigVideoProcess();
    void ConfigVideoSelection();
    void ConfigVpss();
    void ConfigBlackFrame();
    void CancelBlackFrame();
    static bool Store(std::atomic<uint32_t>& field, uint32_t value);

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    std::mutex m_EventLock; // the black-frame event handle
    ZQ::CSchedule::CEvent m_BlackFrameEvent;
    ZQ::CEventSet m_Posts; // commit and selection tasks
    MipiControlHal& m_Mipi;
    VpssController m_Vpss;
    VideoProcessFpgaHal m_Process;
    std::unique_ptr<VideoWall> m_VideoWall;

    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    DisplayType_e m_LastOutputFormat = DISPLAY_TYPE_NONE; // the commit's own
    std::atomic<uint32_t> m_ActiveSource{0};
    std::atomic<uint32_t> m_IpGroup{0};
    std::atomic<uint32_t> m_InputFormat{0};
    std::atomic<uint32_t> m_OutputFormat1{0};
    std::atomic<uint32_t> m_OutputFormat2{0};
    std::atomic<uint32_t> m_InputTiming{0};
    std::atomic<uint32_t> m_OutputTiming1{0};
    std::atomic<uint32_t> m_OutputTiming2{0};
    std::atomic<uint32_t> m_Chroma1{0};
    std::atomic<uint32_t> m_Chroma2{0};
    std::atomic<uint32_t> m_Depth1{0};
    std::atomic<uint32_t> m_Depth2{0};
    std::atomic<uint32_t> m_AspectRatioMode{ASPECT_RATIO_MODE_KEEP};
    std::atomic<uint32_t> m_TestMode{0};
    std::atomic<uint32_t> m_SeamlessSwitching{0};
    std::atomic<uint32_t> m_OutputVideoMode{0};
    std::atomic<uint32_t> m_OutputVideoModeTimeout{1};
    std::atomic<uint32_t> m_ActiveInputStatus{0};
    std::atomic<bool> m_CommitPending{false};
    std::atomic<bool> m_SelectionPending{false};
    std::atomic<bool> m_StatusChanged{false};
    const TRM::COid m_Oid;
};
