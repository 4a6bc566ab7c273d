#include "ClientListener.h"

#include "trm/DbThread.h"
#include "trm/Param.h"
#include "trm/Ret.h"
#include "zq/Thread.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TRM {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.server.listener");
}

// The address alone ("127.0.0.1", "::1").
std::string HostText(const sockaddr_storage& addr)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host, sizeof(host));
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, host, sizeof(host));
    else
        return "?";
    return host;
}

// "127.0.0.1:4810", "[::1]:4810".
std::string AddressText(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET)
        return HostText(addr) + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
    if (addr.ss_family == AF_INET6)
        return "[" + HostText(addr) + "]:" +
               std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port));
    return "?";
}

// Keys of m_LoopFd that are no session (sessions count from 1).
const uint64_t TURN_KEY = 0;
const uint64_t STOP_KEY = UINT64_MAX;

bool AddWakeFd(int loopFd, int fd, uint64_t key)
{
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = key;
    return fd >= 0 && epoll_ctl(loopFd, EPOLL_CTL_ADD, fd, &interest) == 0;
}

void Signal(int fd)
{
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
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
    m_LoopFd = epoll_create1(EPOLL_CLOEXEC);
    m_TurnFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_StopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_LoopFd < 0 || !AddWakeFd(m_LoopFd, m_TurnFd, TURN_KEY) || !AddWakeFd(m_LoopFd, m_StopFd, STOP_KEY)) {
        Log().error("cannot wait for clients on %s: %s", m_Address.c_str(), std::strerror(errno));
        Stop();
        return false;
    }
    Log().info("listening for clients on %s", m_Address.c_str());
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        m_Stopping = false;
    }
    for (size_t i = 0; i < std::max<size_t>(m_Limits.workers, 1); ++i) {
        m_Workers.emplace_back(new CDbThread(m_Engine, "TRM-Client", ZQ::CThread::Body(this, &CClientListener::WorkStep)));
        m_Workers.back()->SetWaker(ZQ::CFunctor<void()>(this, &CClientListener::WakeWorkers));
        m_Workers.back()->Run();
    }
    m_Thread.reset(new ZQ::CThread("TRM-Listener", ZQ::CThread::Body(this, &CClientListener::LoopStep)));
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
    std::map<uint64_t, Entry_t> sessions;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        sessions.swap(m_Sessions);
        m_Address.clear();
    }
    // Each waits for a step in progress; a queued step finds it closed.
    for (auto& s : sessions)
        s.second.session->Stop();
    // The workers end at once, also those waiting for a turn.
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        m_Stopping = true;
    }
    if (m_StopFd >= 0)
        Signal(m_StopFd);
    for (auto& w : m_Workers)
        w->Cancel();
    m_Workers.clear();
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        m_Queue.clear();
    }
    sessions.clear();
    for (int* fd : {&m_LoopFd, &m_TurnFd, &m_StopFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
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
        n += s.second.session->IsFinished() ? 0 : 1;
    return n;
}

bool CClientListener::LoopStep()
{
    Reap();
    // The wait goes through the thread so that a pause or a stop ends it.
    // Sessions are looked at now and then (their deadlines, their end);
    // without any, only a client or a stop ends the wait.
    bool idle;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        idle = m_Sessions.empty();
    }
    pollfd pfd{m_Fd, POLLIN, 0};
    if (ZQ::CThread::Poll(&pfd, 1, idle ? -1 : static_cast<int>(m_Limits.pollMs)) > 0 && (pfd.revents & POLLIN))
        Accept();
    ScheduleDue();
    return true;
}

void CClientListener::Accept()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        const int fd = accept4(m_Fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)
                Log().error("cannot accept a client: %s", std::strerror(errno));
            return;
        }
        Admit(fd, HostText(peer), AddressText(peer));
    }
}

void CClientListener::Schedule(uint64_t key, const std::shared_ptr<CClientSession>& session)
{
    if (session->TakeTurn())
        QueueTurn(Turn_t(key, session));
}

void CClientListener::QueueTurn(Turn_t turn)
{
    std::lock_guard<std::mutex> g(m_QueueLock);
    if (m_Queue.empty())
        Signal(m_TurnFd);
    m_Queue.push_back(std::move(turn));
}

void CClientListener::ScheduleDue()
{
    const uint64_t now = ZQ::Time::GetTicks1K();
    std::vector<Turn_t> due;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (const auto& s : m_Sessions)
            if (!s.second.session->IsFinished() && s.second.session->GetDeadline() <= now)
                due.emplace_back(s.first, s.second.session);
    }
    for (const auto& turn : due)
        Schedule(turn.first, turn.second);
}

bool CClientListener::NextTurn(Turn_t& turn)
{
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        if (m_Stopping)
            return false;
        if (!m_Queue.empty()) {
            turn = std::move(m_Queue.front());
            m_Queue.pop_front();
            if (m_Queue.empty()) {
                uint64_t count;
                (void)!read(m_TurnFd, &count, sizeof(count));
            }
            return true;
        }
    }
    if (ZQ::CThread::StopRequested())
        return false;
    // One event per worker: a connection's wakes one worker, which serves it.
    // No time limit: a queued turn and a stop each write a descriptor of the
    // set, so an idle server's workers sleep.
    epoll_event ready{};
    if (epoll_wait(m_LoopFd, &ready, 1, -1) != 1 || ready.data.u64 == TURN_KEY ||
        ready.data.u64 == STOP_KEY)
        return false;
    const uint64_t key = ready.data.u64;
    std::shared_ptr<CClientSession> session;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        const auto found = m_Sessions.find(key);
        if (found != m_Sessions.end())
            session = found->second.session;
    }
    // Taken already: the step that has it takes one more.
    if (!session || !session->TakeTurn())
        return false;
    turn = Turn_t(key, std::move(session));
    return true;
}

