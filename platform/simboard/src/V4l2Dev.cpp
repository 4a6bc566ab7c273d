/*
 * Simulates V4L2 video nodes inside the process: a camera's capture and metadata nodes, and the
 * output node of a UVC gadget. Open hands out a real descriptor mapped to a shared Node, and
 * Ioctl, Mmap and Poll look the Node up by it and act on its buffers, events and settings. Capture
 * buffers are filled by the clock or through Deliver, while output buffers are recorded as sent
 * and returned at once. One mutex guards all of this state, and a condition variable wakes Poll
 * when it changes. Other methods add and remove nodes, inject failures and read back what was
 * requested.
 */
#include "simboard/V4l2Dev.h"

#include "simboard/Udev.h"
#include "simboard/UvcStreaming.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace SimBoard {

namespace {

using Clock = std::chrono::steady_clock;

// The offset is a token that Mmap shifts back into an index, not a position in memory, so buffers
// longer than 64 KiB do not collide.
constexpr unsigned kOffsetShift = 16; // mmap offset of buffer i: i << 16
constexpr int32_t kBrightnessDefault = 128;

enum class Kind { Capture, Meta, Output };
// A buffer goes from User to Queued by QBUF, to Done when it is filled or sent, and back to User
// by DQBUF. An output buffer queued while streaming goes straight to Done, and STREAMOFF puts them
// all back to User.
enum class BufState { User, Queued, Done };

struct Buffer {
    std::unique_ptr<uint8_t[]> memory; // capture buffers only
    // For capture the allocated size, taken from sizeimage at REQBUFS; for output the length the
    // caller gave at QBUF.
    uint32_t length = 0;
    BufState state = BufState::User;
    // The caller's own address, set for output buffers. It is not owned here and must stay
    // readable until the buffer is sent.
    unsigned long userptr = 0;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
};

// One simulated device. The node table and each open descriptor share ownership, so a removed node
// lives on until its last descriptor is closed. All descriptors of a node see the same queue,
// format and stream state.
struct Node {
    Kind kind = Kind::Capture;
    std::string path;
    std::string syspath;
    std::string parent;   // camera: the USB interface's sysfs path
    std::string function; // output: "uvc.<instance>"
    std::vector<V4l2CameraFormat> formats;
    V4l2Dev::StreamFn stream; // camera: where its frames come from, when not from the node
    v4l2_pix_format fmt{};
    // In units of 100 ns, so 333333 is about 30 frames a second.
    uint32_t interval = 333333;
    // Set on removal. Ioctl then fails with ENODEV and Poll reports POLLERR and POLLHUP.
    bool gone = false;
    bool streaming = false;
    unsigned limit = 10;
    std::vector<Buffer> buffers;
    // This and done hold indexes into buffers, oldest first. An index is in at most one of the
    // two, in agreement with the buffer's state.
    std::deque<uint32_t> queued;
    std::deque<uint32_t> done;
    // When the next clock-driven frame is due; unused for a camera that has a stream function.
    Clock::time_point nextDue;
    // Runs on across STREAMOFF and STREAMON, so frame numbers do not start again at 0.
    uint32_t sequence = 0;
    std::vector<uint32_t> subscriptions;
    std::deque<v4l2_event> events;
    uint32_t eventSequence = 0;
    // From here to controlsSet: the requests as callers made them, in order, for the methods that
    // read them back.
    std::vector<uvc_request_data> responses;
    std::vector<V4l2SentFrame> sent;
    std::vector<v4l2_format> formatsSet;
    std::vector<v4l2_streamparm> parmsSet;
    std::vector<v4l2_control> controlsSet;
    int32_t brightness = kBrightnessDefault;
    // Changes only the flag that QUERYCTRL reports; S_CTRL and G_CTRL do not look at it.
    bool brightnessDisabled = false;
    // A negative count fails without end, and 0 lets the request through.
    std::map<unsigned long, std::pair<int, int>> failures; // request -> error, times
};

using NodePtr = std::shared_ptr<Node>;

uint32_t FrameBytes(const v4l2_pix_format& f)
{
    return UvcStreaming::FrameBytes(f.pixelformat, f.width, f.height);
}

void SetFrame(Node& n, const V4l2CameraFormat& format, const V4l2FrameSize& frame)
{
    // sizeimage is two bytes a pixel for MJPEG too, so a test frame, a quarter of that, fits its
    // buffer. The interval goes back to the size's first one, which undoes an earlier S_PARM.
    n.fmt = v4l2_pix_format{};
    n.fmt.width = frame.width;
    n.fmt.height = frame.height;
    n.fmt.pixelformat = format.fourcc;
    n.fmt.field = V4L2_FIELD_NONE;
    n.fmt.bytesperline = format.fourcc == V4L2_PIX_FMT_MJPEG ? 0 : frame.width * 2;
    n.fmt.sizeimage = frame.width * frame.height * 2;
    n.fmt.colorspace = V4L2_COLORSPACE_SRGB;
    n.interval = frame.intervals.empty() ? 333333 : frame.intervals.front();
}

const V4l2FrameSize* CurrentFrame(const Node& n)
{
    // The result points into n.formats and is null when the current format and size are not among
    // those offered.
    for (const auto& format : n.formats)
        if (format.fourcc == n.fmt.pixelformat)
            for (const auto& frame : format.frames)
                if (frame.width == n.fmt.width && frame.height == n.fmt.height)
                    return &frame;
    return nullptr;
}

Clock::duration Period(const Node& n)
{
    // Tenths of a microsecond become microseconds: 333333 gives 33333. The lower bound of 10 keeps
    // the period at 1 microsecond or more, so nextDue moves forward with each frame.
    return std::chrono::microseconds(std::max<uint32_t>(n.interval, 10) / 10);
}

// The oldest queued capture buffer takes a frame.
void Fill(Node& n, const uint8_t* frame, uint32_t size)
{
    // The caller must make sure that queued is not empty.
    Buffer& b = n.buffers[n.queued.front()];
    n.queued.pop_front();
    b.sequence = n.sequence++;
    // A frame larger than the buffer is cut to fit, and bytesused tells how much was kept.
    b.bytesused = std::min(b.length, size);
    if (frame)
        std::memcpy(b.memory.get(), frame, b.bytesused);
    else
        UvcStreaming::FillTestFrame(b.memory.get(), b.bytesused, b.sequence);
    b.state = BufState::Done;
    n.done.push_back(static_cast<uint32_t>(&b - n.buffers.data()));
}

// Fills the queued capture buffers whose frame time has come (a camera
// whose frames come from elsewhere fills them as they come).
void Advance(Node& n, Clock::time_point now)
{
    if (n.kind != Kind::Capture || !n.streaming || n.gone || n.stream)
        return;
    // Catches up on all frames due since the last call, one buffer for each. If 100 ms have passed
    // at 30 frames a second and two buffers wait, both are filled now and the later frames are
    // lost.
    while (!n.queued.empty() && now >= n.nextDue) {
        Fill(n, nullptr, FrameBytes(n.fmt));
        n.nextDue += Period(n);
    }
    // Without a buffer the camera drops its frames but keeps its pace.
    if (n.queued.empty() && n.nextDue < now)
        n.nextDue = now + Period(n);
}

// Records an output buffer as sent and completes it at once, with no wait for a reader. The first
// four bytes at the caller's address are read as the sequence number, the place where
// FillTestFrame puts it.
void Send(Node& n, uint32_t index)
{
    Buffer& b = n.buffers[index];
    V4l2SentFrame s;
    s.index = index;
    s.userptr = b.userptr;
    s.bytesused = b.bytesused;
    if (b.userptr && b.bytesused >= 4)
        std::memcpy(&s.sequence, reinterpret_cast<const void*>(b.userptr), 4);
    n.sent.push_back(s);
    b.state = BufState::Done;
    n.done.push_back(index);
}

std::string Modalias(uint16_t vendor, uint16_t product)
{
    char text[96];
    std::snprintf(text, sizeof text, "usb:v%04Xp%04Xd0100dcEFdsc02dp01ic0Eisc01ip00in00", vendor, product);
    return text;
}

} // namespace

