#pragma once
/* The video processing subsystem in its scaler-only topology: a horizontal
 * and a vertical scaler behind a reset line, configured with an input and an
 * output stream (xvidc.h). Registers are reached through the hooks of
 * xil_io.h, at byte offsets from the instance's base address:
 *
 *   0x00000          reset: bit 0 set runs the scalers, clear holds them in reset
 *   0x10000 + reg    horizontal scaler
 *   0x20000 + reg    vertical scaler
 *
 * Registers of each scaler:
 *   0x00  control: bit 0 start, bit 7 auto-restart (0x81 runs, 0 stops)
 *   0x10  lines (horizontal: the input height; vertical: the input height)
 *   0x18  pixels per line (horizontal: the input width; vertical: the output width)
 *   0x20  output size (horizontal: the output width; vertical: the output height)
 *   0x28  colour format (XVidC_ColorFormat)
 *   0x30  step: input size << 16 / output size (pixels horizontally, lines vertically)
 *
 * Results: XST_SUCCESS or XST_FAILURE. */

#include "xilinx/xil_types.h"
#include "xilinx/xvidc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XVPROCSS_TOPOLOGY_SCALER_ONLY 0

#define XVPROCSS_RESET_OFFSET 0x00000U
#define XVPROCSS_HSCALER_OFFSET 0x10000U
#define XVPROCSS_VSCALER_OFFSET 0x20000U
#define XVPROCSS_SCALER_CTRL 0x00U
#define XVPROCSS_SCALER_LINES 0x10U
#define XVPROCSS_SCALER_PIXELS 0x18U
#define XVPROCSS_SCALER_OUTPUT 0x20U
#define XVPROCSS_SCALER_COLOR 0x28U
#define XVPROCSS_SCALER_STEP 0x30U
#define XVPROCSS_SCALER_RUN 0x81U

/* One subsystem of the hardware design. */
typedef struct {
    u16 DeviceId;
    UINTPTR BaseAddress;
    UINTPTR HighAddress;
    u8 Topology;
    u8 PixPerClock;
    u16 ColorDepth;
    u8 NumVidComponents;
    u16 MaxWidth;
    u16 MaxHeight;
} XVprocSs_Config;

/* The driver instance; clear it before XVprocSs_CfgInitialize. */
typedef struct {
    XVprocSs_Config Config;
    u32 IsReady;
    XVidC_VideoStream VidIn;
    XVidC_VideoStream VidOut;
} XVprocSs;

/* The configuration of a device of the design; NULL when there is none. */
XVprocSs_Config* XVprocSs_LookupConfig(u32 DeviceId);

/* Takes the configuration with the base address the registers are reached
 * at and makes the instance ready. Writes no register. Fails for a missing
 * instance or configuration or a base address of 0. */
int XVprocSs_CfgInitialize(XVprocSs* InstancePtr, const XVprocSs_Config* CfgPtr, UINTPTR EffectiveAddr);

/* Holds the scalers in reset and releases them again (they stay stopped). */
void XVprocSs_Reset(XVprocSs* InstancePtr);

/* Stores the stream the next XVprocSs_SetSubsystemConfig takes; fails when
 * the instance is not ready. */
int XVprocSs_SetVidStreamIn(XVprocSs* InstancePtr, const XVidC_VideoStream* StrmIn);
int XVprocSs_SetVidStreamOut(XVprocSs* InstancePtr, const XVidC_VideoStream* StrmOut);

/* Programs both scalers from the stored streams and starts them. Only the
 * active sizes of the streams count, so a stream without a standard mode is
 * configured as well. Fails, writing nothing, when the instance is not
 * ready, a size is 0 or beyond the maximum of the configuration, a colour
 * format is not a stream format (RGB, 4:4:4, 4:2:2, 4:2:0) or the two
 * streams' colour formats differ (the scalers do not convert colour), or
 * pixels per clock differ from the configuration. */
int XVprocSs_SetSubsystemConfig(XVprocSs* InstancePtr);

/* Stops both scalers. */
void XVprocSs_Stop(XVprocSs* InstancePtr);

#ifdef __cplusplus
}
#endif
