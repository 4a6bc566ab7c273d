// Client protocol benchmark: requests per second through loopback
// connections, with their median and 99th-percentile latency. One thread
// drives every connection, each with one request outstanding, as
// redis-benchmark does (bench/vs-redis runs both in turn). Starts a framework
// server in-process (on a temporary system root below TMPDIR, so persisted
// settings reach a real file system) unless -c names a running one; --serve
// only runs that server, for other clients (bench/py_client.py).

#include "sys/Root.h"
#include "trm/DataEngine.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"
#include "zq/ServiceBounds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Goes to stdout with status 0 for --help, and to stderr with status 2 after a bad option. The
// defaults and minimums it quotes are literals in main, so a change there has to be repeated here.
const char* const USAGE =
    "usage: client_bench [-c HOST:PORT] [-n COUNT] [-p COUNT] [-w COUNT]\n"
    "       client_bench --serve\n"
    "  Measures the client protocol of the framework server: requests per second through\n"
    "  loopback connections, one request outstanding per connection, all connections driven\n"
    "  by one thread (as redis-benchmark drives Redis; bench/vs-redis sets the two side by\n"
    "  side), with the median and 99th-percentile latency of a request. Each load runs a\n"
    "  tenth as many requests first, not counted. Loads:\n"
    "    get            reads of a setting, 1 and 8 connections\n"
    "    txn            one-operation transactions of a setting that is not persisted,\n"
    "                   1 and 8 connections\n"
    "    txn-persisted  one-operation transactions of a persisted setting (answered once on\n"
    "                   the disk), 1, 8, 64 and 256 connections\n"
    "    txn-rows1000   one transaction writing 1,000 new rows of a persisted setting of a\n"
    "                   list, 1 connection (a server of its own only; the rows are removed\n"
    "                   between transactions, not counted)\n"
    "  -c HOST:PORT  a running server: reads unitDarkMode.0, writes alarmState.99 (not\n"
    "                persisted; values 1 and 2, no alarm) and unitDarkMode.0 (persisted)\n"
    "                (default: a server of its own on a temporary root, where every\n"
    "                connection writes a group instance of its own)\n"
    "  -n COUNT      reads and transactions not persisted, per load (default 20000)\n"
    "  -p COUNT      persisted transactions, per load (default 2000; at least 20 per\n"
    "                connection)\n"
    "  -w COUNT      transactions of 1,000 new rows (default 200)\n"
    "  --serve       only runs the server of its own and prints \"listening HOST:PORT\";\n"
    "                ends on SIGTERM or SIGINT\n";

// OwnServer::Start makes this many instances of the Bench group, numbered from 0, and connection n
// writes instance n. A load in main with more connections than this would address instances that
// were not created.
const unsigned kMaxConnections = 256;
const unsigned kNewRows = 1000;

// Every connection its own instance, so that each write changes a value; a
// list whose rows are made by writing them.
const char* const kBenchModel = R"({"groups": {"Bench": {"variables": {
    "benchSaved": {"kind": "setting", "default": "0"},
    "benchUnsaved": {"kind": "setting", "default": "0", "persist": false}}}},
  "lists": {"BenchRow": {"maxRows": 1000000, "variables": {
    "benchrowValue": {"kind": "setting", "default": "0"}}}}})";

// perSecond leaves out the time spent building request lines; both latencies are in microseconds.
struct Result {
    double perSecond, medianUs, p99Us;
};

// The server takes at most CLIENT_CONNECTIONS_PER_ADDRESS connections from
// one address, so the n-th connection to a loopback server comes from
// 127.0.0.(1 + n / that bound): every address of 127/8 is this machine's.
int Connect(const std::string& address, size_t n)
{
    // The last colon is the one before the port, so a bracketed IPv6 host such as "[::1]:7000"
    // splits into "[::1]" and "7000".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = address.substr(0, colon);
    // getaddrinfo takes an IPv6 address without its brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // The zeroed family admits both IPv4 and IPv6 results; the socket type keeps the list to
    // stream sockets.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Tries the addresses in turn until one connects. Every failure puts fd back to -1, which both
    // keeps the loop going and is the result if no address works.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        // The cast is made before the family is known, so the pointer may be read only behind the
        // AF_INET test below.
        const auto* to = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (fd >= 0 && a->ai_family == AF_INET && (ntohl(to->sin_addr.s_addr) >> 24) == 127) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr =
                htonl(0x7f000001u + static_cast<uint32_t>(n / ZQ::ServiceBounds::CLIENT_CONNECTIONS_PER_ADDRESS));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                close(fd);
                fd = -1;
                continue;
            }
        }
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    // Both a and to point into this list, so it is freed only after the last attempt.
    freeaddrinfo(found);
    const int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm may hold back a small segment until earlier data is
    // acknowledged, and the latency would measure that wait.
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Blocks until the whole of data is handed to the kernel, going on after partial sends.
// MSG_NOSIGNAL turns a connection closed by the peer into a false return instead of a SIGPIPE that
// would end the program.
bool SendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR)
            return false;
        // An interrupted send gives -1 and adds nothing, so the same bytes are tried again.
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
}