// The state behind V4l2Dev. The helpers that touch nodes, files or a Node take no lock themselves,
// so callers hold it; the mutex is not recursive, and taking it twice on one thread would
// deadlock.
struct V4l2Dev::State {
    mutable std::mutex lock;
    // Notified when buffers, events or nodes change, so that a waiting Poll looks again.
    std::condition_variable changed;
    std::map<std::string, NodePtr> nodes; // by board path
    // Keeps a node reachable by descriptor after it has left the nodes table.
    std::map<int, NodePtr> files;
    int pollError = 0;
    int pollFailures = 0;

    std::string FreePath() const
    {
        // Gives the lowest unused number, so the path of a removed node is used again. The caller
        // must insert the node before asking for another path, or it gets the same one twice.
        for (int i = 0;; ++i) {
            const std::string path = "/dev/video" + std::to_string(i);
            if (!nodes.count(path))
                return path;
        }
    }
    NodePtr Find(const std::string& path) const
    {
        auto it = nodes.find(path);
        return it == nodes.end() ? nullptr : it->second;
    }
    NodePtr File(int fd) const
    {
        auto it = files.find(fd);
        return it == files.end() ? nullptr : it->second;
    }
    void Publish(const Node& n, const std::map<std::string, std::string>& attributes)
    {
        UdevRecord r;
        r.syspath = n.syspath;
        r.subsystem = "video4linux";
        r.devnode = n.path;
        r.driver = "";
        r.attributes = attributes;
        r.properties = {{"MAJOR", "81"}};
        Udev::Instance().Add(r);
    }
    int Ioctl(Node& n, unsigned long request, void* arg);
    // Tells a camera's frame source that the node starts or stops streaming.
    static void Streams(Node& n, bool on)
    {
        // A stop is passed on only while streaming is still set, so callers clear that flag after
        // this call. The function runs with the lock held and must not call V4l2Dev on the same
        // thread.
        if (n.stream && (on || n.streaming))
            n.stream(n.path, on, n.fmt, n.interval);
    }
};

