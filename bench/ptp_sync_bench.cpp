// How well the unit's PTP side tracks a grandmaster, beside ptp4l on the same
// wire: one namespace lab (scripts/netns-lab) with a ptp4l grandmaster on
// gm0, a free-running ptp4l slave on obs and the unit harness
// (ptp_unit_harness, whose epoch reference runs off by the scenario's
// error) on unit. One fixed-length iteration per scenario; after the unit
// reaches SLAVE the first --settle seconds (default 20) are dropped, then
// --measure seconds (default 60) are taken.
//
// Figures (counters, nanoseconds unless said):
//   floor_rms, floor_max   ptp4l's offsetFromMaster. Its clock is the
//                          grandmaster's own (one CLOCK_REALTIME), so this is
//                          only the noise of software time stamps on this
//                          path. This linuxptp prints no offset line while
//                          free running: the value is read from its
//                          CURRENT_DATA_SET over its management socket, 8
//                          times a second.
//   unit_rms, unit_max     the unit's reported offset, measured alike.
//   true_rms, true_max     the unit's true error E - CLOCK_REALTIME (its
//                          clock is the model): how well the servo tracks.
//   injected_ppb           the reference error of the scenario.
//   residual_ppb           the epoch's mean frequency error left (rate - 1).
// Skipped with the reason when not root, without namespaces or without
// linuxptp.

#include "BenchMain.h"
#include "NetnsLab.h"
#include "RealPeer.h"
#include "TempRoot.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double s_Settle = 20;
double s_Measure = 60;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figure {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    double Rms() const
    {
        double sum = 0;
        for (double v : values)
            sum += v * v;
        return values.empty() ? NAN : std::sqrt(sum / values.size());
    }
    double Max() const
    {
        double max = values.empty() ? NAN : 0;
        for (double v : values)
            max = std::max(max, std::abs(v));
        return max;
    }
    double Mean() const
    {
        double sum = 0;
        for (double v : values)
            sum += v;
        return values.empty() ? NAN : sum / values.size();
    }
};

Sys::Argv Ptp4l(const std::string& port, const std::string& uds, bool slave)
{
    Sys::Argv argv{"ptp4l", "-i", port, "-4", "-S", "-m", "-q", "--free_running", "1", "--domainNumber", "127",
                   "--logAnnounceInterval", "-2", "--logSyncInterval", "-3", "--logMinDelayReqInterval", "-3",
                   "--announceReceiptTimeout", "3", "--tx_timestamp_timeout", "10", "--uds_address", uds};
    if (slave)
        argv.insert(argv.end(), {"-s", "--summary_interval", "0"});
    else
        argv.insert(argv.end(), {"--priority1", "100"});
    return argv;
}

// The harness's JSON samples.
std::vector<nlohmann::json> Samples(const std::string& log)
{
    std::ifstream in(log);
    std::vector<nlohmann::json> samples;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '{')
            continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("presence"))
            samples.push_back(std::move(j));
    }
    return samples;
}

double FirstLock(const std::string& log)
{
    for (const nlohmann::json& s : Samples(log))
        if (s["presence"] == 1)
            return s["t"];
    return -1;
}

void PtpSync(benchmark::State& state)
{
    const double errorPpb = static_cast<double>(state.range(0));
    if (getuid() != 0) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    const std::string missing = TestSupport::NetnsLab::LinuxptpMissing();
    if (!missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    Figure floor, unit, truth, rate;
    for (auto _ : state) {
        TestSupport::NetnsLab lab({"unit", "gm0", "obs"});
        if (!lab.Ready()) {
            state.SkipWithError(lab.SkipReason().c_str());
            break;
        }
        TestSupport::TempRoot dir;
        const std::string obsSocket = dir.Dir() + "/obs.sock";
        const std::string unitLog = dir.Dir() + "/unit.log";
        lab.Start("gm0", Ptp4l("gm0", dir.Dir() + "/gm0.sock", false), dir.Dir() + "/gm0.log");
        lab.Start("obs", Ptp4l("obs", obsSocket, true), dir.Dir() + "/obs.log");
        const double started = Now();
        lab.Start("unit",
                  {std::string(QRL_BIN_DIR) + "/ptp_unit_harness", "--reference-error-ppb", std::to_string(errorPpb),
                   "--duration", std::to_string(s_Settle + s_Measure + 60)},
                  unitLog);
        if (!TestSupport::WaitFor([&] { return FirstLock(unitLog) >= 0; }, 60000)) {
            state.SkipWithError("the unit did not reach SLAVE within 60 s");
            break;
        }
        const double from = started + FirstLock(unitLog) + s_Settle;
        const double to = from + s_Measure;
        while (Now() < to) {
            std::string out;
            TestSupport::RunPeer({"pmc", "-u", "-b", "0", "-d", "127", "-s", obsSocket, "-i",
                                  dir.Dir() + "/pmc.sock", "GET CURRENT_DATA_SET"},
                                 out);
            const size_t at = out.find("offsetFromMaster");
            if (Now() >= from && at != std::string::npos)
                floor.Add(std::strtod(out.c_str() + at + std::strlen("offsetFromMaster"), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(125));
        }
        for (const nlohmann::json& s : Samples(unitLog)) {
            const double t = started + s["t"].get<double>();
            if (t < from || t > to)
                continue;
            unit.Add(s["sampleOffsetNs"].get<double>());
            truth.Add(s["trueOffsetNs"].get<double>());
            rate.Add(s["rate"].get<double>() - 1);
        }
    }
    state.counters["floor_rms"] = floor.Rms();
    state.counters["floor_max"] = floor.Max();
    state.counters["unit_rms"] = unit.Rms();
    state.counters["unit_max"] = unit.Max();
    state.counters["true_rms"] = truth.Rms();
    state.counters["true_max"] = truth.Max();
    state.counters["injected_ppb"] = errorPpb;
    state.counters["residual_ppb"] = rate.Mean() * 1e9;
}

BENCHMARK(PtpSync)->Arg(0)->Arg(10000)->Arg(-25000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

// --settle=S and --measure=S first, then Google Benchmark's own options.
int main(int argc, char** argv)
{
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--settle=", 9) == 0)
            s_Settle = std::atof(argv[i] + 9);
        else if (std::strncmp(argv[i], "--measure=", 10) == 0)
            s_Measure = std::atof(argv[i] + 10);
        else
            rest.push_back(argv[i]);
    }
    return Bench::Main(
        static_cast<int>(rest.size()), rest.data(),
        "usage: ptp_sync_bench [--settle=S] [--measure=S] [Google Benchmark options]\n"
        "  Measures how well the unit's PTP side tracks a ptp4l grandmaster in a namespace\n"
        "  lab, against a free-running ptp4l slave on the same wire, for reference errors of\n"
        "  0, +10000 and -25000 ppb (one iteration each): the RMS and maximum of ptp4l's\n"
        "  offset (the floor), of the unit's reported offset and of its true error, and the\n"
        "  frequency error left. After the unit reaches SLAVE, --settle seconds (default 20)\n"
        "  are dropped and --measure seconds (default 60) taken. Needs root, namespaces and\n"
        "  linuxptp; skipped otherwise.");
}
