// Round trip of 1-byte and 64-byte messages through the RS-232 bridge on
// the simulated board: a TCP client -> the bridge (server mode, port 65129
// on 127.0.0.1) -> the serial line -> an echo at the far end -> back. In the
// same run, the same loop through socat's TCP-LISTEN-to-pty bridge on an
// identical serial line and, when installed, through ser2net
// (`chardelay: false`). Each reports the median and the 99th percentile of
// the round trip in microseconds. Port 65129 must be free. Every case ends
// by itself: its round trips stop at a deadline, a peer program is asked to
// stop (SIGTERM to its process group) and killed by its id when it has not
// ended within two seconds.

#include "BenchMain.h"
#include "SimRoot.h"
#include "serial/SerialController.h"
#include "simboard/SerialLine.h"
#include "sys/Root.h"
#include "hal/IMemAdapter.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Registers that take every write and read 0.
class NullWindow : public IMemAdapter {
public:
    using IMemAdapter::Read;
    using IMemAdapter::Write;
    unsigned Read(unsigned) override { return 0; }
    void Write(unsigned, unsigned) override {}
    bool IsValid() const override { return true; }
};

// A serial line whose far end echoes every byte.
class EchoLine {
public:
    EchoLine(const std::string& device, const std::string& peer) : m_Line(device, peer)
    {
        m_Fd = open(Sys::Path(peer).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        m_Thread = std::thread([this] {
            char buffer[4096];
            while (!m_Stop) {
                pollfd entry{m_Fd, POLLIN, 0};
                if (poll(&entry, 1, 100) != 1)
                    continue;
                const ssize_t n = read(m_Fd, buffer, sizeof(buffer));
                if (n > 0 && write(m_Fd, buffer, static_cast<size_t>(n)) != n)
                    break;
            }
        });
    }
    ~EchoLine()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Fd);
    }
    bool Ready() const { return m_Line.IsReady() && m_Fd >= 0; }

private:
    SimBoard::SerialLine m_Line;
    int m_Fd = -1;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A peer program in a process group of its own (with whatever children it
// makes), stopped at the end: SIGTERM to the group, then, when the program
// has not ended within STOP_WAIT, SIGKILL to the group.
class Program {
public:
    static constexpr std::chrono::seconds STOP_WAIT{2};

    explicit Program(std::vector<std::string> argv)
    {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (m_Pid > 0)
            setpgid(m_Pid, m_Pid); // either side may come first
    }
    ~Program()
    {
        if (m_Pid <= 0)
            return;
        kill(-m_Pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + STOP_WAIT;
        while (waitpid(m_Pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(-m_Pid, SIGKILL);
                waitpid(m_Pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Children the program left behind in its group.
        kill(-m_Pid, SIGKILL);
    }

private:
    pid_t m_Pid = -1;
};

// True when the program is in PATH (or the system's sbin).
bool Installed(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string file = dirs.substr(start, end - start) + "/" + program;
        if (end > start && access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A connection to 127.0.0.1:port, retried for a while; -1 when none.
int Connect(int port)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
}

bool ReadAll(int fd, char* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1)
            return false;
        const ssize_t n = read(fd, data + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// How long one case may take its round trips (after its first echo).
constexpr std::chrono::seconds CASE_DEADLINE{20};

// The round-trip loop over one connection, with median and p99 counters;
// it stops at the case's deadline.
void RoundTrips(benchmark::State& state, int port)
{
    const auto size = static_cast<size_t>(state.range(0));
    const int fd = Connect(port);
    if (fd < 0)
        return state.SkipWithError("no connection");
    // The bridge may still be taking the connection: one trip first.
    std::string message(size, 'x');
    std::string back(size, '\0');
    if (write(fd, message.data(), size) != static_cast<ssize_t>(size) || !ReadAll(fd, &back[0], size)) {
        close(fd);
        return state.SkipWithError("no echo");
    }
    std::vector<double> micros;
    const auto deadline = std::chrono::steady_clock::now() + CASE_DEADLINE;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (start >= deadline) {
            state.SkipWithError("deadline: the round trips took too long");
            break;
        }
        if (write(fd, message.data(), size) != static_cast<ssize_t>(size) || !ReadAll(fd, &back[0], size)) {
            state.SkipWithError("lost the echo");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    close(fd);
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void Bridge(benchmark::State& state)
{
    Bench::SimRoot& root = Bench::Root();
    EchoLine line("/dev/ttyUL2", "/dev/ttyUL2.peer");
    if (!line.Ready())
        return state.SkipWithError("no serial line");
    std::vector<std::string> args = {"serial_bridge_bench", "--root", root.dir, "--listen", "127.0.0.1:0",
                                     "--model-dir", QRL_MODEL_DIRS};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    TRM::CServerOpts opts(static_cast<int>(argv.size()), argv.data(), "serial_bridge_bench", "");
    TRM::CTrmServer server(opts);
    NullWindow window;
    SerialController bridge(server, window);
    RoundTrips(state, SerialController::PORT);
}

void Socat(benchmark::State& state)
{
    Bench::SimRoot& root = Bench::Root();
    EchoLine line("/dev/ttyS-socat", "/dev/ttyS-socat.peer");
    if (!line.Ready())
        return state.SkipWithError("no serial line");
    const int port = 65130;
    if (!Installed("socat"))
        return state.SkipWithError("socat is not installed");
    Program socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay",
                   "FILE:" + Sys::Path("/dev/ttyS-socat") + ",raw,echo=0"});
    RoundTrips(state, port);
    (void)root;
}

void Ser2net(benchmark::State& state)
{
    if (!Installed("ser2net"))
        return state.SkipWithError("ser2net is not installed");
    Bench::SimRoot& root = Bench::Root();
    EchoLine line("/dev/ttyS-ser2net", "/dev/ttyS-ser2net.peer");
    if (!line.Ready())
        return state.SkipWithError("no serial line");
    const int port = 65131;
    const std::string config = root.dir + "/ser2net.yaml";
    std::ofstream(config) << "connection: &bench\n"
                          << "  accepter: tcp,127.0.0.1," << port << "\n"
                          << "  connector: serialdev," << Sys::Path("/dev/ttyS-ser2net") << ",115200n81,local\n"
                          << "  options:\n"
                          << "    chardelay: false\n";
    Program ser2net({"ser2net", "-n", "-d", "-c", config});
    RoundTrips(state, port);
}

} // namespace

BENCHMARK(Bridge)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(Socat)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(Ser2net)->Arg(1)->Arg(64)->UseRealTime();

int main(int argc, char** argv)
{
    return Bench::Main(
        argc, argv,
        "usage: serial_bridge_bench [Google Benchmark options]\n"
        "  Measures the round trip of 1-byte and 64-byte messages (median and 99th percentile,\n"
        "  microseconds): a TCP client, a bridge, a simulated serial line, an echo, back:\n"
        "    Bridge/N    the unit's RS-232 bridge (server mode, 127.0.0.1 port 65129)\n"
        "    Socat/N     against: socat's TCP-LISTEN-to-pty bridge on the same serial line\n"
        "    Ser2net/N   against: ser2net, when installed\n"
        "  Port 65129 must be free. Each case stops its round trips after 20 s; a peer is\n"
        "  stopped by its id at the end of its case (SIGKILL when SIGTERM did not end it in 2 s).");
}
