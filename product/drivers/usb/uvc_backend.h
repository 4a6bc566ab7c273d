#pragma once
// What lies below the USB video helpers: libuvc's context and camera look-up,
// and a camera's format and frame descriptors read without streaming. On the
// board uvc_init and uvc_find_device reach Debian's libuvc; the descriptors
// come from the VideoStreaming class-specific bytes of the camera's libusb
// configuration descriptor (opening the camera with libuvc would take its
// control interface from the kernel driver). On the simulated board the
// cameras are the video devices of SimBoard::UsbHost; contexts and devices
// handed out then mean nothing to the real library. One parser serves both.

#include <libusb.h>
#include <libuvc/libuvc.h>

#include <array>
#include <cstdint>
#include <vector>

namespace UvcBackend {

// One frame descriptor (VS_FRAME_UNCOMPRESSED 0x05, VS_FRAME_MJPEG 0x07,
// VS_FRAME_FRAME_BASED 0x11). Intervals are in 100 ns units: a discrete
// list, or (frameIntervalType 0) a continuous range min/max/step.
struct FrameDesc {
    uint8_t subtype = 0;
    uint8_t frameIndex = 0;
    uint8_t capabilities = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t minBitRate = 0;
    uint32_t maxBitRate = 0;
    uint32_t maxVideoFrameBufferSize = 0;
    uint32_t defaultFrameInterval = 0;
    uint8_t frameIntervalType = 0;
    uint32_t minFrameInterval = 0;
    uint32_t maxFrameInterval = 0;
    uint32_t frameIntervalStep = 0;
    uint32_t bytesPerLine = 0; // frame based only
    std::vector<uint32_t> intervals;
};

// One format descriptor (VS_FORMAT_UNCOMPRESSED 0x04, VS_FORMAT_MJPEG 0x06,
// VS_FORMAT_FRAME_BASED 0x10) with its frames in descriptor order.
struct FormatDesc {
    uint8_t subtype = 0;
    uint8_t formatIndex = 0;
    uint8_t numFrameDescriptors = 0;
    std::array<uint8_t, 16> guid{};  // uncompressed and frame based
    uint8_t bitsPerPixelOrFlags = 0; // bBitsPerPixel, or bmFlags of MJPEG
    uint8_t defaultFrameIndex = 0;
    uint8_t aspectRatioX = 0;
    uint8_t aspectRatioY = 0;
    uint8_t interlaceFlags = 0;
    uint8_t copyProtect = 0;
    std::vector<FrameDesc> frames;
};

// uvc_init without a libusb context.
uvc_error_t Init(uvc_context_t** context);
void Exit(uvc_context_t* context);
// The first camera of the ids (0 matches any), as uvc_find_device.
uvc_error_t FindDevice(uvc_context_t* context, int vendor, int product, const char* serial, uvc_device_t** device);
void UnrefDevice(uvc_device_t* device);
// The camera's formats, in descriptor order; an empty list when it has none.
uvc_error_t GetFormatDescs(uvc_device_t* device, std::vector<FormatDesc>* formats);
const char* StrError(uvc_error_t error);

// The formats of every VideoStreaming interface of the configuration.
std::vector<FormatDesc> ParseFormats(const libusb_config_descriptor* config);
// The formats held by the class-specific bytes of one VideoStreaming
// interface. A descriptor too short for its fields, or longer than the bytes
// left, ends the walk.
std::vector<FormatDesc> ParseVideoStreaming(const unsigned char* bytes, int length);

} // namespace UvcBackend
