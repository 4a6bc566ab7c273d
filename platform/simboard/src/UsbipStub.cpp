/*
 * Serves one exported device to a USB/IP client over a connected socket, on a thread of its own.
 * Each round of Run first answers the waiting transfers for which input has come, then waits for
 * the socket or a wake-up from the host, and then handles one message. Control transfers are
 * answered at once from the device's descriptors or by its camera; interrupt and camera transfers
 * join a list until there is data. A closed connection, a malformed message or an unplugged device
 * ends the loop, and the callback given at construction is the thread's last act.
 */
#include "UsbipStub.h"

#include "simboard/UsbipWire.h"
#include "simboard/UsbHost.h"

#include <log4cpp/Category.hh>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <set>

namespace SimBoard {

namespace {

using namespace UsbipWire;

log4cpp::Category& Log() { return log4cpp::Category::getInstance("qrl.simboard.usbip"); }

constexpr uint8_t DT_DEVICE = 1, DT_CONFIG = 2, DT_STRING = 3, DT_REPORT = 0x22;

// What a control transfer gives back: a status (0, or a negative errno as
// the kernel's URB status) and the IN data.
struct Answer {
    int32_t status = 0;
    std::vector<uint8_t> data;
};

// -EPIPE is the URB status for a stalled endpoint, the USB way to refuse a request.
Answer Stall() { return {-EPIPE, {}}; }

// A string descriptor: language 0 lists US English; others carry the text
// as UTF-16LE (as much as fits 255 bytes).
std::vector<uint8_t> StringDescriptor(const std::string& text)
{
    // 126 characters make 2 + 2 * 126 = 254 bytes, the most that fits a length byte in whole
    // characters. "AB" becomes 06 03 41 00 42 00.
    const size_t chars = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * chars), DT_STRING};
    for (size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<uint8_t>(text[i]));
        d.push_back(0);
    }
    return d;
}

Answer Control(const UsbDeviceSpec& spec, const Setup& s)
{
    // For GET_DESCRIPTOR the value carries the type in its high byte and the index in its low one:
    // 0x0302 asks for string 2.
    const uint8_t type = static_cast<uint8_t>(s.value >> 8);
    const uint8_t index = static_cast<uint8_t>(s.value & 0xFF);
    std::vector<uint8_t> data;
    if (s.requestType == 0x80 && s.request == 6) { // GET_DESCRIPTOR of the device
        if (type == DT_DEVICE)
            data = spec.device;
        else if (type == DT_CONFIG && index < spec.configurations.size())
            data = spec.configurations[index];
        else if (type == DT_STRING && index == 0)
            data = {4, DT_STRING, 0x09, 0x04};
        else if (type == DT_STRING && spec.strings.count(index))
            data = StringDescriptor(spec.strings.at(index));
        else
            return Stall();
    } else if (s.requestType == 0x81 && s.request == 6 && type == DT_REPORT) { // of an interface
        // The request's index is the interface number, under which the reports are stored.
        auto it = spec.hidReports.find(static_cast<uint8_t>(s.index));
        if (it == spec.hidReports.end())
            return Stall();
        data = it->second;
    } else if ((s.requestType == 0x00 && s.request == 9) ||  // SET_CONFIGURATION
               (s.requestType == 0x01 && s.request == 11) || // SET_INTERFACE
               (s.requestType == 0x21 && s.request == 0x0A)) { // SET_IDLE
        // Accepted with no data and no effect, as the stub keeps no configuration, alternate
        // setting or idle rate.
        return {};
    } else {
        return Stall();
    }
    // A host may ask for less than there is, such as the first 9 bytes of a configuration to learn
    // its full length. It gets just that part, not an error.
    data.resize(std::min<size_t>(data.size(), s.length));
    return {0, data};
}

// A submitted transfer that has no answer yet. An empty packet list marks an interrupt transfer,
// and Run tells the two kinds apart by that.
struct Waiting {
    uint32_t seqnum;
    uint8_t endpoint;
    uint32_t length;
    std::vector<IsoPacket> packets; // an isochronous transfer's
};

// Milliseconds until a time (-1: never; 0: now or past).
int MsUntil(std::chrono::steady_clock::time_point due)
{
    if (due == std::chrono::steady_clock::time_point::max())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    // The cast drops fractions, so 1 is added: 4.7 ms left gives 5, and the wait does not end just
    // before the time. The cap of a minute does no harm, as Run works out the wait again each
    // round.
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
}

} // namespace

// Takes over the socket, which the destructor closes. The callback runs on the stub's own thread,
// so it must not destroy the stub.
UsbipStub::UsbipStub(const std::string& busId, int socket, std::function<void()> ended)
    : m_BusId(busId), m_Socket(socket), m_Ended(std::move(ended)), m_Thread([this] { Run(); })
{
}

