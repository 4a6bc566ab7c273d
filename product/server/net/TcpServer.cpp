/*
 * Accepts IPv4 clients and serves them all from one epoll thread. start sets up the listening
 * socket and the loop; acceptClient, run by the caller, checks the bounds, configures a Client,
 * lists it and enters it in the epoll set under a fresh key. The loop turns a ready key back into
 * its Client, whose events reach the observers through clientEventHandler. An ended connection
 * also wakes the optional remover, which erases it from the list. The list is guarded by
 * m_ClientsMtx, the observers by m_SubscribersMtx and the remover's wake-up flag by m_RemoverMtx.
 */
#include "net/TcpServer.h"

#include "net/FdWait.h"
#include "net/SocketIo.h"
#include "sys/LinkGate.h"
#include "zq/ServiceBounds.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.tcpserver");
}

} // namespace

TcpServer::TcpServer()
{
    m_Clients.reserve(10);
    m_Subscribers.reserve(10);
}

TcpServer::~TcpServer()
{
    // Both threads run methods of this object, so they have to be joined before its members are
    // destroyed.
    close();
}

void TcpServer::subscribe(const server_observer_t& observer)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    m_Subscribers.push_back(observer);
}

pipe_ret_t TcpServer::start(int port, int maxNumOfClients, bool removeDeadClientsAutomatically)
{
    if (removeDeadClientsAutomatically && !m_ClientsRemoverThread) {
        // An earlier close() leaves this flag set, and a remover started with it set would return
        // at once.
        m_StopRemoveClientsTask = false;
        m_ClientsRemoverThread = std::make_unique<std::thread>(&TcpServer::removeDeadClients, this);
    }
    try {
        initializeSocket();
        bindAddress(port);
        listenToClients(maxNumOfClients);
    } catch (const std::runtime_error& error) {
        // What was set up before the failure stays in place until close() releases it.
        return pipe_ret_t::failure(error.what());
    }
    if (!startEventLoop())
        return pipe_ret_t::failure(SocketIo::ErrorText());
    return pipe_ret_t::success();
}

bool TcpServer::startEventLoop()
{
    // A loop that already runs is kept, with its epoll set and the clients in it.
    if (m_LoopThread)
        return true;
    m_PollFd = epoll_create1(EPOLL_CLOEXEC);
    m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    // Key 0 marks the wake-up descriptor. Client keys start at 1, so the two cannot be confused.
    wake.data.u64 = 0;
    if (m_PollFd < 0 || m_WakeFd < 0 || epoll_ctl(m_PollFd, EPOLL_CTL_ADD, m_WakeFd, &wake) != 0) {
        // The closes in releaseEventLoop may change errno, and start builds its failure text from
        // it afterwards.
        const int error = errno;
        releaseEventLoop();
        errno = error;
        return false;
    }
    m_StopLoop = false;
    m_LoopThread = std::make_unique<std::thread>(&TcpServer::eventLoop, this);
    return true;
}

void TcpServer::stopEventLoop()
{
    if (!m_LoopThread)
        return;
    // The loop waits without a time limit, so the flag alone would go unnoticed while no client is
    // active. The write to the eventfd makes epoll_wait return, and the loop then reads the flag.
    m_StopLoop = true;
    const uint64_t one = 1;
    (void)!write(m_WakeFd, &one, sizeof(one));
    m_LoopThread->join();
    m_LoopThread.reset();
}

void TcpServer::releaseEventLoop()
{
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
    // The -1 marks the descriptor as released, so a second call closes nothing.
    m_WakeFd = -1;
    if (m_PollFd >= 0)
        ::close(m_PollFd);
    m_PollFd = -1;
}

// Looks a client up by key rather than by descriptor, because the system reuses descriptor
// numbers: a late event for a removed client finds nothing here instead of reaching a newer
// connection. The shared pointer keeps the client alive after the mutex is released, even if it is
// erased from the list meanwhile.
std::shared_ptr<Client> TcpServer::findClient(uint64_t key)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    for (const auto& client : m_Clients)
        if (client->getKey() == key)
            return client;
    return nullptr;
}

