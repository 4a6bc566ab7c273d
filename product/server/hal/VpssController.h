#pragma once
// One scaling job of the FPGA's video processing subsystem (scaler and
// crop): the crop window of the input picture, the input and output streams
// of the scaler driver (xilinx/xvprocss.h), the crop and scaler mode
// registers, the aspect-ratio region of the output, and the owner flag
// "VpssController" on the shared switch register of the FPGA window
// (FpgaMemAdapter::VIDEO_SWITCH_REG).
//
// The driver's register accesses reach the window the controller was built
// on (XilHookWindow); the shared switch register is kept by
// FpgaMemAdapter::Instance(), its one owner table.

#include "common/MediaTypes.h"
#include "hal/FpgaVideoInfo.h"
#include "xilinx/xvprocss.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class VpssController {
public:
    enum VpssMode_e : uint32_t {
        VPSS_MODE_DISABLE = 0,        // crop and scaler disabled
        VPSS_MODE_SCALER = 1,         // crop disabled, scaler enabled
        VPSS_MODE_CROP_AND_SCALER = 2, // crop and scaler enabled
    };

    // The area of the output picture that receives the scaled picture.
    struct RegionConfig_t {
        uint32_t enable; // Enable_e: 1 on
        uint32_t width;
        uint32_t height;
        uint32_t left;
        uint32_t right;
        uint32_t top;
        uint32_t bottom;
    };

    struct VpssConfig_t {
        uint32_t inputX;
        uint32_t inputY;
        uint32_t inputWidth;
        uint32_t inputHeight;
        VideoFrameRate_e inputFrameRate;
        VideoChromaFormat_e chromaFormat;
        uint32_t outputWidth;
        uint32_t outputHeight;
        VideoFrameRate_e outputFrameRate;
        VideoScanType_e outputScanType;
        VpssMode_e mode;
        RegionConfig_t region;
    };

    static constexpr const char* SWITCH_OWNER = "VpssController";

    // Registers the switch owner (default off), sets mode 0 and initialises
    // the driver ("VPSS device not found" / "VPSS init failed" when that fails;
    // the registers are written all the same later).
    explicit VpssController(IMemAdapter& mem);

    bool Init();
    // Resets and configures the subsystem; false ("VPSS start failed") when
    // the driver refuses the configuration.
    bool Start();
    void Stop();

    // The three mode registers; nothing for a mode outside the enumeration.
    void ConfigVpss(VpssMode_e mode);
    void ConfigAspectRatio(const RegionConfig_t& region);
    // The driver stream of a video description: the standard mode's whole
    // timing, or only the active size for a size without a mode.
    bool GetStreamParam(const Fpga::XilinxVideoInfo_t& info, XVidC_VideoStream& stream);
    // Crop window (x, y, width and height rounded down to multiples of 4) and
    // the scaler's input stream.
    bool UpdateInputParam(unsigned x, unsigned y, unsigned width, unsigned height, VideoFrameRate_e rate,
        VideoChromaFormat_e chroma);
    bool UpdateOutputParam(unsigned width, unsigned height, VideoFrameRate_e rate, VideoScanType_e scan,
        VideoChromaFormat_e chroma);
    // The owner flag: crop and scale, scale with the region on, or frame
    // rates that differ.
    void ConfigFrameBuffer(const VpssConfig_t& job);
    // The whole job; false (the scaler stopped, mode and flag unchanged)
    // when a stream parameter is refused. A driver start failure is logged
    // and the job goes on.
    bool Configure(const VpssConfig_t& job);

private:
    IMemAdapter& m_Mem;
    log4cpp::Category& m_Logger;
    XVprocSs m_Vpss;
};
