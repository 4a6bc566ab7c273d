/*
 * Receives UDP datagrams for several multicast groups through packet sockets, one tap per
 * interface. The UDP socket of a connection only holds the port and the group membership; the data
 * comes from the tap as raw frames. Wait polls the taps, sorts their frames into the queues of the
 * connections and names those with something to read, and Read then takes one datagram at a time.
 * One mutex guards connections, taps and queues, but it is not held during the poll, so other
 * threads can add, remove or interrupt meanwhile.
 */
#include "zq/DatagramMultiSocket.h"

#include "sys/LinkGate.h"
#include "zq/PacketFilter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZQ {

namespace {

// Datagrams one connection may hold unread; at 64 the newly arriving ones are dropped and the
// older ones stay.
constexpr size_t MAX_QUEUED = 64;

// The interface that holds the IPv4 address, or 0.
int InterfaceOf(const CIpAddress& local, std::string& name)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int index = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be ruled out before its
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (ntohl(in->sin_addr.s_addr) == local.GetValue()) {
            // Gives 0 if the interface has gone since the list was made, which the caller treats
            // as not found.
            index = static_cast<int>(if_nametoindex(a->ifa_name));
            name = a->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return index;
}

// Reports an error both ways: Fail(ENODEV) sets errno and returns -ENODEV.
int Fail(int error)
{
    errno = error;
    return -error;
}

} // namespace

CDatagramMultiSocket::CDatagramMultiSocket()
    : m_Interrupt(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CDatagramMultiSocket::~CDatagramMultiSocket()
{
    // Closes the sockets and taps of all connections; the interrupt descriptor belongs to the
    // object and goes last.
    RemoveAll();
    if (m_Interrupt >= 0)
        close(m_Interrupt);
}

// Returns the id that Read and RemoveConnection take, or a negative errno value. The socket stays
// local to this call until the tap is open, so a failure on the way records no connection.
int CDatagramMultiSocket::AddConnection(const CIpAddress& group, const CIpAddress& local, uint16_t port, bool reuse)
{
    std::string ifname;
    const int ifindex = InterfaceOf(local, ifname);
    if (ifindex <= 0)
        return Fail(ENODEV);
    if (!Sys::LinkGate::Allow("PTP join of " + group.GetIp(), ifname))
        return Fail(EPERM);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Fail(errno);
    const int on = reuse ? 1 : 0;
    const int small = 1;   // the kernel's minimum: this queue is never read
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(group.GetValue());
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(group.GetValue());
    join.imr_interface.s_addr = htonl(local.GetValue());
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(fd);
        return Fail(error);
    }

    std::lock_guard<std::mutex> hold(m_Lock);
    if (!OpenTapLocked(ifindex)) {
        const int error = errno;
        close(fd);
        return Fail(error);
    }
    Connection c;
    c.fd = fd;
    c.group = group;
    c.local = local;
    c.port = port;
    c.ifindex = ifindex;
    const int id = m_NextId++;
    m_Connections.emplace(id, std::move(c));
    FilterTapsLocked();
    return id;
}

// Takes one use of the interface's tap, opening it for the first user. The caller holds m_Lock and
// pairs each success with one CloseTapLocked; on failure errno tells why.
bool CDatagramMultiSocket::OpenTapLocked(int ifindex)
{
    Tap& tap = m_Taps[ifindex];
    if (tap.fd < 0) {
        tap.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
        if (tap.fd < 0) {
            // The lookup above created the entry; left in place, it would give Wait a tap without
            // a socket.
            m_Taps.erase(ifindex);
            return false;
        }
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = ifindex;
        if (bind(tap.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            const int error = errno;
            close(tap.fd);
            m_Taps.erase(ifindex);
            errno = error;
            return false;
        }
    }
    ++tap.users;
    return true;
}

// Gives back one use. With two connections on an interface, the first removal takes users from 2
// to 1 and keeps the tap, the second reaches 0 and closes it.
void CDatagramMultiSocket::CloseTapLocked(int ifindex)
{
    auto it = m_Taps.find(ifindex);
    if (it == m_Taps.end() || --it->second.users > 0)
        return;
    close(it->second.fd);
    m_Taps.erase(it);
}

// Unfragmented IPv4 UDP to one of the joined ports, the rest dropped in the
// kernel.
void CDatagramMultiSocket::FilterTapsLocked()
{
    std::vector<uint16_t> ports;
    for (const auto& c : m_Connections)
        if (std::find(ports.begin(), ports.end(), c.second.port) == ports.end())
            ports.push_back(c.second.port);
    for (auto& t : m_Taps)
        AttachUdpPortFilter(t.second.fd, ports);
}

void CDatagramMultiSocket::RemoveLocked(std::map<int, Connection>::iterator it)
{
    close(it->second.fd);   // leaves the group
    // Copied out before erase destroys the connection; the tap is released by this index.
    const int ifindex = it->second.ifindex;
    m_Connections.erase(it);
    CloseTapLocked(ifindex);
}

bool CDatagramMultiSocket::RemoveConnection(int id)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    auto it = m_Connections.find(id);
    if (it == m_Connections.end())
        return false;
    RemoveLocked(it);
    // Ports no longer used leave the filter. After the last connection no tap is left to filter.
    if (!m_Connections.empty())
        FilterTapsLocked();
    return true;
}

