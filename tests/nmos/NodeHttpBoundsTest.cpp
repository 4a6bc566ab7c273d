// The node's HTTP listener against peers that break its bounds, over real
// loopback sockets (from several source addresses of 127.0.0.0/8): huge
// parameter names and times, requests past a size bound, slow requests,
// more connections than the bounds, scheduled activations cancelled in a
// loop and a flood of connections under a low descriptor limit. After each
// the node still answers a well-formed request.

#include "NodeHttpFixture.h"
#include "ProcessCounts.h"
#include "WaitFor.h"

#include "zq/ServiceBounds.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace NmosTest;
using NodeHttpBoundsTest = NodeHttpFixture;
using Clock = std::chrono::steady_clock;
namespace Bounds = ZQ::ServiceBounds;

// A connection to the node's port on 127.0.0.1 from a loopback source
// address; -1 when it could not be made.
int Connect(uint16_t port, const char* from)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void Send(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

// Everything the node sends until it closes (or limitMs without a byte).
std::string ReadToEnd(int fd, int limitMs = 20000)
{
    std::string got;
    char buffer[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, limitMs) != 1)
            return got;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, size_t(n));
    }
}

int StatusOf(const std::string& answer)
{
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

json BodyOf(const std::string& answer)
{
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
}

// The answer is the APIs' error object with the status.
void ExpectError(const std::string& answer, int status)
{
    EXPECT_EQ(StatusOf(answer), status) << answer.substr(0, 300);
    const json body = BodyOf(answer);
    ASSERT_TRUE(body.is_object()) << answer.substr(0, 300);
    EXPECT_EQ(body["code"], status) << answer.substr(0, 300);
    EXPECT_TRUE(body["error"].is_string()) << answer.substr(0, 300);
}

// A request of the node's own API answered within the client's time-outs.
bool Answers(uint16_t port, const char* from = "127.0.0.1", int seconds = 5)
{
    httplib::Client c("127.0.0.1", port);
    c.set_interface(from);
    c.set_connection_timeout(seconds);
    c.set_read_timeout(seconds);
    const auto r = c.Get("/x-nmos/node/v1.3/self");
    return r && r->status == 200;
}

TEST_F(NodeHttpBoundsTest, ParameterNamesAndTimesOfAnyLengthAreRefusedWith400)
{
    for (bool tx : {true, false}) {
        SCOPED_TRACE(tx ? "sender" : "receiver");
        SetUp();
        Build(tx);
        const std::string url = tx ? Single("senders", "Video_sender.1") : Single("receivers", "Video_receiver.1");
        const std::string peer = tx ? "receiver_id" : "sender_id";
        const std::string longName = "ext_" + std::string(40000, 'a');
        const std::string atBound = "ext_" + std::string(Bounds::NMOS_PARAMETER_NAME_BYTES - 4, 'a');
        const std::string digits(60000, '1');
        const std::string bodies[] = {
            R"({"transport_params": [{")" + longName + R"(": 1}, {}]})",
            R"({"transport_params": [{")" + atBound + R"(": 1}, {}]})",
            R"({"activation": {"mode": "activate_scheduled_absolute", "requested_time": ")" + digits + R"(:0"}})",
            R"({"activation": {"mode": "activate_scheduled_relative", "requested_time": "1:)" + digits + R"("}})",
            R"({")" + peer + R"(": ")" + std::string(60000, 'f') + R"("})",
        };
        for (const std::string& body : bodies) {
            ASSERT_LT(body.size(), Bounds::HTTP_BODY_BYTES);
            auto r = Patch(url + "staged", body);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 400) << r->body.substr(0, 200);
            EXPECT_EQ(json::parse(r->body, nullptr, false)["code"], 400) << r->body.substr(0, 200);
        }
        EXPECT_TRUE(Answers(config.httpPort));
        EXPECT_EQ(lib->GetPendingActivations(), 0u);
        TearDown();
    }
}