// The connections of a load, opened as the loads need them and kept.
class Driver {
public:
    using Request = std::function<std::string(size_t conn, size_t i)>;

    // Opens no connection yet: Measure does so when a load first needs it.
    explicit Driver(const std::string& address) : m_Address(address), m_Poll(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Driver()
    {
        for (auto& c : m_Conns)
            close(c.fd);
        close(m_Poll);
    }

    // count requests spread over conns connections; exits on a refused or
    // missing answer.
    Result Measure(size_t conns, size_t count, const Request& request)
    {
        // Connections above conns, left from an earlier load, stay open and in the poll set but
        // get no requests. A connection's place in m_Conns is also its number for Connect and for
        // the request builder.
        while (m_Conns.size() < conns) {
            const int fd = Connect(m_Address, m_Conns.size());
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The index is stored rather than a pointer, because push_back may move the Conn
            // objects.
            ev.data.u64 = m_Conns.size();
            if (fd < 0 || epoll_ctl(m_Poll, EPOLL_CTL_ADD, fd, &ev) != 0)
                Fail("cannot connect to " + m_Address);
            m_Conns.push_back(Conn{fd, std::string(), 0, 0, Clock::now()});
        }
        // The remainder is dropped: 2000 requests over 64 connections make 31 each, 1984 in all.
        // Every connection sends at least one.
        const size_t each = std::max<size_t>(1, count / conns);
        std::vector<double> latencies;
        // Reserved ahead so that the vector does not reallocate while the clock runs.
        latencies.reserve(each * conns);
        m_Building = Clock::duration::zero();
        const auto start = Clock::now();
        for (size_t c = 0; c < conns; ++c) {
            // Request numbers, and with them the ids and values made from them, start at 0 again
            // in each run.
            m_Conns[c].sent = m_Conns[c].answered = 0;
            // One request per connection starts the load; from then on each answer triggers the
            // next request on its connection.
            SendNext(c, request);
        }
        // Counts connections that have received all their answers, not requests.
        size_t done = 0;
        const auto deadline = start + std::chrono::minutes(5);
        epoll_event ready[64];
        while (done < conns) {
            if (Clock::now() > deadline)
                Fail("no answers within 5 minutes");
            // The one-second timeout lets the deadline be checked even when no answer comes. An
            // interrupted wait returns -1, which skips the inner loop.
            const int n = epoll_wait(m_Poll, ready, 64, 1000);
            for (int r = 0; r < n; ++r) {
                const size_t c = ready[r].data.u64;
                Conn& conn = m_Conns[c];
                char buffer[64 * 1024];
                // One read per event is enough: epoll is level-triggered here, so bytes left in
                // the socket are reported again by the next wait.
                const ssize_t got = recv(conn.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    Fail("the server closed a connection");
                if (got > 0)
                    conn.in.append(buffer, static_cast<size_t>(got));
                // A read may end inside an answer or hold more than one; an unfinished line stays
                // in conn.in until its newline arrives.
                for (size_t nl; (nl = conn.in.find('\n')) != std::string::npos;) {
                    // The comparison with nl rejects an "ok" found only in a later line, and also
                    // a missing one, since npos is greater than nl. It relies on the answer
                    // starting with its id.
                    if (conn.in.compare(0, 6, "{\"id\":") != 0 || conn.in.find(",\"ok\":true,") > nl)
                        Fail("refused: " + conn.in.substr(0, nl));
                    conn.in.erase(0, nl + 1);
                    // Catches an answer on a connection this load does not use, and one arriving
                    // with no request outstanding.
                    if (c >= conns || conn.answered == conn.sent)
                        Fail("an answer that was not asked for");
                    ++conn.answered;
                    // Runs from just before the send until this thread handles the answer, so it
                    // includes any wait while other connections are served.
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - conn.at).count());
                    if (conn.sent < each)
                        SendNext(c, request);
                    else
                        ++done;
                }
            }
        }
        // What the requests took, without making them (redis-benchmark sends
        // requests it made before).
        const double seconds = std::chrono::duration<double>(Clock::now() - start - m_Building).count();
        // Sorted so that percentiles can be read by position: of 20000 latencies the median is at
        // index 10000 and the 99th percentile at 19800. The list is never empty, as each is at
        // least 1.
        std::sort(latencies.begin(), latencies.end());
        return Result{latencies.size() / seconds, latencies[latencies.size() / 2],
                      latencies[latencies.size() * 99 / 100]};
    }

private:
    // During a run sent exceeds answered by at most one, which is why a single time stamp per
    // connection is enough.
    struct Conn {
        int fd;
        std::string in;
        size_t sent, answered;
        Clock::time_point at; // when the outstanding request was sent
    };