void CDatagramMultiSocket::RemoveAll()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    while (!m_Connections.empty())
        RemoveLocked(m_Connections.begin());
}

// Makes the current Wait return, or the next one if none is running: the event stays readable
// until ClearInterrupt. It takes no lock.
void CDatagramMultiSocket::Interrupt()
{
    const uint64_t one = 1;
    if (write(m_Interrupt, &one, sizeof one) < 0) {
        // already signalled up to the counter's limit
    }
}

// One read resets the counter to 0, so several Interrupt calls are cleared together. The
// descriptor does not block when nothing is pending.
void CDatagramMultiSocket::ClearInterrupt()
{
    uint64_t count = 0;
    if (read(m_Interrupt, &count, sizeof count) < 0) {
        // nothing was pending
    }
}

// Queues a frame for at most one connection on its interface and port. A matching group wins at
// once; a datagram sent to the local address goes to the first such connection in id order. If
// connections 1 and 2 share address and port but joined groups A and B, a datagram to B reaches 2
// and one to the local address reaches 1.
void CDatagramMultiSocket::DeliverLocked(int ifindex, const uint8_t* frame, size_t length)
{
    UdpFrame_t udp;
    if (!ParseUdpFrame(frame, length, udp))
        return;
    Connection* target = nullptr;
    for (auto& c : m_Connections) {
        Connection& conn = c.second;
        if (conn.ifindex != ifindex || conn.port != udp.destinationPort)
            continue;
        if (conn.group == udp.destination) {
            target = &conn;
            break;
        }
        if (!target && conn.local == udp.destination)
            target = &conn;
    }
    if (!target || target->queue.size() >= MAX_QUEUED)
        return;
    Datagram d;
    d.bytes.assign(udp.payload, udp.payload + udp.length);
    d.from.ip = udp.source;
    d.from.mac = udp.sourceMac;
    d.from.port = udp.sourcePort;
    target->queue.push_back(std::move(d));
}

// Empties the tap until recvfrom fails, which on this non-blocking socket is also how it says that
// nothing is left.
void CDatagramMultiSocket::DrainLocked(int ifindex, int fd)
{
    uint8_t frame[2048];
    for (;;) {
        sockaddr_ll from{};
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0)
            return;
        // Frames this host sends itself do not count as received datagrams.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        DeliverLocked(ifindex, frame, static_cast<size_t>(n));
    }
}

// Returns a WAIT_ value or a negative errno value. The descriptors are collected once, so a tap
// opened during the wait is polled only from the next call on.
int CDatagramMultiSocket::Wait(unsigned ms, std::vector<int>& ready)
{
    ready.clear();
    std::vector<pollfd> fds;
    std::vector<int> indexes;
    bool queued = false;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        fds.push_back({m_Interrupt, POLLIN, 0});
        for (const auto& t : m_Taps) {
            fds.push_back({t.second.fd, POLLIN, 0});
            indexes.push_back(t.first);
        }
        for (const auto& c : m_Connections)
            queued = queued || !c.second.queue.empty();
    }
    // With datagrams queued already, what the taps hold by now is taken in
    // too, without waiting: a caller that reads some connections only still
    // sees the others fill.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(queued ? 0 : ms);
    for (;;) {
        // Worked out anew each round, so signals and frames that queue nothing do not lengthen the
        // wait: of 100 ms, 70 are left after a wake-up at 30. Below zero it is raised to 0, since
        // poll takes a negative time as endless.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        // An interrupt goes before data: ready stays empty, and what is queued or still in the
        // taps waits for the next call.
        if (n > 0 && fds[0].revents)
            return WAIT_INTERRUPTED;
        std::lock_guard<std::mutex> hold(m_Lock);
        for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // The tap may have been closed during the poll, or opened again with another
            // descriptor; its old result is then ignored.
            auto tap = m_Taps.find(indexes[i - 1]);
            if (tap != m_Taps.end() && tap->second.fd == fds[i].fd && Sys::LinkGate::IsOpen())
                DrainLocked(tap->first, tap->second.fd);
        }
        // Includes connections whose datagrams were queued by earlier calls and not read yet.
        for (const auto& c : m_Connections)
            if (!c.second.queue.empty())
                ready.push_back(c.first);
        if (!ready.empty())
            return WAIT_READY;
        if (n == 0 || left <= 0)
            return WAIT_TIMEOUT;
    }
}

// Takes the oldest datagram. What does not fit is lost: 100 bytes read into a buffer of 60 return
// 60 and drop 40. The result is 0 for an empty datagram as well as for an empty queue or unknown
// id, but from is set only when a datagram was taken.
size_t CDatagramMultiSocket::Read(int id, uint8_t* buffer, size_t size, Sender& from)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    auto it = m_Connections.find(id);
    if (it == m_Connections.end() || it->second.queue.empty())
        return 0;
    Datagram& d = it->second.queue.front();
    // An empty datagram has no bytes to copy (and no storage to copy from).
    const size_t n = std::min(size, d.bytes.size());
    if (n > 0)
        std::memcpy(buffer, d.bytes.data(), n);
    from = d.from;
    it->second.queue.pop_front();
    return n;
}

} // namespace ZQ