TEST_F(NodeHttpBoundsTest, RequestsPastASizeBoundOrTheSyntaxGetTheirStatusAndTheErrorObject)
{
    Build(false);
    const std::string get = "GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: unit\r\n";
    std::string manyLines = get;
    for (size_t i = 0; i <= Bounds::HTTP_HEADER_LINES; ++i)
        manyLines += "X-Line-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"request line", "GET /" + std::string(Bounds::HTTP_REQUEST_LINE_BYTES, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"header bytes", get + "X-Big: " + std::string(Bounds::HTTP_HEADER_BYTES, 'v') + "\r\n\r\n", 431},
        {"header lines", manyLines + "\r\n", 431},
        {"body", "PATCH /x HTTP/1.1\r\nContent-Length: " + std::to_string(Bounds::HTTP_BODY_BYTES + 1) + "\r\n\r\n" +
                     std::string(Bounds::HTTP_BODY_BYTES + 1, '{'),
         413},
        {"version", "GET / HTTP/3.0\r\n\r\n", 505},
        {"transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"syntax", "GET /\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(config.httpPort, "127.0.0.2");
        ASSERT_GE(fd, 0);
        Send(fd, c.request);
        const std::string answer = ReadToEnd(fd);
        close(fd);
        ExpectError(answer, c.status);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer.substr(0, 300);
    }
    EXPECT_TRUE(Answers(config.httpPort));
}

// Slow requests take no thread of the pool: a request from elsewhere is
// answered at once, and each slow one gets 408 at the deadline.
TEST_F(NodeHttpBoundsTest, SlowRequestsHoldNoThreadAndEndWith408)
{
    Build(false);
    const int SLOW = int(Bounds::HTTP_WORKERS);
    std::atomic<int> timedOut{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < SLOW; ++i)
        clients.emplace_back([&, i] {
            const int fd = Connect(config.httpPort, "127.0.0.2");
            if (fd < 0)
                return;
            Send(fd, "GET /x-nmos/node/v1.3/self HTTP/1.1\r\n");
            std::string answer;
            // One header line every 2 s, bounded well past the deadline.
            for (int line = 0; line < 10 && answer.empty(); ++line) {
                Send(fd, "X-Slow-" + std::to_string(i) + ": " + std::to_string(line) + "\r\n");
                answer = ReadToEnd(fd, 2000);
            }
            close(fd);
            if (StatusOf(answer) == 408 && BodyOf(answer)["code"] == 408)
                ++timedOut;
        });
    ASSERT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() >= size_t(SLOW); }));
    const auto asked = Clock::now();
    EXPECT_TRUE(Answers(config.httpPort, "127.0.0.3"));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(4));
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(timedOut, SLOW);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(Bounds::HTTP_REQUEST_MS));
    EXPECT_TRUE(Answers(config.httpPort, "127.0.0.2"));
}

// Past the per-address and per-listener bounds the oldest idle connection
// gives way; with none idle the new one gets 503.
TEST_F(NodeHttpBoundsTest, IdleConnectionsGiveWayAndOthersPastTheBoundsGet503)
{
    Build(false);
    const uint16_t port = config.httpPort;
    std::vector<int> fds;
    const auto closeAll = [&] {
        for (int fd : fds)
            close(fd);
        fds.clear();
    };
    // Idle connections from one address: many, the node holds its bound.
    for (int i = 0; i < 64; ++i)
        fds.push_back(Connect(port, "127.0.0.1"));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() == Bounds::HTTP_CONNECTIONS_PER_ADDRESS; }));
    const auto asked = Clock::now();
    EXPECT_TRUE(Answers(port, "127.0.0.1", 3));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    EXPECT_LE(lib->GetHttpConnections(), Bounds::HTTP_CONNECTIONS_PER_ADDRESS);
    closeAll();

    // Requests under way from one address: the one past its bound gets 503;
    // another address is served.
    const std::string partial = "GET /x-nmos/node/v1.3/self HTTP/1.1\r\n";
    for (size_t i = 0; i < Bounds::HTTP_CONNECTIONS_PER_ADDRESS; ++i) {
        fds.push_back(Connect(port, "127.0.0.2"));
        Send(fds.back(), partial);
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() == Bounds::HTTP_CONNECTIONS_PER_ADDRESS; }));
    int extra = Connect(port, "127.0.0.2");
    ExpectError(ReadToEnd(extra), 503);
    close(extra);
    EXPECT_TRUE(Answers(port, "127.0.0.3", 3));

    // The listener full of requests under way: 503 for any address.
    const size_t addresses = Bounds::HTTP_CONNECTIONS_PER_LISTENER / Bounds::HTTP_CONNECTIONS_PER_ADDRESS;
    for (size_t a = 1; a < addresses; ++a)
        for (size_t i = 0; i < Bounds::HTTP_CONNECTIONS_PER_ADDRESS; ++i) {
            fds.push_back(Connect(port, ("127.0.0." + std::to_string(10 + a)).c_str()));
            Send(fds.back(), partial);
        }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() == Bounds::HTTP_CONNECTIONS_PER_LISTENER; }));
    extra = Connect(port, "127.0.0.4");
    ExpectError(ReadToEnd(extra), 503);
    close(extra);
    closeAll();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() == 0; }));
    EXPECT_TRUE(Answers(port, "127.0.0.4"));
}

