#pragma once
// The client listener: a TCP socket accepting client connections (one thread)
// and one session thread per connection (see README "Client protocol").
// Every thread waits at most a poll period before it looks at its stop flag,
// so Stop() ends them all cooperatively. A full listener makes room for a new
// client by closing the longest-idle client that follows nothing.

#include "ClientSession.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace ZQ { class CThread; }

namespace TRM {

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
    // Closes the socket and every connection; waits for their threads.
    void Stop();
    // "127.0.0.1:4810" ("[::1]:4810"); "" when not listening.
    std::string GetAddress() const;
    size_t GetClientCount();

private:
    bool AcceptStep();
    void Admit(int fd, const std::string& peer);
    // Closes the longest-idle client that follows nothing; false when every
    // client follows something.
    bool MakeRoom(const std::string& newcomer);
    void Reap();

    CServerDataEngine& m_Engine;
    CVersions& m_Versions;
    const ListenerLimits_t m_Limits;
    int m_Fd = -1;
    std::string m_Address;
    std::unique_ptr<ZQ::CThread> m_Thread;
    mutable std::mutex m_Lock;
    std::list<std::unique_ptr<CClientSession>> m_Sessions;
    uint64_t m_Accepted = 0;
};

} // namespace TRM
