#include "ptp/PtpControl.h"

#include "hal/IMemAdapter.h"
#include "src/app/VelmoraInterface.h"
#include "virivi/src/core/ptp_ret.h"
#include "sys/LinkGate.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <log4cpp/Category.hh>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const char* const PtpControl::PTP_IP[5] = {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132",
                                           "224.0.0.107"};
const uint32_t PtpControl::PTP_PORT[2] = {319, 320};

namespace {

// The PtpHal of the living PtpControl, for the stack's register callbacks.
std::atomic<PtpHal*> s_Hal{nullptr};

// Stand-ins until SetIpAddress hands over the port's addresses; never sent.
const uint8_t PLACEHOLDER_MAC[6] = {0x02, 0, 0, 0, 0, 0};
const uint8_t PLACEHOLDER_IP[4] = {0, 0, 0, 0};

} // namespace

int PtpControl::ReadReg(uint32_t offset, uint32_t* value)
{
    PtpHal* hal = s_Hal.load();
    return hal ? hal->Read(offset, value) : -1;
}

int PtpControl::WriteReg(uint32_t offset, uint32_t value)
{
    PtpHal* hal = s_Hal.load();
    return hal ? hal->Write(offset, value) : -1;
}

int PtpControl::ReadRegBlock(uint32_t count, uint32_t* addresses, uint32_t* values)
{
    PtpHal* hal = s_Hal.load();
    return hal ? hal->ReadBlock(count, addresses, values) : -1;
}

PtpControl::PtpControl(IMemAdapter& window)
    : m_Logger(log4cpp::Category::getInstance("qrl.PtpControl"))
    , m_Window(window)
    , m_Hal(window)
    , m_Velmora(std::make_shared<VelmoraInterface>())
    , m_ReceiveBuffer(RECEIVE_SIZE)
    , m_SendBuffer(SEND_SIZE)
    , m_ReceiveThread("PtpControlThread", ZQ::CThread::Body(this, &PtpControl::HandlePtp),
                      ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_SendThread("PtpSendThread", ZQ::CThread::Body(this, &PtpControl::SendPtpReq), ZQ::CThread::GetPriority(),
                   ZQ::CThread::GetPolicy())
{
    m_Logger.debug("Creating PtpControl...");
    m_ReceiveThread.SetWaker(ZQ::CFunctor<void()>([this] { m_Velmora->WakePtpRcvRoom(); }));
    m_SendThread.SetWaker(ZQ::CFunctor<void()>([this] { m_Velmora->WakePtpSndPkt(); }));
    s_Hal.store(&m_Hal);
    m_Velmora->SetLogLevel(IVelmoraInterface::VELMORA_LOG_DEBUG);
    m_Velmora->PtpInit(ReadReg, WriteReg, ReadRegBlock, TIMER_BASE, MAC_BASE);
    const int result = m_Velmora->PtpOpen(ReadReg, WriteReg, ReadRegBlock, PLACEHOLDER_MAC, PLACEHOLDER_IP,
                                          PLACEHOLDER_MAC, PLACEHOLDER_IP, 0);
    m_Logger.info("Velmora Interface open: %d, Init completed", result);
}

PtpControl::~PtpControl()
{
    // The receive and send threads call into the stack's queues, whose locks
    // the close destroys: they end first.
    m_Sockets.Interrupt();
    m_ReceiveThread.Cancel();
    m_SendThread.Cancel();
    m_Logger.info("Velmora Interface close: %d", m_Velmora->PtpClose());
    RemoveConnections();
    s_Hal.store(nullptr);
    std::lock_guard<std::mutex> hold(m_RawLock);
    if (m_RawSocket >= 0)
        close(m_RawSocket);
    m_RawSocket = -1;
}

int PtpControl::StartSynchronization(const std::string& ifname, uint32_t port)
{
    const int result = m_Velmora->PtpStart(port);
    m_Logger.debug("Velmora Interface start: %s %d", ifname.c_str(), result);
    const int raw = CRawSocket(ifname);
    // The datagrams go to a running stack only: its receive ring holds a
    // few, and what came before the start would overflow it.
    {
        std::lock_guard<std::mutex> hold(m_ConnectionLock);
        m_Started = true;
    }
    RunThreads();
    return raw;
}

size_t PtpControl::DropWaiting(bool eventOnly)
{
    std::set<int32_t> events;
    if (eventOnly) {
        std::lock_guard<std::mutex> hold(m_ConnectionLock);
        events = m_EventConnections;
    }
    size_t dropped = 0;
    std::vector<int> ready;
    while (dropped < DROP_LIMIT && m_Sockets.Wait(0, ready) == ZQ::CDatagramMultiSocket::WAIT_READY) {
        size_t round = 0;
        for (int id : ready) {
            if (eventOnly && !events.count(id))
                continue;
            ZQ::CDatagramMultiSocket::Sender from;
            m_Sockets.Read(id, m_ReceiveBuffer.data(), m_ReceiveBuffer.size(), from);
            ++round;
        }
        if (round == 0)
            break;
        dropped += round;
    }
    return dropped;
}

void PtpControl::RunThreads()
{
    {
        std::lock_guard<std::mutex> hold(m_ConnectionLock);
        if (!m_Started || m_Connections.empty())
            return;
    }
    // What waited in the sockets came before the stack ran: stale for it,
    // and more than the time-stamp queue keeps the receive times of, so
    // each Sync among it would be refused with an error.
    m_SeenClears = m_Velmora->PtpRcvTimestampClears();
    const size_t dropped = DropWaiting(false);
    if (dropped > 0)
        m_Logger.info("%zu PTP datagrams from before the start dropped", dropped);
    m_ReceiveThread.Run();
    m_SendThread.Run();
    m_Logger.info("PTP packet receiving thread started");
}

int PtpControl::CRawSocket(const std::string& ifname)
{
    if (!Sys::LinkGate::Allow("PTP", ifname))
        return -1;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 255);
    if (fd < 0) {
        m_Logger.error("Raw socket creation failed");
        return -1;
    }
    std::lock_guard<std::mutex> hold(m_RawLock);
    std::memset(&m_Ifr, 0, sizeof m_Ifr);
    std::strncpy(m_Ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &m_Ifr) < 0) {
        m_Logger.error("Raw socket SIOCGIFINDEX failed");
        close(fd);
        return -1;
    }
    if (m_RawSocket >= 0)
        close(m_RawSocket);
    m_RawSocket = fd;
    return fd;
}

