/*
 * Wraps one connected socket with a receive thread and a send that throws on failure. startListen
 * starts the thread, which calls the events handler with received data and with the end of the
 * connection; close joins it before the descriptor goes. The handler belongs in place before
 * startListen, since events without one are discarded.
 */
#include "net/Client.h"

#include "net/SocketIo.h"

#include <iostream>
#include <stdexcept>

Client::Client(int fd)
{
    m_SockFd.set(fd);
}

Client::~Client()
{
    try {
        // Joins the receive thread before the members it uses are destroyed; an exception leaving
        // the destructor would terminate the process.
        close();
    } catch (const std::runtime_error&) {
        // The descriptor is released either way.
    }
}

bool Client::operator==(const Client& other) const
{
    return m_SockFd.get() == other.m_SockFd.get() && m_Ip == other.m_Ip;
}

void Client::startListen()
{
    // Set before the thread starts, since the loop ends at once when it finds the flag clear.
    m_IsConnected = true;
    m_ReceiveThread = std::make_unique<std::thread>(&Client::receiveTask, this);
}

void Client::receiveTask()
{
    // Each event carries whatever one receive returned, so a peer's message may arrive split or
    // joined; the explicit length preserves zero bytes.
    SocketIo::ReceiveLoop(
        m_SockFd, m_IsConnected, "Client closed connection",
        [this](const char* data, size_t length) { publishEvent(ClientEvent::IncomingMessage, std::string(data, length)); },
        [this](const std::string& reason) { publishEvent(ClientEvent::Disconnected, reason); });
}

void Client::publishEvent(ClientEvent event, const std::string& msg)
{
    if (m_EventsHandler)
        m_EventsHandler(*this, event, msg);
}

void Client::send(const char* msg, size_t size) const
{
    const pipe_ret_t sent = SocketIo::SendAll(m_SockFd, msg, size);
    if (!sent.isSuccessful())
        throw std::runtime_error(sent.message());
}

pipe_ret_t Client::setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount)
{
    return SocketIo::SetKeepAlive(m_SockFd, idleSeconds, intervalSeconds, probeCount);
}

void Client::terminateReceiveThread()
{
    SocketIo::StopReceiving(m_SockFd, m_IsConnected, m_ReceiveThread);
}

void Client::close()
{
    terminateReceiveThread();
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
