/*
 * Runs a scaling job by combining driver calls, which share the driver state m_Vpss, with direct
 * register writes for crop, region and mode. Configure is the full path: stop, region, input and
 * output streams, start, mode registers, then the shared switch flag. Driver calls are wrapped in
 * an XilHookWindow so that their register accesses land on this controller's window. Init has to
 * fill m_Vpss before a stream is described, because colour depth and pixels per clock come from
 * its configuration.
 */
#include "hal/VpssController.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/IMemAdapter.h"
#include "hal/XilIo.h"

#include <log4cpp/Category.hh>

#include <cstring>

namespace {
constexpr unsigned REG_CROP_ENABLE = 0x9a040;
constexpr unsigned REG_CROP_ORIGIN = 0x9a044;
constexpr unsigned REG_CROP_SIZE = 0x9a048;
constexpr unsigned REG_SCALER_BYPASS = 0x9a080;
constexpr unsigned REG_CROP_PATH = 0x9a08c;
constexpr unsigned REG_REGION_ENABLE = 0x9a0f0;
constexpr unsigned REG_REGION_SIZE = 0x9a0f4;
constexpr unsigned REG_REGION_HORIZONTAL = 0x9a0f8;
constexpr unsigned REG_REGION_VERTICAL = 0x9a0fc;
constexpr u32 VPSS_DEVICE_ID = 0;
constexpr unsigned ALIGN_4 = ~3u;
} // namespace

VpssController::VpssController(IMemAdapter& mem)
    : m_Mem(mem), m_Logger(log4cpp::Category::getInstance("quorlin.vpsscontroller"))
{
    // The owner is registered before any job runs because ConfigFrameBuffer later writes its flag
    // under this same name.
    FpgaMemAdapter::Instance().RegisterCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, SWITCH_OWNER, false);
    ConfigVpss(VPSS_MODE_DISABLE);
    Init();
}

bool VpssController::Init()
{
    // Starting from zeros means that a repeated Init, even one that fails at the lookup, keeps no
    // remnants of an earlier driver state.
    std::memset(&m_Vpss, 0, sizeof(m_Vpss));
    XilHookWindow window(m_Mem);
    XVprocSs_Config* config = XVprocSs_LookupConfig(VPSS_DEVICE_ID);
    if (!config) {
        m_Logger.error("VPSS device not found");
        return false;
    }
    if (XVprocSs_CfgInitialize(&m_Vpss, config, config->BaseAddress) != XST_SUCCESS) {
        m_Logger.error("VPSS init failed");
        return false;
    }
    return true;
}

bool VpssController::Start()
{
    XilHookWindow window(m_Mem);
    // The reset comes first; the configuration then works from the streams that UpdateInputParam
    // and UpdateOutputParam handed to the driver, so both belong before Start.
    XVprocSs_Reset(&m_Vpss);
    if (XVprocSs_SetSubsystemConfig(&m_Vpss) != XST_SUCCESS) {
        m_Logger.error("VPSS start failed");
        return false;
    }
    return true;
}

void VpssController::Stop()
{
    XilHookWindow window(m_Mem);
    XVprocSs_Stop(&m_Vpss);
}

void VpssController::ConfigVpss(VpssMode_e mode)
{
    struct Row {
        unsigned cropEnable, scalerBypass, cropPath;
        const char* text;
    };
    // Indexed by the mode's number, so the rows must stay in the order of VpssMode_e. Mode 1, for
    // example, writes crop enable 0, bypass 0 and crop path 0.
    static const Row kRows[] = {
        {0, 1, 0, "VPSS crop and scaler disable"},
        {0, 0, 0, "VPSS crop disable and scaler enable"},
        {1, 0, 1, "VPSS crop and scaler enable"},
    };
    // The underlying type is unsigned, so this one comparison keeps the index within 0 to 2.
    if (mode > VPSS_MODE_CROP_AND_SCALER)
        return;
    const Row& row = kRows[mode];
    {
        IMemAdapter::Hold hold(m_Mem);
        m_Mem.Write(REG_CROP_ENABLE, row.cropEnable);
        m_Mem.Write(REG_SCALER_BYPASS, row.scalerBypass);
        m_Mem.Write(REG_CROP_PATH, row.cropPath);
    }
    m_Logger.debug("%s", row.text);
}

void VpssController::ConfigAspectRatio(const RegionConfig_t& region)
{
    m_Logger.debug("enable:%u width:%u height:%u left:%u right:%u top:%u bottom:%u", region.enable, region.width,
        region.height, region.left, region.right, region.top, region.bottom);
    IMemAdapter::Hold hold(m_Mem);
    // Two 16-bit halves share each word, so a width above 65535 would spill into the height: 1920
    // by 1080 packs as 0x04380780.
    m_Mem.Write(REG_REGION_SIZE, region.width | region.height << 16);
    m_Mem.Write(REG_REGION_HORIZONTAL, region.right | region.left << 16);
    m_Mem.Write(REG_REGION_VERTICAL, region.bottom | region.top << 16);
    // The enable goes last, so a region being switched on already has its size and borders.
    m_Mem.Write(REG_REGION_ENABLE, region.enable == ENABLE_ON ? 1 : 0);
}

