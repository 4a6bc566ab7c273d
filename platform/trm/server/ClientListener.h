#pragma once
// The client listener: a TCP socket accepting client connections (see README
// "Client protocol"). One loop thread accepts connections and looks at their
// deadlines; a bounded pool of worker threads waits on every connection and
// serves those that are ready, one step of one connection at a time: the
// worker that a connection's event wakes serves it, without a hand-off.
// Every thread waits at most a poll period before it looks at its stop flag,
// and Stop() wakes them all at once.
//
// Bounds (ListenerLimits_t): at most maxClients connections, and
// maxClientsPerAddress from one address. A full listener (or address) makes
// room for a new client by closing the longest-idle client that follows
// nothing or that has been idle past followerIdleMs; with none such, the
// new client is answered "too many clients" and closed.

#include "ClientSession.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZQ { class CThread; }

namespace TRM {

class CDbThread;
class CServerDataEngine;
class CVersions;

class CClientListener {
public:
    CClientListener(CServerDataEngine& engine, CVersions& versions, const ListenerLimits_t& limits = ListenerLimits_t());
    ~CClientListener();
    CClientListener(const CClientListener&) = delete;
    CClientListener& operator=(const CClientListener&) = delete;

    // Binds host:port (port 0 picks a free one) and starts accepting.
    bool Start(const std::string& host, uint16_t port);
    // Closes the socket and every connection; waits for the threads.
    void Stop();
    // "127.0.0.1:4810" ("[::1]:4810"); "" when not listening.
    std::string GetAddress() const;
    size_t GetClientCount();

private:
    struct Entry_t {
        std::shared_ptr<CClientSession> session;
        std::string host; // the peer's address, without its port
    };
    using Turn_t = std::pair<uint64_t, std::shared_ptr<CClientSession>>;

    bool LoopStep();
    bool WorkStep();
    // The waker of the workers (ZQ::CThread::SetWaker).
    void WakeWorkers();
    void Accept();
    void Admit(int fd, const std::string& host, const std::string& peer);
    // Closes the longest-idle client that may give way (of host only, when
    // not empty); false when none may.
    bool MakeRoom(const std::string& newcomer, const std::string& host);
    void Reap();
    // Queues a step of the session unless it is taken already.
    void Schedule(uint64_t key, const std::shared_ptr<CClientSession>& session);
    // Queues a turn the caller holds, behind the others that wait.
    void QueueTurn(Turn_t turn);
    void ScheduleDue();
    // The worker's next turn: one queued, else a connection that is ready
    // (none after a poll period).
    bool NextTurn(Turn_t& turn);

    CServerDataEngine& m_Engine;
    CVersions& m_Versions;
    const ListenerLimits_t m_Limits;
    int m_Fd = -1;
    int m_LoopFd = -1;  // epoll of the workers: the sessions, m_TurnFd and m_StopFd
    int m_TurnFd = -1;  // eventfd: readable while turns are queued
    int m_StopFd = -1;  // eventfd: written once the workers are to end
    std::string m_Address;
    std::unique_ptr<ZQ::CThread> m_Thread;
    std::vector<std::unique_ptr<CDbThread>> m_Workers;
    mutable std::mutex m_Lock;
    std::map<uint64_t, Entry_t> m_Sessions; // by key, in order of arrival
    uint64_t m_Accepted = 0;

    std::mutex m_QueueLock;
    std::deque<Turn_t> m_Queue;
    bool m_Stopping = false; // the workers end instead of waiting for a turn
};

} // namespace TRM
