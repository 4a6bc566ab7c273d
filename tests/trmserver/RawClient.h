#pragma once
// A plain TCP client for the listener tests: sends raw bytes and reads
// answer lines, with limits on every wait.

#include "trm/Param.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace TrmServerTest {

class RawClient {
public:
    // address: "127.0.0.1:port"; rcvbuf > 0 shrinks the receive buffer;
    // source: the local address to connect from ("" any).
    explicit RawClient(const std::string& address, int rcvbuf = 0, const std::string& source = "")
    {
        const size_t colon = address.rfind(':');
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (bind(m_Fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
                return;
        }
        m_Connected = connect(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool IsConnected() const { return m_Connected; }
    void Close()
    {
        if (m_Fd >= 0)
            close(m_Fd);
        m_Fd = -1;
    }

    // Ends the client's side of the connection; its answers are still read.
    void EndSending() { shutdown(m_Fd, SHUT_WR); }

    // Sends all bytes (false when the server closed the connection).
    bool Send(const std::string& data, int limitMs = 5000)
    {
        size_t sent = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (sent < data.size()) {
            const ssize_t n = send(m_Fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() > end)
                return false;
            pollfd pfd{m_Fd, POLLOUT, 0};
            poll(&pfd, 1, 50);
        }
        return true;
    }

    // The next line; "" on time-out or end of the connection (Ended() tells).
    std::string ReadLine(int limitMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const size_t nl = m_In.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_In.substr(0, nl);
                m_In.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_Ended)
                return "";
            pollfd pfd{m_Fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                m_Ended = true;
            else
                m_In.append(buffer, static_cast<size_t>(n));
        }
    }

    // Sends one request line and parses the next line.
    TRM::CParam Ask(const std::string& line, int limitMs = 5000)
    {
        TRM::CParam reply;
        if (Send(line + "\n"))
            reply.Deserialize(ReadLine(limitMs));
        return reply;
    }

    // True once the server closed the connection (reads everything left).
    bool WaitEnded(int limitMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!m_Ended && std::chrono::steady_clock::now() < end) {
            m_In.clear();
            ReadLine(100);
        }
        return m_Ended;
    }
    const std::string& Pending() const { return m_In; }

private:
    int m_Fd = -1;
    bool m_Connected = false;
    bool m_Ended = false;
    std::string m_In;
};

} // namespace TrmServerTest
