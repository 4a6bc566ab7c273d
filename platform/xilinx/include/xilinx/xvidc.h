#pragma once
/* Video-common definitions of the Xilinx video drivers: colour formats,
 * depths, pixels per clock, frame rates, the standard video modes with their
 * timings, and the stream record the video cores are configured with.
 *
 * Only the modes the unit's formats need are in the mode table (CTA-861
 * timings). A size, rate and scan without a mode is XVIDC_VM_NOT_SUPPORTED. */

#include "xilinx/xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    XVIDC_VM_640x480_60_P = 0,
    XVIDC_VM_720x480_60_P,
    XVIDC_VM_720x576_50_P,
    XVIDC_VM_1280x720_24_P,
    XVIDC_VM_1280x720_25_P,
    XVIDC_VM_1280x720_30_P,
    XVIDC_VM_1280x720_50_P,
    XVIDC_VM_1280x720_60_P,
    XVIDC_VM_1920x1080_24_P,
    XVIDC_VM_1920x1080_25_P,
    XVIDC_VM_1920x1080_30_P,
    XVIDC_VM_1920x1080_50_P,
    XVIDC_VM_1920x1080_60_P,
    XVIDC_VM_1920x1080_50_I,
    XVIDC_VM_1920x1080_60_I,
    XVIDC_VM_3840x2160_24_P,
    XVIDC_VM_3840x2160_25_P,
    XVIDC_VM_3840x2160_30_P,
    XVIDC_VM_3840x2160_50_P,
    XVIDC_VM_3840x2160_60_P,
    XVIDC_VM_4096x2160_24_P,
    XVIDC_VM_4096x2160_25_P,
    XVIDC_VM_4096x2160_30_P,
    XVIDC_VM_4096x2160_50_P,
    XVIDC_VM_4096x2160_60_P,
    XVIDC_VM_NUM_SUPPORTED,
    XVIDC_VM_NOT_SUPPORTED = 211
} XVidC_VideoMode;

/* Frame rates are whole frames (fields for interlaced modes) per second. */
typedef enum {
    XVIDC_FR_UNKNOWN = 22,
    XVIDC_FR_24HZ = 24,
    XVIDC_FR_25HZ = 25,
    XVIDC_FR_30HZ = 30,
    XVIDC_FR_50HZ = 50,
    XVIDC_FR_60HZ = 60,
    XVIDC_FR_100HZ = 100,
    XVIDC_FR_120HZ = 120
} XVidC_FrameRate;

/* Stream colour formats, and the memory formats of the frame-buffer DMAs. */
typedef enum {
    XVIDC_CSF_RGB = 0,
    XVIDC_CSF_YCRCB_444 = 1,
    XVIDC_CSF_YCRCB_422 = 2,
    XVIDC_CSF_YCRCB_420 = 3,
    XVIDC_CSF_MEM_Y_UV8 = 18,
    XVIDC_CSF_MEM_Y_UV8_420 = 19,
    XVIDC_CSF_MEM_Y_UV10 = 22,
    XVIDC_CSF_MEM_Y_UV10_420 = 23,
    XVIDC_CSF_NOT_SUPPORTED = 68
} XVidC_ColorFormat;

typedef enum {
    XVIDC_BPC_6 = 6,
    XVIDC_BPC_8 = 8,
    XVIDC_BPC_10 = 10,
    XVIDC_BPC_12 = 12,
    XVIDC_BPC_16 = 16
} XVidC_ColorDepth;

typedef enum {
    XVIDC_PPC_1 = 1,
    XVIDC_PPC_2 = 2,
    XVIDC_PPC_4 = 4,
    XVIDC_PPC_8 = 8
} XVidC_PixelsPerClock;

/* Raster timing; vertical values of interlaced modes are those of one field
 * (F0 the first, F1 the second). Polarity 1 is positive. */
typedef struct {
    u16 HActive;
    u16 HFrontPorch;
    u16 HSyncWidth;
    u16 HBackPorch;
    u16 HTotal;
    u8 HSyncPolarity;
    u16 VActive;
    u16 F0PVFrontPorch;
    u16 F0PVSyncWidth;
    u16 F0PVBackPorch;
    u16 F0PVTotal;
    u16 F1VFrontPorch;
    u16 F1VSyncWidth;
    u16 F1VBackPorch;
    u16 F1VTotal;
    u8 VSyncPolarity;
} XVidC_VideoTiming;

typedef struct {
    XVidC_ColorFormat ColorFormatId;
    XVidC_ColorDepth ColorDepth;
    XVidC_PixelsPerClock PixPerClk;
    XVidC_FrameRate FrameRate;
    u8 IsInterlaced;
    XVidC_VideoMode VmId;
    XVidC_VideoTiming Timing;
} XVidC_VideoStream;

/* The mode of a size, frame rate and scan. Height is the frame's height
 * (twice the field's active lines for an interlaced mode).
 * XVIDC_VM_NOT_SUPPORTED when the table has no such mode. */
XVidC_VideoMode XVidC_GetVideoModeId(u32 Width, u32 Height, u32 FrameRate, u8 IsInterlaced);

/* The timing of a mode; NULL for an id without a mode. */
const XVidC_VideoTiming* XVidC_GetTimingInfo(XVidC_VideoMode VmId);

#ifdef __cplusplus
}
#endif
