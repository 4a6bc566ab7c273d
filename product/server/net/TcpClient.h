#pragma once
// One outgoing IPv4 TCP connection of the bridges. connectTo connects
// (optionally over one named interface and within a time limit) and starts
// the receive thread, which hands each receive (at most 4096 bytes, no
// framing) and, once, the end of the connection to the observers. The
// connection sends without delay (TCP_NODELAY).
//
// Threads: observer callbacks run on the receive thread, in subscription
// order, with the observer mutex held; they must not call subscribe or
// close() on this client. sendMsg takes no lock and may run beside the
// receive thread. A user closes before connecting again.

#include "net/ClientObserver.h"
#include "net/FileDescriptor.h"
#include "net/PipeRet.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // timeoutSeconds 0: one blocking connect; an empty interface name: no
    // binding to an interface.
    pipe_ret_t connectTo(const std::string& address, int port, unsigned timeoutSeconds,
                         const std::string& interfaceName);
    pipe_ret_t sendMsg(const char* msg, size_t size);
    pipe_ret_t setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount);
    void subscribe(const client_observer_t& observer);
    // Stops the receive thread and closes the socket; "client is already
    // closed" when there is nothing to close.
    pipe_ret_t close();

    bool isConnected() const { return m_IsConnected; }

private:
    void initializeSocket();
    void setAddress(const std::string& address, int port);
    static int connect_timeout(int fd, const sockaddr* address, socklen_t length, int timeoutSeconds);
    void startReceivingMessages();
    void receiveTask();
    void publishServerMsg(const char* msg, size_t size);
    void publishServerDisconnected(const pipe_ret_t& ret);
    void terminateReceiveThread();

    FileDescriptor m_SockFd;
    std::atomic<bool> m_IsConnected{false};
    std::atomic<bool> m_IsClosed{true};
    sockaddr_in m_Server{};
    std::vector<client_observer_t> m_Subscribers;
    std::unique_ptr<std::thread> m_ReceiveTask;
    std::mutex m_SubscribersMtx;
};