    // Call it only when the connection has no answer outstanding, since it overwrites the time
    // stamp of the previous request.
    void SendNext(size_t c, const Request& request)
    {
        Conn& conn = m_Conns[c];
        const auto begin = Clock::now();
        const std::string line = request(c, conn.sent++);
        conn.at = Clock::now();
        // Measure subtracts this sum from the elapsed time. It can, because one thread builds all
        // requests, so the building times do not overlap.
        m_Building += conn.at - begin;
        if (!SendAll(conn.fd, line))
            Fail("cannot send to " + m_Address);
    }
    [[noreturn]] static void Fail(const std::string& what)
    {
        std::fprintf(stderr, "client_bench: %s\n", what.c_str());
        std::exit(1);
    }

    const std::string m_Address;
    const int m_Poll;
    std::vector<Conn> m_Conns;
    Clock::duration m_Building{}; // spent making requests
};

// {"id":i,"op":"txn","ops":[{"label":label,"inst":inst,"value":value}, ...]}
// for the (inst, value) pairs.
std::string TxnLine(size_t id, const std::string& label, const std::vector<std::pair<std::string, std::string>>& ops)
{
    // Nothing is escaped, so label, instances and values must be plain text without quotes or
    // backslashes.
    std::string line = "{\"id\":" + std::to_string(id) + ",\"op\":\"txn\",\"ops\":[";
    for (size_t k = 0; k < ops.size(); ++k)
        line += (k ? ",{\"label\":\"" : "{\"label\":\"") + label + "\",\"inst\":\"" + ops[k].first +
                "\",\"value\":\"" + ops[k].second + "\"}";
    return line + "]}\n";
}

// The group and list the benchmark writes, owned by nobody in particular.
class Owner : public TRM::ITrmHandler {
};

// The in-process server on a temporary root.
struct OwnServer {
    std::string root;
    std::unique_ptr<TRM::CServerOpts> opts;
    std::unique_ptr<TRM::CTrmServer> server;
    Owner owner;