V4l2Dev& V4l2Dev::Instance()
{
    static V4l2Dev instance;
    return instance;
}

V4l2Dev::V4l2Dev() : m_State(new State) {}

std::string V4l2Dev::AddCamera(const std::string& interfaceSyspath, uint16_t vendor, uint16_t product,
                               const std::vector<V4l2CameraFormat>& formats, StreamFn stream)
{
    std::vector<NodePtr> made;
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        // The capture node comes first, so it gets the lower free number and is the one whose path
        // is returned.
        for (Kind kind : {Kind::Capture, Kind::Meta}) {
            auto n = std::make_shared<Node>();
            n->kind = kind;
            n->path = m_State->FreePath();
            // Dropping the five characters of "/dev/" turns "/dev/video0" into "video0".
            n->syspath = interfaceSyspath + "/video4linux/" + n->path.substr(5);
            n->parent = interfaceSyspath;
            n->formats = formats;
            if (kind == Kind::Capture)
                n->stream = stream;
            // Without a format or frame size fmt stays zero, and so does sizeimage.
            if (!formats.empty() && !formats.front().frames.empty())
                SetFrame(*n, formats.front(), formats.front().frames.front());
            m_State->nodes[n->path] = n;
            made.push_back(n);
        }
    }
    // Published once the lock is released, so code run by Udev can call this object without a
    // deadlock.
    for (const NodePtr& n : made)
        m_State->Publish(*n, {{"name", "USB Webcam"},
                              {"index", n->kind == Kind::Capture ? "0" : "1"},
                              {"device/modalias", Modalias(vendor, product)}});
    return made.front()->path;
}

void V4l2Dev::RemoveCameras(const std::string& interfaceSyspath)
{
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        // Takes both nodes of the camera. Open descriptors still hold them, so gone must be set
        // before the table lets go of them.
        for (auto it = m_State->nodes.begin(); it != m_State->nodes.end();) {
            if (it->second->kind != Kind::Output && it->second->parent == interfaceSyspath) {
                m_State->Streams(*it->second, false);
                it->second->gone = true;
                gone.push_back(it->second->syspath);
                it = m_State->nodes.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Wakes a waiting Poll, which then reports the removed node as an error instead of sleeping on
    // to its deadline.
    m_State->changed.notify_all();
    for (const std::string& syspath : gone)
        Udev::Instance().Remove(syspath);
}

std::string V4l2Dev::AddGadgetOutput(const std::string& functionName)
{
    auto n = std::make_shared<Node>();
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        n->kind = Kind::Output;
        n->path = m_State->FreePath();
        n->syspath = "/sys/devices/platform/sim-udc.0/gadget.0/video4linux/" + n->path.substr(5);
        n->function = functionName;
        m_State->nodes[n->path] = n;
    }
    m_State->Publish(*n, {{"name", "sim-udc.0"}, {"function_name", functionName}});
    return n->path;
}

void V4l2Dev::RemoveGadgetOutput(const std::string& functionName)
{
    std::string syspath;
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        for (auto it = m_State->nodes.begin(); it != m_State->nodes.end(); ++it)
            if (it->second->kind == Kind::Output && it->second->function == functionName) {
                it->second->gone = true;
                syspath = it->second->syspath;
                // Erasing makes the iterator invalid, so the loop has to end here; one call
                // removes one node.
                m_State->nodes.erase(it);
                break;
            }
    }
    m_State->changed.notify_all();
    // The path is empty when no node matched, and then there is nothing to take out of Udev.
    if (!syspath.empty())
        Udev::Instance().Remove(syspath);
}

