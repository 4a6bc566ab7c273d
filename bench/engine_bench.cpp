// Data engine costs: a read, a write with 0, 1 and 10 followers, a
// transaction of 10 operations, and one-operation commits of a persisted
// setting from 1 and 8 threads (each answered once its journal record is on
// the disk). Runs below a temporary system root in TMPDIR: choose one on the
// file system to measure (a tmpfs has nothing to flush).

#include "BenchMain.h"

#include "trm/DataEngine.h"

#include "sys/Root.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kModel = R"({"groups": {"Bench": {"variables": {
    "benchStatus": {"kind": "status", "default": "0"},
    "benchCmd0": {"kind": "command"}, "benchCmd1": {"kind": "command"}, "benchCmd2": {"kind": "command"},
    "benchCmd3": {"kind": "command"}, "benchCmd4": {"kind": "command"}, "benchCmd5": {"kind": "command"},
    "benchCmd6": {"kind": "command"}, "benchCmd7": {"kind": "command"}, "benchCmd8": {"kind": "command"},
    "benchCmd9": {"kind": "command"}, "benchSaved": {"kind": "setting", "default": "0"}}}}})";

class Sink : public TRM::IManagedEventSink {
public:
    void HandleEvent(const std::string&, const TRM::COid&, const std::string&, const std::string& newVal,
                     const TRM::CParam&) override
    {
        benchmark::DoNotOptimize(newVal.size());
    }
};

class Owner : public TRM::ITrmHandler {};

// A temporary system root and an engine over the bench model.
struct Setup {
    Setup()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrl-bench-XXXXXX").string();
        dir = mkdtemp(&pattern[0]) ? pattern : std::string();
        Sys::Root::Set(dir);
        TRM::CModel model;
        model.LoadText(kModel, "bench");
        engine.reset(new TRM::CServerDataEngine(model));
        // One instance per committing thread of BM_PersistedCommit.
        for (uint32_t inst = 0; inst < 8; ++inst)
            engine->CreateGroup("Bench", TRM::COid(inst), &owner);
    }
    ~Setup()
    {
        engine.reset();
        Sys::Root::Set("");
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    Owner owner;
    std::unique_ptr<TRM::CServerDataEngine> engine;
};

void BM_GetVar(benchmark::State& state)
{
    Setup s;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.engine->GetVar("bench", "benchStatus", TRM::COid(0)));
}
BENCHMARK(BM_GetVar);

void BM_UpdateVar(benchmark::State& state)
{
    Setup s;
    std::vector<Sink> sinks(static_cast<size_t>(state.range(0)));
    for (auto& sink : sinks)
        s.engine->Subscribe("benchStatus", &sink, "%");
    uint64_t n = 0;
    for (auto _ : state) {
        s.engine->UpdateVar("benchStatus", TRM::COid(0), std::to_string(++n));
        if ((n & 1023) == 0)
            s.engine->Flush(); // deliveries are part of the cost
    }
    s.engine->Flush();
    for (auto& sink : sinks)
        s.engine->UnsubscribeAll(&sink);
}
BENCHMARK(BM_UpdateVar)->Arg(0)->Arg(1)->Arg(10);

void BM_Transaction10(benchmark::State& state)
{
    Setup s;
    uint64_t n = 0;
    for (auto _ : state) {
        TRM::CTxnS txn("bench");
        const std::string value = std::to_string(++n);
        for (int i = 0; i < 10; ++i)
            txn.AddOp(TRM::COp("benchCmd" + std::to_string(i), TRM::COid(0), value));
        benchmark::DoNotOptimize(s.engine->ExecuteTransaction(txn));
    }
}
BENCHMARK(BM_Transaction10);

// Every thread commits its own instance, so that each commit changes a
// value; commits that arrive during a flush share the next one.
void BM_PersistedCommit(benchmark::State& state)
{
    static std::unique_ptr<Setup> s;
    if (state.thread_index() == 0)
        s.reset(new Setup);
    const TRM::COid inst(static_cast<uint32_t>(state.thread_index()));
    uint64_t n = 0;
    for (auto _ : state) {
        TRM::CTxnS txn("bench");
        txn.AddOp(TRM::COp("benchSaved", inst, std::to_string(++n)));
        if (!s->engine->ExecuteTransaction(txn))
            state.SkipWithError("commit refused");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        s.reset();
}
BENCHMARK(BM_PersistedCommit)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return Bench::Main(
        argc, argv,
        "usage: engine_bench [Google Benchmark options]\n"
        "  Measures the data engine alone, in this process, without the client protocol:\n"
        "    BM_GetVar              a read\n"
        "    BM_UpdateVar/N         a write with N followers told (0, 1, 10)\n"
        "    BM_Transaction10       a transaction of 10 operations\n"
        "    BM_PersistedCommit     one-operation commits of a persisted setting from 1 and 8\n"
        "                           threads, each answered once its journal record is on the disk\n"
        "  The engine runs below a temporary system root in TMPDIR (a tmpfs has nothing to\n"
        "  flush). No peer is measured beside it: bench/vs-redis sets the client protocol\n"
        "  against Redis.");
}
