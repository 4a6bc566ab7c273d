// The receive ring reader with the stream probe attached: blocks and bytes
// per second of VcuDecoderInput feeding VideoStreamParser over a 1280x720
// AVC stream that the depacketiser model writes into the simulated ring,
// against libavcodec's h264 parser alone on the same bytes. Both rows count
// the processor time of the thread doing the work: the reader thread's
// while it reads (the writer model and the reader's stopped loop between
// streams are not the reader's cost), the parser's own thread's.
// wall_bytes/s is the reader's pass by the clock, start and stop
// handshakes and the writer included (the reader polls a stopped ring every
// 10 ms, so it is no throughput figure). The register window is the
// process's FPGA window with the simulated board's model attached, keeping no
// journal, as on a running server. The stream is made by ffmpeg (libx264)
// below a temporary system root; without ffmpeg the benchmarks report an
// error.

#include "BenchMain.h"
#include "RegisterModel.h"
#include "SimRoot.h"
#include "codecs/VcuDecoderInput.h"
#include "codecs/VideoStreamParser.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "simboard/StreamRingWriterModel.h"
#include "sys/Backend.h"
#include "sys/CommandRunner.h"
#include "sys/Journal.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stream, made once below the benchmark's system root.
const std::vector<uint8_t>& Stream()
{
    static const std::vector<uint8_t> stream = [] {
        const std::string path = Bench::Root().dir + "/stream.h264";
        const Sys::Backend previous = Sys::GetBackend();
        Sys::SetBackend(Sys::Backend::Board);
        std::string out;
        const int rc = Sys::CommandRunner::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                   "testsrc2=s=1280x720:r=60", "-frames:v", "240", "-g", "60", "-c:v",
                                                   "libx264", "-bf", "0", "-f", "h264", path},
            out);
        Sys::SetBackend(previous);
        std::vector<uint8_t> bytes;
        if (rc == 0) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        return bytes;
    }();
    return stream;
}

// The processor-time clock of this process's thread of that name (the
// clock pthread_getcpuclockid gives for a thread, made from its id).
clockid_t ThreadCpuClock(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(task.path() / "comm") >> comm;
        if (comm == name)
            return static_cast<clockid_t>((~std::stol(task.path().filename().string()) << 3) | 6);
    }
    return CLOCK_THREAD_CPUTIME_ID;
}

double Seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_RingReaderWithProbe(benchmark::State& state)
{
    const auto& stream = Stream();
    if (stream.empty()) {
        state.SkipWithError("no stream (ffmpeg missing?)");
        return;
    }
    // The window's journal is test instrumentation, off on a running server.
    Sys::Journals::SetOn(false);
    // The reader's polls: its reads of the write index. Of two after a
    // start the second comes from its running loop.
    std::atomic<uint64_t> polls{0};
    SimBoard::FpgaWindowModel& model = TestSupport::SimFpgaWindowModel();
    SimBoard::StreamRingWriterModel writer(model);
    VcuDecoderInput in(TestSupport::SimFpgaWindow());
    VideoStreamParser parser;
    in.SubscribeFragment(VcuDecoderInput::FragmentFunctor(&parser, &VideoStreamParser::ReceiveFragment));
    in.SubscribeStreamCodec(VcuDecoderInput::CodecFunctor(&parser, &VideoStreamParser::ReceiveStreamCodec));
    in.SubscribeEndOfStream(VcuDecoderInput::EndOfStreamFunctor(&parser, &VideoStreamParser::ReceiveEndOfStream));
    // Portions the ring holds without relief.
    const size_t portion = 8000 * VcuDecoderInput::MAX_PAYLOAD;
    const clockid_t reader = ThreadCpuClock("QRL-VcuDecIn");
    model.OnRead(VcuDecoderInput::RBUF_WR_INDEX_REG, [&polls](unsigned stored) {
        ++polls;
        return stored;
    });
    // One pass: the stream, written as the ring takes it, read to its end.
    // Each pass is a stream of its own: its end removes the probe's chain,
    // and the new start announces the codec again, so every pass probes
    // anew. The blocks written; reading: the reader thread's processor time
    // from its first poll of the empty ring to the end of the stream (its
    // stopped loop, which polls every 10 ms, and its waking from it lie
    // outside).
    double reading = 0;
    const auto pass = [&] {
        size_t blocks = 0;
        in.Start();
        const uint64_t seen = polls;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (polls < seen + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const double cpu = Seconds(reader);
        for (size_t off = 0; off < stream.size(); off += portion) {
            writer.QueueStream(
                std::vector<uint8_t>(stream.begin() + off, stream.begin() + std::min(stream.size(), off + portion)),
                SimBoard::StreamRingWriterModel::PAYLOAD_TYPE_AVC);
            if (off + portion >= stream.size())
                writer.QueueEndOfStream();
            blocks += writer.Step();
            while (model.Peek(VcuDecoderInput::RBUF_RD_INDEX_REG) != model.Peek(VcuDecoderInput::RBUF_WR_INDEX_REG))
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        reading += Seconds(reader) - cpu;
        in.Stop();
        return blocks;
    };
    // Untimed: the ring's pages are touched once all round (the first touch
    // of a page is the simulation's, not the reader's).
    for (size_t written = 0; written <= VcuDecoderInput::BLOCKS;)
        written += pass();
    uint64_t blocks = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = reading;
        const auto start = std::chrono::steady_clock::now();
        blocks += pass();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(reading - before);
    }
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
    state.counters["wall_bytes/s"] = static_cast<double>(state.iterations() * stream.size()) / wall;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    Sys::Journals::SetOn(true);
    model.OnRead(VcuDecoderInput::RBUF_WR_INDEX_REG, {});
}
BENCHMARK(BM_RingReaderWithProbe)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_H264ParserAlone(benchmark::State& state)
{
    const auto& stream = Stream();
    if (stream.empty()) {
        state.SkipWithError("no stream (ffmpeg missing?)");
        return;
    }
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint64_t frames = 0;
    for (auto _ : state) {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* context = avcodec_alloc_context3(nullptr);
        // The same cut as the ring's: 1016 bytes at a time.
        for (size_t off = 0; off < stream.size(); off += VcuDecoderInput::MAX_PAYLOAD) {
            const int n = static_cast<int>(std::min<size_t>(VcuDecoderInput::MAX_PAYLOAD, stream.size() - off));
            const uint8_t* data = padded.data() + off;
            int left = n;
            while (left > 0) {
                uint8_t* out = nullptr;
                int outSize = 0;
                const int used = av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE,
                    AV_NOPTS_VALUE, 0);
                if (used <= 0 && outSize == 0)
                    break;
                data += used;
                left -= used;
                frames += outSize > 0;
            }
        }
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_H264ParserAlone)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return Bench::Main(
        argc, argv,
        "usage: rx_ring_bench [Google Benchmark options]\n"
        "  Measures the receive ring reader over a 1280x720 AVC stream that the\n"
        "  depacketiser model writes into the simulated ring, against libavcodec's h264\n"
        "  parser alone on the same bytes cut alike (1016 bytes). Both rows: bytes per second\n"
        "  of the working thread's processor time (the reader thread's; the parser's own):\n"
        "    BM_RingReaderWithProbe   VcuDecoderInput feeding the stream probe (blocks/s too;\n"
        "                             wall_bytes/s: its passes by the clock, start/stop\n"
        "                             handshakes and the writer model included)\n"
        "    BM_H264ParserAlone       against: libavcodec's h264 parser alone on the same bytes\n"
        "  Compare the two bytes_per_second figures of one run.\n"
        "  The stream is made by ffmpeg (libx264); without ffmpeg the benchmarks report an error.");
}
