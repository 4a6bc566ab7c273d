// Client protocol benchmark: reads and one-operation transactions per second
// over one loopback connection, with their median and 99th-percentile
// latency. Starts a framework server in-process (on a temporary system root)
// unless -c names a running one.
//   client_bench [-c HOST:PORT] [-n COUNT]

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
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const USAGE =
    "usage: client_bench [-c HOST:PORT] [-n COUNT]\n"
    "  reads and one-operation transactions per second over one connection, with their\n"
    "  median and 99th-percentile latency\n"
    "  -c HOST:PORT  a running server (default: a server of its own on a temporary root)\n"
    "  -n COUNT      requests of each kind (default 20000)\n";

struct Result {
    double perSecond, medianUs, p99Us;
};

Result Measure(size_t count, const std::function<bool(size_t)>& request)
{
    std::vector<double> latencies;
    latencies.reserve(count);
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!request(i)) {
            std::fprintf(stderr, "client_bench: request %zu failed\n", i);
            std::exit(1);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    return Result{count / seconds, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

// The group the benchmark reads and writes, owned by nobody in particular.
class Owner : public TRM::ITrmHandler {
};

} // namespace

int main(int argc, char** argv)
{
    std::string address;
    size_t count = 20000;
    for (int i = 1; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            std::printf("%s", USAGE);
            return 0;
        }
        if ((opt != "-c" && opt != "-n") || i + 1 == argc) {
            std::fprintf(stderr, "client_bench: bad option %s\n%s", opt.c_str(), USAGE);
            return 2;
        }
        if (opt == "-c")
            address = argv[i + 1];
        else
            count = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    }

    std::string root;
    std::unique_ptr<TRM::CServerOpts> opts;
    std::unique_ptr<TRM::CTrmServer> server;
    Owner owner;
    if (address.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrl-bench-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
            return 1;
        root = pattern;
        std::vector<std::string> args = {"client_bench", "--root", root, "--listen", "127.0.0.1:0"};
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(&a[0]);
        opts.reset(new TRM::CServerOpts(static_cast<int>(cargs.size()), cargs.data(), "client_bench", ""));
        server.reset(new TRM::CTrmServer(*opts));
        server->GetDataEngine().CreateGroup("Unit", TRM::COid(0), &owner);
        server->StartServer();
        if (!server->StartListening())
            return 1;
        address = server->GetListenAddress();
    }

    TRM::CTrmClient client(address, 10000);
    if (!client.Connect()) {
        std::fprintf(stderr, "client_bench: cannot connect to %s\n", address.c_str());
        return 1;
    }
    const Result reads = Measure(count, [&](size_t) { return client.Get("bench", "unitDarkMode.0").IsSuccess(); });
    const Result txns = Measure(count, [&](size_t i) {
        return client.SendOp("bench", "unitDarkMode", ".0", i % 2 ? "1" : "2").IsSuccess();
    });
    std::printf("server %s, %zu requests each, one connection\n", address.c_str(), count);
    std::printf("%-14s %12s %12s %12s\n", "request", "per second", "median us", "p99 us");
    std::printf("%-14s %12.0f %12.1f %12.1f\n", "get", reads.perSecond, reads.medianUs, reads.p99Us);
    std::printf("%-14s %12.0f %12.1f %12.1f\n", "txn (1 op)", txns.perSecond, txns.medianUs, txns.p99Us);

    client.Close();
    if (server) {
        server->GetDataEngine().UnregHandler(&owner);
        server.reset();
        Sys::Root::Set("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return 0;
}