// A child process opens connections from many addresses while this process
// runs under a descriptor limit little above what it holds: the node keeps
// to its bound and the process can still open files.
TEST_F(NodeHttpBoundsTest, AFloodOfConnectionsLeavesDescriptorsForFiles)
{
    Build(false);
    const uint16_t port = config.httpPort;
    const int FLOOD = 1000;
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const size_t held = size_t(TestSupport::OpenDescriptors()) - 2; // without the two ends the child keeps
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only from here on.
        close(ready[0]);
        close(release[1]);
        rlimit plenty{};
        getrlimit(RLIMIT_NOFILE, &plenty);
        plenty.rlim_cur = plenty.rlim_max;
        setrlimit(RLIMIT_NOFILE, &plenty);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < FLOOD; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(0x7f000100u + uint32_t(i % 64) + 1); // 127.0.1.1-64
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                break;
            (void)!connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        (void)!write(ready[1], "r", 1);
        pollfd wait{release[0], POLLIN, 0};
        poll(&wait, 1, 60000);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    pollfd wait{ready[0], POLLIN, 0};
    EXPECT_EQ(poll(&wait, 1, 60000), 1);
    EXPECT_EQ(read(ready[0], &byte, 1), 1);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = held + Bounds::HTTP_CONNECTIONS_PER_LISTENER + 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() == Bounds::HTTP_CONNECTIONS_PER_LISTENER; }));
    std::vector<int> files;
    for (int i = 0; i < 16; ++i)
        files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const bool answered = Answers(port, "127.0.0.3");
    const size_t connections = lib->GetHttpConnections();
    const size_t after = size_t(TestSupport::OpenDescriptors());
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : files) {
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_TRUE(answered);
    EXPECT_LE(connections, Bounds::HTTP_CONNECTIONS_PER_LISTENER);
    EXPECT_LE(after, held + Bounds::HTTP_CONNECTIONS_PER_LISTENER + 16 + 4);

    close(release[1]);
    close(ready[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return lib->GetHttpConnections() == 0; }));
    EXPECT_TRUE(Answers(port));
}

// Each cancel takes its scheduled activation off the timer.
TEST_F(NodeHttpBoundsTest, ScheduleAndCancelInALoopLeavesNoActivationBehind)
{
    Build(false);
    const std::string url = Single("receivers", "Audio_receiver.2") + "staged";
    httplib::Client c("127.0.0.1", config.httpPort);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    const std::string schedule = R"({"activation": {"mode": "activate_scheduled_relative", "requested_time": "3600:0"}})";
    const std::string cancel = R"({"activation": {"mode": null}})";
    for (int i = 0; i < 2000; ++i) {
        auto r = c.Patch(url.c_str(), schedule, "application/json");
        ASSERT_TRUE(r && r->status == 202) << i;
        if (i == 0) {
            EXPECT_EQ(lib->GetPendingActivations(), 1u);
        }
        r = c.Patch(url.c_str(), cancel, "application/json");
        ASSERT_TRUE(r && r->status == 200) << i << " " << (r ? r->body : httplib::to_string(r.error()));
    }
    EXPECT_EQ(lib->GetPendingActivations(), 0u);
    EXPECT_TRUE(Reports().empty());
}

} // namespace
