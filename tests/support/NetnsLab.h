#pragma once
// A lab of network namespaces on one bridge (scripts/netns-lab), one
// namespace per host, named with a per-run prefix holding the pid: by
// default "unit" with eth0 192.0.2.10/24 (02:00:00:00:02:0a) and "peer"
// with its port "peer" 192.0.2.20/24 (02:00:00:00:02:14); further hosts
// get the addresses from 192.0.2.30 on, their port named after them. A
// scenario that acts on links runs in a child process that enters the unit
// namespace before any thread starts (interface names resolve in the
// calling thread's namespace, and the engine has a thread of its own);
// peer programs (tcpdump, ptp4l) run in their host's namespace. The
// programs the lab started are stopped and everything is removed when the
// lab object goes, also after a failure; the next lab sweeps what a crashed
// run left. Not root, no `ip` or no permission: Ready() is false and
// SkipReason() says why. Lab tests carry the label netns.

#include "RealPeer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

class NetnsLab {
public:
    explicit NetnsLab(std::vector<std::string> hosts = {"unit", "peer"})
        : m_Name("qrl-lab" + std::to_string(getpid())), m_Hosts(std::move(hosts))
    {
        std::string out;
        Sys::Argv argv{Script(), "up", m_Name};
        argv.insert(argv.end(), m_Hosts.begin(), m_Hosts.end());
        const int rc = RunPeer(argv, out);
        if (rc == 0)
            m_Ready = true;
        else if (rc == 77 || rc == -1)
            m_SkipReason = "network namespaces cannot be made here (not root, no `ip`, or not permitted)";
        else
            m_SkipReason = "scripts/netns-lab up failed with status " + std::to_string(rc);
    }
    ~NetnsLab()
    {
        while (!m_Started.empty())
            Stop(m_Started.back());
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

    // A host's address, MAC and port name, as the lab script gives them.
    int Number(const std::string& host) const
    {
        if (host == "unit")
            return 10;
        if (host == "peer")
            return 20;
        int n = 30;
        for (const std::string& h : m_Hosts) {
            if (h == host)
                return n;
            if (h != "unit" && h != "peer")
                ++n;
        }
        return -1;
    }
    std::string Address(const std::string& host) const { return "192.0.2." + std::to_string(Number(host)); }
    std::string Mac(const std::string& host) const
    {
        char mac[18];
        snprintf(mac, sizeof mac, "02:00:00:00:02:%02x", Number(host) & 0xff);
        return mac;
    }
    static std::string Port(const std::string& host) { return host == "unit" ? "eth0" : host; }

    // A command inside a host's namespace (scripts/netns-lab exec).
    Sys::Argv In(const std::string& host, const Sys::Argv& argv) const
    {
        Sys::Argv all{Script(), "exec", m_Name, host};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    // Starts a program in a host's namespace with its standard output and
    // error in the log file; the lab stops it at the latest when it goes.
    pid_t Start(const std::string& host, const Sys::Argv& argv, const std::string& log)
    {
        const Sys::Argv all = In(host, argv);
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : all)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (child > 0)
            m_Started.push_back(child);
        return child;
    }
    // Waits up to limitMs for a program Start began to end by itself: its
    // exit status, or -1 while it still runs.
    int Wait(pid_t child, int limitMs)
    {
        int status = -1;
        if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, limitMs))
            return -1;
        m_Started.erase(std::remove(m_Started.begin(), m_Started.end(), child), m_Started.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends a program Start began: SIGTERM, after a few seconds SIGKILL.
    void Stop(pid_t child)
    {
        m_Started.erase(std::remove(m_Started.begin(), m_Started.end(), child), m_Started.end());
        if (child <= 0)
            return;
        kill(child, SIGTERM);
        if (!WaitFor([child] { return waitpid(child, nullptr, WNOHANG) == child; }, 5000)) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    // linuxptp's ptp4l as a free-running grandmaster on a host's port with
    // software time stamps and the ST 2059-2 intervals (announce 4/s, sync
    // and delay requests 8/s, receipt time-out 3), its management socket at
    // uds; extra options follow ("--masterOnly", "1", ...).
    static Sys::Argv Ptp4lGrandmaster(const std::string& port, int domain, int priority1, const std::string& uds,
                                      const Sys::Argv& extra = {})
    {
        Sys::Argv argv{"ptp4l", "-i", port, "-4", "-S", "-m", "-q", "--free_running", "1", "--domainNumber",
                       std::to_string(domain), "--logAnnounceInterval", "-2", "--logSyncInterval", "-3",
                       "--logMinDelayReqInterval", "-3", "--announceReceiptTimeout", "3", "--priority1",
                       std::to_string(priority1), "--tx_timestamp_timeout", "10", "--uds_address", uds};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // The EUI-64 clock identity a host's port gives linuxptp and the unit
    // (MAC 02:00:00:00:02:1e gives 02-00-00-FF-FE-00-02-1E).
    std::string ClockIdentity(const std::string& host) const
    {
        std::string mac = Mac(host);
        std::transform(mac.begin(), mac.end(), mac.begin(), [](char c) { return c == ':' ? '-' : char(toupper(c)); });
        return mac.substr(0, 9) + "FF-FE-" + mac.substr(9);
    }

    // While it lives, the calling thread is in a host's namespace: what it
    // starts (processes, threads, sockets) is there too. It must go before
    // the lab does.
    class Inside {
    public:
        Inside(const NetnsLab& lab, const std::string& host)
            : m_Home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
        {
            const int fd = open(("/var/run/netns/" + lab.m_Name + "-" + host).c_str(), O_RDONLY | O_CLOEXEC);
            m_Entered = fd >= 0 && m_Home >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                close(fd);
        }
        ~Inside()
        {
            if (m_Entered)
                setns(m_Home, CLONE_NEWNET);
            if (m_Home >= 0)
                close(m_Home);
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool Entered() const { return m_Entered; }

    private:
        int m_Home;
        bool m_Entered = false;
    };

    // The skip message of a lab test whose peers are linuxptp's and tshark:
    // "" when ptp4l, pmc and tshark are all installed.
    static std::string LinuxptpMissing()
    {
        std::string out;
        for (const Sys::Argv& probe : {Sys::Argv{"ptp4l", "-v"}, Sys::Argv{"pmc", "-v"}, Sys::Argv{"tshark", "-v"}})
            if (RunPeer(probe, out) != 0)
                return "install linuxptp (scripts/install-deps)";
        return "";
    }

    // Runs the scenario in a child process inside the unit namespace; true
    // when it ran without a failed expectation (the child's failures are
    // printed by the child).
    bool RunInUnit(const std::function<void()>& scenario) { return Join(Spawn("unit", scenario)); }

    // Starts the scenario in a child process inside a host's namespace
    // ("unit", "peer", ...), so that two scenarios can run side by side; Join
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

    // tcpdump on the peer's port (or another host's interface) into a
    // capture file, until Stop().
    class Capture {
    public:
        Capture(NetnsLab& lab, const std::string& dir, const std::string& filter, const char* side = "peer",
                const char* interface = "peer")
            : m_Lab(lab), m_File(dir + "/capture.pcap"), m_Log(dir + "/capture.log")
        {
            // In immediate mode every packet retires a ring block of its own
            // and the default buffer holds only a handful of them: a capture
            // process kept off the CPU for a moment (a loaded machine) had
            // the kernel drop a run of packets. 32 MiB of ring holds plenty.
            m_Pid = lab.Start(side, {"tcpdump", "-Z", "root", "-i", interface, "-n", "-U", "--immediate-mode", "-B",
                                     "32768", "-w", m_File, filter},
                m_Log);
            m_Listening = WaitFor([this] { return Read(m_Log).find("listening on") != std::string::npos; }, 20000);
        }
        ~Capture() { Stop(); }
        bool Listening() const { return m_Listening; }
        const std::string& File() const { return m_File; }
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
                if (m_Lab.Wait(m_Pid, 10000) < 0)
                    m_Lab.Stop(m_Pid);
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
        NetnsLab& m_Lab;
        std::string m_File;
        std::string m_Log;
        pid_t m_Pid = -1;
        bool m_Listening = false;
        std::string m_Text;
    };

private:
    std::string m_Name;
    std::vector<std::string> m_Hosts;
    std::vector<pid_t> m_Started;
    bool m_Ready = false;
    std::string m_SkipReason;
};

} // namespace TestSupport
