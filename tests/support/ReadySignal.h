#pragma once
// One process of a lab scenario tells another that it is ready: both are
// forked from the test, which made the pipe before forking them.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace TestSupport {

class ReadySignal {
public:
    ReadySignal()
    {
        if (pipe(m_Fds) != 0)
            m_Fds[0] = m_Fds[1] = -1;
    }
    ~ReadySignal()
    {
        close(m_Fds[0]);
        close(m_Fds[1]);
    }
    ReadySignal(const ReadySignal&) = delete;
    ReadySignal& operator=(const ReadySignal&) = delete;

    void Tell() const
    {
        const char c = 1;
        EXPECT_EQ(write(m_Fds[1], &c, 1), 1);
    }
    bool Wait(int limitMs) const
    {
        pollfd p{m_Fds[0], POLLIN, 0};
        return poll(&p, 1, limitMs) == 1;
    }

private:
    int m_Fds[2];
};

} // namespace TestSupport
