#pragma once
// The kernel's V4L2 video nodes on the simulated board, served with the
// kernel's structures and results (linux/videodev2.h, linux/usb/g_uvc.h):
//
//   a camera (uvcvideo): a capture node (video capture and streaming, MMAP
//   buffers) and its metadata node, both carrying the camera's modalias.
//   While streaming, each queued buffer is filled with a test frame of the
//   set format and becomes ready to dequeue one frame interval after the
//   previous one (the set interval: the video source of the simulated
//   board). A frame starts with its sequence number (32 bits, little
//   endian); the rest of its bytes hold the sequence's low byte
//   (SimBoard::UvcStreaming). A camera made with a stream function (one
//   imported over USB/IP) has no source of its own: the node tells the
//   function when it starts and stops streaming, and each frame delivered
//   (Deliver) fills the oldest queued buffer, or is dropped without one.
//
//   a bound UVC gadget function: the output node (video output, USERPTR
//   buffers, "function_name" attribute). Buffers queued while the output
//   streams are sent at once (the model reads the frame's first bytes at
//   the user pointer) and are ready to dequeue again. UVC gadget events are
//   queued by tests or the gadget model and delivered when subscribed;
//   UVCIOC_SEND_RESPONSE is recorded.
//
// S_FMT, S_PARM and S_CTRL on a capture node are recorded and applied.
// Both kinds of nodes are published to SimBoard::Udev under "video4linux".
// Descriptors are real ones of the process (eventfd) that no other code
// reads as video nodes; poll readiness comes from the model (POLLIN: a
// filled capture buffer, POLLOUT: a sent output buffer, POLLPRI: an event,
// POLLERR: the device is gone). Thread-safe.

#include <linux/videodev2.h>
#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <poll.h>

#include "simboard/V4l2CameraFormat.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace SimBoard {

// A buffer the output node sent to the host.
struct V4l2SentFrame {
    uint32_t index = 0;
    unsigned long userptr = 0;
    uint32_t bytesused = 0;
    uint32_t sequence = 0; // the frame's first four bytes
};

class V4l2Dev {
public:
    // Called under the model's lock (note and wake only): the capture node
    // at a board path starts (on) or stops streaming the format and the
    // interval (100 ns units).
    using StreamFn = std::function<void(const std::string& node, bool on, const v4l2_pix_format& format,
                                        uint32_t interval)>;

    static V4l2Dev& Instance();

    // The board side (models and tests).
    // A camera's capture node and metadata node below the USB interface's
    // sysfs path; the capture node's board path ("/dev/videoN"). With a
    // stream function, the frames come through Deliver.
    std::string AddCamera(const std::string& interfaceSyspath, uint16_t vendor, uint16_t product,
                          const std::vector<V4l2CameraFormat>& formats, StreamFn stream = nullptr);
    // A frame for the streaming capture node of such a camera; false when
    // it was dropped (no buffer queued, the node not streaming).
    bool Deliver(const std::string& node, const std::vector<uint8_t>& frame);
    // The camera's nodes go (udev "remove"); open descriptors answer ENODEV.
    void RemoveCameras(const std::string& interfaceSyspath);
    // The output node of a bound UVC function ("uvc.<instance>").
    std::string AddGadgetOutput(const std::string& functionName);
    void RemoveGadgetOutput(const std::string& functionName);
    // Forgets every node (only when no user of the model is left).
    void Reset();
    // The board path of the node of a UVC function, "" when none.
    std::string OutputNode(const std::string& functionName) const;
    std::vector<std::string> Nodes() const;
    // The output nodes with their functions' names.
    std::map<std::string, std::string> Outputs() const;

    // Gadget events on an output node: delivered (true) only when subscribed.
    bool QueueEvent(const std::string& node, uint32_t type, const void* data = nullptr, size_t length = 0);
    bool Setup(const std::string& node, const usb_ctrlrequest& request);
    bool Data(const std::string& node, const std::vector<uint8_t>& bytes);
    std::vector<uint32_t> Subscriptions(const std::string& node) const;
    std::vector<uvc_request_data> Responses(const std::string& node) const;
    std::vector<V4l2SentFrame> Sent(const std::string& node) const;

    // What was set on a capture node.
    std::vector<v4l2_format> FormatsSet(const std::string& node) const;
    std::vector<v4l2_streamparm> ParmsSet(const std::string& node) const;
    std::vector<v4l2_control> ControlsSet(const std::string& node) const;
    void DisableBrightness(const std::string& node, bool disabled);

    // Buffers granted at most by REQBUFS (10 at start).
    void SetBufferLimit(const std::string& node, unsigned count);
    // The next `times` ioctls of the request on the node fail with the error.
    void FailIoctl(const std::string& node, unsigned long request, int error, int times = 1);
    // The next `times` waits return -1 with the error at once.
    void FailPolls(int error, int times = 1);
    bool Streaming(const std::string& node) const;
    // Buffers queued by the user and not yet dequeued.
    int Queued(const std::string& node) const;

    // The process side: same arguments and results as open(2), close(2),
    // ioctl(2), mmap(2), munmap(2) and poll(2).
    int Open(const std::string& path, int flags);
    int Close(int fd);
    bool Owns(int fd) const;
    int Ioctl(int fd, unsigned long request, void* arg);
    void* Mmap(size_t length, int prot, int flags, int fd, off_t offset);
    int Munmap(void* address, size_t length);
    int Poll(pollfd* fds, nfds_t count, int timeoutMs);

    struct State;

private:
    V4l2Dev();
    State* m_State;
};

} // namespace SimBoard
