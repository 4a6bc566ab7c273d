/*
 * Holds the process-wide state behind the driver layer: a bounded log of driver calls and the
 * table of subsystem configurations. Driver functions append to the log through Detail::Record and
 * search the table through Detail::FindVprocSsConfig, while the functions outside Detail copy or
 * clear the log and replace the table. Both live in one State, and one mutex guards them.
 */
#include "Journal.h"

#include <deque>
#include <mutex>

namespace Xilinx {

namespace {

struct State {
    std::mutex lock;
    std::deque<VprocSsCall> calls;
    std::vector<XVprocSs_Config> table = DefaultVprocSsConfigTable();
};

State& Get()
{
    // Built on first use, so a call made during another file's static initialisation still finds a
    // constructed mutex and the default table.
    static State state;
    return state;
}

} // namespace

std::vector<VprocSsCall> VprocSsCalls()
{
    State& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    // The copy is complete before the guard releases the lock, so later calls do not change what
    // the caller holds.
    return {s.calls.begin(), s.calls.end()};
}

void ClearVprocSsCalls()
{
    State& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.clear();
}

std::vector<XVprocSs_Config> DefaultVprocSsConfigTable()
{
    XVprocSs_Config device0{};
    device0.DeviceId = 0;
    device0.BaseAddress = 0x800A0000u;
    device0.HighAddress = 0x800CFFFFu;
    device0.Topology = XVPROCSS_TOPOLOGY_SCALER_ONLY;
    device0.PixPerClock = XVIDC_PPC_4;
    device0.ColorDepth = XVIDC_BPC_10;
    device0.NumVidComponents = 3;
    device0.MaxWidth = 4096;
    device0.MaxHeight = 2160;
    return {device0};
}

void SetVprocSsConfigTable(const std::vector<XVprocSs_Config>& table)
{
    State& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    s.table = table;
}

namespace Detail {

void Record(const char* function, int result, const XVidC_VideoStream* stream)
{
    VprocSsCall call{function, XVidC_VideoStream{}, result};
    // Without a stream the entry keeps a zeroed one.
    if (stream)
        call.stream = *stream;
    State& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.push_back(call);
    // One entry is added per call, so dropping one from the front restores the limit and loses the
    // oldest call.
    if (s.calls.size() > VPROCSS_JOURNAL_SIZE)
        s.calls.pop_front();
}

XVprocSs_Config* FindVprocSsConfig(u32 deviceId)
{
    State& s = Get();
    std::lock_guard<std::mutex> g(s.lock);
    // Iterates by reference so that the address returned is that of the table's own entry; among
    // duplicate ids the first wins.
    for (XVprocSs_Config& c : s.table)
        if (c.DeviceId == deviceId)
            return &c;
    return nullptr;
}

} // namespace Detail

} // namespace Xilinx
