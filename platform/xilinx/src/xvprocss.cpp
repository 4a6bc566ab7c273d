/*
 * Programs a video scaler made of a horizontal stage followed by a vertical one, through register
 * writes, and logs every exported call in the journal. An instance is first bound to a
 * configuration and address by XVprocSs_CfgInitialize, then given its input and output streams,
 * which are only stored. XVprocSs_SetSubsystemConfig checks both streams, writes the registers and
 * starts the stages; XVprocSs_Stop halts them.
 */
#include "xilinx/xvprocss.h"

#include "Journal.h"
#include "xilinx/xil_io.h"

using Xilinx::Detail::Record;

namespace {

bool Ready(const XVprocSs* vpss)
{
    return vpss && vpss->IsReady == XIL_COMPONENT_IS_READY;
}

void WriteScaler(const XVprocSs* vpss, u32 scaler, u32 reg, u32 value)
{
    Xil_Out32(vpss->Config.BaseAddress + scaler + reg, value);
}

bool StreamFormat(XVidC_ColorFormat format)
{
    return format == XVIDC_CSF_RGB || format == XVIDC_CSF_YCRCB_444 || format == XVIDC_CSF_YCRCB_422 ||
        format == XVIDC_CSF_YCRCB_420;
}

// The zero checks also protect Step, which divides by the output size. The limits are inclusive,
// and the pixels per clock must equal the configured value, not merely stay below it.
bool Acceptable(const XVprocSs_Config& config, const XVidC_VideoStream& s)
{
    const XVidC_VideoTiming& t = s.Timing;
    return t.HActive != 0 && t.VActive != 0 && t.HActive <= config.MaxWidth && t.VActive <= config.MaxHeight &&
        StreamFormat(s.ColorFormatId) && s.PixPerClk == config.PixPerClock;
}

// input << 16 / output, the scalers' fixed-point step.
u32 Step(u32 input, u32 output)
{
    // Widened to 64 bits so that the shift cannot overflow, then rounded down. 1920 to 3840 gives
    // 32768, half a pixel per output pixel; 1280 to 1920 gives 43690.
    return static_cast<u32>((static_cast<u64>(input) << 16) / output);
}

// Shared by both stream setters; member selects which stream of the instance is replaced. A
// refused call leaves the stored stream as it was, yet the journal still receives the stream that
// was passed.
int SetStream(XVprocSs* vpss, const XVidC_VideoStream* stream, XVidC_VideoStream XVprocSs::*member,
    const char* function)
{
    const int result = Ready(vpss) && stream ? XST_SUCCESS : XST_FAILURE;
    if (result == XST_SUCCESS)
        vpss->*member = *stream;
    Record(function, result, stream);
    return result;
}

} // namespace

extern "C" {

XVprocSs_Config* XVprocSs_LookupConfig(u32 DeviceId)
{
    XVprocSs_Config* config = Xilinx::Detail::FindVprocSsConfig(DeviceId);
    Record("XVprocSs_LookupConfig", config ? XST_SUCCESS : XST_FAILURE);
    return config;
}

int XVprocSs_CfgInitialize(XVprocSs* InstancePtr, const XVprocSs_Config* CfgPtr, UINTPTR EffectiveAddr)
{
    int result = XST_FAILURE;
    if (InstancePtr && CfgPtr && EffectiveAddr != 0) {
        InstancePtr->Config = *CfgPtr;
        // Must follow the copy of the configuration, which would otherwise put the table's address
        // back. All register writes go through this effective address.
        InstancePtr->Config.BaseAddress = EffectiveAddr;
        InstancePtr->IsReady = XIL_COMPONENT_IS_READY;
        result = XST_SUCCESS;
    }
    Record("XVprocSs_CfgInitialize", result);
    return result;
}

void XVprocSs_Reset(XVprocSs* InstancePtr)
{
    if (Ready(InstancePtr)) {
        // Asserts the reset with 0 and releases it with 1, so the order matters.
        Xil_Out32(InstancePtr->Config.BaseAddress + XVPROCSS_RESET_OFFSET, 0);
        Xil_Out32(InstancePtr->Config.BaseAddress + XVPROCSS_RESET_OFFSET, 1);
    }
    Record("XVprocSs_Reset", XST_SUCCESS);
}

int XVprocSs_SetVidStreamIn(XVprocSs* InstancePtr, const XVidC_VideoStream* StrmIn)
{
    return SetStream(InstancePtr, StrmIn, &XVprocSs::VidIn, "XVprocSs_SetVidStreamIn");
}

int XVprocSs_SetVidStreamOut(XVprocSs* InstancePtr, const XVidC_VideoStream* StrmOut)
{
    return SetStream(InstancePtr, StrmOut, &XVprocSs::VidOut, "XVprocSs_SetVidStreamOut");
}

int XVprocSs_SetSubsystemConfig(XVprocSs* InstancePtr)
{
    // The readiness test comes first because the others dereference the instance. The two colour
    // formats must agree, since a single value is written to both stages. A refusal happens before
    // any register write, so the hardware keeps its earlier settings.
    if (!Ready(InstancePtr) || !Acceptable(InstancePtr->Config, InstancePtr->VidIn) ||
        !Acceptable(InstancePtr->Config, InstancePtr->VidOut) ||
        InstancePtr->VidIn.ColorFormatId != InstancePtr->VidOut.ColorFormatId) {
        Record("XVprocSs_SetSubsystemConfig", XST_FAILURE);
        return XST_FAILURE;
    }
    const XVidC_VideoTiming& in = InstancePtr->VidIn.Timing;
    const XVidC_VideoTiming& out = InstancePtr->VidOut.Timing;
    const u32 color = InstancePtr->VidIn.ColorFormatId;

    // The horizontal stage changes only the width, so it handles the input's line count. For
    // 1920x1080 to 3840x2160 it gets 1080 lines, 1920 pixels, output 3840 and step 32768.
    WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_LINES, in.VActive);
    WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_PIXELS, in.HActive);
    WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_OUTPUT, out.HActive);
    WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_COLOR, color);
    WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_STEP, Step(in.HActive, out.HActive));

    WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_LINES, in.VActive);
    // Lines reaching the vertical stage already have the output width: 3840 pixels in the same
    // example, with 1080 lines in and 2160 out.
    WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_PIXELS, out.HActive);
    WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_OUTPUT, out.VActive);
    WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_COLOR, color);
    WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_STEP, Step(in.VActive, out.VActive));

    // Releases the reset and sets the run bits only after both stages hold their full settings, so
    // neither starts on stale sizes.
    WriteScaler(InstancePtr, XVPROCSS_RESET_OFFSET, 0, 1);
    WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_CTRL, XVPROCSS_SCALER_RUN);
    WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_CTRL, XVPROCSS_SCALER_RUN);
    Record("XVprocSs_SetSubsystemConfig", XST_SUCCESS);
    return XST_SUCCESS;
}

void XVprocSs_Stop(XVprocSs* InstancePtr)
{
    if (Ready(InstancePtr)) {
        // Only the control registers are cleared; the instance stays ready, and another
        // XVprocSs_SetSubsystemConfig starts it again from the stored streams.
        WriteScaler(InstancePtr, XVPROCSS_HSCALER_OFFSET, XVPROCSS_SCALER_CTRL, 0);
        WriteScaler(InstancePtr, XVPROCSS_VSCALER_OFFSET, XVPROCSS_SCALER_CTRL, 0);
    }
    Record("XVprocSs_Stop", XST_SUCCESS);
}

} // extern "C"
