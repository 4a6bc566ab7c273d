#include "net/Client.h"

#include "net/SocketIo.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

std::string PartialSendText(size_t sent, size_t length)
{
    char text[96];
    std::snprintf(text, sizeof(text), "Only %lu bytes out of %lu was sent to client", static_cast<unsigned long>(sent),
                  static_cast<unsigned long>(length));
    return text;
}

} // namespace

Client::Client(int fd, size_t unsentLimit) : m_UnsentLimit(unsentLimit)
{
    m_SockFd.set(fd);
}

Client::~Client()
{
    try {
        close();
    } catch (const std::runtime_error&) {
        // The descriptor is released either way.
    }
}

bool Client::operator==(const Client& other) const
{
    return m_SockFd.get() == other.m_SockFd.get() && m_Ip == other.m_Ip;
}

void Client::startListen(int pollFd, uint64_t key)
{
    m_PollFd = pollFd;
    m_Key = key;
    m_IsConnected = true;
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = key;
    epoll_ctl(m_PollFd, EPOLL_CTL_ADD, m_SockFd.get(), &interest);
}

bool Client::isDropped() const
{
    std::lock_guard<std::mutex> lock(m_SendLock);
    return !m_DropReason.empty();
}

void Client::readReady()
{
    std::lock_guard<std::mutex> lock(m_ReadLock);
    if (m_Ended)
        return;
    if (!m_IsConnected) {
        // Marked by its server: it ends without a report.
        m_Ended = true;
        epoll_ctl(m_PollFd, EPOLL_CTL_DEL, m_SockFd.get(), nullptr);
        return;
    }
    std::string dropped;
    {
        std::lock_guard<std::mutex> sending(m_SendLock);
        dropped = m_DropReason;
    }
    if (!dropped.empty()) {
        end(dropped);
        return;
    }
    char buffer[SocketIo::ReceiveSize];
    const ssize_t n = recv(m_SockFd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
        publishEvent(ClientEvent::IncomingMessage, std::string(buffer, static_cast<size_t>(n)));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    end(n == 0 ? "Client closed connection" : SocketIo::ErrorText());
}

void Client::end(const std::string& reason)
{
    m_Ended = true;
    epoll_ctl(m_PollFd, EPOLL_CTL_DEL, m_SockFd.get(), nullptr);
    const bool wasConnected = m_IsConnected.exchange(false);
    if (wasConnected)
        publishEvent(ClientEvent::Disconnected, reason);
}

void Client::publishEvent(ClientEvent event, const std::string& msg)
{
    if (m_EventsHandler)
        m_EventsHandler(*this, event, msg);
}

void Client::send(const char* msg, size_t size) const
{
    std::lock_guard<std::mutex> lock(m_SendLock);
    if (!m_DropReason.empty())
        throw std::runtime_error(PartialSendText(0, size));
    size_t sent = 0;
    if (m_Unsent.empty()) {
        while (sent < size) {
            const ssize_t n = ::send(m_SockFd.get(), msg + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                dropLocked(SocketIo::ErrorText());
                throw std::runtime_error(PartialSendText(sent, size));
            }
            sent += static_cast<size_t>(n);
        }
    }
    if (sent == size)
        return;
    if (m_Unsent.size() + (size - sent) > m_UnsentLimit) {
        dropLocked("more than " + std::to_string(m_UnsentLimit) + " bytes unsent");
        throw std::runtime_error(PartialSendText(sent, size));
    }
    m_Unsent.append(msg + sent, size - sent);
    setInterestLocked(true);
}

void Client::writeReady()
{
    std::lock_guard<std::mutex> lock(m_SendLock);
    if (!m_DropReason.empty() || !m_SockFd.isOpen())
        return;
    if (!flushLocked())
        dropLocked(SocketIo::ErrorText());
    else if (m_Unsent.empty())
        setInterestLocked(false);
}

bool Client::flushLocked() const
{
    size_t sent = 0;
    while (sent < m_Unsent.size()) {
        const ssize_t n =
            ::send(m_SockFd.get(), m_Unsent.data() + sent, m_Unsent.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    m_Unsent.erase(0, sent);
    return true;
}

void Client::dropLocked(const std::string& reason) const
{
    if (!m_DropReason.empty())
        return;
    m_DropReason = reason;
    m_Unsent.clear();
    // The event loop wakes up for the shut connection and reports its end.
    shutdown(m_SockFd.get(), SHUT_RDWR);
    setInterestLocked(false);
}

void Client::setInterestLocked(bool writable) const
{
    if (m_Writable == writable || m_PollFd < 0)
        return;
    m_Writable = writable;
    epoll_event interest{};
    interest.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    interest.data.u64 = m_Key;
    // Fails harmlessly once the connection has left the loop.
    epoll_ctl(m_PollFd, EPOLL_CTL_MOD, m_SockFd.get(), &interest);
}

pipe_ret_t Client::setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount)
{
    return SocketIo::SetKeepAlive(m_SockFd, idleSeconds, intervalSeconds, probeCount);
}

void Client::close()
{
    {
        // Waits for a report in progress; none follows.
        std::lock_guard<std::mutex> lock(m_ReadLock);
        m_IsConnected = false;
        if (!m_Ended && m_PollFd >= 0 && m_SockFd.isOpen())
            epoll_ctl(m_PollFd, EPOLL_CTL_DEL, m_SockFd.get(), nullptr);
        m_Ended = true;
    }
    // No send uses the number once it is closed.
    std::lock_guard<std::mutex> lock(m_SendLock);
    m_Unsent.clear();
    if (m_SockFd.close() != 0)
        throw std::runtime_error(SocketIo::ErrorText());
}

void Client::print() const
{
    std::cout << "-----------------\n"
              << "IP address: " << m_Ip << "\n"
              << "Connected?: " << (m_IsConnected ? "True" : "False") << "\n"
              << "Socket FD: " << m_SockFd.get() << "\n";
}
