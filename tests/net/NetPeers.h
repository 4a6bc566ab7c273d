#pragma once
// Plain-socket peers of the TCP library on loopback and what its observers
// heard, for the tests of both sides.

#include "FdRead.h"
#include "FreePort.h"
#include "ProcessCounts.h"
#include "WaitFor.h"
#include "net/ClientObserver.h"
#include "net/ServerObserver.h"
#include "net/TcpServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NetTest {

inline sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// A listener on 127.0.0.1 at an ephemeral port.
class Listener {
public:
    Listener()
    {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address("127.0.0.1", 0);
        socklen_t length = sizeof(address);
        if (bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_Fd, 8) == 0 &&
            getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_Port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_Fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int Port() const { return m_Port; }
    // The next connection's descriptor (the caller closes it); -1 when none
    // came within a generous limit.
    int Accept()
    {
        pollfd entry{m_Fd, POLLIN, 0};
        if (poll(&entry, 1, 20000) != 1)
            return -1;
        return accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

using TestSupport::FreePort;

// Starts the server on a free port: the port, 0 when that failed.
inline int Start(TcpServer& server, bool remover)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreePort();
        if (server.start(port, 5, remover).isSuccessful())
            return port;
    }
    return 0;
}

// A connection from source (a loopback address) to destination:port; -1
// on failure.
inline int Connect(int port, const char* source = "127.0.0.1", const char* destination = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address(source, 0);
    sockaddr_in to = Address(destination, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset instead of an orderly end.
inline void Reset(int fd)
{
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

using TestSupport::OpenDescriptors;
using TestSupport::Threads;

// What one observer heard, from any thread.
class Heard {
public:
    void Message(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Messages.push_back(text);
    }
    void End(const std::string& reason)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Ends.push_back(reason);
    }
    std::vector<std::string> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Messages;
    }
    std::vector<std::string> Ends() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Ends;
    }
    std::string Joined() const
    {
        std::string all;
        for (const std::string& text : Messages())
            all += text;
        return all;
    }
    bool WaitForBytes(size_t count) const
    {
        return TestSupport::WaitFor([&] { return Joined().size() >= count; });
    }
    bool WaitForEnds(size_t count) const
    {
        return TestSupport::WaitFor([&] { return Ends().size() >= count; });
    }

    client_observer_t ClientObserver()
    {
        return {"", [this](const char* data, size_t length) { Message(std::string(data, length)); },
                [this](const pipe_ret_t& reason) { End(reason.message()); }};
    }
    // Messages and ends are recorded as "ADDRESS text".
    server_observer_t ServerObserver(const std::string& filter = "")
    {
        return {filter,
                [this](const std::string& address, uint16_t, const std::string& msg) { Message(address + " " + msg); },
                [this](const std::string& address, uint16_t, const std::string& reason) {
                    End(address + " " + reason);
                }};
    }

private:
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Messages;
    std::vector<std::string> m_Ends;
};

// A started server with peers connected from given loopback addresses.
struct Served {
    Heard heard;
    TcpServer server;
    int port = 0;
    std::vector<int> peers;
    std::vector<int> fds; // the server's descriptors of the peers, in order

    explicit Served(bool remover = false)
    {
        server.subscribe(heard.ServerObserver());
        port = Start(server, remover);
        EXPECT_NE(port, 0);
    }
    ~Served()
    {
        for (int peer : peers)
            if (peer >= 0)
                close(peer);
    }
    int Add(const char* source = "127.0.0.1")
    {
        peers.push_back(Connect(port, source));
        std::string address;
        uint16_t peerPort = 0;
        fds.push_back(server.acceptClient(5, address, peerPort));
        EXPECT_EQ(address, source);
        EXPECT_NE(peerPort, 0);
        return static_cast<int>(peers.size()) - 1;
    }
    // Resets peer i and waits until its client has noticed.
    void Kill(int i)
    {
        const size_t ends = heard.Ends().size();
        Reset(peers[i]);
        peers[i] = -1;
        EXPECT_TRUE(heard.WaitForEnds(ends + 1));
    }
};

} // namespace NetTest