UsbipStub::~UsbipStub()
{
    ::shutdown(m_Socket, SHUT_RDWR);
    // The shutdown above ends a wait on the socket, so the thread can finish. Closing comes after
    // the join, or the number could be reused while Run still reads from it.
    m_Thread.join();
    ::close(m_Socket);
}

void UsbipStub::Run()
{
    UsbHost& host = UsbHost::Instance();
    UsbDeviceSpec spec;
    uint32_t devid = 0;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The device's descriptors and id are read once and serve the whole connection.
    if (wake >= 0 && host.Describe(m_BusId, &spec, &devid)) {
        host.Watch(m_BusId, wake);
        const std::set<uint8_t> interruptIn = InterruptInEndpoints(spec);
        std::list<Waiting> waiting;
        const uint8_t camera = host.CameraEndpoint(m_BusId);
        // Sends header, data and packet descriptors as one message, in the order the protocol
        // sets. The result goes into "open", so a failed send ends the loop.
        auto reply = [&](uint32_t seqnum, int32_t status, const std::vector<uint8_t>& data,
                         const std::vector<IsoPacket>& packets = {}) {
            Header r;
            r.command = RET_SUBMIT;
            r.seqnum = seqnum;
            r.status = status;
            r.length = static_cast<uint32_t>(data.size());
            r.packets = static_cast<uint32_t>(packets.size());
            std::vector<uint8_t> message = Pack(r);
            message.insert(message.end(), data.begin(), data.end());
            const std::vector<uint8_t> iso = PackIso(packets);
            message.insert(message.end(), iso.begin(), iso.end());
            return Send(m_Socket, message);
        };
        bool open = true;
        while (open) {
            // Reports that came answer the transfers waiting on their endpoint,
            // oldest first; the camera's payloads fill an isochronous one's
            // packets, one payload each.
            bool video = false;
            for (auto it = waiting.begin(); open && it != waiting.end();) {
                if (!it->packets.empty()) {
                    std::vector<uint8_t> data;
                    size_t filled = 0;
                    std::vector<uint8_t> payload;
                    while (filled < it->packets.size() && host.TakeInput(m_BusId, it->endpoint, &payload)) {
                        IsoPacket& packet = it->packets[filled++];
                        // A payload longer than its packet is cut: 1500 bytes in a packet of 1024
                        // count as 1024. The payloads follow each other in the data without gaps,
                        // whatever the packets' offsets.
                        packet.actual = static_cast<uint32_t>(std::min<size_t>(payload.size(), packet.length));
                        data.insert(data.end(), payload.begin(), payload.begin() + packet.actual);
                    }
                    // Without a single payload the transfer stays in the list. One payload is
                    // enough to answer it, even if other packets stay unfilled.
                    if (filled == 0) {
                        video = true;
                        ++it;
                        continue;
                    }
                    open = reply(it->seqnum, 0, data, it->packets);
                    it = waiting.erase(it);
                    continue;
                }
                std::vector<uint8_t> report;
                if (!host.TakeInput(m_BusId, it->endpoint, &report)) {
                    ++it;
                    continue;
                }
                // An 8-byte report for a 4-byte transfer gives its first 4 bytes and -EOVERFLOW.
                const bool fits = report.size() <= it->length;
                report.resize(std::min<size_t>(report.size(), it->length));
                open = reply(it->seqnum, fits ? 0 : -EOVERFLOW, report);
                it = waiting.erase(it);
            }
            if (!open)
                break;
            // Checked after the reports are handed out, so input taken this round still reaches
            // the client.
            if (!host.Present(m_BusId)) {
                Log().info("usbip-host: device %s is gone: connection shut down", m_BusId.c_str());
                break;
            }
            // A transfer waiting on the camera is answered when its next frame is due.
            const int ready = WaitReadable(m_Socket, wake, video ? MsUntil(host.CameraDue(m_BusId)) : -1);
            if (ready == 3)
                continue;
            if (ready == 2) {
                // Reading resets the event's counter; otherwise the next wait would return at
                // once. The next round then looks for input and for the device again.
                uint64_t count;
                (void)::read(wake, &count, sizeof count);
                continue;
            }
            uint8_t bytes[HEADER_SIZE];
            // An end between two messages is a normal close and is not logged. An end inside a
            // header is an error.
            const Got got = ready == 1 ? Receive(m_Socket, bytes, sizeof bytes) : Got::Failed;
            if (got == Got::Closed)
                break;
            if (got != Got::Whole) {
                Log().error("usbip-host %s: short header: connection shut down", m_BusId.c_str());
                break;
            }
            const Header h = Unpack(bytes);
            if (h.devid != devid) {
                Log().error("usbip-host %s: %s for device id %08x, not %08x: connection shut down", m_BusId.c_str(),
                            Name(h.command).c_str(), h.devid, devid);
                break;
            }
            if (h.command == CMD_UNLINK) {
                // This one thread does all the answering, so a transfer is either still in the
                // list or already answered. Erasing it ensures that no RET_SUBMIT follows the
                // unlink.
                auto it = std::find_if(waiting.begin(), waiting.end(),
                                       [&](const Waiting& w) { return w.seqnum == h.unlinkSeqnum; });
                Header r;
                r.command = RET_UNLINK;
                r.seqnum = h.seqnum;
                // A transfer already answered cannot be taken back: status 0.
                r.status = it == waiting.end() ? 0 : -ECONNRESET;
                if (it != waiting.end())
                    waiting.erase(it);
                open = Send(m_Socket, Pack(r));
                continue;
            }
            // Has to come before the buffers below, whose sizes are taken from these fields.
            if (h.command != CMD_SUBMIT || h.length > MAX_TRANSFER || h.direction > DIR_IN || h.ep > 15 ||
                h.packets > MAX_ISO_PACKETS) {
                Log().error("usbip-host %s: malformed %s (length %u, direction %u, endpoint %u, %u packets): "
                            "connection shut down",
                            m_BusId.c_str(), Name(h.command).c_str(), h.length, h.direction, h.ep, h.packets);
                break;
            }
            // The data of an OUT transfer follows its header, then the
            // packet descriptors of an isochronous one.
            std::vector<uint8_t> out(h.direction == DIR_OUT ? h.length : 0);
            std::vector<uint8_t> iso(h.packets * ISO_PACKET_SIZE);
            // Read even for a transfer that will be refused: bytes left in the stream would be
            // taken for the next header.
            if ((!out.empty() && Receive(m_Socket, out.data(), out.size()) != Got::Whole) ||
                (!iso.empty() && Receive(m_Socket, iso.data(), iso.size()) != Got::Whole)) {
                Log().error("usbip-host %s: short OUT data: connection shut down", m_BusId.c_str());
                break;
            }
            std::vector<IsoPacket> packets = UnpackIso(iso.data(), h.packets);
            // Bit 7 marks the IN direction, so endpoint 1 IN is 0x81, the form the descriptors
            // use.
            const uint8_t endpoint = static_cast<uint8_t>(h.ep | (h.direction == DIR_IN ? 0x80 : 0));
            if (h.ep == 0) {
                const Setup setup = ReadSetup(h.setup);
                Answer a;
                const UsbControlRequest request{setup.requestType, setup.request, setup.value, setup.index,
                                                setup.length, out};
                // The camera has the first say; what it does not handle is answered from the
                // descriptors.
                if (!host.CameraRequest(m_BusId, request, &a.status, &a.data))
                    a = Control(spec, setup);
                if (a.data.size() > h.length)
                    a.data.resize(h.length);
                open = reply(h.seqnum, a.status, a.data);
            } else if (endpoint == camera && !packets.empty() &&
                       std::all_of(packets.begin(), packets.end(), [&](const IsoPacket& p) {
                           // Written as a subtraction because offset + length could wrap around in
                           // 32 bits. With 3072 bytes in all, a packet of 1024 at offset 2048 just
                           // fits.
                           return p.length <= h.length && p.offset <= h.length - p.length;
                       })) {
                waiting.push_back({h.seqnum, endpoint, h.length, std::move(packets)});
            } else if (interruptIn.count(endpoint) && packets.empty()) {
                // A report that is already there answers it at the start of the next round, before
                // any wait.
                waiting.push_back({h.seqnum, endpoint, h.length, {}});
            } else {
                // Bulk transfers, and isochronous ones but the camera's, are not carried.
                for (IsoPacket& p : packets)
                    p.status = -EPIPE;
                open = reply(h.seqnum, -EPIPE, {}, packets);
            }
        }
        // Before the event is closed, so that the host no longer holds a number that may soon
        // belong to something else.
        host.Unwatch(m_BusId, wake);
    } else {
        Log().error("usbip-host: no device at %s to serve", m_BusId.c_str());
    }
    if (wake >= 0)
        ::close(wake);
    ::shutdown(m_Socket, SHUT_RDWR);
    // Cleared before the callback, so whoever learns of the end through it already finds the stub
    // no longer serving, and Export accepts a new connection.
    m_Serving = false;
    if (m_Ended)
        m_Ended();
}

} // namespace SimBoard
