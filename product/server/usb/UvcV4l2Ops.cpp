/*
 * Wraps the V4L2 and UVC gadget requests in static calls on a descriptor that the caller keeps and
 * hands back to CloseVideoDevice; apart from the logger no state is held here. A capture node is
 * opened, given its format and frame rate, then its buffers are requested, mapped and queued
 * before streaming starts, because a driver refuses a new format once buffers exist. Frames then
 * circulate through DequeBuffer and EnqueBuffer. Teardown runs in reverse. The output node follows
 * the same path without mappings, and also carries the gadget's events and the responses to them.
 */
#include "usb/UvcV4l2Ops.h"

#include "v4l2/v4l2_backend.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

log4cpp::Category& UvcV4l2Ops::m_Log = log4cpp::Category::getInstance("qrl.usbuvcv4l2ops");

namespace {

// The capabilities that describe the node itself.
uint32_t NodeCaps(const v4l2_capability& cap)
{
    // device_caps is valid only when the driver sets V4L2_CAP_DEVICE_CAPS; without that flag the
    // device-wide word is all there is.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// A failed call that left errno at 0 still yields a negative result: errno 19 gives -19, errno 0
// gives -1.
int Error() { return errno ? -errno : -1; }

} // namespace

// Common part of both open calls. kind only words the log lines, and caps is written on success
// alone. A node that opens but does not answer the query is closed here, so -1 leaves no
// descriptor behind.
int UvcV4l2Ops::OpenVideoDevice(const std::string& path, uint32_t& caps, const char* kind)
{
    const int fd = V4l2Backend::Open(path.c_str(), O_RDWR);
    if (fd < 0) {
        m_Log.error("Open %s device %s failed", kind, path.c_str());
        return -1;
    }
    v4l2_capability cap{};
    if (V4l2Backend::Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        m_Log.error("query %s device %s failed", kind, path.c_str());
        V4l2Backend::Close(fd);
        return -1;
    }
    // The device-wide word; telling a camera's nodes apart is left to IsCaptureVideoDevice, which
    // looks at NodeCaps.
    caps = cap.capabilities;
    return fd;
}

int UvcV4l2Ops::OpenCaptureVideoDevice(const std::string& path)
{
    uint32_t caps = 0;
    const int fd = OpenVideoDevice(path, caps, "capture");
    if (fd < 0)
        return -1;
    // missing is both the verdict and the log format: the first absent capability picks the text,
    // nullptr means both are there. Streaming is required too, since MMAP buffers exist only for
    // streaming I/O.
    const char* missing = !(caps & V4L2_CAP_VIDEO_CAPTURE) ? "%s can't capture"
                          : !(caps & V4L2_CAP_STREAMING)   ? "%s can't streaming"
                                                           : nullptr;
    if (missing) {
        m_Log.error(missing, path.c_str());
        V4l2Backend::Close(fd);
        return -1;
    }
    m_Log.debug("Open capture device %s successful", path.c_str());
    return fd;
}

int UvcV4l2Ops::OpenOutputVideoDevice(const std::string& path)
{
    uint32_t caps = 0;
    const int fd = OpenVideoDevice(path, caps, "output ");
    if (fd < 0)
        return -1;
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
        m_Log.error("%s can't output", path.c_str());
        V4l2Backend::Close(fd);
        return -1;
    }
    m_Log.debug("Open output  device %s successful", path.c_str());
    return fd;
}

// Probes a path without keeping it open: the descriptor is closed before the answer is judged. A
// path that cannot be opened or queried counts as no capture device.
bool UvcV4l2Ops::IsCaptureVideoDevice(const std::string& path)
{
    const int fd = V4l2Backend::Open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    v4l2_capability cap{};
    const int r = V4l2Backend::Ioctl(fd, VIDIOC_QUERYCAP, &cap);
    V4l2Backend::Close(fd);
    if (r < 0)
        return false;
    const uint32_t caps = NodeCaps(cap);
    // A UVC camera may register a video node and a metadata node with the same device-wide
    // capabilities. Only device_caps separates them, so the metadata test applies where the driver
    // supplies it; otherwise the capture bit alone decides.
    if (cap.capabilities & V4L2_CAP_DEVICE_CAPS)
        return (caps & V4L2_CAP_VIDEO_CAPTURE) && !(caps & V4L2_CAP_META_CAPTURE);
    return caps & V4L2_CAP_VIDEO_CAPTURE;
}

