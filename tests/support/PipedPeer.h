#pragma once
// A real peer program (socat, ...) with its standard input and output on
// pipes of the test: what the test writes is its input, what it prints is
// read back. Stopped (end of input, then SIGTERM) when the object goes.

#include "FdRead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

class PipedPeer {
public:
    // argv[0] is looked up in PATH.
    explicit PipedPeer(std::vector<std::string> argv)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(&arg[0]);
        args.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_In = in[1];
        m_Out = out[0];
    }
    ~PipedPeer()
    {
        CloseInput();
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_Out >= 0)
            close(m_Out);
    }
    PipedPeer(const PipedPeer&) = delete;
    PipedPeer& operator=(const PipedPeer&) = delete;

    void Write(const std::string& text)
    {
        EXPECT_EQ(write(m_In, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Up to count bytes; fewer when nothing more came within a generous limit.
    std::string Read(size_t count, int limitMs = 20000) { return TestSupport::ReadUpTo(m_Out, count, limitMs); }
    // End of its input (socat then ends its connection and exits).
    void CloseInput()
    {
        if (m_In >= 0)
            close(m_In);
        m_In = -1;
    }

private:
    pid_t m_Pid = -1;
    int m_In = -1;
    int m_Out = -1;
};

} // namespace TestSupport