void TcpServer::eventLoop()
{
    epoll_event ready[64];
    while (!m_StopLoop) {
        // Up to 64 events are taken per pass; with more ready, the rest are reported by a later
        // wait. An interrupted wait gives -1, which skips the inner loop and waits again.
        const int n = epoll_wait(m_PollFd, ready, 64, -1);
        if (n < 0 && errno != EINTR) {
            Log().error("event loop wait failed: %s", SocketIo::ErrorText().c_str());
            return;
        }
        for (int i = 0; i < n && !m_StopLoop; ++i) {
            // The wake-up has no client behind it. Its counter is left unread, as it is only
            // written when the loop is to end.
            if (ready[i].data.u64 == 0)
                continue;
            // Held while it is served: a close waits for its report.
            const std::shared_ptr<Client> client = findClient(ready[i].data.u64);
            if (!client)
                continue;
            if (ready[i].events & EPOLLOUT)
                client->writeReady();
            // epoll reports hang-ups and errors without being asked for them, and they go to the
            // read side as well.
            if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                client->readReady();
        }
    }
}

void TcpServer::initializeSocket()
{
    // Not inherited by the programs the process runs.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(SocketIo::ErrorText());
    m_SockFd.set(fd);
    const int reuse = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
}

void TcpServer::bindAddress(int port)
{
    // The simulated board offers these unauthenticated ports on loopback
    // only, unless it runs in a network namespace of its own.
    const bool everyAddress = Sys::LinkGate::IsOpen();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(m_SockFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error(SocketIo::ErrorText());
    if (!everyAddress)
        Log().debug("port %d listens on 127.0.0.1 only (simulated board outside a network namespace)", port);
}

void TcpServer::listenToClients(int maxNumOfClients)
{
    // The number is the kernel's backlog of connections waiting to be accepted, not a limit on
    // connected clients; refusal applies that limit.
    if (listen(m_SockFd.get(), maxNumOfClients) != 0)
        throw std::runtime_error(SocketIo::ErrorText());
}

pipe_ret_t TcpServer::waitForClient(unsigned waitSeconds)
{
    // Zero skips the timed wait and leaves the waiting to accept4, which blocks because the
    // listening socket was made without SOCK_NONBLOCK.
    if (waitSeconds == 0)
        return pipe_ret_t::success();
    switch (fd_wait::waitFor(m_SockFd, waitSeconds)) {
    case fd_wait::Failed:
        return pipe_ret_t::failure(SocketIo::ErrorText());
    case fd_wait::Timeout:
        return pipe_ret_t::failure("Timeout waiting for client");
    default:
        return pipe_ret_t::success();
    }
}

int TcpServer::acceptClient(unsigned waitSeconds, std::string& address, uint16_t& port)
{
    const pipe_ret_t waited = waitForClient(waitSeconds);
    if (!waited.isSuccessful())
        throw std::runtime_error(waited.message());

    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // Clients are non-blocking because one thread serves them all: a blocking call on one would
    // hold up the others.
    const int fd = accept4(m_SockFd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(SocketIo::ErrorText());

    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    // The bounds can only be checked after accepting, when the peer's address is known. No Client
    // owns the descriptor yet, so a refusal closes it directly.
    const std::string refused = refusal(text);
    if (!refused.empty()) {
        ::close(fd);
        throw std::runtime_error("Refused client " + std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)) +
                                 ": " + refused);
    }
    const int sendBuffer = static_cast<int>(ZQ::ServiceBounds::TCP_SEND_BUFFER_BYTES);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    // Each send leaves at once: the bridges pass small messages on as they
    // come, and one waiting for the peer's acknowledgement of the last
    // would add the peer's delayed acknowledgement to the round trip.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    auto client = std::make_shared<Client>(fd, ZQ::ServiceBounds::TCP_UNSENT_BYTES);
    client->setIp(text);
    client->setPort(ntohs(peer.sin_port));
    client->setEventsHandler([this](const Client& from, ClientEvent event, const std::string& msg) {
        clientEventHandler(from, event, msg);
    });
    if (m_KeepAlive)
        client->setKeepAlive(m_KeepAliveIdle, m_KeepAliveInterval, m_KeepAliveCount);

    address = client->getIp();
    port = client->getPort();
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    // Entered before it is read, so that the loop finds it.
    m_Clients.push_back(client);
    // Keys rise by one and are not handed out again after a client goes. The mutex is still held,
    // so an event that arrives at once makes findClient wait until the entry is complete.
    client->startListen(m_PollFd, m_NextKey++);
    // The descriptor stays with the Client; the caller gets the number as a handle for
    // sendToClient and close.
    return fd;
}

