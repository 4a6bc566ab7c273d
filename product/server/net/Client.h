#pragma once
// One connection a TcpServer accepted: its peer's address and port. Its
// server's event loop reads it (at most 4096 bytes a time) and reports each
// receive and, once, the end of the connection to the events handler (the
// server); no thread is the client's own.
//
// Sends never block: what the kernel does not take at once waits in the
// client and goes out as the peer reads. A client whose send fails, or
// whose unsent bytes pass the server's bound, is dropped: its connection is
// shut down and the event loop reports its end with the reason.

#include "net/FileDescriptor.h"
#include "net/PipeRet.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

enum class ClientEvent { Disconnected = 0, IncomingMessage = 1 };

class Client {
public:
    using EventsHandler = std::function<void(const Client&, ClientEvent, const std::string&)>;

    // Owns fd (a non-blocking socket) from here on; unsentLimit bounds the
    // bytes that may wait unsent.
    explicit Client(int fd, size_t unsentLimit = SIZE_MAX);
    // Closes (leaves the event loop, closes the socket) when not yet closed.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool operator==(const Client& other) const;

    void setIp(const std::string& ip) { m_Ip = ip; }
    const std::string& getIp() const { return m_Ip; }
    void setPort(uint16_t port) { m_Port = port; }
    uint16_t getPort() const { return m_Port; }
    int getSockFd() const { return m_SockFd.get(); }
    // Clearing the flag ends the reading silently: no end is reported.
    void setConnected(bool flag) { m_IsConnected = flag; }
    bool isConnected() const { return m_IsConnected; }
    // Dropped by a failed send: its end is reported soon.
    bool isDropped() const;
    void setEventsHandler(const EventsHandler& handler) { m_EventsHandler = handler; }
    // Marks the client connected and enters it into the event loop pollFd
    // under key (the loop's key of this client).
    void startListen(int pollFd, uint64_t key);
    uint64_t getKey() const { return m_Key; }

    // The whole buffer, sent or queued behind what waits; raises
    // std::runtime_error "Only N bytes out of M was sent to client" when the
    // send failed or the unsent bytes would pass the bound (the client is
    // dropped then).
    void send(const char* msg, size_t size) const;
    pipe_ret_t setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount);
    // Leaves the event loop (after a report in progress) and closes the
    // socket (once); a failed close raises std::runtime_error with the
    // system's error text.
    void close();
    void print() const;

    // The event loop's calls: the socket is readable (one receive, or the
    // end), respectively writable (what waits goes out).
    void readReady();
    void writeReady();

private:
    void publishEvent(ClientEvent event, const std::string& msg);
    // Ends the connection once: stops reading and reports the reason.
    void end(const std::string& reason);
    // Shuts the connection down for the event loop to report (out lock held).
    void dropLocked(const std::string& reason) const;
    // Sends what waits (out lock held): false when the send failed.
    bool flushLocked() const;
    void setInterestLocked(bool writable) const;

    FileDescriptor m_SockFd;
    std::atomic<bool> m_IsConnected{false};
    std::string m_Ip;
    uint16_t m_Port = 0;
    EventsHandler m_EventsHandler;
    const size_t m_UnsentLimit;
    int m_PollFd = -1;
    uint64_t m_Key = 0;

    // Reading and reporting, and the close that waits for them.
    std::mutex m_ReadLock;
    bool m_Ended = false;
    // Sending (a send changes nothing the client's users see).
    mutable std::mutex m_SendLock;
    mutable std::string m_Unsent;
    mutable bool m_Writable = false;  // the loop waits for room to send
    mutable std::string m_DropReason; // set once the client is dropped
};
