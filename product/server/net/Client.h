#pragma once
// One connection a TcpServer accepted: its peer's address and port and a
// receive thread that reports each receive (at most 4096 bytes) and, once,
// the end of the connection to the events handler (the server).

#include "net/FileDescriptor.h"
#include "net/PipeRet.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

enum class ClientEvent { Disconnected = 0, IncomingMessage = 1 };

class Client {
public:
    using EventsHandler = std::function<void(const Client&, ClientEvent, const std::string&)>;

    // Owns fd from here on.
    explicit Client(int fd);
    // Closes (joins the receive thread, closes the socket) when not yet closed.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool operator==(const Client& other) const;

    void setIp(const std::string& ip) { m_Ip = ip; }
    const std::string& getIp() const { return m_Ip; }
    void setPort(uint16_t port) { m_Port = port; }
    uint16_t getPort() const { return m_Port; }
    int getSockFd() const { return m_SockFd.get(); }
    // Clearing the flag ends the receive thread within about a second.
    void setConnected(bool flag) { m_IsConnected = flag; }
    bool isConnected() const { return m_IsConnected; }
    void setEventsHandler(const EventsHandler& handler) { m_EventsHandler = handler; }
    // Marks the client connected and starts its receive thread.
    void startListen();

    // The whole buffer; raises std::runtime_error "Only N bytes out of M
    // was sent to client" when it did not all go out.
    void send(const char* msg, size_t size) const;
    pipe_ret_t setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount);
    // Ends the receive thread and closes the socket (once); a failed close
    // raises std::runtime_error with the system's error text.
    void close();
    void print() const;

private:
    void receiveTask();
    void publishEvent(ClientEvent event, const std::string& msg);
    void terminateReceiveThread();

    FileDescriptor m_SockFd;
    std::atomic<bool> m_IsConnected{false};
    std::string m_Ip;
    uint16_t m_Port = 0;
    std::unique_ptr<std::thread> m_ReceiveThread;
    EventsHandler m_EventsHandler;
};