std::string TcpServer::refusal(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    size_t connected = 0;
    size_t fromAddress = 0;
    for (const auto& client : m_Clients) {
        // Clients that have ended or been dropped but not yet erased take up no place.
        if (!client->isConnected() || client->isDropped())
            continue;
        ++connected;
        fromAddress += client->getIp() == address ? 1 : 0;
    }
    // The new connection is not in the list yet, hence >=. With a bound of 4, for example, the
    // fourth client sees 3 and is taken, and the fifth sees 4 and is refused.
    if (connected >= ZQ::ServiceBounds::TCP_CLIENTS)
        return std::to_string(connected) + " clients connected, the most there may be";
    if (fromAddress >= ZQ::ServiceBounds::TCP_CLIENTS_PER_ADDRESS)
        return std::to_string(fromAddress) + " clients from that address, the most there may be";
    return "";
}

std::string TcpServer::acceptClient(unsigned waitSeconds)
{
    std::string address;
    uint16_t port = 0;
    acceptClient(waitSeconds, address, port);
    return address;
}

void TcpServer::setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount)
{
    m_KeepAlive = true;
    m_KeepAliveIdle = idleSeconds;
    m_KeepAliveInterval = intervalSeconds;
    m_KeepAliveCount = probeCount;
}

void TcpServer::clientEventHandler(const Client& client, ClientEvent event, const std::string& msg)
{
    // The observers are told first, and the remover is woken once the subscriber mutex is free
    // again. Events other than Disconnected are passed on as messages.
    if (event == ClientEvent::Disconnected) {
        publishClientDisconnected(client, msg);
        wakeRemover();
    } else
        publishClientMsg(client, msg);
}

void TcpServer::publishClientMsg(const Client& client, const std::string& msg)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const server_observer_t& observer : m_Subscribers)
        if ((observer.addressFilter.empty() || observer.addressFilter == client.getIp()) && observer.onMessage)
            observer.onMessage(client.getIp(), client.getPort(), msg);
}

void TcpServer::publishClientDisconnected(const Client& client, const std::string& msg)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const server_observer_t& observer : m_Subscribers)
        if ((observer.addressFilter.empty() || observer.addressFilter == client.getIp()) && observer.onDisconnected)
            observer.onDisconnected(client.getIp(), client.getPort(), msg);
}

pipe_ret_t TcpServer::sendToClient(const Client& client, const char* msg, size_t size)
{
    try {
        // Client::send reports failure by raising; callers here get a result instead, which lets
        // the loops over several clients carry on after one fails.
        client.send(msg, size);
    } catch (const std::runtime_error& error) {
        return pipe_ret_t::failure(error.what());
    }
    return pipe_ret_t::success();
}

pipe_ret_t TcpServer::sendToAllClients(const char* msg, size_t size)
{
    // Held across the sends, so that neither the remover nor a close can change the list during
    // the walk.
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    pipe_ret_t result = pipe_ret_t::success();
    for (const auto& client : m_Clients) {
        if (!client->isConnected() || client->isDropped())
            continue;
        const pipe_ret_t sent = sendToClient(*client, msg, size);
        if (!sent.isSuccessful() && result.isSuccessful())
            result = sent;
    }
    return result;
}

pipe_ret_t TcpServer::sendToClient(const std::string& address, const char* msg, size_t size)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    // Stays the answer when no client matches. Each match overwrites it, so a failed send followed
    // by a successful one to the same address gives success.
    pipe_ret_t result = pipe_ret_t::failure("client not found");
    for (const auto& client : m_Clients)
        if (client->getIp() == address)
            result = sendToClient(*client, msg, size);
    return result;
}

pipe_ret_t TcpServer::sendToClient(int fd, const char* msg, size_t size)
{
    // A descriptor number identifies a client only while its connection is open; afterwards a
    // later connection may receive the same number.
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    pipe_ret_t result = pipe_ret_t::failure("client not found");
    for (const auto& client : m_Clients)
        if (client->getSockFd() == fd)
            result = sendToClient(*client, msg, size);
    return result;
}

std::string TcpServer::removeClient(Clients::iterator at)
{
    std::string failed;
    try {
        (*at)->close();
    } catch (const std::runtime_error& error) {
        // The descriptor is released all the same; the client goes.
        failed = error.what();
    }
    // Erasing from the vector invalidates iterators from this position on, so a caller that goes
    // on must search again.
    m_Clients.erase(at);
    return failed;
}

