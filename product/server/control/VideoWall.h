#pragma once
// The video wall of a receiver (group "VideoWall"): the decoded picture is
// divided into a grid of cells; this unit's panel shows its own cell, less
// the pixels hidden behind the panel bezels, scaled to the panel's format.
// Without a wall (mode 2) the decoded picture is scaled to the decoder's
// output format, keeping its aspect ratio when asked to. Every commit
// publishes the crop and the output format it chose
// (`videowallVideoOutputFormat`, followed by the output controller) and
// programs the scaler owned by the processing controller.
//
// Threads: ExecuteOp, HandleTrmEvent and HandleEvent run on the engine's
// threads and only store values (atomics) and post the commit; the commit
// runs on the shared schedule (the first one on the constructing thread).
// No commit runs after the destructor.

#include "common/MediaTypes.h"
#include "hal/VpssController.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class VideoWall : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    VideoWall(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, VpssController& vpss);
    ~VideoWall() override;
    VideoWall(const VideoWall&) = delete;
    VideoWall& operator=(const VideoWall&) = delete;

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // The cell of a format in a matrix.
    static void GetCropResolution(DisplayType_e format, DisplayMatrix_e matrix, unsigned& width, unsigned& height);
    // The origin of a panel's cell of that size; a panel outside 2-16 gives (0, 0).
    static void GetCropCoordinates(PanelId_e panel, unsigned width, unsigned height, unsigned& x, unsigned& y);
    // The scaler job of the current values; chooses the output format.
    void GetVpssConfig(VpssController::VpssConfig_t& job);
    // The job every commit starts from.
    static VpssController::VpssConfig_t DefaultJob();

private:
    void UpdateVars();
    void UpdateInputConfig();
    void CommitConfig();
    void DumpConfig();
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void Publish(const char* label, uint32_t value);
    static bool Store(std::atomic<uint32_t>& field, uint32_t value);

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CEventSet m_Commits;
    std::atomic<uint32_t> m_Mode{2};
    std::atomic<uint32_t> m_Matrix{DISPLAY_MATRIX_3X3};
    std::atomic<uint32_t> m_PanelId{PANEL_ID_1};
    // Crop and selected output format: written by the commit only.
    uint32_t m_CropX = 0;
    uint32_t m_CropY = 0;
    uint32_t m_CropWidth = 3840;
    uint32_t m_CropHeight = 2160;
    std::atomic<uint32_t> m_Top{0};
    std::atomic<uint32_t> m_Bottom{0};
    std::atomic<uint32_t> m_Left{0};
    std::atomic<uint32_t> m_Right{0};
    std::atomic<uint32_t> m_NativeFormat{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<uint32_t> m_DecoderOutputFormat{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<uint32_t> m_PanelFormat{DISPLAY_TYPE_3840x2160P_6000};
    DisplayType_e m_SelectedFormat = DISPLAY_TYPE_3840x2160P_6000;
    uint32_t m_PanelRotation = 1;
    std::atomic<uint32_t> m_DecoderOutputChroma{VIDEO_CHROMA_FORMAT_YCBCR422};
    std::atomic<uint32_t> m_AspectRatioMode{ASPECT_RATIO_MODE_KEEP};
    std::atomic<bool> m_Changed{true};
    VpssController& m_Vpss;
    const TRM::COid m_Oid;
};
