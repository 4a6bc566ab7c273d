/*
 * Runs one attached USB/IP port on its own thread: it reads a remote device's descriptors over the
 * socket, plugs the result into UsbHost, then exchanges URBs until the connection or the protocol
 * fails. Run goes through Enumerate, which sends one control transfer at a time and waits for its
 * answer, and then Serve, where many URBs are in flight and answers are matched by seqnum. Other
 * threads reach Serve only through Input, which stores their wishes under a lock and wakes the
 * loop with an eventfd. The sequence counter and the tables of URBs belong to the thread alone and
 * need no lock.
 */
#include "UsbipVhciDevice.h"

#include "simboard/UsbipWire.h"
#include "simboard/UsbHost.h"
#include "simboard/UvcStreaming.h"
#include "simboard/V4l2Dev.h"

#include <log4cpp/Category.hh>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

namespace SimBoard {

namespace {

using namespace UsbipWire;

log4cpp::Category& Log() { return log4cpp::Category::getInstance("qrl.simboard.usbip"); }

// Descriptor types as the USB and HID standards number them; in GET_DESCRIPTOR they form the high
// byte of the value, so configuration 1 is asked for as 0x0201.
constexpr uint8_t DT_DEVICE = 1, DT_CONFIG = 2, DT_STRING = 3, DT_INTERFACE = 4, DT_ENDPOINT = 5, DT_HID = 0x21,
                  DT_REPORT = 0x22;
// Bounds the enumeration, since the device's own count may be as high as 255 and every
// configuration costs two transfers.
constexpr size_t MAX_CONFIGURATIONS = 8;
// The longest report descriptor taken, as the kernel's HID core.
constexpr uint16_t MAX_REPORT_DESCRIPTOR = 4096;
constexpr uint32_t MAX_INPUT_REPORT = 4096;
constexpr uint8_t SET_INTERFACE = 11;
// Isochronous transfers a streaming camera keeps in flight, and the packets of each.
constexpr int VIDEO_URBS = 4;
// With four transfers of 32 packets, 128 packets are queued at the device, so it can go on sending
// while one answer is handled and its replacement travels back.
constexpr uint32_t VIDEO_PACKETS = 32;

// USB descriptors are little-endian, unlike the USB/IP header: bytes 0x22 0x01 give 0x0122. The
// caller must make sure that at + 1 lies inside the vector.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Calls visit(at, length) for every descriptor of the bytes; the walk ends at
// a length below 2.
template <typename Visit>
void Walk(const std::vector<uint8_t>& c, Visit visit)
{
    // A length of 0 would keep the walk in place for ever, and one beyond the remaining bytes
    // would let visit read past the end. A visitor may therefore read the type at at + 1 and
    // everything below at + length, but must check length before it reads further.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && c[at] <= c.size() - at; at += c[at])
        visit(at, c[at]);
}

// Cuts a configuration at its first descriptor that is empty or runs past
// the bytes, as libuac's walk stops there; false when not even its own
// header holds.
bool Bounded(const std::string& busId, std::vector<uint8_t>& c)
{
    // Later code reads bytes 5 and 6 of every stored configuration without a check and relies on
    // these nine bytes being there.
    if (c.size() < 9 || c[0] < 9 || c[1] != DT_CONFIG)
        return false;
    size_t at = 0;
    // For example, descriptors of 9, 9, 9 and 7 bytes make 34. If only 30 arrive, the walk reaches
    // 27, finds a length of 7 with 3 bytes left, and the configuration is cut to 27.
    while (at + 2 <= c.size() && c[at] >= 2 && c[at] <= c.size() - at)
        at += c[at];
    if (at < c.size()) {
        Log().warn("vhci %s: configuration %u: descriptor at %zu does not hold, cut there", busId.c_str(), c[5], at);
        // Only the vector shrinks; the total length in bytes 2 and 3 stays as the device sent it,
        // so the extent of the data is size().
        c.resize(at);
    }
    return true;
}

// Turns a string descriptor's UTF-16LE units into ASCII, with '?' for any unit outside the
// printable range. The first byte is the descriptor's length and must not exceed the vector, which
// the caller checks. A length of 8 gives three characters; with 7 the odd last byte is left out.
std::string Text(const std::vector<uint8_t>& d)
{
    std::string text;
    for (size_t at = 2; at + 1 < d[0]; at += 2)
        text += d[at + 1] == 0 && d[at] >= 0x20 && d[at] < 0x7F ? static_cast<char>(d[at]) : '?';
    return text;
}

} // namespace

// What the host asked for: interrupt IN reads waiting on endpoints, and
// whether the device's last handle closed.
class UsbipVhciDevice::Input : public UsbRemoteInput {
public:
    // Non-blocking, so that neither a caller's Wake nor the thread's read can hang on the counter.
    // If the eventfd cannot be made, wake is negative and Run does not enumerate at all.
    Input() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Input() override
    {
        // The host is handed a shared pointer to this object, so the eventfd is closed with the
        // last owner, which may be later than the device's own end.
        if (wake >= 0)
            ::close(wake);
    }
    void Want(uint8_t endpoint, int length) override
    {
        std::lock_guard<std::mutex> g(lock);
        // One wish is kept per endpoint, the latest length replacing an earlier one. Lengths are
        // forced into 1 to 4096: 0 becomes 1 and 10000 becomes 4096.
        wanted[endpoint] = static_cast<uint32_t>(std::clamp<int>(length, 1, MAX_INPUT_REPORT));
        Wake();
    }
    void Withdraw() override
    {
        std::lock_guard<std::mutex> g(lock);
        withdraw = true;
        // Reads asked for before the withdrawal are dropped here, so what Serve finds in wanted
        // next to the flag was asked for afterwards and is still submitted.
        wanted.clear();
        Wake();
    }
    void StreamVideo(const std::string& node, bool on, uint32_t fourcc, uint32_t width, uint32_t height,
                     uint32_t interval) override
    {
        std::lock_guard<std::mutex> g(lock);
        // Only the latest wish is kept; Serve compares it with the stream's present state when it
        // wakes.
        video = {node, on, fourcc, width, height, interval};
        videoChanged = true;
        Wake();
    }
    void Wake()
    {
        // An eventfd adds up what is written, so several calls before the thread wakes are taken
        // by one read. Nothing is lost by that, because the wishes themselves are in the fields.
        const uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
    }

