#pragma once
// A lab of two network namespaces joined by a veth pair (scripts/netns-lab):
// "unit" with veth0 192.0.2.10/24 (02:00:00:00:02:0a) and "peer" with veth1
// 192.0.2.20/24 (02:00:00:00:02:14). A scenario that acts on links runs in
// a child process that enters the unit namespace before any thread starts
// (interface names resolve in the calling thread's namespace, and the
// engine has a thread of its own); peer programs (tcpdump) run in the peer
// namespace. Everything is removed when the lab object goes, also after a
// failure. Not root, no `ip` or no permission: Ready() is false and
// SkipReason() says why.

#include "RealPeer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

class NetnsLab {
public:
    NetnsLab() : m_Name("qrl-lab" + std::to_string(getpid()))
    {
        std::string out;
        const int rc = RunPeer({Script(), "up", m_Name}, out);
        if (rc == 0)
            m_Ready = true;
        else if (rc == 77 || rc == -1)
            m_SkipReason = "network namespaces cannot be made here (not root, no `ip`, or not permitted)";
        else
            m_SkipReason = "scripts/netns-lab up failed with status " + std::to_string(rc);
    }
    ~NetnsLab()
    {
        std::string out;
        if (m_Ready)
            RunPeer({Script(), "down", m_Name}, out);
    }
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    bool Ready() const { return m_Ready; }
    const std::string& SkipReason() const { return m_SkipReason; }
    const std::string& Name() const { return m_Name; }
    static std::string Script() { return std::string(QRL_SOURCE_DIR) + "/scripts/netns-lab"; }

    // Runs the scenario in a child process inside the unit namespace; true
    // when it ran without a failed expectation (the child's failures are
    // printed by the child).
    bool RunInUnit(const std::function<void()>& scenario) { return Join(Spawn("unit", scenario)); }

    // Starts the scenario in a child process inside one of the namespaces
    // ("unit" or "peer"), so that two scenarios can run side by side; Join
    // waits for it as RunInUnit does.
    pid_t Spawn(const char* side, const std::function<void()>& scenario)
    {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(("/var/run/netns/" + m_Name + "-" + side).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(3);
            close(fd);
            scenario();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        return child;
    }
    static bool Join(pid_t child)
    {
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // tcpdump on the peer's veth1 into a capture file, until Stop().
    class Capture {
    public:
        Capture(NetnsLab& lab, const std::string& dir, const std::string& filter)
            : m_File(dir + "/capture.pcap"), m_Log(dir + "/capture.log")
        {
            m_Pid = fork();
            if (m_Pid == 0) {
                const int log = open(m_Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(log, 2);
                const std::string script = Script();
                execl(script.c_str(), "netns-lab", "exec", lab.Name().c_str(), "peer", "tcpdump", "-Z", "root", "-i", "veth1",
                      "-n", "-U", "--immediate-mode", "-w", m_File.c_str(), filter.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            m_Listening = WaitFor([this] { return Read(m_Log).find("listening on") != std::string::npos; }, 20000);
        }
        ~Capture() { Stop(); }
        bool Listening() const { return m_Listening; }
        // What was captured so far, one packet a line (tcpdump -r -n -e -v).
        std::string Seen()
        {
            std::string text;
            RunPeer({"tcpdump", "-r", m_File, "-n", "-e", "-v"}, text);
            return text;
        }
        // Stops the capture once done(what it saw) holds (or after a
        // generous limit) and returns what it saw.
        std::string Stop(const std::function<bool(const std::string&)>& done = nullptr)
        {
            if (m_Pid > 0) {
                if (done)
                    WaitFor([&] { return done(Seen()); }, 10000);
                kill(m_Pid, SIGINT);
                waitpid(m_Pid, nullptr, 0);
                m_Pid = -1;
                m_Text = Seen();
            }
            return m_Text;
        }

    private:
        static std::string Read(const std::string& path)
        {
            std::ifstream in(path);
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
        std::string m_File;
        std::string m_Log;
        pid_t m_Pid = -1;
        bool m_Listening = false;
        std::string m_Text;
    };

private:
    std::string m_Name;
    bool m_Ready = false;
    std::string m_SkipReason;
};

} // namespace TestSupport
