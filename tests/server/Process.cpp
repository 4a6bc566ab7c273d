#include "Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ServerTest {

namespace {

// Every program these tests start (servers, trmctl, curl, peers) runs in a
// network namespace of the test process's own with loopback up, made before
// any thread starts: no other test and no unit running on this machine holds
// the servers' fixed ports (NMOS APIs, USB/IP, RS-232 bridge) or makes a test
// wait. Outside a lab the servers behave as outside a lab (the link gate
// opens only in the named namespaces of labs, which tests enter as before).
// Not permitted here (not root): the machine's namespace, said once.
bool EnterOwnNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "server tests: no network namespace of their own (%s): the machine's fixed ports are "
                             "shared\n", std::strerror(errno));
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &loopback) == 0;
    if (s >= 0)
        close(s);
    if (!up)
        std::fprintf(stderr, "server tests: loopback of their own namespace not up (%s)\n", std::strerror(errno));
    return up;
}

[[maybe_unused]] const bool s_OwnNetwork = EnterOwnNetwork();

} // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
        m_Pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process()
{
    if (m_Pid > 0 && m_Status < 0) {
        kill(m_Pid, SIGKILL);
        Wait(5000);
    }
}

void Process::Signal(int sig)
{
    if (m_Pid > 0 && m_Status < 0)
        kill(m_Pid, sig);
}

int Process::Wait(int limitMs)
{
    if (m_Pid <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (m_Status < 0) {
        int status = 0;
        const pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_Status;
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& scratchDir, int limitMs)
{
    static int counter = 0;
    const std::string base = scratchDir + "/tool-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    ToolResult result{-1, "", ""};
    {
        Process p(argv, base + ".out", base + ".err");
        result.status = p.Wait(limitMs);
    }
    result.out = ReadFile(base + ".out");
    result.err = ReadFile(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return result;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace ServerTest
