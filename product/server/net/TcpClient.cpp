/*
 * Opens one outgoing IPv4 connection and passes what arrives on it to the observers. connectTo
 * creates the socket, resolves the address, binds to an interface if asked and connects; only then
 * does it set the state flags and start the thread that runs SocketIo::ReceiveLoop. That loop
 * feeds the two publish methods, which walk the subscriber list under its mutex. m_IsConnected is
 * shared with the loop and clearing it ends the loop, while m_IsClosed tells close whether there
 * is a connection to undo.
 */
#include "net/TcpClient.h"

#include "net/SocketIo.h"
#include "zq/Thread.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

TcpClient::~TcpClient()
{
    // The receive thread uses this object's members, so it is joined before they go; destroying a
    // joinable std::thread would also end the process. On a client that never connected this
    // returns at once.
    close();
}

void TcpClient::initializeSocket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(SocketIo::ErrorText());
    m_SockFd.set(fd);
}

void TcpClient::setAddress(const std::string& address, int port)
{
    m_Server = sockaddr_in{};
    m_Server.sin_family = AF_INET;
    m_Server.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_aton(address.c_str(), &m_Server.sin_addr) != 0)
        return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw std::runtime_error("Failed to resolve hostname");
    // The hints limit the results to AF_INET, so the cast holds. The first result is taken, and
    // copied before the list is freed.
    m_Server.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
}

pipe_ret_t TcpClient::connectTo(const std::string& address, int port, unsigned timeoutSeconds,
                                const std::string& interfaceName)
{
    try {
        initializeSocket();
        setAddress(address, port);
    } catch (const std::runtime_error& error) {
        // Resolving can fail after the socket exists. m_IsClosed is cleared only at the end of
        // connectTo, so close() would not release this descriptor.
        m_SockFd.close();
        return pipe_ret_t::failure(error.what());
    }

    if (!interfaceName.empty()) {
        ifreq request{};
        std::memcpy(request.ifr_name, interfaceName.data(), std::min(interfaceName.size(), sizeof(request.ifr_name)));
        if (setsockopt(m_SockFd.get(), SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) != 0) {
            // The text is built before the descriptor is closed, since closing may change errno.
            const pipe_ret_t failed = pipe_ret_t::failure(SocketIo::ErrorText());
            m_SockFd.close();
            return failed;
        }
    }

    const sockaddr* server = reinterpret_cast<const sockaddr*>(&m_Server);
    const int connected = timeoutSeconds != 0
        ? connect_timeout(m_SockFd.get(), server, sizeof(m_Server), static_cast<int>(timeoutSeconds))
        : ::connect(m_SockFd.get(), server, sizeof(m_Server));
    if (connected != 0) {
        const pipe_ret_t failed = pipe_ret_t::failure(SocketIo::ErrorText());
        m_SockFd.close();
        return failed;
    }

    // Each send leaves at once, as on the server's connections.
    const int noDelay = 1;
    setsockopt(m_SockFd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    // Set before the thread starts: ReceiveLoop returns silently when it finds this flag cleared.
    m_IsConnected = true;
    m_IsClosed = false;
    startReceivingMessages();
    return pipe_ret_t::success();
}

// A connection attempt of at most timeoutSeconds: 0 connected (the socket
// blocking again), -1 not, with errno the reason (a time-out leaves the
// in-progress error).
int TcpClient::connect_timeout(int fd, const sockaddr* address, socklen_t length, int timeoutSeconds)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (::connect(fd, address, length) < 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return -1;
        // The socket turns writable when the attempt ends, well or badly, so SO_ERROR has to tell
        // which it was.
        pollfd entry{fd, POLLOUT, 0};
        // INT_MAX / 1000 is 2147483: that many seconds still fit as milliseconds, while 2147484
        // would overflow and is capped.
        const int limitMs = timeoutSeconds > INT_MAX / 1000 ? INT_MAX : timeoutSeconds * 1000;
        if (ZQ::CThread::Poll(&entry, 1, limitMs) <= 0)
            return -1;
        int pending = 0;
        socklen_t size = sizeof(pending);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
            return -1;
        if (pending != 0) {
            errno = pending;
            return -1;
        }
    }
    return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

void TcpClient::startReceivingMessages()
{
    // A thread that has finished but was not joined must not be assigned over, which is why
    // close() is needed before a reconnect even when the server ended the connection.
    m_ReceiveTask = std::make_unique<std::thread>(&TcpClient::receiveTask, this);
}

void TcpClient::receiveTask()
{
    SocketIo::ReceiveLoop(
        m_SockFd, m_IsConnected, "Server closed connection",
        [this](const char* data, size_t length) { publishServerMsg(data, length); },
        [this](const std::string& reason) { publishServerDisconnected(pipe_ret_t::failure(reason)); });
}

void TcpClient::publishServerMsg(const char* msg, size_t size)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const client_observer_t& observer : m_Subscribers)
        if (observer.onMessage)
            observer.onMessage(msg, size);
}

void TcpClient::publishServerDisconnected(const pipe_ret_t& ret)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const client_observer_t& observer : m_Subscribers)
        if (observer.onDisconnected)
            observer.onDisconnected(ret);
}

pipe_ret_t TcpClient::sendMsg(const char* msg, size_t size)
{
    return SocketIo::SendAll(m_SockFd, msg, size);
}

pipe_ret_t TcpClient::setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount)
{
    return SocketIo::SetKeepAlive(m_SockFd, idleSeconds, intervalSeconds, probeCount);
}

void TcpClient::subscribe(const client_observer_t& observer)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    m_Subscribers.push_back(observer);
}

void TcpClient::terminateReceiveThread()
{
    SocketIo::StopReceiving(m_SockFd, m_IsConnected, m_ReceiveTask);
}

pipe_ret_t TcpClient::close()
{
    if (m_IsClosed)
        return pipe_ret_t::failure("client is already closed");
    // The thread is joined before the descriptor is closed, so the receive loop cannot read from a
    // number the system has given to something else.
    terminateReceiveThread();
    if (m_SockFd.close() != 0)
        return pipe_ret_t::failure(SocketIo::ErrorText());
    m_IsClosed = true;
    return pipe_ret_t::success();
}