    // Returns false if the directory cannot be made or the server does not start. The model file
    // and the groups have to exist before the server takes clients.
    bool Start()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrl-bench-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
            return false;
        root = pattern;
        std::filesystem::create_directories(root + "/bench-model");
        // The temporary stream closes at the end of this statement, so the model is complete on
        // disk before the server objects are built.
        std::ofstream(root + "/bench-model/bench.json") << kBenchModel;
        // Port 0 lets the kernel choose a free port; main asks the server for the resulting
        // address.
        std::vector<std::string> args = {"client_bench", "--root", root, "--listen", "127.0.0.1:0", "--model-dir",
                                         std::string(QRL_FRAMEWORK_MODEL_DIR) + ":" + root + "/bench-model"};
        // These pointers refer to the strings in args, which must not be changed in number while
        // cargs is in use.
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(&a[0]);
        opts.reset(new TRM::CServerOpts(static_cast<int>(cargs.size()), cargs.data(), "client_bench", ""));
        server.reset(new TRM::CTrmServer(*opts));
        for (unsigned c = 0; c < kMaxConnections; ++c)
            server->GetDataEngine().CreateGroup("Bench", TRM::COid(c), &owner);
        server->GetDataEngine().CreateList("BenchRow", TRM::COid(0), &owner);
        return server->StartServer() && server->StartListening();
    }
    // The order matters: the handler is withdrawn while the engine exists, the server is destroyed
    // while owner and opts still live, and the directory goes last, when no server uses it.
    ~OwnServer()
    {
        // Nothing was started, as with -c, so there is nothing to take down.
        if (!server)
            return;
        server->GetDataEngine().UnregHandler(&owner);
        server.reset();
        Sys::Root::Set("");
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::string address;
    size_t count = 20000, persisted = 2000, rowTxns = 200;
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            std::printf("%s", USAGE);
            return 0;
        }
        if (opt == "--serve") {
            serve = true;
            continue;
        }
        // An option given last without its value is reported like an unknown one.
        if ((opt != "-c" && opt != "-n" && opt != "-p" && opt != "-w") || i + 1 == argc) {
            std::fprintf(stderr, "client_bench: bad option %s\n%s", opt.c_str(), USAGE);
            return 2;
        }
        // Text that is not a number is read as 0 and raised to 1, so no count is ever zero.
        const char* value = argv[++i];
        if (opt == "-c")
            address = value;
        else
            (opt == "-n" ? count : opt == "-p" ? persisted : rowTxns) =
                std::max<size_t>(1, std::strtoul(value, nullptr, 10));
    }
    if (serve && !address.empty()) {
        std::fprintf(stderr, "client_bench: --serve runs a server of its own; -c does not go with it\n");
        return 2;
    }

    // Declared before driver, so on return the client connections are closed first and the server
    // is taken down after them.
    OwnServer own;
    if (address.empty()) {
        // Ended by a signal in --serve: taken by sigwait, not by default handlers.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // Blocked before Start, because threads inherit the mask of the thread that creates them;
        // otherwise one of them could take the signal with its default action. A measuring run
        // leaves the signals alone and can be interrupted as usual.
        if (serve)
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        if (!own.Start())
            return 1;
        address = own.server->GetListenAddress();
        if (serve) {
            std::printf("listening %s\n", address.c_str());
            // Into a pipe stdout is fully buffered, and a program waiting for the address would
            // not see it.
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stop, &sig);
            // Returning from main runs the destructor of own, which removes the temporary root.
            return 0;
        }
    }
    const bool ownServer = own.server != nullptr;
    const std::string readPath = ownServer ? "benchSaved" : "unitDarkMode";
    const std::string unsaved = ownServer ? "benchUnsaved" : "alarmState";
    const std::string saved = ownServer ? "benchSaved" : "unitDarkMode";
    // Against its own server connection 5 uses ".5"; against a running one all connections share
    // ".0".
    auto inst = [&](size_t conn) { return ownServer ? "." + std::to_string(conn) : std::string(".0"); };
    auto unsavedInst = [&](size_t conn) { return ownServer ? inst(conn) : std::string(".99"); };
    // Alternating values: 1 and 2 (what the unit's own variables take).
    auto value = [](size_t i) { return std::string(i % 2 ? "1" : "2"); };

    std::printf("server %s, %zu reads and transactions not persisted, %zu persisted, %zu of %u new rows, per load\n",
                address.c_str(), count, persisted, rowTxns, kNewRows);
    std::printf("%-14s %6s %12s %12s %12s\n", "request", "conns", "per second", "median us", "p99 us");
    // Counts over the warm-up and the measured run together, unlike i, which restarts. Only the
    // very first transaction finds no rows to remove.
    size_t rowRound = 0;
    const struct {
        const char* name;
        std::vector<unsigned> conns;
        size_t count;
        Driver::Request request;
        bool ownOnly;
    } loads[] = {
        {"get", {1, 8}, count,
         [&](size_t c, size_t i) {
             return "{\"id\":" + std::to_string(i) + ",\"op\":\"get\",\"path\":\"" + readPath + inst(c) + "\"}\n";
         },
         false},
        {"txn", {1, 8}, count, [&](size_t c, size_t i) { return TxnLine(i, unsaved, {{unsavedInst(c), value(i)}}); },
         false},
        {"txn-persisted", {1, 8, 64, 256}, persisted,
         [&](size_t c, size_t i) { return TxnLine(i, saved, {{inst(c), value(i)}}); }, false},
        {"txn-rows1000", {1}, rowTxns,
         [&](size_t, size_t i) {
             // New rows each time: the last transaction's rows are gone.
             if (rowRound++)
                 own.server->GetDataEngine().RemoveAllRows("BenchRow", TRM::COid(0));
             // Removing the old rows just before this is sound only with one connection: its
             // previous transaction has been answered by the time the next request is built.
             std::vector<std::pair<std::string, std::string>> rows;
             for (unsigned k = 1; k <= kNewRows; ++k)
                 rows.emplace_back("." + std::to_string(k), std::to_string(i));
             return TxnLine(i, "benchrowValue", rows);
         },
         true},
    };
    Driver driver(address);
    for (const auto& load : loads) {
        // The row load clears its list through own.server, which is null when -c is given.
        if (load.ownOnly && !ownServer)
            continue;
        for (unsigned conns : load.conns) {
            // A tenth of the requests first, not counted: the first ones of a
            // load meet cold caches and a clock still ramping up.
            driver.Measure(conns, std::max<size_t>(2 * conns, load.count / 10), load.request);
            // The floor of 20 per connection raises the default 2000 persisted transactions to
            // 5120 at 256 connections; the warm-up there makes 512, two each.
            const Result r = driver.Measure(conns, std::max<size_t>(20 * conns, load.count), load.request);
            std::printf("%-14s %6u %12.0f %12.1f %12.1f\n", load.name, conns, r.perSecond, r.medianUs, r.p99Us);
            std::fflush(stdout);
        }
    }
    return 0;
}