    const int wake;
    // Guards wanted, withdraw, video and videoChanged, which callers set and the device's thread
    // takes over.
    std::mutex lock;
    std::map<uint8_t, uint32_t> wanted;
    bool withdraw = false;
    struct Video {
        std::string node;
        bool on = false;
        uint32_t fourcc = 0, width = 0, height = 0, interval = 0;
    } video;
    bool videoChanged = false;
};

// The thread starts inside the initializer list. m_Thread has to stay the last member declared, or
// Run could use members that are not constructed yet.
UsbipVhciDevice::UsbipVhciDevice(const std::string& localBusId, int socket, uint32_t devid,
                                 std::function<void()> ended)
    : m_BusId(localBusId), m_Socket(socket), m_Devid(devid), m_Ended(std::move(ended)),
      m_Input(std::make_shared<Input>()), m_Thread([this] { Run(); })
{
}

// The shutdown makes a waiting poll or recv return, which lets the thread finish. The ended
// callback must not destroy this object, as the thread would then join itself.
UsbipVhciDevice::~UsbipVhciDevice()
{
    ::shutdown(m_Socket, SHUT_RDWR);
    // The socket is closed only after the join; otherwise its number could be given to another
    // descriptor while the thread still uses it.
    m_Thread.join();
    ::close(m_Socket);
}

// Only logs and returns false, so that callers can write return Fail(...); the device departs
// because the callers pass that result up to Run.
bool UsbipVhciDevice::Fail(const char* what, uint32_t value)
{
    Log().error("vhci %s: %s %u: the device departs", m_BusId.c_str(), what, value);
    return false;
}

// Whichever way enumeration and service end, control comes to the shutdown and the ended callback
// at the bottom. Unplug is paired with a successful Plug only.
void UsbipVhciDevice::Run()
{
    UsbDeviceSpec spec;
    spec.name = "usbip " + m_BusId;
    if (m_Input->wake >= 0 && Enumerate(spec)) {
        if (UsbHost::Instance().Plug(m_BusId, spec, UsbHost::Plugged::Usable, m_Input)) {
            Log().info("vhci %s: device %04x:%04x arrived", m_BusId.c_str(), Le16(spec.device, 8),
                       Le16(spec.device, 10));
            Serve(spec);
            UsbHost::Instance().Unplug(m_BusId);
            Log().info("vhci %s: device departed", m_BusId.c_str());
        } else {
            // No Unplug on this path: the bus id belongs to the device that is already there, and
            // unplugging would remove that one.
            Log().error("vhci %s: a device is present there already", m_BusId.c_str());
        }
    }
    ::shutdown(m_Socket, SHUT_RDWR);
    if (m_Ended)
        m_Ended();
}

// Sends a CMD_SUBMIT as one message: header, OUT data, then a descriptor per isochronous packet.
// Bit 7 of endpoint gives the direction and the low four bits the number, so 0x81 is sent as
// endpoint 1, IN. For OUT the length comes from the data and the length argument is not used. It
// does not wait for the answer or record the URB; that is the caller's part.
bool UsbipVhciDevice::Submit(uint32_t seqnum, uint8_t endpoint, uint32_t length, uint8_t interval,
                             const std::vector<uint8_t>& setup, const std::vector<uint8_t>& out, uint32_t packets)
{
    Header h;
    h.command = CMD_SUBMIT;
    h.seqnum = seqnum;
    h.devid = m_Devid;
    const bool in = endpoint & 0x80;
    h.direction = in ? DIR_IN : DIR_OUT;
    h.ep = endpoint & 0x0F;
    h.flags = in ? URB_DIR_IN : 0;
    h.length = in ? length : static_cast<uint32_t>(out.size());
    h.packets = packets;
    h.interval = interval;
    std::copy(setup.begin(), setup.end(), h.setup);
    std::vector<uint8_t> message = Pack(h);
    message.insert(message.end(), out.begin(), out.end());
    // An isochronous transfer's buffer holds its packets of equal size.
    std::vector<IsoPacket> iso(packets);
    // With 32 packets and a length of 32768 each packet gets 1024 bytes, at offsets 0, 1024, 2048
    // and so on. With no packets the loop is not entered, so there is no division by zero.
    for (uint32_t i = 0; i < packets; ++i) {
        iso[i].length = length / packets;
        iso[i].offset = i * iso[i].length;
    }
    const std::vector<uint8_t> descriptors = PackIso(iso);
    message.insert(message.end(), descriptors.begin(), descriptors.end());
    return Send(m_Socket, message);
}

// Takes the next message on the connection as the answer to its own request. That holds only while
// nothing else is in flight, so it is for Enumerate; Serve sends its requests without waiting and
// sorts the answers in its loop.
bool UsbipVhciDevice::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                              Answer& answer)
{
    std::vector<uint8_t> setup(8);
    WriteSetup({requestType, request, value, index, length}, setup.data());
    const uint32_t seqnum = ++m_Seqnum;
    // Requests here carry no OUT data: the direction is the setup's.
    if (!Submit(seqnum, requestType & 0x80, length, 0, setup))
        return Fail("cannot send CMD_SUBMIT", seqnum);
    pollfd p{m_Socket, POLLIN, 0};
    if (::poll(&p, 1, MESSAGE_LIMIT_MS) != 1)
        return Fail("no answer to control transfer", seqnum);
    uint8_t bytes[HEADER_SIZE];
    const Got got = Receive(m_Socket, bytes, sizeof bytes);
    if (got == Got::Closed)
        return Fail("connection closed during enumeration at seqnum", seqnum);
    if (got != Got::Whole)
        return Fail("short header after seqnum", seqnum);
    const Header h = Unpack(bytes);
    if (h.command != RET_SUBMIT)
        return Fail(("unexpected " + Name(h.command) + " with seqnum").c_str(), h.seqnum);
    if (h.seqnum != seqnum)
        return Fail("RET_SUBMIT with unknown seqnum", h.seqnum);
    // Checked before the buffer is sized, so an answer never makes it larger than what was asked
    // for.
    if (h.length > length)
        return Fail("RET_SUBMIT with a length beyond the transfer:", h.length);
    // A status other than 0, such as a stall, is not a failure here. The caller decides whether
    // the device can do without the answer.
    answer.status = h.status;
    // For an OUT request the length only counts the bytes accepted and no data follows the header;
    // reading some would eat into the next message.
    answer.data.assign((requestType & 0x80) ? h.length : 0, 0);
    if (!answer.data.empty() && Receive(m_Socket, answer.data.data(), answer.data.size()) != Got::Whole)
        return Fail("short data of seqnum", seqnum);
    return true;
}

