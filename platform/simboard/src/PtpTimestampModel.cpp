/*
 * Models a Tx and an Rx time-stamp FIFO behind the registers of an FPGA window. Given a time base,
 * it listens on a packet socket for PTP event messages; reading a STATUS register drains that
 * socket and queues one record per accepted message, sorted by direction. A rising edge on POP
 * then moves the oldest record into the result registers. Push puts records in directly, without
 * the socket. The register handlers and the public methods share the queues, and the window itself
 * serves as their lock.
 */
#include "simboard/PtpTimestampModel.h"

#include "sys/LinkGate.h"
#include "zq/PacketFilter.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <log4cpp/Category.hh>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SimBoard {

namespace {

constexpr size_t ETH_HEADER = 14;
constexpr size_t UDP_HEADER = 8;
constexpr size_t PTP_HEADER = 34;
// Event messages (Sync, Delay_Req, Pdelay_Req, Pdelay_Resp) carry types 0-3.
constexpr uint8_t LAST_EVENT_TYPE = 3;
// Frames one drain takes at most: two FIFOs' worth.
constexpr size_t DRAIN_LIMIT = 2 * PtpTimestampModel::DEPTH;

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("qrl.simboard.ptp");
}

// The kernel's SO_TIMESTAMPNS stamps run on this same clock, so the two can be compared and one
// can stand in for the other.
int64_t RealtimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

} // namespace

PtpTimestampModel::PtpTimestampModel(FpgaWindowModel& window, unsigned base, const PtpTimerModel* timeBase)
    : m_Window(window), m_Base(base), m_TimeBase(timeBase)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    // Without a time base the tap stays shut, which is why TakeFrame can use m_TimeBase without a
    // null check.
    if (m_TimeBase)
        m_Window.OnWrite(Reg(Fifo::Tx, PORT), [this](unsigned value) { OpenTap(value); });
    // The FPGA stamps every event message on its port from power-up: in a
    // lab the tap is there before the stack names the port (a Sync the
    // server reads before would have no time stamp).
    if (m_TimeBase && Sys::LinkGate::IsOpen())
        OpenTap(m_Window.Peek(Reg(Fifo::Tx, PORT)));
    for (Fifo fifo : {Fifo::Tx, Fifo::Rx}) {
        Queue& q = Of(fifo);
        // A start of 0 accepts frames of any age, for capture that is already on when the model is
        // built; -1 marks capture as off.
        q.capturingSinceNs = (m_Window.Peek(Reg(fifo, CONTROL)) & 1) ? 0 : -1;
        // Only the change from off to on sets a new start. Writing 1 again while capturing keeps
        // the old one, so frames still waiting in the tap count.
        m_Window.OnWrite(Reg(fifo, CONTROL), [&q](unsigned value) {
            if (!(value & 1))
                q.capturingSinceNs = -1;
            else if (q.capturingSinceNs < 0)
                q.capturingSinceNs = RealtimeNow();
        });
        // Taking over the present level keeps a POP that is already high from passing for an edge.
        q.popLevel = m_Window.Peek(Reg(fifo, POP));
        m_Window.OnWrite(Reg(fifo, POP), [this, fifo, &q](unsigned value) {
            const bool edge = q.popLevel == 0 && value != 0;
            q.popLevel = value;
            if (edge)
                Pop(fifo);
        });
        // The tap is drained before the level is taken, so frames that came since the last read
        // show up at once. Three records without overflow read as 0x300.
        m_Window.OnRead(Reg(fifo, STATUS), [this, &q](unsigned) {
            DrainTap();
            const auto level = static_cast<unsigned>(q.records.size());
            return (q.overflow ? STATUS_OVERFLOW : 0) | (level == 0 ? STATUS_EMPTY : 0) | (level << 8);
        });
    }
}

PtpTimestampModel::~PtpTimestampModel()
{
    // The handlers hold this and references to the queues, so they have to go before the members
    // do.
    std::lock_guard<FpgaWindowModel> g(m_Window);
    for (Fifo fifo : {Fifo::Tx, Fifo::Rx}) {
        m_Window.OnWrite(Reg(fifo, CONTROL), nullptr);
        m_Window.OnWrite(Reg(fifo, POP), nullptr);
        m_Window.OnRead(Reg(fifo, STATUS), nullptr);
    }
    if (m_TimeBase)
        m_Window.OnWrite(Reg(Fifo::Tx, PORT), nullptr);
    CloseTap();
}

