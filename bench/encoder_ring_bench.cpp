// The encoder ring writer: fragments per second and bytes per second of
// VcuEncoderOutput with 1 KiB and 64 KiB fragments, against a plain memcpy
// of the same bytes into the same ring mapping. Runs below a temporary
// system root on the simulated "/dev/mem"; the FPGA reads everything at
// once (its read position is always the last write position).

#include "BenchMain.h"
#include "codecs/VcuEncoderOutput.h"
#include "hal/IMemAdapter.h"
#include "hal/MemDevice.h"
#include "simboard/PhysicalMemory.h"
#include "SimRoot.h"
#include "sys/Root.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ring registers whose reader keeps up with the writer.
class RingRegisters : public IMemAdapter {
public:
    using IMemAdapter::Read;
    using IMemAdapter::Write;
    unsigned Read(unsigned offset) override
    {
        return offset == VcuEncoderOutput::RBUF_RD_POS_REG ? m_Regs[VcuEncoderOutput::RBUF_WR_POS_REG] : m_Regs[offset];
    }
    void Write(unsigned offset, unsigned value) override { m_Regs[offset] = value; }
    bool IsValid() const override { return true; }

private:
    std::map<unsigned, unsigned> m_Regs;
};

using Bench::Root;

void BM_RingWriter(benchmark::State& state)
{
    Root();
    RingRegisters regs;
    VcuEncoderOutput out(regs);
    out.Start();
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x42);
    const Dlv::Fragment fragment(ZQ::CSlice<uint8_t>(data.data(), data.size()), Dlv::Pcr(1), 0);
    for (auto _ : state)
        out.ReceiveFragment(fragment);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainCopy(benchmark::State& state)
{
    Root();
    SimBoard::PhysicalMemory ring(VcuEncoderOutput::DDR_RBUF_BASE, VcuEncoderOutput::DDR_RBUF_SIZE);
    uint8_t* base = ring.At(VcuEncoderOutput::DDR_RBUF_BASE, VcuEncoderOutput::DDR_RBUF_SIZE);
    if (!base) {
        state.SkipWithError("the ring cannot be mapped");
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x42);
    size_t position = 0;
    for (auto _ : state) {
        if (position + data.size() > VcuEncoderOutput::DDR_RBUF_SIZE)
            position = 0;
        std::memcpy(base + position, data.data(), data.size());
        benchmark::ClobberMemory();
        position += data.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RingWriter)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_PlainCopy)->Arg(1024)->Arg(64 * 1024);

} // namespace

int main(int argc, char** argv)
{
    return Bench::Main(
        argc, argv,
        "usage: encoder_ring_bench [Google Benchmark options]\n"
        "  Measures the encoder ring writer on the simulated board, with 1 KiB and 64 KiB\n"
        "  fragments (fragments and bytes per second):\n"
        "    BM_RingWriter/N   VcuEncoderOutput writing the fragments into the ring\n"
        "    BM_PlainCopy/N    against: a plain memcpy of the same bytes into the same mapping");
}