// Fills spec with what the host needs to present the device. Missing device or configuration
// descriptors end it; a refused string or report descriptor is just left out. A false return means
// that the device must not be plugged.
bool UsbipVhciDevice::Enumerate(UsbDeviceSpec& spec)
{
    Answer a;
    if (!Control(0x80, 6, DT_DEVICE << 8, 0, 18, a))
        return false;
    if (a.status != 0 || a.data.size() != 18 || a.data[0] != 18 || a.data[1] != DT_DEVICE)
        return Fail("no valid device descriptor, status", static_cast<uint32_t>(a.status));
    spec.device = a.data;
    // At least one configuration is read even if the device reports none, since the code below and
    // Serve take configurations.front() without asking.
    const size_t configurations = std::min<size_t>(std::max<uint8_t>(spec.device[17], 1), MAX_CONFIGURATIONS);
    for (size_t i = 0; i < configurations; ++i) {
        const uint16_t value = static_cast<uint16_t>((DT_CONFIG << 8) | i);
        // The first nine bytes hold the total length, which is then used to ask for the whole. A
        // header that says 34 leads to a second request of 34 bytes.
        if (!Control(0x80, 6, value, 0, 9, a))
            return false;
        if (a.status != 0 || a.data.size() != 9 || a.data[1] != DT_CONFIG || Le16(a.data, 2) < 9)
            return Fail("no valid configuration header, configuration", static_cast<uint32_t>(i));
        if (!Control(0x80, 6, value, 0, Le16(a.data, 2), a))
            return false;
        if (a.status != 0 || !Bounded(m_BusId, a.data))
            return Fail("no valid configuration", static_cast<uint32_t>(i));
        spec.configurations.push_back(a.data);
    }

    // The strings the descriptors name, in the device's first language.
    std::set<uint8_t> names{spec.device[14], spec.device[15], spec.device[16]};
    for (const std::vector<uint8_t>& c : spec.configurations) {
        names.insert(c[6]);
        Walk(c, [&](size_t at, size_t length) {
            if (c[at + 1] == DT_INTERFACE && length >= 9)
                names.insert(c[at + 8]);
        });
    }
    // Index 0 in a descriptor means that there is no string; as a request, it asks for the list of
    // languages.
    names.erase(0);
    if (!names.empty()) {
        if (!Control(0x80, 6, DT_STRING << 8, 0, 255, a))
            return false;
        // The first language follows the two header bytes. Without a usable list US English,
        // 0x0409, is tried.
        const uint16_t language = a.status == 0 && a.data.size() >= 4 ? Le16(a.data, 2) : 0x0409;
        for (uint8_t index : names) {
            if (!Control(0x80, 6, static_cast<uint16_t>((DT_STRING << 8) | index), language, 255, a))
                return false;
            if (a.status == 0 && a.data.size() >= 2 && a.data[1] == DT_STRING && a.data[0] >= 2 &&
                a.data[0] <= a.data.size())
                spec.strings[index] = Text(a.data);
        }
    }

    const std::vector<uint8_t>& c = spec.configurations.front();
    // SET_CONFIGURATION takes the value in byte 5, which need not be the index. It comes before
    // the HID requests because interfaces work only in a configured device. The answer's status is
    // not looked at.
    if (!Control(0x00, 9, c[5], 0, 0, a))
        return false;
    // Every HID interface: no idle repeats, then its report descriptor.
    int hidInterface = -1;
    std::map<uint8_t, uint16_t> reports;
    Walk(c, [&](size_t at, size_t length) {
        if (c[at + 1] == DT_INTERFACE && length >= 9)
            hidInterface = c[at + 3] == 0 && c[at + 5] == 3 ? c[at + 2] : -1;
        else if (c[at + 1] == DT_HID && length >= 9 && hidInterface >= 0 && c[at + 6] == DT_REPORT)
            reports[static_cast<uint8_t>(hidInterface)] = static_cast<uint16_t>(c[at + 7] | (c[at + 8] << 8));
    });
    for (const auto& [number, length] : reports) {
        // SET_IDLE with duration 0 asks for reports on change only. HID devices may refuse it, so
        // the status is ignored and only a broken connection ends the enumeration.
        if (!Control(0x21, 0x0A, 0, number, 0, a))
            return false;
        if (length == 0 || length > MAX_REPORT_DESCRIPTOR) {
            Log().warn("vhci %s: interface %u: report descriptor of %u bytes not read", m_BusId.c_str(), number, length);
            continue;
        }
        // 0x81 addresses the interface instead of the device, with the interface's number as the
        // index.
        if (!Control(0x81, 6, DT_REPORT << 8, number, length, a))
            return false;
        if (a.status == 0)
            spec.hidReports[number] = a.data;
    }
    // A camera's driver offers what its VideoStreaming descriptors hold.
    UvcStreaming::Interface streaming;
    if (UvcStreaming::Parse(c, &streaming))
        spec.videoFormats = UvcStreaming::CaptureFormats(streaming);
    return true;
}

