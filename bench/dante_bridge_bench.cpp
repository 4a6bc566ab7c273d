// Cost of one 1 ms period (48 samples per channel at 48 kHz) through the
// Dante bridges' transfers, for 2, 8 and 64 channels: the receiver reading
// the service's Rx rings into interleaved chunks for a subscriber, the
// sender writing a subscriber's interleaved chunks into the Tx rings, and,
// as the floor, a plain interleaving copy of the same samples. The service
// is the simulated board's model; its shared memory is removed at the end.

#include "BenchMain.h"
#include "audio/DanteAudioReceiver.h"
#include "audio/DanteAudioSender.h"
#include "simboard/DanteService.h"
#include "sys/Root.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t PERIOD = 48;
constexpr uint32_t RING = 48000;

// A bridge connected by hand instead of by its thread.
template <typename Bridge>
struct Connected : Bridge {
    bool Connect() { return this->m_Buffers.connect(DanteAudio::SHARED_MEMORY_NAME, false) == 0; }
};

struct Service {
    explicit Service(uint32_t channels)
    {
        // A root of its own keeps the shared-memory names apart from others'.
        Sys::Root::Set("/tmp/dante-bench-" + std::to_string(getpid()));
        SimBoard::DanteService::Layout_t layout;
        layout.samplesPerPeriod = PERIOD;
        layout.bufferLength = RING;
        layout.rxChannels = channels;
        layout.txChannels = channels;
        ok = model.Start(layout);
    }
    SimBoard::DanteService model;
    bool ok = false;
};

void ReceiverTransfer(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    Service service(channels);
    Connected<DanteAudioReceiver> receiver;
    if (!service.ok || !receiver.Connect())
        return state.SkipWithError("no shared memory");
    uint64_t values = 0;
    receiver.SubscribeAudio([&](uint64_t, const DanteAudio::Slices_t& slices) { values += slices[0].Length(); });
    receiver.Reset();
    for (auto _ : state)
        receiver.Transfer(1);
    benchmark::DoNotOptimize(values);
    state.SetItemsProcessed(state.iterations() * PERIOD * channels);
}

void SenderTransfer(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    Service service(channels);
    Connected<DanteAudioSender> sender;
    if (!service.ok || !sender.Connect())
        return state.SkipWithError("no shared memory");
    ZQ::CSlice<int> block(size_t(DanteAudio::CHUNK_SAMPLES) * channels);
    for (size_t i = 0; i < block.Length(); ++i)
        block[i] = static_cast<int>(i);
    sender.SubscribeAudio([&](uint32_t count, DanteAudio::Slices_t& slices) {
        slices.push_back(ZQ::CSlice<int>(block.Data(), size_t(count) * channels));
    });
    sender.Reset();
    for (auto _ : state)
        sender.Transfer(1);
    state.SetItemsProcessed(state.iterations() * PERIOD * channels);
}

// The same samples interleaved from channel rings into one buffer.
void PlainInterleave(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    std::vector<std::vector<int>> rings(channels, std::vector<int>(RING, 1));
    std::vector<int> out(size_t(PERIOD) * channels);
    uint32_t position = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < PERIOD; ++i)
            for (uint32_t c = 0; c < channels; ++c)
                out[i * channels + c] = rings[c][position + i];
        position = (position + PERIOD) % RING;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PERIOD * channels);
}

} // namespace

BENCHMARK(ReceiverTransfer)->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(SenderTransfer)->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(PlainInterleave)->Arg(2)->Arg(8)->Arg(64);
int main(int argc, char** argv)
{
    return Bench::Main(
        argc, argv,
        "usage: dante_bridge_bench [Google Benchmark options]\n"
        "  Measures one 1 ms period (48 samples per channel at 48 kHz) through the Dante\n"
        "  bridges, for 2, 8 and 64 channels, on the simulated board's service model:\n"
        "    ReceiverTransfer/N   the receiver reading the Rx rings into interleaved chunks\n"
        "    SenderTransfer/N     the sender writing interleaved chunks into the Tx rings\n"
        "    PlainInterleave/N    against: a plain interleaving copy of the same samples");
}