void PtpControl::PauseThreads()
{
    // The receive wait is interrupted and the send wait is bounded, so both
    // bodies return promptly and the pause takes effect.
    m_Sockets.Interrupt();
    m_ReceiveThread.Pause();
    m_SendThread.Pause();
    m_Sockets.ClearInterrupt();
}

void PtpControl::RemoveConnections()
{
    std::lock_guard<std::mutex> hold(m_ConnectionLock);
    m_Sockets.RemoveAll();
    m_Connections.clear();
    m_EventConnections.clear();
}

void PtpControl::StopSynchronization()
{
    m_Logger.debug("%s", "StopSynchronization");
    m_Logger.info("Velmora Interface stop: %d", m_Velmora->PtpStop());
    {
        std::lock_guard<std::mutex> hold(m_ConnectionLock);
        m_Started = false;
    }
    PauseThreads();
    RemoveConnections();
}

void PtpControl::SetIpAddress(const ZQ::CIpAddress& ip, const ZQ::CMacAddress& mac)
{
    PauseThreads();
    m_Logger.debug("SetNicIpAddress\n");
    m_Logger.debug("IP Address : %d.%d.%d.%d\n", ip[0], ip[1], ip[2], ip[3]);
    m_Logger.debug("MAC Address : 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n", mac[0], mac[1], mac[2], mac[3],
                   mac[4], mac[5]);
    const uint8_t ipBytes[4] = {ip[0], ip[1], ip[2], ip[3]};
    m_Velmora->SetPtpIpAddress(ipBytes, mac.Bytes().data());

    RemoveConnections();
    // Outside a lab the simulated board joins nothing: the port's raw
    // socket says so once.
    if (!Sys::LinkGate::IsOpen()) {
        m_Logger.debug("PTP sockets not made: the link gate is closed");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_ConnectionLock);
        for (const char* group : PTP_IP) {
            for (uint32_t port : PTP_PORT) {
                const int id = m_Sockets.AddConnection(ZQ::CIpAddress(group), ip, static_cast<uint16_t>(port), true);
                if (id < 1) {
                    m_Logger.error("Failed to create PTP socket for %s:%u(%s)", group, port, std::strerror(-id));
                    continue;
                }
                m_Logger.debug("Connected PTP IP: %s:%u", group, port);
                m_Connections.push_back(id);
                if (port == PTP_PORT[0])
                    m_EventConnections.insert(id);
            }
        }
    }
    RunThreads();
}

std::vector<int32_t> PtpControl::Connections() const
{
    std::lock_guard<std::mutex> hold(m_ConnectionLock);
    return m_Connections;
}

