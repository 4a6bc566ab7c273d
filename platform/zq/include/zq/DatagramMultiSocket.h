#pragma once
// UDP receive connections on multicast groups, each datagram handed out with
// its sender's IPv4 address and MAC. Each connection is a UDP socket bound to
// its group and port (address reuse as asked) and joined on the interface of
// the given local address; its own queue stays minimal and is never read.
// The datagrams are read as whole frames from one packet socket per
// interface, filtered to UDP for the joined ports: a datagram to a group
// goes to the connection of that group and port, one to the local address
// to the first connection of its port. Joins and packet reads pass the link
// gate (Sys::LinkGate). Wait can be interrupted from another thread.

#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace ZQ {

class CDatagramMultiSocket {
public:
    static constexpr int WAIT_READY = 0;
    static constexpr int WAIT_INTERRUPTED = 1;
    static constexpr int WAIT_TIMEOUT = 2;

    struct Sender {
        CIpAddress ip;
        CMacAddress mac;
        uint16_t port = 0;
    };

    CDatagramMultiSocket();
    ~CDatagramMultiSocket();
    CDatagramMultiSocket(const CDatagramMultiSocket&) = delete;
    CDatagramMultiSocket& operator=(const CDatagramMultiSocket&) = delete;

    // An id of 1 or more; otherwise minus the system's error number (errno
    // is set to it as well).
    int AddConnection(const CIpAddress& group, const CIpAddress& local, uint16_t port, bool reuse);
    bool RemoveConnection(int id);
    void RemoveAll();

    // WAIT_READY with the ids that hold a datagram (in id order),
    // WAIT_TIMEOUT when none came within ms, WAIT_INTERRUPTED while an
    // interruption stands, a negative error otherwise.
    int Wait(unsigned ms, std::vector<int>& ready);
    // The oldest datagram of the connection, cut to size; 0 when none (an
    // empty datagram is taken and gives 0 as well).
    size_t Read(int id, uint8_t* buffer, size_t size, Sender& from);

    // Makes the current and every later Wait return WAIT_INTERRUPTED until
    // ClearInterrupt.
    void Interrupt();
    void ClearInterrupt();

private:
    struct Datagram {
        std::vector<uint8_t> bytes;
        Sender from;
    };
    struct Connection {
        int fd = -1;
        CIpAddress group;
        CIpAddress local;
        uint16_t port = 0;
        int ifindex = 0;
        std::deque<Datagram> queue;
    };
    struct Tap {
        int fd = -1;
        int users = 0;
    };

    bool OpenTapLocked(int ifindex);
    void CloseTapLocked(int ifindex);
    void FilterTapsLocked();
    void DrainLocked(int ifindex, int fd);
    void DeliverLocked(int ifindex, const uint8_t* frame, size_t length);
    void RemoveLocked(std::map<int, Connection>::iterator it);

    std::mutex m_Lock;
    std::map<int, Connection> m_Connections;
    std::map<int, Tap> m_Taps;   // by interface index
    int m_NextId = 1;
    int m_Interrupt = -1;        // eventfd
};

} // namespace ZQ