void V4l2Dev::Reset()
{
    std::lock_guard<std::mutex> g(m_State->lock);
    // Descriptors stay in the files table, so Ioctl on them gives ENODEV rather than EBADF until
    // they are closed.
    for (auto& n : m_State->nodes)
        n.second->gone = true;
    m_State->nodes.clear();
    m_State->pollFailures = 0;
}

std::string V4l2Dev::OutputNode(const std::string& functionName) const
{
    std::lock_guard<std::mutex> g(m_State->lock);
    for (const auto& n : m_State->nodes)
        if (n.second->kind == Kind::Output && n.second->function == functionName)
            return n.first;
    return "";
}

std::map<std::string, std::string> V4l2Dev::Outputs() const
{
    std::lock_guard<std::mutex> g(m_State->lock);
    std::map<std::string, std::string> outputs;
    for (const auto& n : m_State->nodes)
        if (n.second->kind == Kind::Output)
            outputs[n.first] = n.second->function;
    return outputs;
}

std::vector<std::string> V4l2Dev::Nodes() const
{
    std::lock_guard<std::mutex> g(m_State->lock);
    std::vector<std::string> paths;
    for (const auto& n : m_State->nodes)
        paths.push_back(n.first);
    return paths;
}

bool V4l2Dev::QueueEvent(const std::string& node, uint32_t type, const void* data, size_t length)
{
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        NodePtr n = m_State->Find(node);
        // As on a real node, an event of a type nobody subscribed to is dropped; false tells the
        // caller so.
        if (!n || std::find(n->subscriptions.begin(), n->subscriptions.end(), type) == n->subscriptions.end())
            return false;
        v4l2_event e{};
        e.type = type;
        if (data && length)
            std::memcpy(e.u.data, data, std::min(length, sizeof e.u.data));
        // Counts the events queued on this node, whatever their type; a dropped one uses up no
        // number.
        e.sequence = n->eventSequence++;
        n->events.push_back(e);
    }
    m_State->changed.notify_all();
    return true;
}

bool V4l2Dev::Setup(const std::string& node, const usb_ctrlrequest& request)
{
    // The whole zeroed union travels as event data, so bytes the request does not cover read as 0.
    uvc_event e{};
    e.req = request;
    return QueueEvent(node, UVC_EVENT_SETUP, &e, sizeof e);
}

bool V4l2Dev::Data(const std::string& node, const std::vector<uint8_t>& bytes)
{
    uvc_event e{};
    e.data.length = static_cast<int32_t>(bytes.size());
    // An empty payload still queues an event, with length 0.
    if (!bytes.empty())
        std::memcpy(e.data.data, bytes.data(), std::min(bytes.size(), sizeof e.data.data));
    return QueueEvent(node, UVC_EVENT_DATA, &e, sizeof e);
}

// Defines a getter that returns a copy taken under the lock, so the caller can read it while the
// node goes on changing. An unknown or removed path gives an empty list.
#define V4L2DEV_RECORD(Name, Type, Member)                                                                             \
    std::vector<Type> V4l2Dev::Name(const std::string& node) const                                                 \
    {                                                                                                                \
        std::lock_guard<std::mutex> g(m_State->lock);                                                               \
        NodePtr n = m_State->Find(node);                                                                             \
        return n ? n->Member : std::vector<Type>();                                                                  \
    }
V4L2DEV_RECORD(Subscriptions, uint32_t, subscriptions)
V4L2DEV_RECORD(Responses, uvc_request_data, responses)
V4L2DEV_RECORD(Sent, V4l2SentFrame, sent)
V4L2DEV_RECORD(FormatsSet, v4l2_format, formatsSet)
V4L2DEV_RECORD(ParmsSet, v4l2_streamparm, parmsSet)
V4L2DEV_RECORD(ControlsSet, v4l2_control, controlsSet)
#undef V4L2DEV_RECORD

void V4l2Dev::DisableBrightness(const std::string& node, bool disabled)
{
    std::lock_guard<std::mutex> g(m_State->lock);
    if (NodePtr n = m_State->Find(node))
        n->brightnessDisabled = disabled;
}

void V4l2Dev::SetBufferLimit(const std::string& node, unsigned count)
{
    std::lock_guard<std::mutex> g(m_State->lock);
    // Takes effect at the next REQBUFS; buffers already granted stay.
    if (NodePtr n = m_State->Find(node))
        n->limit = count;
}

