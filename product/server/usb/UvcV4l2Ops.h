#pragma once
// The V4L2 requests of the UVC function, each logged with its outcome: the
// camera's capture node (capabilities, MMAP buffers, streaming, format,
// frame rate, brightness) and the UVC gadget's output node (USERPTR
// buffers, streaming, gadget events and responses). Integers are 0 or the
// failing request's negative error number unless stated.

#include <linux/videodev2.h>
#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace log4cpp { class Category; }

using UvcReqData_t = uvc_request_data;

// One capture buffer: its V4L2 record and where it is mapped.
struct UvcFrameBuf_t {
    v4l2_buffer buf{};
    void* start = nullptr;
    size_t length = 0;
};
using UvcFrameBufs_t = std::vector<std::shared_ptr<UvcFrameBuf_t>>;

class UvcV4l2Ops {
public:
    static constexpr uint32_t V4L2_BRIGHTNESS_ID = V4L2_CID_BRIGHTNESS; // 0x980900

    // A descriptor, or -1.
    static int OpenCaptureVideoDevice(const std::string& path);
    static int OpenOutputVideoDevice(const std::string& path);
    // A camera's video node, not its metadata node.
    static bool IsCaptureVideoDevice(const std::string& path);
    // False only when the node is gone (EIO, ENODEV).
    static bool CheckUvcDevice(int fd);
    static void CloseVideoDevice(int fd);

    static int ReqCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers, unsigned count);
    static int EnqueCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers);
    static int InitCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers, unsigned count);
    static int UninitCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers);
    static int ReqOutputVideoBuffers(int fd, unsigned count);
    static int InitOutputVideoBuffers(int fd, unsigned count);
    static int UninitOutputVideoBuffers(int fd);
    static int EnableCaptureStreaming(int fd, bool on);
    static int EnableOutputStreaming(int fd, bool on);
    static int EnqueBuffer(int fd, v4l2_buffer& buffer);
    static int DequeBuffer(int fd, v4l2_buffer& buffer);
    static int QueueBuffer(int fd, bool enqueue, v4l2_buffer& buffer);

    static int DequeEvent(int fd, v4l2_event& event);
    static int SubscribeEvent(int fd, uint32_t type);
    static int UnsubscribeEvent(int fd, uint32_t type);
    static int SendResponse(int fd, const UvcReqData_t& response);

    // Only the brightness control; the value reaches the camera unscaled.
    static int SetControl(int fd, int value, uint32_t id);
    // rate: frames per second as numerator / denominator; a zero part changes nothing.
    static int SetFrameRate(int fd, const v4l2_fract& rate);
    static int SetFormat(int fd, v4l2_format& format);
    static int GetFormat(int fd);
    static std::string GetFourCCStr(uint32_t code);

    static log4cpp::Category& m_Log;

private:
    static int OpenVideoDevice(const std::string& path, uint32_t& caps, const char* kind);
    static int EnableStreaming(int fd, uint32_t type, bool on, const char* side);
};