bool CClientListener::WorkStep()
{
    Turn_t turn;
    if (!NextTurn(turn)) {
        std::lock_guard<std::mutex> g(m_QueueLock);
        return !m_Stopping;
    }
    // More to do: behind the others that wait.
    if (turn.second->Serve())
        QueueTurn(std::move(turn));
    return true;
}

void CClientListener::WakeWorkers()
{
    // A stop ends every wait at once (the workers are never paused).
    std::lock_guard<std::mutex> g(m_QueueLock);
    if (m_Stopping && m_StopFd >= 0)
        Signal(m_StopFd);
}

void CClientListener::Admit(int fd, const std::string& host, const std::string& peer)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const std::string name = std::to_string(++m_Accepted) + " (" + peer + ")";
    size_t total = 0;
    size_t fromHost = 0;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (const auto& s : m_Sessions) {
            if (s.second.session->IsFinished())
                continue;
            ++total;
            fromHost += s.second.host == host ? 1 : 0;
        }
    }
    std::string refusal;
    if (fromHost >= m_Limits.maxClientsPerAddress) {
        if (!MakeRoom(name, host)) {
            Log().warn("client %s refused: already %zu clients from %s", name.c_str(), fromHost, host.c_str());
            refusal = "too many clients from " + host + " (" + std::to_string(m_Limits.maxClientsPerAddress) +
                      "); try again later";
        }
    } else if (total >= m_Limits.maxClients && !MakeRoom(name, "")) {
        Log().warn("client %s refused: already %zu clients", name.c_str(), m_Limits.maxClients);
        refusal = "too many clients (" + std::to_string(m_Limits.maxClients) + "); try again later";
    }
    if (!refusal.empty()) {
        CParam reply;
        reply["id"] = CParam();
        reply["ok"] = CParam(false);
        reply["error"] = refusal;
        const std::string line = reply.Serialize() + "\n";
        (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    Log().info("client %s: connected", name.c_str());
    auto session = std::make_shared<CClientSession>(m_Engine, m_Versions, fd, name, m_Limits);
    const uint64_t key = m_Accepted;
    session->Start();
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Sessions[key] = Entry_t{session, host};
    }
    // The session's turn is held while its descriptors are registered: a
    // client that left already makes the first one ready at once, and a step
    // run then would close the connection under the listener (its number
    // could even be another's by the second registration). Its first step
    // is queued once both are registered; the events that came meanwhile ask
    // for one more (a short read ends a step, and the end of the connection
    // may have been one of them).
    session->TakeTurn();
    epoll_event interest{};
    // Edge-triggered: a turn of the session is asked for whenever its
    // connection or its wake-up becomes ready, and never armed again; and
    // when the client ends its side, which may come with its last request
    // in one event of the poll descriptor (the step reads the request only).
    interest.events = EPOLLIN | EPOLLET;
    interest.data.u64 = key;
    epoll_event end{};
    end.events = EPOLLRDHUP | EPOLLET;
    end.data.u64 = key;
    if (epoll_ctl(m_LoopFd, EPOLL_CTL_ADD, session->GetPollFd(), &interest) != 0 ||
        epoll_ctl(m_LoopFd, EPOLL_CTL_ADD, session->GetConnFd(), &end) != 0) {
        Log().error("client %s: cannot wait for it: %s", name.c_str(), std::strerror(errno));
        session->Stop();
    }
    QueueTurn(Turn_t(key, session));
}

bool CClientListener::MakeRoom(const std::string& newcomer, const std::string& host)
{
    // The longest-idle client that follows nothing, or follows something but
    // has been idle past its time, gives way.
    const uint64_t now = ZQ::Time::GetTicks1K();
    std::shared_ptr<CClientSession> idlest;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        auto pick = m_Sessions.end();
        for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
            const CClientSession& s = *it->second.session;
            if (s.IsFinished() || (!host.empty() && it->second.host != host))
                continue;
            if (s.IsFollowing() && now - s.GetLastActive() <= m_Limits.followerIdleMs)
                continue;
            if (pick == m_Sessions.end() || s.GetLastActive() < pick->second.session->GetLastActive())
                pick = it;
        }
        if (pick == m_Sessions.end())
            return false;
        idlest = pick->second.session;
        m_Sessions.erase(pick);
    }
    Log().info("client %s: closed to make room for client %s", idlest->GetName().c_str(), newcomer.c_str());
    idlest->Stop();
    return true;
}

void CClientListener::Reap()
{
    std::vector<std::shared_ptr<CClientSession>> finished;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
            if (it->second.session->IsFinished()) {
                finished.push_back(std::move(it->second.session));
                it = m_Sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Released outside the lock.
    finished.clear();
}

} // namespace TRM