// Uses the capability query as a probe, since it changes nothing on the device. A failure such as
// EINTR says nothing about removal and still counts as present.
bool UvcV4l2Ops::CheckUvcDevice(int fd)
{
    v4l2_capability cap{};
    if (V4l2Backend::Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0)
        return errno != EIO && errno != ENODEV;
    return true;
}

// Accepts the -1 of a failed open and does nothing with it.
void UvcV4l2Ops::CloseVideoDevice(int fd)
{
    if (fd >= 0)
        V4l2Backend::Close(fd);
}

// Expects buffers to be empty: entries are appended in index order, and EnqueCaptureVideoBuffers
// takes the position as the index. When a query or a mapping fails midway, the entries already
// mapped stay in buffers, where UninitCaptureVideoBuffers finds them.
int UvcV4l2Ops::ReqCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers, unsigned count)
{
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (V4l2Backend::Ioctl(fd, VIDIOC_REQBUFS, &req) < 0) {
        // Copied at once, because the logging call may change errno before it is returned.
        const int e = errno;
        m_Log.error("Request capture video buffers failed: %s (%d)", std::strerror(e), e);
        return -e;
    }
    // The driver writes back the number it granted, which may differ from count: a request for 4
    // may give 2. The loop below follows the granted number.
    if (req.count == 0) {
        m_Log.error("There are no valid buffers");
        return -1;
    }
    for (unsigned i = 0; i < req.count; ++i) {
        auto b = std::make_shared<UvcFrameBuf_t>();
        b->buf.index = i;
        b->buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->buf.memory = V4L2_MEMORY_MMAP;
        if (V4l2Backend::Ioctl(fd, VIDIOC_QUERYBUF, &b->buf) < 0) {
            const int e = errno;
            m_Log.error("Query capture video buffers failed: %s (%d)", std::strerror(e), e);
            return -EINVAL;
        }
        // The offset filled in by the query is a token that selects buffer i on this descriptor,
        // not a place in a file.
        b->start = V4l2Backend::Mmap(b->buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b->buf.m.offset);
        if (b->start == MAP_FAILED) {
            const int e = errno;
            m_Log.error("Unable to map capture video buffer %u: %s (%d)", i, std::strerror(e), e);
            return -EINVAL;
        }
        // Kept apart from buf because EnqueCaptureVideoBuffers resets that record, while munmap
        // needs the mapped size later.
        b->length = b->buf.length;
        buffers.push_back(b);
    }
    m_Log.debug("Request %u capture buffers successful", req.count);
    return 0;
}

// Gives the driver the mapped buffers to fill. It stops at the first failure and leaves those
// already queued with the driver.
int UvcV4l2Ops::EnqueCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers)
{
    for (size_t i = 0; i < buffers.size(); ++i) {
        v4l2_buffer& b = buffers[i]->buf;
        // The record may still hold the results of the query or of an earlier dequeue, so it is
        // rebuilt from zero before each request.
        b = v4l2_buffer{};
        b.index = static_cast<uint32_t>(i);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (V4l2Backend::Ioctl(fd, VIDIOC_QBUF, &b) < 0) {
            const int e = errno;
            m_Log.error("Enque capture video buffers failed : %s (%d)", std::strerror(e), e);
            return -e;
        }
    }
    return 0;
}

int UvcV4l2Ops::InitCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers, unsigned count)
{
    // The || keeps the order and skips queuing when the request failed; either error becomes a
    // plain -1.
    if (ReqCaptureVideoBuffers(fd, buffers, count) < 0 || EnqueCaptureVideoBuffers(fd, buffers) < 0)
        return -1;
    m_Log.debug("Init capture video buffers successful");
    return 0;
}

// The mappings go before the request with count 0, because a driver without support for orphaned
// buffers refuses to free memory that is still mapped.
int UvcV4l2Ops::UninitCaptureVideoBuffers(int fd, UvcFrameBufs_t& buffers)
{
    for (const auto& b : buffers)
        if (V4l2Backend::Munmap(b->start, b->length) < 0) {
            m_Log.error("munmap failed");
            return Error();
        }
    buffers.clear();
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (V4l2Backend::Ioctl(fd, VIDIOC_REQBUFS, &req) < 0)
        return Error();
    m_Log.debug("Uninit capture video buffers successful");
    return 0;
}

