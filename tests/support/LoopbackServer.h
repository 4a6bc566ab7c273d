#pragma once
// A small server on a free 127.0.0.1 port for tests that need a peer
// answering requests: one thread takes connections and reads them; after
// every read the handler gets the connection's unconsumed input, takes the
// complete requests from its front and returns what to answer ("" for
// nothing yet). Closing=true in the handler ends the connection after the
// answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class LoopbackServer {
public:
    using Handler = std::function<std::string(std::string& input, bool& closing)>;

    explicit LoopbackServer(Handler handler) : m_Handler(std::move(handler))
    {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_Fd, 16) != 0 || getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        m_Port = ntohs(addr.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~LoopbackServer()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Fd >= 0)
            close(m_Fd);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The port; 0 when the server could not be set up.
    int Port() const { return m_Port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_Port); }

private:
    void Serve()
    {
        std::map<int, std::string> inputs;
        while (!m_Stop) {
            std::vector<pollfd> fds{{m_Fd, POLLIN, 0}};
            for (const auto& c : inputs)
                fds.push_back({c.first, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    inputs[fd];
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const int fd = fds[i].fd;
                char buffer[65536];
                const ssize_t n = read(fd, buffer, sizeof(buffer));
                bool closing = n <= 0;
                if (n > 0) {
                    std::string& input = inputs[fd];
                    input.append(buffer, static_cast<size_t>(n));
                    const std::string answer = m_Handler(input, closing);
                    for (size_t sent = 0; sent < answer.size();) {
                        const ssize_t w = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                        if (w <= 0)
                            break;
                        sent += static_cast<size_t>(w);
                    }
                }
                if (closing) {
                    close(fd);
                    inputs.erase(fd);
                }
            }
        }
        for (const auto& c : inputs)
            close(c.first);
    }

    Handler m_Handler;
    int m_Fd = -1;
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace TestSupport