// Single loop for both directions: wishes from Input become URBs, and messages from the socket
// complete them. It returns when the connection ends, when sending fails or when a message does
// not fit, and Run then unplugs the device.
void UsbipVhciDevice::Serve(const UsbDeviceSpec& spec)
{
    // The interrupt IN endpoints of the configuration, with their intervals.
    std::map<uint8_t, uint8_t> interruptIn;
    const std::vector<uint8_t>& c = spec.configurations.front();
    Walk(c, [&](size_t at, size_t length) {
        // Keeps endpoints with the IN bit set and transfer type 3, interrupt. Wishes for other
        // addresses are dropped later because they are not found here.
        if (c[at + 1] == DT_ENDPOINT && length >= 7 && (c[at + 2] & 0x80) && (c[at + 3] & 0x03) == 3)
            interruptIn[c[at + 2]] = c[at + 6];
    });
    // The kind decides what follows a RET_SUBMIT's header: nothing after Control, data after
    // Interrupt, data and packet descriptors after Video.
    enum class Kind { Interrupt, Control, Video };
    struct Urb {
        Kind kind;
        uint8_t endpoint;
        uint32_t length;
        bool unlinking;
        uint32_t packets;
    };
    std::map<uint32_t, Urb> submitted;      // seqnum -> URB in flight
    std::map<uint32_t, uint32_t> unlinking; // CMD_UNLINK's seqnum -> the URB's

    // The camera's stream: the node it fills, the alternate setting that
    // opens its endpoint and the payloads put back into frames.
    UvcStreaming::Interface camera;
    const bool hasCamera = UvcStreaming::Parse(c, &camera) && !camera.formats.empty();
    bool streaming = false;
    std::string node;
    uint8_t videoEndpoint = 0;
    uint32_t packetSize = 0;
    UvcStreaming::FrameAssembler assembler;

    // Asks the remote side to cancel a URB but leaves it in submitted, because its own answer may
    // already be on the way and must still be recognised. The mark keeps it from being unlinked
    // twice.
    auto unlink = [&](uint32_t seqnum, Urb& urb) {
        Header h;
        h.command = CMD_UNLINK;
        h.seqnum = ++m_Seqnum;
        h.devid = m_Devid;
        h.direction = DIR_IN;
        h.ep = urb.endpoint & 0x0F;
        h.unlinkSeqnum = seqnum;
        if (!Send(m_Socket, Pack(h)))
            return Fail("cannot send CMD_UNLINK", h.seqnum);
        urb.unlinking = true;
        unlinking[h.seqnum] = seqnum;
        return true;
    };
    // A request to the camera's interface; its answer only shows in the log.
    auto request = [&](uint8_t requestType, uint8_t requestCode, uint16_t value, const std::vector<uint8_t>& out) {
        std::vector<uint8_t> setup(8);
        WriteSetup({requestType, requestCode, value, camera.number, static_cast<uint16_t>(out.size())}, setup.data());
        // The answer is not awaited here, since answers to other URBs may come first. It is
        // recorded as Control, so the loop can tell it apart.
        const uint32_t seqnum = ++m_Seqnum;
        if (!Submit(seqnum, 0, 0, 0, setup, out))
            return Fail("cannot send CMD_SUBMIT", seqnum);
        submitted[seqnum] = {Kind::Control, 0, 0, false, 0};
        return true;
    };
    // Called once per transfer when the stream starts and again for each one completed, which
    // keeps the number in flight constant. A packet size of 1024 gives transfers of 32768 bytes.
    auto submitVideo = [&] {
        const uint32_t seqnum = ++m_Seqnum;
        const uint32_t length = VIDEO_PACKETS * packetSize;
        if (!Submit(seqnum, videoEndpoint, length, 1, std::vector<uint8_t>(8, 0), {}, VIDEO_PACKETS))
            return Fail("cannot send CMD_SUBMIT", seqnum);
        submitted[seqnum] = {Kind::Video, videoEndpoint, length, false, VIDEO_PACKETS};
        return true;
    };
    // As the camera's driver starts a stream: the format, frame and interval
    // the node streams probed and committed, the alternate setting with the
    // widest endpoint, then isochronous transfers kept in flight.
    auto start = [&](const Input::Video& wish) {
        const UvcStreaming::Format* format = nullptr;
        size_t frame = 0;
        for (const UvcStreaming::Format& f : camera.formats)
            for (size_t i = 0; i < f.format.frames.size(); ++i)
                if (f.format.fourcc == wish.fourcc && f.format.frames[i].width == wish.width &&
                    f.format.frames[i].height == wish.height) {
                    format = &f;
                    frame = i;
                }
        // Alternate setting 0 is left out because it is the idle one, chosen again by stop. Among
        // settings with packets of 192, 1024 and 512 bytes the second wins; of equal ones the
        // first met stays.
        uint8_t alt = 0;
        videoEndpoint = 0;
        packetSize = 0;
        for (const auto& [setting, endpoint] : camera.endpoints)
            if (setting != 0 && endpoint.second > packetSize) {
                alt = setting;
                videoEndpoint = endpoint.first;
                packetSize = endpoint.second;
            }
        // Returns true although nothing was started: a camera without a fitting stream stays
        // attached, while false would end the whole device.
        if (!format || alt == 0 || packetSize == 0) {
            Log().warn("vhci %s: the camera has no stream for %ux%u", m_BusId.c_str(), wish.width, wish.height);
            return true;
        }
        UvcStreaming::Probe probe;
        probe.formatIndex = format->index;
        probe.frameIndex = format->frameIndexes[frame];
        probe.interval = wish.interval;
        const std::vector<uint8_t> control = UvcStreaming::PackProbe(probe);
        // The order matters: the format is settled by probe and commit before the alternate
        // setting opens the endpoint. The three are sent without waiting in between, and refusals
        // only show up later in the loop.
        if (!request(0x21, UvcStreaming::SET_CUR, UvcStreaming::VS_PROBE_CONTROL << 8, control) ||
            !request(0x21, UvcStreaming::SET_CUR, UvcStreaming::VS_COMMIT_CONTROL << 8, control) ||
            !request(0x01, SET_INTERFACE, alt, {}))
            return false;
        node = wish.node;
        // Drops what an earlier stream may have left of an unfinished frame before the first new
        // payload arrives.
        assembler.Reset();
        streaming = true;
        for (int i = 0; i < VIDEO_URBS; ++i)
            if (!submitVideo())
                return false;
        Log().info("vhci %s: camera streams %ux%u to %s", m_BusId.c_str(), wish.width, wish.height, node.c_str());
        return true;
    };
    // With streaming off, video answers still to come are read but neither delivered nor replaced
    // by new transfers. The request for setting 0 comes after the loop, as it adds to the map
    // being walked.
    auto stop = [&] {
        streaming = false;
        for (auto& [seqnum, urb] : submitted)
            if (urb.kind == Kind::Video && !urb.unlinking && !unlink(seqnum, urb))
                return false;
        Log().info("vhci %s: camera stream stopped", m_BusId.c_str());
        return request(0x01, SET_INTERFACE, 0, {});
    };

    for (;;) {
        const int ready = WaitReadable(m_Socket, m_Input->wake);
        if (ready == 0) {
            Fail("cannot wait on the connection, errno", static_cast<uint32_t>(errno));
            return;
        }
        if (ready == 2) {
            // Resets the eventfd before the wishes are taken. A wish stored after that raises it
            // again, so it is either in this batch or wakes the loop once more.
            uint64_t count;
            (void)::read(m_Input->wake, &count, sizeof count);
            std::map<uint8_t, uint32_t> wanted;
            bool withdraw;
            bool videoChanged;
            Input::Video video;
            {
                // The wishes are moved out under the lock and the sending is done without it, so
                // callers of Input do not wait for the network.
                std::lock_guard<std::mutex> g(m_Input->lock);
                wanted.swap(m_Input->wanted);
                withdraw = m_Input->withdraw;
                m_Input->withdraw = false;
                videoChanged = m_Input->videoChanged;
                m_Input->videoChanged = false;
                video = m_Input->video;
            }
            // Withdrawal comes before the new wishes: it marks the old URBs as unlinking, and the
            // check below then lets a new read go out on the same endpoint.
            for (auto& [seqnum, urb] : submitted)
                if (withdraw && urb.kind == Kind::Interrupt && !urb.unlinking && !unlink(seqnum, urb))
                    return;
            for (const auto& want : wanted) {
                const auto endpoint = want.first;
                const auto length = want.second;
                // At most one active read is kept per endpoint; a further wish adds nothing while
                // one waits, because that read will bring the next report.
                auto found = interruptIn.find(endpoint);
                if (found == interruptIn.end() ||
                    std::any_of(submitted.begin(), submitted.end(), [&](const auto& s) {
                        return s.second.kind == Kind::Interrupt && s.second.endpoint == endpoint && !s.second.unlinking;
                    }))
                    continue;
                const uint32_t seqnum = ++m_Seqnum;
                if (!Submit(seqnum, endpoint, length, found->second, std::vector<uint8_t>(8, 0))) {
                    Fail("cannot send CMD_SUBMIT", seqnum);
                    return;
                }
                submitted[seqnum] = {Kind::Interrupt, endpoint, length, false, 0};
            }
            // start and stop return false only if something could not be sent, and that ends the
            // device.
            if (videoChanged && hasCamera && video.on != streaming && !(video.on ? start(video) : stop()))
                return;
            continue;
        }
        uint8_t bytes[HEADER_SIZE];
        const Got got = Receive(m_Socket, bytes, sizeof bytes);
        // An end between two messages is the ordinary way out, also after the destructor's
        // shutdown, and is logged as information. An end inside a header counts as an error.
        if (got == Got::Closed) {
            Log().info("vhci %s: connection closed", m_BusId.c_str());
            return;
        }
        if (got != Got::Whole) {
            Fail("short header after seqnum", m_Seqnum);
            return;
        }
        const Header h = Unpack(bytes);
        if (h.command == RET_SUBMIT) {
            // The header does not tell which transfer it answers beyond the seqnum, and without
            // the entry the number of bytes that follow is unknown. An unknown seqnum therefore
            // ends the device.
            auto it = submitted.find(h.seqnum);
            if (it == submitted.end()) {
                Fail("RET_SUBMIT with unknown seqnum", h.seqnum);
                return;
            }
            const Urb urb = it->second;
            submitted.erase(it);
            if (urb.kind == Kind::Control) {
                // An OUT request: no data follows.
                if (h.status != 0)
                    Log().warn("vhci %s: camera request refused, status %d", m_BusId.c_str(), h.status);
                continue;
            }
            if (h.length > urb.length) {
                Fail("RET_SUBMIT with a length beyond the transfer:", h.length);
                return;
            }
            // One descriptor follows per packet, so a different count would put the start of the
            // next message in the wrong place.
            if (urb.kind == Kind::Video && h.packets != urb.packets) {
                Fail("RET_SUBMIT with a packet count not asked for:", h.packets);
                return;
            }
            std::vector<uint8_t> data(h.length);
            std::vector<uint8_t> iso(urb.kind == Kind::Video ? urb.packets * ISO_PACKET_SIZE : 0);
            if ((!data.empty() && Receive(m_Socket, data.data(), data.size()) != Got::Whole) ||
                (!iso.empty() && Receive(m_Socket, iso.data(), iso.size()) != Got::Whole)) {
                Fail("short data of seqnum", h.seqnum);
                return;
            }
            if (urb.kind == Kind::Interrupt) {
                // The data of a failed or cancelled read has been taken off the socket above all
                // the same; only its use depends on the status.
                if (h.status == 0)
                    UsbHost::Instance().QueueInput(m_BusId, urb.endpoint, data);
                continue;
            }
            // The packets' bytes lie one after the other, as received.
            size_t at = 0;
            // Position comes from the sum of the actual lengths, not from the offsets in the
            // buffer. Packets with 500, 0 and 300 bytes start at 0, 500 and 500, and the data is
            // 800 bytes long.
            for (const IsoPacket& packet : UnpackIso(iso.data(), urb.packets)) {
                // at never exceeds the size, so the subtraction cannot wrap, as a sum of at and a
                // huge actual length could.
                if (packet.actual > data.size() - at) {
                    Fail("RET_SUBMIT with packets beyond its data, seqnum", h.seqnum);
                    return;
                }
                std::vector<uint8_t> frame;
                if (h.status == 0 && streaming && packet.actual &&
                    assembler.Take(data.data() + at, packet.actual, &frame))
                    V4l2Dev::Instance().Deliver(node, frame);
                // Advances for skipped packets too, or the following ones would be read from the
                // wrong place.
                at += packet.actual;
            }
            // Replaces the completed transfer. One that was being unlinked belongs to a stopped
            // stream and gets no successor.
            if (streaming && !urb.unlinking && !submitVideo())
                return;
        } else if (h.command == RET_UNLINK) {
            auto it = unlinking.find(h.seqnum);
            if (it == unlinking.end()) {
                Fail("RET_UNLINK with unknown seqnum", h.seqnum);
                return;
            }
            // Status 0: the URB's own answer came first and was taken.
            submitted.erase(it->second);
            unlinking.erase(it);
        } else {
            Fail("unexpected command", h.command);
            return;
        }
    }
}

} // namespace SimBoard