// With USERPTR the driver allocates no frame memory: the request sets the mode and the number of
// slots, and the caller supplies an address and a length with each buffer it queues.
int UvcV4l2Ops::ReqOutputVideoBuffers(int fd, unsigned count)
{
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    req.memory = V4L2_MEMORY_USERPTR;
    if (V4l2Backend::Ioctl(fd, VIDIOC_REQBUFS, &req) < 0) {
        const int e = errno;
        m_Log.error("Request output video buffers failed: %s (%d)", std::strerror(e), e);
        return -e;
    }
    if (req.count == 0) {
        m_Log.error("There are no valid buffers");
        return -1;
    }
    m_Log.debug("Request %u output buffers successful", req.count);
    return 0;
}

int UvcV4l2Ops::InitOutputVideoBuffers(int fd, unsigned count)
{
    const int r = ReqOutputVideoBuffers(fd, count);
    m_Log.debug("Init output video buffers successful");
    return r;
}

int UvcV4l2Ops::UninitOutputVideoBuffers(int fd)
{
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    req.memory = V4L2_MEMORY_USERPTR;
    if (V4l2Backend::Ioctl(fd, VIDIOC_REQBUFS, &req) < 0) {
        const int e = errno;
        m_Log.error("Uninit output video buffers failed %s (%d)", std::strerror(e), e);
        return -e;
    }
    m_Log.debug("Uninit output video buffers successful");
    return 0;
}

// Switching off also takes the queued buffers back from the driver, so they have to be queued
// again before the next start.
int UvcV4l2Ops::EnableStreaming(int fd, uint32_t type, bool on, const char* side)
{
    // Both stream requests take a pointer to an int, hence the copy of the unsigned type.
    int t = static_cast<int>(type);
    if (V4l2Backend::Ioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &t) < 0) {
        const int e = errno;
        m_Log.error("%s %s stream failed: %s (%d)", on ? "Enable" : "Disable", side, std::strerror(e), e);
        return -e;
    }
    m_Log.debug("%s %s stream successful", on ? "Enable" : "Disable", side);
    return 0;
}

int UvcV4l2Ops::EnableCaptureStreaming(int fd, bool on)
{
    return EnableStreaming(fd, V4L2_BUF_TYPE_VIDEO_CAPTURE, on, "capture");
}

int UvcV4l2Ops::EnableOutputStreaming(int fd, bool on)
{
    return EnableStreaming(fd, V4L2_BUF_TYPE_VIDEO_OUTPUT, on, "output");
}

// Dequeuing fills in buffer with the index and the bytes used; the caller sets type and memory
// beforehand in both directions.
int UvcV4l2Ops::QueueBuffer(int fd, bool enqueue, v4l2_buffer& buffer)
{
    if (V4l2Backend::Ioctl(fd, enqueue ? VIDIOC_QBUF : VIDIOC_DQBUF, &buffer) < 0) {
        const int e = errno;
        m_Log.error("Unable to %s buffer: %s (%d)", enqueue ? "enque" : "deque", std::strerror(e), e);
        return -e;
    }
    return 0;
}

int UvcV4l2Ops::EnqueBuffer(int fd, v4l2_buffer& buffer)
{
    return QueueBuffer(fd, true, buffer);
}

int UvcV4l2Ops::DequeBuffer(int fd, v4l2_buffer& buffer)
{
    return QueueBuffer(fd, false, buffer);
}

int UvcV4l2Ops::DequeEvent(int fd, v4l2_event& event)
{
    if (V4l2Backend::Ioctl(fd, VIDIOC_DQEVENT, &event) < 0) {
        const int e = errno;
        m_Log.error("Deque event failed: %s (%d)", std::strerror(e), e);
        return -e;
    }
    return 0;
}

// A subscription belongs to the descriptor, so DequeEvent has to be called on the same fd.
int UvcV4l2Ops::SubscribeEvent(int fd, uint32_t type)
{
    v4l2_event_subscription sub{};
    sub.type = type;
    return V4l2Backend::Ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0 ? Error() : 0;
}

int UvcV4l2Ops::UnsubscribeEvent(int fd, uint32_t type)
{
    v4l2_event_subscription sub{};
    sub.type = type;
    return V4l2Backend::Ioctl(fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) < 0 ? Error() : 0;
}