bool PtpControl::HandlePtp()
{
    std::vector<int> ready;
    const int result = m_Sockets.Wait(WAIT_MS, ready);
    if (result == ZQ::CDatagramMultiSocket::WAIT_INTERRUPTED)
        return true;
    if (result == ZQ::CDatagramMultiSocket::WAIT_TIMEOUT) {
        if (m_Presence)
            m_Logger.debug("%s() PTP socket timeout", "HandlePtp");
        return true;
    }
    if (result != ZQ::CDatagramMultiSocket::WAIT_READY) {
        m_Logger.error("%s() PTP socket wait failed: %d", "HandlePtp", result);
        return true;
    }
    for (int id : ready) {
        // The stack's receive ring holds a few messages: a datagram stays in
        // its socket until the stack has taken one out. A full ring is no
        // error; after a pause, a stop or a stack that takes nothing for the
        // wait, the next call waits again.
        if (!m_Velmora->WaitPtpRcvRoom(WAIT_MS))
            return true;
        // The stack forgot the receive time stamps (its port took another
        // state, or its clock stepped) while these datagrams waited: the
        // event messages that came before are stale, and each Sync among
        // them would be refused with an error. The general ones (announces,
        // follow-ups, management requests) need no time stamp and stay.
        const uint32_t clears = m_Velmora->PtpRcvTimestampClears();
        if (clears != m_SeenClears) {
            m_SeenClears = clears;
            m_Logger.debug("%zu PTP event datagrams from before the time stamps were cleared dropped",
                           DropWaiting(true));
            return true;
        }
        ZQ::CDatagramMultiSocket::Sender from;
        const size_t n = m_Sockets.Read(id, m_ReceiveBuffer.data(), m_ReceiveBuffer.size(), from);
        if (n == 0)
            continue;
        const int handled = m_Velmora->PtpRcvPkt(m_ReceiveBuffer.data(), static_cast<uint32_t>(n), 0,
                                                 from.ip.GetValue(), from.mac.Bytes().data());
        // The room in the ring often comes from the stack taking the very
        // message that makes it clear the time stamps: a Sync read as it
        // cleared them came before and is dropped as the waiting ones are.
        if (handled == PTP_RET_BAD_MESSAGE && m_Velmora->PtpRcvTimestampClears() != clears)
            m_Logger.debug("a PTP datagram from before the time stamps were cleared dropped");
        else if (handled != 0)
            m_Logger.error("Ptp Handling failed: %d", handled);
    }
    return true;
}

bool PtpControl::SendPtpReq()
{
    uint32_t length = 0;
    uint32_t ethNum = 0;
    if (m_Velmora->PtpSndPkt(m_SendBuffer.data(), &length, &ethNum) == 0 && length <= m_SendBuffer.size()) {
        ZQ::CSlice<uint8_t> frame(m_SendBuffer.data(), length);
        Write(frame);
    }
    return true;
}

size_t PtpControl::Write(const ZQ::CSlice<uint8_t>& frame)
{
    std::lock_guard<std::mutex> hold(m_RawLock);
    if (m_RawSocket < 0)
        return 0;
    sockaddr_ll to{};
    to.sll_ifindex = m_Ifr.ifr_ifindex;
    to.sll_halen = 6;
    const ssize_t sent =
        sendto(m_RawSocket, frame.Data(), frame.Length(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        m_Logger.error("Send packet failed %zd, reason : %s", sent, std::strerror(errno));
        return 0;
    }
    return static_cast<size_t>(sent);
}

void PtpControl::SetGrandMasterDomain(uint8_t domain)
{
    const int result = m_Velmora->SetGrandMasterDomain(domain);
    if (result < 0)
        m_Logger.error("GM domain %u Failed. Ret: %d", unsigned(domain), result);
    else
        m_Logger.debug("GM domain set!");
}

void PtpControl::SetPtpLogAnnounceInterval(int8_t interval)
{
    const int result = m_Velmora->SetPtpLogAnnounceInterval(interval);
    if (result < 0)
        m_Logger.error("Ptp Log Announce Interval %u Failed. Ret: %d",
                       static_cast<unsigned>(static_cast<int32_t>(interval)), result);
    else
        m_Logger.debug("Ptp Log Announce Interval set!");
}

void PtpControl::SetVelmoraLogLevel(uint32_t level)
{
    if (level > 7)
        return;
    m_Velmora->SetLogLevel(static_cast<IVelmoraInterface::VelmoraLogLevel_e>(level));
}

bool PtpControl::GetPtpPresence()
{
    m_Presence = m_Velmora->GetPtpState() == 3;
    return m_Presence;
}

void PtpControl::GetSampleOffset(int32_t& seconds, int32_t& nanoseconds)
{
    seconds = 0;
    nanoseconds = 0;
    m_Velmora->GetPtpSampleOffset(&seconds, &nanoseconds);
}

void PtpControl::SubscribeMasterCbFunc(IVelmoraInterface::VelmoraMasterCbFunc_t fnc, void* user)
{
    m_Velmora->SetVelmoraMasterCbFunc(fnc, user);
}
