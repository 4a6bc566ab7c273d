// Client protocol benchmark: reads, one-operation transactions of a setting
// that is not persisted and of one that is, over one and over eight loopback
// connections, per second with their median and 99th-percentile latency.
// Starts a framework server in-process (on a temporary system root below
// TMPDIR, so persisted settings reach a real file system) unless -c names a
// running one.
//   client_bench [-c HOST:PORT] [-n COUNT] [-p COUNT]

#include "sys/Root.h"
#include "trm/DataEngine.h"
#include "trm/ServerOpts.h"
#include "trm/TrmClient.h"
#include "trm/TrmServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const USAGE =
    "usage: client_bench [-c HOST:PORT] [-n COUNT] [-p COUNT]\n"
    "  reads, and one-operation transactions of a setting that is not persisted and of one\n"
    "  that is, per second over 1 and over 8 connections, with their median and\n"
    "  99th-percentile latency (each load after a tenth as many requests not counted)\n"
    "  -c HOST:PORT  a running server: reads unitDarkMode.0, writes unitUidLed.0 and\n"
    "                unitDarkMode.0 (default: a server of its own on a temporary root, where\n"
    "                every connection has a group instance of its own)\n"
    "  -n COUNT      reads and transactions not persisted, per connection count (default 20000)\n"
    "  -p COUNT      persisted transactions, per connection count (default 2000)\n";

const unsigned kConnections[] = {1, 8};

// Every connection its own instance, so that each write changes a value.
const char* const kBenchModel = R"({"groups": {"Bench": {"variables": {
    "benchSaved": {"kind": "setting", "default": "0"},
    "benchUnsaved": {"kind": "setting", "default": "0", "persist": false}}}}})";

struct Result {
    double perSecond, medianUs, p99Us;
};

// count requests spread over the connections, each on its own thread.
Result Measure(const std::vector<std::unique_ptr<TRM::CTrmClient>>& clients, size_t count,
               const std::function<bool(TRM::CTrmClient&, size_t conn, size_t i)>& request)
{
    const size_t each = std::max<size_t>(1, count / clients.size());
    std::vector<std::vector<double>> latencies(clients.size());
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (size_t c = 0; c < clients.size(); ++c)
        threads.emplace_back([&, c] {
            latencies[c].reserve(each);
            for (size_t i = 0; i < each; ++i) {
                const auto t0 = Clock::now();
                if (!request(*clients[c], c, i)) {
                    std::fprintf(stderr, "client_bench: request %zu of connection %zu failed\n", i, c);
                    std::exit(1);
                }
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    return Result{all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// The group the benchmark reads and writes, owned by nobody in particular.
class Owner : public TRM::ITrmHandler {
};

} // namespace

int main(int argc, char** argv)
{
    std::string address;
    size_t count = 20000, persisted = 2000;
    for (int i = 1; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            std::printf("%s", USAGE);
            return 0;
        }
        if ((opt != "-c" && opt != "-n" && opt != "-p") || i + 1 == argc) {
            std::fprintf(stderr, "client_bench: bad option %s\n%s", opt.c_str(), USAGE);
            return 2;
        }
        if (opt == "-c")
            address = argv[i + 1];
        else
            (opt == "-n" ? count : persisted) = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    }

    std::string root;
    std::unique_ptr<TRM::CServerOpts> opts;
    std::unique_ptr<TRM::CTrmServer> server;
    Owner owner;
    const bool own = address.empty();
    if (own) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrl-bench-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
            return 1;
        root = pattern;
        std::filesystem::create_directories(root + "/bench-model");
        std::ofstream(root + "/bench-model/bench.json") << kBenchModel;
        std::vector<std::string> args = {"client_bench", "--root", root, "--listen", "127.0.0.1:0", "--model-dir",
                                         std::string(QRL_FRAMEWORK_MODEL_DIR) + ":" + root + "/bench-model"};
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(&a[0]);
        opts.reset(new TRM::CServerOpts(static_cast<int>(cargs.size()), cargs.data(), "client_bench", ""));
        server.reset(new TRM::CTrmServer(*opts));
        for (unsigned c = 0; c < 8; ++c)
            server->GetDataEngine().CreateGroup("Bench", TRM::COid(c), &owner);
        server->StartServer();
        if (!server->StartListening())
            return 1;
        address = server->GetListenAddress();
    }
    const std::string readPath = own ? "benchSaved" : "unitDarkMode";
    const std::string unsaved = own ? "benchUnsaved" : "unitUidLed";
    const std::string saved = own ? "benchSaved" : "unitDarkMode";
    // Alternating values: 1 and 2 (what the unit's own variables take).
    auto inst = [&](size_t conn) { return own ? "." + std::to_string(conn) : std::string(".0"); };

    std::printf("server %s, %zu reads and transactions not persisted, %zu persisted, per connection count\n",
                address.c_str(), count, persisted);
    std::printf("%-14s %6s %12s %12s %12s\n", "request", "conns", "per second", "median us", "p99 us");
    for (unsigned conns : kConnections) {
        std::vector<std::unique_ptr<TRM::CTrmClient>> clients;
        for (unsigned c = 0; c < conns; ++c) {
            clients.emplace_back(new TRM::CTrmClient(address, 10000));
            if (!clients.back()->Connect()) {
                std::fprintf(stderr, "client_bench: cannot connect to %s\n", address.c_str());
                return 1;
            }
        }
        const struct {
            const char* name;
            size_t count;
            std::function<bool(TRM::CTrmClient&, size_t, size_t)> request;
        } loads[] = {
            {"get", count,
             [&](TRM::CTrmClient& cl, size_t c, size_t) { return cl.Get("bench", readPath + inst(c)).IsSuccess(); }},
            {"txn", count,
             [&](TRM::CTrmClient& cl, size_t c, size_t i) {
                 return cl.SendOp("bench", unsaved, inst(c), i % 2 ? "1" : "2").IsSuccess();
             }},
            {"txn-persisted", persisted,
             [&](TRM::CTrmClient& cl, size_t c, size_t i) {
                 return cl.SendOp("bench", saved, inst(c), i % 2 ? "1" : "2").IsSuccess();
             }},
        };
        for (const auto& load : loads) {
            // A tenth of the requests first, not counted: the first ones of a
            // load meet cold caches and a clock still ramping up.
            Measure(clients, std::max<size_t>(1, load.count / 10), load.request);
            const Result r = Measure(clients, load.count, load.request);
            std::printf("%-14s %6u %12.0f %12.1f %12.1f\n", load.name, conns, r.perSecond, r.medianUs, r.p99Us);
            std::fflush(stdout);
        }
        for (auto& cl : clients)
            cl->Close();
    }

    if (server) {
        server->GetDataEngine().UnregHandler(&owner);
        server.reset();
        Sys::Root::Set("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return 0;
}