int UvcV4l2Ops::SendResponse(int fd, const UvcReqData_t& response)
{
    // The request takes a pointer to writable data, so it gets a copy and response stays const.
    UvcReqData_t copy = response;
    if (V4l2Backend::Ioctl(fd, UVCIOC_SEND_RESPONSE, &copy) < 0) {
        const int e = errno;
        m_Log.error("Send response failed: %s (%d)", std::strerror(e), e);
        return -e;
    }
    return 0;
}

// Queries the control before writing it, so that an absent or disabled control is told apart from
// a failed write. Another id or a disabled control gives -EINVAL, a failed request -1.
int UvcV4l2Ops::SetControl(int fd, int value, uint32_t id)
{
    if (id != V4L2_BRIGHTNESS_ID)
        return -EINVAL;
    v4l2_queryctrl query{};
    query.id = id;
    if (V4l2Backend::Ioctl(fd, VIDIOC_QUERYCTRL, &query) < 0) {
        const int e = errno;
        if (e == EINVAL)
            m_Log.error("V4L2_CID_BRIGHTNESS error: %s (%d)", std::strerror(e), e);
        else
            m_Log.error("VIDIOC_QUERYCTRL failed: %s (%d)", std::strerror(e), e);
        return -1;
    }
    if (query.flags & V4L2_CTRL_FLAG_DISABLED) {
        m_Log.error("V4L2_CID_BRIGHTNESS is not supported.");
        return -EINVAL;
    }
    v4l2_control control{};
    control.id = id;
    control.value = value;
    if (V4l2Backend::Ioctl(fd, VIDIOC_S_CTRL, &control) < 0) {
        const int e = errno;
        m_Log.error("VIDIOC_S_CTRL failed: %s (%d)", std::strerror(e), e);
        return -1;
    }
    m_Log.debug("Brightness control changed to value = 0x%x", value);
    return 0;
}

int UvcV4l2Ops::SetFrameRate(int fd, const v4l2_fract& rate)
{
    if (rate.numerator == 0 || rate.denominator == 0) {
        m_Log.error("unable to set frame rate: %u/%u, error: %s (%d)", rate.numerator, rate.denominator,
                    std::strerror(EINVAL), EINVAL);
        return -EINVAL;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 wants the time per frame, the inverse of a rate, so the parts change places: 30/1
    // frames per second becomes 1/30 second.
    parm.parm.capture.timeperframe.numerator = rate.denominator;
    parm.parm.capture.timeperframe.denominator = rate.numerator;
    if (V4l2Backend::Ioctl(fd, VIDIOC_S_PARM, &parm) < 0) {
        const int e = errno;
        m_Log.error("unable to set frame rate: %u/%u, error: %s (%d)", rate.numerator, rate.denominator,
                    std::strerror(e), e);
        return -e;
    }
    m_Log.debug("Setting current framerate: %u/%u", rate.numerator, rate.denominator);
    return 0;
}

int UvcV4l2Ops::SetFormat(int fd, v4l2_format& format)
{
    // Taken before the call, so that the failure log names the requested format. The driver may
    // adjust the structure; on success the caller's format and the log show what it chose.
    const std::string fourcc = GetFourCCStr(format.fmt.pix.pixelformat);
    if (V4l2Backend::Ioctl(fd, VIDIOC_S_FMT, &format) < 0) {
        const int e = errno;
        m_Log.error("Unable to set format: %s, error: %s (%d)", fourcc.c_str(), std::strerror(e), e);
        return -e;
    }
    m_Log.debug("Setting current format: %s %ux%u", GetFourCCStr(format.fmt.pix.pixelformat).c_str(),
                format.fmt.pix.width, format.fmt.pix.height);
    return 0;
}

// Only logs the current capture format; the caller learns the outcome, not the format.
int UvcV4l2Ops::GetFormat(int fd)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (V4l2Backend::Ioctl(fd, VIDIOC_G_FMT, &format) < 0) {
        m_Log.error("Get format failed");
        return Error();
    }
    m_Log.debug("Getting current format: %s %ux%u", GetFourCCStr(format.fmt.pix.pixelformat).c_str(),
                format.fmt.pix.width, format.fmt.pix.height);
    return 0;
}

// The first character sits in the lowest byte: 0x47504A4D yields 0x4D, 0x4A, 0x50, 0x47, which
// reads "MJPG".
std::string UvcV4l2Ops::GetFourCCStr(uint32_t code)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((code >> (8 * i)) & 0xff);
    return text;
}
