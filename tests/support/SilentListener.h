#pragma once
// A loopback listener that takes connections (into its backlog) and never
// reads nor answers: a peer that hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

class SilentListener {
public:
    SilentListener()
    {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (m_Fd >= 0 && bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(m_Fd, 8) == 0 && getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            m_Port = ntohs(addr.sin_port);
    }
    ~SilentListener()
    {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // The loopback port; 0 when the listener could not be set up.
    int Port() const { return m_Port; }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

} // namespace TestSupport