void TcpServer::removeDeadClients()
{
    while (!m_StopRemoveClientsTask) {
        {
            std::lock_guard<std::mutex> lock(m_ClientsMtx);
            // Searches from the start after each removal until no ended client is left. The text
            // of a failed close is not used here.
            for (;;) {
                const auto dead = std::find_if(m_Clients.begin(), m_Clients.end(),
                                               [](const auto& c) { return !c->isConnected(); });
                if (dead == m_Clients.end())
                    break;
                removeClient(dead);
            }
        }
        // The client mutex was released with the block above. An end that comes between that
        // search and this wait is not lost: m_ClientEnded is already true, so the wait returns at
        // once and the list is searched again.
        std::unique_lock<std::mutex> lock(m_RemoverMtx);
        m_RemoverWake.wait(lock, [this] { return m_StopRemoveClientsTask.load() || m_ClientEnded; });
        m_ClientEnded = false;
    }
}

void TcpServer::wakeRemover()
{
    {
        // Changing the flag under the mutex keeps the notification from falling between the
        // remover's check of the flag and its going to sleep.
        std::lock_guard<std::mutex> lock(m_RemoverMtx);
        m_ClientEnded = true;
    }
    m_RemoverWake.notify_all();
}

void TcpServer::terminateDeadClientsRemover()
{
    if (!m_ClientsRemoverThread)
        return;
    {
        // The flag is atomic, but it is still set under the mutex, or the remover could miss the
        // notification just before it sleeps and the join would never return.
        std::lock_guard<std::mutex> lock(m_RemoverMtx);
        m_StopRemoveClientsTask = true;
    }
    m_RemoverWake.notify_all();
    m_ClientsRemoverThread->join();
    m_ClientsRemoverThread.reset();
}

pipe_ret_t TcpServer::close()
{
    // Both threads are joined before the client mutex is taken, because each of them locks it and
    // joining while holding it could deadlock. Afterwards neither thread works on the clients
    // being closed.
    terminateDeadClientsRemover();
    stopEventLoop();
    {
        std::lock_guard<std::mutex> lock(m_ClientsMtx);
        for (const auto& client : m_Clients) {
            try {
                client->close();
            } catch (const std::runtime_error& error) {
                return pipe_ret_t::failure(error.what());
            }
        }
        m_Clients.clear();
    }
    // The clients have left the loop's set: it goes now.
    releaseEventLoop();
    if (m_SockFd.close() != 0)
        return pipe_ret_t::failure(SocketIo::ErrorText());
    return pipe_ret_t::success();
}

pipe_ret_t TcpServer::close(const std::string& address, bool markOnly)
{
    std::unique_lock<std::mutex> lock(m_ClientsMtx);
    const auto found =
        std::find_if(m_Clients.begin(), m_Clients.end(), [&](const auto& c) { return c->getIp() == address; });
    if (found == m_Clients.end())
        return pipe_ret_t::failure("client not found");
    // Marking leaves the client in the list for the remover to close and erase. With no remover
    // running it stays there until a close removes it.
    if (markOnly) {
        (*found)->setConnected(false);
        // Released before the remover's mutex is taken, so the two are not held together and the
        // woken remover can search at once.
        lock.unlock();
        wakeRemover();
        return pipe_ret_t::success();
    }
    const std::string failed = removeClient(found);
    return failed.empty() ? pipe_ret_t::success() : pipe_ret_t::failure(failed);
}

pipe_ret_t TcpServer::close(int fd)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    const auto found =
        std::find_if(m_Clients.begin(), m_Clients.end(), [&](const auto& c) { return c->getSockFd() == fd; });
    if (found == m_Clients.end())
        return pipe_ret_t::failure("client not found");
    const std::string failed = removeClient(found);
    return failed.empty() ? pipe_ret_t::success() : pipe_ret_t::failure(failed);
}

unsigned TcpServer::getClientNumber(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    if (m_Clients.empty()) {
        std::cout << "no connected clients\n";
        return 0;
    }
    // Every listed client with that address counts, including those that have ended and still
    // await removal.
    return static_cast<unsigned>(
        std::count_if(m_Clients.begin(), m_Clients.end(), [&](const auto& c) { return c->getIp() == address; }));
}

void TcpServer::printClients()
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    if (m_Clients.empty())
        std::cout << "no connected clients\n";
    // Ended clients not yet removed are printed too.
    for (const auto& client : m_Clients)
        client->print();
}