void V4l2Dev::FailIoctl(const std::string& node, unsigned long request, int error, int times)
{
    std::lock_guard<std::mutex> g(m_State->lock);
    // Replaces an earlier setting for the same request. With times 2 the next two calls fail and
    // the third goes through; a negative value fails until it is set again.
    if (NodePtr n = m_State->Find(node))
        n->failures[request] = {error, times};
}

void V4l2Dev::FailPolls(int error, int times)
{
    std::lock_guard<std::mutex> g(m_State->lock);
    m_State->pollError = error;
    // Counts down over all Poll calls, whichever descriptors they name; a negative value does not
    // run out.
    m_State->pollFailures = times;
}

bool V4l2Dev::Streaming(const std::string& node) const
{
    std::lock_guard<std::mutex> g(m_State->lock);
    NodePtr n = m_State->Find(node);
    return n && n->streaming;
}

int V4l2Dev::Queued(const std::string& node) const
{
    std::lock_guard<std::mutex> g(m_State->lock);
    NodePtr n = m_State->Find(node);
    if (!n)
        return 0;
    int count = 0;
    // Counts filled or sent buffers that were not dequeued yet as well as waiting ones.
    for (const Buffer& b : n->buffers)
        count += b.state != BufState::User;
    return count;
}

int V4l2Dev::Open(const std::string& path, int flags)
{
    (void)flags;
    std::lock_guard<std::mutex> g(m_State->lock);
    NodePtr n = m_State->Find(path);
    if (!n) {
        errno = ENOENT;
        return -1;
    }
    // The eventfd reserves a number that no other open file in the process can have, so it serves
    // as the key. Nothing is read from it or written to it here.
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    m_State->files[fd] = n;
    return fd;
}

int V4l2Dev::Close(int fd)
{
    NodePtr n;
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        auto it = m_State->files.find(fd);
        if (it == m_State->files.end()) {
            errno = EBADF;
            return -1;
        }
        n = it->second;
        // The entry goes before the descriptor is closed. The other way round, a parallel Open
        // could be given the same number and lose its new entry here.
        m_State->files.erase(it);
        // The last user gone: the kernel frees the node's queue.
        bool open = false;
        // The same node may be open through other descriptors, and then its stream goes on.
        for (const auto& f : m_State->files)
            open = open || f.second == n;
        if (!open) {
            // Must come before streaming is cleared, or the frame source would not hear of the
            // stop.
            m_State->Streams(*n, false);
            n->streaming = false;
            n->queued.clear();
            n->done.clear();
            n->subscriptions.clear();
            n->events.clear();
        }
    }
    return ::close(fd);
}

bool V4l2Dev::Deliver(const std::string& node, const std::vector<uint8_t>& frame)
{
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        NodePtr n = m_State->Find(node);
        // The frame is dropped when no buffer waits for it. Nodes without a stream function are
        // refused, since Advance fills those by the clock.
        if (!n || n->kind != Kind::Capture || !n->stream || !n->streaming || n->gone || n->queued.empty())
            return false;
        Fill(*n, frame.data(), static_cast<uint32_t>(frame.size()));
    }
    m_State->changed.notify_all();
    return true;
}

bool V4l2Dev::Owns(int fd) const
{
    std::lock_guard<std::mutex> g(m_State->lock);
    return m_State->files.count(fd) != 0;
}

int V4l2Dev::Ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        NodePtr n = m_State->File(fd);
        if (!n) {
            errno = EBADF;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        auto failure = n->failures.find(request);
        // Removal wins over an injected failure and does not use up its count.
        if (n->gone) {
            errno = ENODEV;
            return -1;
        }
        // The count goes down before the request is carried out, so a failed call changes nothing
        // else on the node.
        if (failure != n->failures.end() && failure->second.second != 0) {
            if (failure->second.second > 0)
                --failure->second.second;
            errno = failure->second.first;
            return -1;
        }
        r = m_State->Ioctl(*n, request, arg);
    }
    // A queued buffer or a started stream can bring a frame sooner than a waiting Poll expects, so
    // it has to work out its wake time again.
    m_State->changed.notify_all();
    return r;
}