// Asking for the interface already open changes nothing, which keeps the frames waiting in its
// socket. After a failure no tap is left, and the next write to PORT tries again.
void PtpTimestampModel::OpenTap(unsigned port)
{
    const std::string name = "eth" + std::to_string(port);
    if (m_Tap >= 0 && name == m_TapInterface)
        return;
    CloseTap();
    if (!Sys::LinkGate::Allow("PTP", name))
        return;
    // ETH_P_ALL is needed to see the frames this host sends as well as those it receives.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    const int on = 1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    // Index 0 means there is no such interface; a bind to 0 would listen on all of them.
    if (fd < 0 || at.sll_ifindex == 0 || !ZQ::AttachUdpPortFilter(fd, {EVENT_PORT}) ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        Logger().error("PTP time-stamp tap on %s failed: %s", name.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    m_Tap = fd;
    m_TapInterface = name;
    Logger().info("PTP time-stamp tap on %s", name.c_str());
}

void PtpTimestampModel::CloseTap()
{
    if (m_Tap >= 0)
        close(m_Tap);
    m_Tap = -1;
    m_TapInterface.clear();
}

void PtpTimestampModel::DrainTap()
{
    if (m_Tap < 0)
        return;
    // Room for the longest IPv4 header, 60 bytes: 14 + 60 + 8 + 34 = 116. recvmsg cuts longer
    // frames off and returns the shortened length.
    uint8_t frame[ETH_HEADER + 60 + UDP_HEADER + PTP_HEADER];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    // The limit bounds the work of one status read; frames beyond it wait in the socket for the
    // next.
    for (size_t n = 0; n < DRAIN_LIMIT; ++n) {
        sockaddr_ll from{};
        iovec io{frame, sizeof frame};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t length = recvmsg(m_Tap, &m, MSG_DONTWAIT);
        if (length <= 0)
            return;
        // The kernel's stamp tells when the frame passed, which may be long before this drain. The
        // present time is only the fallback.
        int64_t hostNs = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                hostNs = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
            }
        }
        if (hostNs < 0)
            hostNs = RealtimeNow();
        TakeFrame(frame, static_cast<size_t>(length), from.sll_pkttype == PACKET_OUTGOING, hostNs);
    }
}

// An IPv4 UDP frame to port 319 (the kernel filter saw to that); only the
// PTP header matters, so a frame cut short past it still counts.
void PtpTimestampModel::TakeFrame(const uint8_t* frame, size_t length, bool outgoing, int64_t hostNs)
{
    if (length < ETH_HEADER + 20)
        return;
    // The low four bits give the IP header length in 32-bit words. A first byte of 0x45 means 5 *
    // 4 = 20 bytes, so PTP starts at 14 + 20 + 8 = 42 and the frame needs 76 bytes.
    const size_t ip = (frame[ETH_HEADER] & 0x0F) * 4u;
    const size_t ptp = ETH_HEADER + ip + UDP_HEADER;
    if (ip < 20 || length < ptp + PTP_HEADER)
        return;
    const uint8_t* msg = frame + ptp;
    Record r;
    r.messageType = msg[0] & 0x0F;
    if (r.messageType > LAST_EVENT_TYPE)
        return;
    // The sender's identity starts at byte 20 of the PTP header. The numbers after it are
    // big-endian: 0x01 0x2C is 300.
    std::memcpy(r.clockIdentity.data(), msg + 20, r.clockIdentity.size());
    r.portNumber = static_cast<uint16_t>(msg[28] << 8 | msg[29]);
    r.sequenceId = static_cast<uint16_t>(msg[30] << 8 | msg[31]);
    const int64_t epoch = m_TimeBase->EpochAtNs(hostNs);
    if (epoch < 0)
        return;
    r.seconds = static_cast<uint32_t>(epoch / 1000000000);
    r.nanoseconds = static_cast<uint32_t>(epoch % 1000000000);
    const Fifo fifo = outgoing ? Fifo::Tx : Fifo::Rx;
    // The unit stamps a frame as it passes: one that came while capture was
    // off (the tap is read later) has no record.
    if (hostNs < Of(fifo).capturingSinceNs)
        return;
    // With capture off the start is -1 and the frame gets this far; PushLocked then turns it away
    // by the CONTROL bit.
    PushLocked(fifo, r);
}

std::string PtpTimestampModel::TapInterface() const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return m_TapInterface;
}

// Popping an empty FIFO leaves the result registers as they were.
void PtpTimestampModel::Pop(Fifo fifo)
{
    Queue& q = Of(fifo);
    if (!q.records.empty()) {
        const Record r = q.records.front();
        q.records.pop_front();
        const auto& id = r.clockIdentity;
        auto word = [&id](unsigned first) {
            return unsigned{id[first]} << 24 | unsigned{id[first + 1]} << 16 | unsigned{id[first + 2]} << 8 |
                   unsigned{id[first + 3]};
        };
        m_Window.Preset(Reg(fifo, IDENTITY_HIGH), word(0));
        m_Window.Preset(Reg(fifo, IDENTITY_MIDDLE), word(4));
        m_Window.Preset(Reg(fifo, PORT_NUMBER), r.portNumber);
        m_Window.Preset(Reg(fifo, SEQUENCE_ID), r.sequenceId);
        m_Window.Preset(Reg(fifo, MESSAGE_TYPE), r.messageType);
        m_Window.Preset(Reg(fifo, SECONDS), r.seconds);
        m_Window.Preset(Reg(fifo, NANOSECONDS), r.nanoseconds);
    }
    // Overflow stays set until a pop leaves the FIFO empty, so it can outlast the moment when
    // there is room again.
    if (q.records.empty())
        q.overflow = false;
}

bool PtpTimestampModel::Push(Fifo fifo, const Record& record)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return PushLocked(fifo, record);
}

// Takes no lock, so that the status handler can get here through DrainTap. A full FIFO keeps its
// old records and drops the new one.
bool PtpTimestampModel::PushLocked(Fifo fifo, const Record& record)
{
    if (!(m_Window.Peek(Reg(fifo, CONTROL)) & 1))
        return false;
    Queue& q = Of(fifo);
    if (q.records.size() >= DEPTH) {
        q.overflow = true;
        return false;
    }
    q.records.push_back(record);
    return true;
}

// Counts the queued records only; frames still waiting in the tap are not fetched.
size_t PtpTimestampModel::Level(Fifo fifo) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return Of(fifo).records.size();
}

bool PtpTimestampModel::Overflow(Fifo fifo) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return Of(fifo).overflow;
}

} // namespace SimBoard