bool VpssController::GetStreamParam(const Fpga::XilinxVideoInfo_t& info, XVidC_VideoStream& stream)
{
    const XVidC_VideoMode id = XVidC_GetVideoModeId(info.width, info.height, info.frameRate, info.interlaced);
    const XVidC_VideoTiming* timing = XVidC_GetTimingInfo(id);
    if (id == XVIDC_VM_NOT_SUPPORTED || !timing) {
        m_Logger.debug("VPSS non-standard stream w: %d, h: %d, fps: %d, intf: %d", static_cast<int>(info.width),
            static_cast<int>(info.height), static_cast<int>(info.frameRate), info.interlaced ? 1 : 0);
        // The other timing fields keep what the caller passed in; UpdateInputParam and
        // UpdateOutputParam both hand over a zeroed stream.
        stream.Timing.HActive = static_cast<u16>(info.width);
        stream.Timing.VActive = static_cast<u16>(info.height);
    } else {
        stream.Timing = *timing;
    }
    stream.ColorFormatId = static_cast<XVidC_ColorFormat>(info.colorFormat);
    stream.ColorDepth = static_cast<XVidC_ColorDepth>(m_Vpss.Config.ColorDepth);
    stream.PixPerClk = static_cast<XVidC_PixelsPerClock>(m_Vpss.Config.PixPerClock);
    stream.VmId = id;
    stream.IsInterlaced = info.interlaced ? 1 : 0;
    stream.FrameRate = static_cast<XVidC_FrameRate>(info.frameRate);
    return true;
}

bool VpssController::UpdateInputParam(unsigned x, unsigned y, unsigned width, unsigned height,
    VideoFrameRate_e rate, VideoChromaFormat_e chroma)
{
    // Masking clears the two lowest bits: a width of 1366 becomes 1364. The stream is described
    // with the same rounded size as the crop window, so scaler and crop agree on the picture.
    const unsigned w = width & ALIGN_4;
    const unsigned h = height & ALIGN_4;
    const Fpga::XilinxVideoInfo_t info{w, h, Fpga::TranslateFrameRate(rate), Fpga::TranslateColorFormat(chroma), false};
    XVidC_VideoStream stream{};
    if (!GetStreamParam(info, stream)) {
        m_Logger.error("VPSS update input param failed");
        return false;
    }
    {
        XilHookWindow window(m_Mem);
        XVprocSs_SetVidStreamIn(&m_Vpss, &stream);
    }
    {
        IMemAdapter::Hold hold(m_Mem);
        // The rounded values occupy separate halves while x stays below 65536, so the sum equals
        // an OR: x = 10 and y = 6 become 8 and 4, written as 0x00040008.
        m_Mem.Write(REG_CROP_ORIGIN, (x & ALIGN_4) + ((y & ALIGN_4) << 16));
        m_Mem.Write(REG_CROP_SIZE, w + (h << 16));
    }
    m_Logger.debug("VPSS input original values: x: %d, y: %d, w: %d, h: %d", static_cast<int>(x),
        static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
    m_Logger.debug("VPSS input adjusted values: x: %d, y: %d, w: %d, h: %d", static_cast<int>(x & ALIGN_4),
        static_cast<int>(y & ALIGN_4), static_cast<int>(w), static_cast<int>(h));
    return true;
}

bool VpssController::UpdateOutputParam(unsigned width, unsigned height, VideoFrameRate_e rate, VideoScanType_e scan,
    VideoChromaFormat_e chroma)
{
    const Fpga::XilinxVideoInfo_t info{width, height, Fpga::TranslateFrameRate(rate),
        Fpga::TranslateColorFormat(chroma), scan == VIDEO_SCAN_TYPE_INTERLACED};
    XVidC_VideoStream stream{};
    if (!GetStreamParam(info, stream)) {
        m_Logger.error("VPSS update output param failed");
        return false;
    }
    {
        XilHookWindow window(m_Mem);
        XVprocSs_SetVidStreamOut(&m_Vpss, &stream);
    }
    m_Logger.debug("VPSS output w: %d, h: %d, fps: %d", static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(info.frameRate));
    return true;
}

void VpssController::ConfigFrameBuffer(const VpssConfig_t& job)
{
    // A rate difference alone sets the flag, even with the scaler disabled; plain scaling does not
    // while the region is off and the rates match.
    const bool flag = job.mode == VPSS_MODE_CROP_AND_SCALER ||
        (job.mode == VPSS_MODE_SCALER && job.region.enable == ENABLE_ON) ||
        job.inputFrameRate != job.outputFrameRate;
    FpgaMemAdapter::Instance().WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, SWITCH_OWNER, flag);
}

bool VpssController::Configure(const VpssConfig_t& job)
{
    // Stopped first so that the streams are not exchanged under a running scaler; with mode 0 it
    // is not started again.
    Stop();
    ConfigAspectRatio(job.region);
    if (job.mode != VPSS_MODE_DISABLE) {
        if (!UpdateInputParam(job.inputX, job.inputY, job.inputWidth, job.inputHeight, job.inputFrameRate,
                job.chromaFormat))
            return false;
        // The scaler keeps the input's frame rate; a rate change is the frame buffer's.
        if (!UpdateOutputParam(job.outputWidth, job.outputHeight, job.inputFrameRate, job.outputScanType,
                job.chromaFormat))
            return false;
        Start();
    }
    // The crop and scaler path is selected only after the driver has its streams, so the new mode
    // does not take effect ahead of its setup.
    ConfigVpss(job.mode);
    ConfigFrameBuffer(job);
    return true;
}