// Carries out one request on a node, with the lock held and arg not null. It returns 0, or -1 with
// errno set.
int V4l2Dev::State::Ioctl(Node& n, unsigned long request, void* arg)
{
    const auto fail = [](int e) {
        errno = e;
        return -1;
    };
    const bool capture = n.kind == Kind::Capture;
    const bool output = n.kind == Kind::Output;
    const uint32_t bufType = output ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Capture buffers belong to the node and are mapped by the caller; output buffers are the
    // caller's own memory, passed by address.
    const uint32_t memory = output ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        *c = v4l2_capability{};
        std::snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "%s", output ? "g_uvc" : "uvcvideo");
        std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "%s",
                      output ? "sim-udc.0" : "USB Webcam");
        std::snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "%s", n.syspath.c_str());
        if (output) {
            c->device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
            c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
        } else {
            c->device_caps = (capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) | V4L2_CAP_STREAMING;
            c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                              V4L2_CAP_DEVICE_CAPS;
        }
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* q = static_cast<v4l2_requestbuffers*>(arg);
        if (n.kind == Kind::Meta || q->type != bufType || q->memory != memory)
            return fail(EINVAL);
        if (n.streaming)
            return fail(EBUSY);
        // Frees the capture memory, so pointers from an earlier Mmap end here. A count of 0 does
        // just this and leaves the node without buffers.
        n.buffers.clear();
        n.queued.clear();
        n.done.clear();
        // The caller must read count back: asking for 32 with a limit of 10 grants 10.
        const uint32_t granted = std::min(q->count, n.limit);
        n.buffers.resize(granted);
        for (Buffer& b : n.buffers)
            if (capture) {
                // The size is fixed here, which is why S_FMT refuses to run while buffers exist.
                b.length = n.fmt.sizeimage;
                b.memory.reset(new uint8_t[b.length]());
            }
        q->count = granted;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (n.kind == Kind::Meta || b->type != bufType || b->memory != memory)
            return fail(EINVAL);
        uint32_t index = b->index;
        if (request == VIDIOC_DQBUF) {
            // Lets frames that are due arrive even when the caller does not use Poll first.
            Advance(n, Clock::now());
            // Does not block: with nothing finished the caller gets EAGAIN and can wait in Poll.
            if (n.done.empty())
                return fail(EAGAIN);
            // The caller's index is ignored; the oldest finished buffer is returned.
            index = n.done.front();
            n.done.pop_front();
            n.buffers[index].state = BufState::User;
        } else if (index >= n.buffers.size()) {
            return fail(EINVAL);
        }
        Buffer& buf = n.buffers[index];
        if (request == VIDIOC_QBUF) {
            // Refuses a buffer that still waits, and also one that is finished but not dequeued,
            // so an index cannot be queued twice.
            if (buf.state != BufState::User)
                return fail(EINVAL);
            if (output) {
                if (!b->m.userptr || b->bytesused > b->length)
                    return fail(EINVAL);
                buf.userptr = b->m.userptr;
                buf.length = b->length;
                buf.bytesused = b->bytesused;
                // While streaming the buffer is sent at once and skips the queue; before that it
                // waits for STREAMON.
                if (n.streaming) {
                    Send(n, index);
                    return 0;
                }
            }
            buf.state = BufState::Queued;
            n.queued.push_back(index);
            return 0;
        }
        // The type is saved because clearing the structure wipes the caller's fields; index and
        // memory are already in locals.
        const uint32_t type = b->type;
        *b = v4l2_buffer{};
        b->index = index;
        b->type = type;
        b->memory = memory;
        b->length = buf.length;
        b->bytesused = buf.bytesused;
        b->sequence = buf.sequence;
        b->field = V4L2_FIELD_NONE;
        // Buffer 2 gets offset 0x20000, which Mmap turns back into index 2.
        if (output)
            b->m.userptr = buf.userptr;
        else
            b->m.offset = index << kOffsetShift;
        // A buffer just dequeued is in the User state by now, so neither flag is set for it.
        if (buf.state == BufState::Queued)
            b->flags |= V4L2_BUF_FLAG_QUEUED;
        if (buf.state == BufState::Done)
            b->flags |= V4L2_BUF_FLAG_DONE;
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        if (n.kind == Kind::Meta || *static_cast<int*>(arg) != static_cast<int>(bufType))
            return fail(EINVAL);
        if (request == VIDIOC_STREAMON) {
            if (n.buffers.empty())
                return fail(EINVAL);
            // A second STREAMON succeeds without telling the frame source again or moving nextDue.
            if (n.streaming)
                return 0;
            // Passes on the current format and interval, so the source knows what to produce.
            Streams(n, true);
            n.streaming = true;
            // The first frame comes one period after the start.
            n.nextDue = Clock::now() + Period(n);
            // Buffers queued before the start are sent now, in the order they were queued.
            if (output)
                while (!n.queued.empty()) {
                    const uint32_t index = n.queued.front();
                    n.queued.pop_front();
                    Send(n, index);
                }
        } else {
            Streams(n, false);
            n.streaming = false;
            // Frames not dequeued yet are lost, and all buffers return to the caller, even if the
            // stream had not been started.
            n.queued.clear();
            n.done.clear();
            for (Buffer& b : n.buffers)
                b.state = BufState::User;
        }
        return 0;
    }
    case VIDIOC_S_FMT:
    case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (!capture || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        if (request == VIDIOC_S_FMT) {
            if (n.streaming || !n.buffers.empty())
                return fail(EBUSY);
            // Logged as asked, before the values are adjusted to what the camera has; a call
            // refused with EBUSY is not logged.
            n.formatsSet.push_back(*f);
            // The driver takes the nearest it has: the format, else the first; the size, else the first.
            const V4l2CameraFormat* format = nullptr;
            for (const auto& candidate : n.formats)
                if (candidate.fourcc == f->fmt.pix.pixelformat)
                    format = &candidate;
            if (!format && !n.formats.empty())
                format = &n.formats.front();
            // Asking for MJPEG at 1000x700, a size not offered, gives MJPEG at its first size.
            if (format && !format->frames.empty()) {
                const V4l2FrameSize* frame = &format->frames.front();
                for (const auto& candidate : format->frames)
                    if (candidate.width == f->fmt.pix.width && candidate.height == f->fmt.pix.height)
                        frame = &candidate;
                SetFrame(n, *format, *frame);
            }
        }
        // Both requests answer with the format in force, so after S_FMT the caller must read back
        // what it got.
        f->fmt.pix = n.fmt;
        return 0;
    }
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (!capture || p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        n.parmsSet.push_back(*p);
        const v4l2_fract t = p->parm.capture.timeperframe;
        if (t.numerator && t.denominator) {
            // The fraction in seconds becomes units of 100 ns: 1/25 gives 400000. The 64-bit
            // product keeps a large numerator from overflowing.
            const uint64_t wanted = uint64_t(t.numerator) * 10000000u / t.denominator;
            if (const V4l2FrameSize* frame = CurrentFrame(n)) {
                uint64_t best = n.interval;
                uint64_t bestDistance = UINT64_MAX;
                for (uint32_t i : frame->intervals) {
                    // Subtracts the smaller from the larger, since an unsigned difference would
                    // wrap.
                    const uint64_t d = i > wanted ? i - wanted : wanted - i;
                    // For 400000 among 333333 and 666666 the distances are 66667 and 266666, so
                    // 333333 is taken. On a tie the earlier entry stays.
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = i;
                    }
                }
                n.interval = static_cast<uint32_t>(best);
            }
        }
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        // Reports the interval in force, also when a zero numerator or denominator left it
        // unchanged.
        p->parm.capture.timeperframe = {n.interval, 10000000};
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        // The id must match exactly, so one with V4L2_CTRL_FLAG_NEXT_CTRL added gets EINVAL.
        if (!capture || q->id != V4L2_CID_BRIGHTNESS)
            return fail(EINVAL);
        const uint32_t id = q->id;
        *q = v4l2_queryctrl{};
        q->id = id;
        q->type = V4L2_CTRL_TYPE_INTEGER;
        std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "Brightness");
        q->minimum = 0;
        q->maximum = 255;
        q->step = 1;
        q->default_value = kBrightnessDefault;
        q->flags = n.brightnessDisabled ? V4L2_CTRL_FLAG_DISABLED : 0;
        return 0;
    }
    case VIDIOC_S_CTRL:
    case VIDIOC_G_CTRL: {
        auto* c = static_cast<v4l2_control*>(arg);
        if (!capture || c->id != V4L2_CID_BRIGHTNESS)
            return fail(EINVAL);
        if (request == VIDIOC_G_CTRL) {
            c->value = n.brightness;
            return 0;
        }
        // Logged before the range check, so ControlsSet also shows values that were refused.
        n.controlsSet.push_back(*c);
        if (c->value < 0 || c->value > 255)
            return fail(ERANGE);
        n.brightness = c->value;
        return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT: {
        if (!output)
            return fail(EINVAL);
        const uint32_t type = static_cast<v4l2_event_subscription*>(arg)->type;
        auto it = std::find(n.subscriptions.begin(), n.subscriptions.end(), type);
        // Subscribing twice keeps one entry, so a single unsubscribe is enough to end it.
        if (request == VIDIOC_SUBSCRIBE_EVENT && it == n.subscriptions.end())
            n.subscriptions.push_back(type);
        if (request == VIDIOC_UNSUBSCRIBE_EVENT && it != n.subscriptions.end()) {
            n.subscriptions.erase(it);
            // Pending events of this type go too, so none arrives after the caller has
            // unsubscribed.
            n.events.erase(std::remove_if(n.events.begin(), n.events.end(),
                                          [type](const v4l2_event& e) { return e.type == type; }),
                           n.events.end());
        }
        return 0;
    }
    case VIDIOC_DQEVENT: {
        if (n.events.empty())
            return fail(ENOENT);
        auto* e = static_cast<v4l2_event*>(arg);
        *e = n.events.front();
        n.events.pop_front();
        // Counts the events left after this one, so 0 tells the caller that the queue is empty.
        e->pending = static_cast<uint32_t>(n.events.size());
        return 0;
    }
    case UVCIOC_SEND_RESPONSE: {
        if (!output)
            return fail(EINVAL);
        n.responses.push_back(*static_cast<const uvc_request_data*>(arg));
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

void* V4l2Dev::Mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    (void)prot;
    (void)flags;
    std::lock_guard<std::mutex> g(m_State->lock);
    NodePtr n = m_State->File(fd);
    // Undoes the shift made in QUERYBUF. The test below rejects offsets with low bits set, and
    // checks the index before it is used to read the buffer's length.
    const uint64_t index = static_cast<uint64_t>(offset) >> kOffsetShift;
    if (!n || n->kind != Kind::Capture || offset < 0 || (offset & ((1 << kOffsetShift) - 1)) ||
        index >= n->buffers.size() || length == 0 || length > n->buffers[index].length) {
        errno = n && n->gone ? ENODEV : EINVAL;
        return MAP_FAILED;
    }
    // Hands out the buffer's own memory without a real mapping. The node keeps ownership, and Fill
    // writes straight into what the caller sees.
    return n->buffers[index].memory.get();
}

int V4l2Dev::Munmap(void* address, size_t length)
{
    std::lock_guard<std::mutex> g(m_State->lock);
    // Only checks that the address is the start of a buffer on an open node; nothing is freed. The
    // memory lasts until REQBUFS or the end of the node.
    for (const auto& f : m_State->files)
        for (const Buffer& b : f.second->buffers)
            if (b.memory.get() == address && length <= b.length)
                return 0;
    errno = EINVAL;
    return -1;
}

int V4l2Dev::Poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> g(m_State->lock);
    // Injected failures come first, before any descriptor is looked at.
    if (m_State->pollFailures != 0) {
        if (m_State->pollFailures > 0)
            --m_State->pollFailures;
        errno = m_State->pollError;
        return -1;
    }
    // A negative timeout waits without limit, as in poll(2). With 0 the loop makes one pass and
    // returns.
    const Clock::time_point deadline =
        timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each round looks the descriptors up anew, because the lock is released while waiting and
    // another thread may close or remove a node meanwhile.
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = deadline;
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            NodePtr n = m_State->File(fds[i].fd);
            if (!n) {
                // A negative descriptor is skipped, as in poll(2); an unknown one counts as ready
                // with POLLNVAL.
                if (fds[i].fd >= 0)
                    fds[i].revents = POLLNVAL;
                ready += fds[i].revents != 0;
                continue;
            }
            if (n->gone) {
                fds[i].revents = POLLERR | POLLHUP;
                ++ready;
                continue;
            }
            // Fills the buffers that are due first, so that done is up to date for the test below.
            Advance(*n, now);
            short events = 0;
            // For output, a finished buffer means there is one to take back and refill, hence
            // POLLOUT.
            if (!n->done.empty())
                events |= n->kind == Kind::Output ? POLLOUT : POLLIN;
            if (!n->events.empty())
                events |= POLLPRI;
            fds[i].revents = static_cast<short>(events & (fds[i].events | POLLPRI));
            if (!(fds[i].events & POLLPRI))
                fds[i].revents &= ~POLLPRI;
            ready += fds[i].revents != 0;
            // No notification announces a clock-driven frame, so the wait must end when the
            // earliest one is due. Cameras with a stream function wake the wait through Deliver.
            if (n->kind == Kind::Capture && n->streaming && !n->queued.empty() && !n->stream)
                wake = std::min(wake, n->nextDue);
        }
        if (ready || now >= deadline)
            return ready;
        // Gives up the lock while asleep so that other calls can get in. An early or spurious
        // wake-up does no harm, since the loop checks everything again.
        m_State->changed.wait_until(g, wake);
    }
}

} // namespace SimBoard
