#include "ClientListener.h"

#include "trm/Param.h"
#include "trm/Ret.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TRM {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.server.listener");
}

std::string AddressText(const sockaddr_storage& addr)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "?";
}

} // namespace

CClientListener::CClientListener(CServerDataEngine& engine, CVersions& versions, const ListenerLimits_t& limits)
    : m_Engine(engine), m_Versions(versions), m_Limits(limits)
{
}

CClientListener::~CClientListener()
{
    Stop();
}

bool CClientListener::Start(const std::string& host, uint16_t port)
{
    if (m_Fd >= 0)
        return true;
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        Log().error("cannot listen on %s:%u: %s", host.c_str(), port, gai_strerror(rc));
        return false;
    }
    for (addrinfo* ai = found; ai && m_Fd < 0; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 128) == 0)
            m_Fd = fd;
        else
            close(fd);
    }
    freeaddrinfo(found);
    if (m_Fd < 0) {
        Log().error("cannot listen on %s:%u: %s", host.c_str(), port, std::strerror(errno));
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&bound), &len);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Address = AddressText(bound);
    }
    Log().info("listening for clients on %s", m_Address.c_str());
    m_Thread.reset(new ZQ::CThread("TRM-Listener", ZQ::CThread::Body(this, &CClientListener::AcceptStep)));
    m_Thread->Run();
    return true;
}

void CClientListener::Stop()
{
    if (m_Thread) {
        m_Thread->Cancel();
        m_Thread.reset();
    }
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
    }
    std::list<std::unique_ptr<CClientSession>> sessions;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        sessions.swap(m_Sessions);
        m_Address.clear();
    }
    for (auto& s : sessions)
        s->Stop();
    sessions.clear();
}

std::string CClientListener::GetAddress() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Address;
}

size_t CClientListener::GetClientCount()
{
    std::lock_guard<std::mutex> g(m_Lock);
    size_t n = 0;
    for (const auto& s : m_Sessions)
        n += s->IsFinished() ? 0 : 1;
    return n;
}

bool CClientListener::AcceptStep()
{
    Reap();
    pollfd pfd{m_Fd, POLLIN, 0};
    if (ZQ::CThread::Poll(&pfd, 1, static_cast<int>(m_Limits.pollMs)) <= 0)
        return true;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        const int fd = accept4(m_Fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)
                Log().error("cannot accept a client: %s", std::strerror(errno));
            return true;
        }
        Admit(fd, AddressText(peer));
    }
}

void CClientListener::Admit(int fd, const std::string& peer)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const std::string name = std::to_string(++m_Accepted) + " (" + peer + ")";
    if (GetClientCount() >= m_Limits.maxClients && !MakeRoom(name)) {
        Log().warn("client %s refused: already %zu clients", name.c_str(), m_Limits.maxClients);
        CParam reply;
        reply["id"] = CParam();
        reply["ok"] = CParam(false);
        reply["error"] = "too many clients (" + std::to_string(m_Limits.maxClients) + "); try again later";
        const std::string line = reply.Serialize() + "\n";
        (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    Log().info("client %s: connected", name.c_str());
    std::unique_ptr<CClientSession> session(new CClientSession(m_Engine, m_Versions, fd, name, m_Limits));
    session->Start();
    std::lock_guard<std::mutex> g(m_Lock);
    m_Sessions.push_back(std::move(session));
}

bool CClientListener::MakeRoom(const std::string& newcomer)
{
    // The longest-idle client that follows nothing gives way.
    std::unique_ptr<CClientSession> idlest;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        auto pick = m_Sessions.end();
        for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it)
            if (!(*it)->IsFinished() && !(*it)->IsFollowing() &&
                (pick == m_Sessions.end() || (*it)->GetLastActive() < (*pick)->GetLastActive()))
                pick = it;
        if (pick == m_Sessions.end())
            return false;
        idlest = std::move(*pick);
        m_Sessions.erase(pick);
    }
    Log().info("client %s: closed to make room for client %s", idlest->GetName().c_str(), newcomer.c_str());
    idlest->Stop();
    return true;
}

void CClientListener::Reap()
{
    std::list<std::unique_ptr<CClientSession>> finished;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
            if ((*it)->IsFinished()) {
                finished.push_back(std::move(*it));
                it = m_Sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joins the idle threads outside the lock.
    finished.clear();
}

} // namespace TRM
