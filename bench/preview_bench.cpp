// One preview cycle's work: a 3840x2160 frame in the FPGA's packed 4:2:2
// layout unpacked by the preview capturer, scaled to 1280x720 by the
// "ffmpeg" scaler plug-in and encoded as one JPEG by the encode chain;
// beside it, measured in the same run, the ffmpeg program scaling and
// encoding the same raw frame to one JPEG, and cjpeg encoding the scaled
// frame. Times are per frame (the programs' include their start); without
// ffmpeg or cjpeg those benchmarks report an error.

#include "BenchMain.h"
#include "RegisterModel.h"
#include "SimRoot.h"
#include "dlv/PictureScaler.h"
#include "dlv/Plugin.h"
#include "dlv/VideoEncodeChain.h"
#include "hal/PreviewCapturer.h"
#include "sys/Backend.h"
#include "sys/CommandRunner.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;

// Both axes shrink by the same factor, 3840 / 1280 = 2160 / 720 = 3, so the scaled picture keeps
// its aspect ratio.
constexpr uint64_t WIDTH = 3840;
constexpr uint64_t HEIGHT = 2160;
constexpr uint64_t OUT_WIDTH = 1280;
constexpr uint64_t OUT_HEIGHT = 720;

// A frame of moving-free colour gradients as the FPGA packs it.
Dlv::Picture PackedFrame()
{
    auto info = std::make_shared<Info>();
    info->width = WIDTH;
    info->height = HEIGHT;
    info->pixelFormat = {Info::PIXEL_FORMAT_YUV422P, false};
    const uint64_t stride = PreviewCapturer::GetStride(WIDTH);
    ZQ::CSlice<uint8_t> bytes(static_cast<size_t>(stride * HEIGHT));
    for (uint64_t r = 0; r < HEIGHT; ++r)
        for (uint64_t x = 0; x < WIDTH; ++x) {
            // A pixel takes three bytes and a row starts at a multiple of the capturer's stride,
            // not of 3 * WIDTH, so any padding GetStride adds is honoured.
            uint8_t* p = bytes.Data() + r * stride + 3 * x;
            // The divisions truncate, so the bytes stay inside video range: at x = 3839 this one
            // is 16 + 218 = 234 and the third is 240 - 223 = 17; at r = 2159 the second is 16 +
            // 223 = 239.
            p[0] = static_cast<uint8_t>(16 + (x * 219) / WIDTH);
            p[1] = static_cast<uint8_t>(16 + (r * 224) / HEIGHT);
            p[2] = static_cast<uint8_t>(240 - (x * 224) / WIDTH);
        }
    Dlv::Picture picture(info, Dlv::Pcr(), true);
    // The packed bytes all go into channel 0, although the format names a planar layout; the
    // separate planes exist only after GetTranslatePicture.
    picture.SetChannel(0, bytes, stride);
    return picture;
}

// The cycle's stages, made once.
struct Cycle {
    // Declared before capturer, which is constructed with a reference to it and is destroyed
    // first.
    TestSupport::RegisterModel regs;
    PreviewCapturer capturer{regs};
    std::unique_ptr<Dlv::PictureScaler> scaler;
    Dlv::VideoEncodeChain chain;
    Dlv::Picture planar; // the unpacked frame, kept for the programs' input
    Dlv::Picture scaled;
    size_t jpegBytes = 0;

    Cycle()
    {
        Bench::Root();
        // The plug-in is initialized before the factory is asked for its scaler by the same name.
        Dlv::Plugin::Instance().Initialize("ffmpeg");
        scaler = Dlv::PluginFactory<Dlv::PictureScaler>::Instance().Create("ffmpeg");
        scaler->SetOutput(OUT_WIDTH, OUT_HEIGHT, {Info::PIXEL_FORMAT_YUV422P, false});
        scaler->Subscribe(Dlv::PictureScaler::PictureFunctor(this, &Cycle::Scaled));
        chain.SubscribeAccessUnit(ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>(this, &Cycle::Encoded));
        Dlv::VideoEncodeChain::Config_t config;
        config.codec = Dlv::VideoEncodeChain::CODEC_JPEG;
        chain.Configure(config);
    }
    // Called by the scaler with its result. It keeps the picture for the cjpeg benchmark and
    // passes it on to the chain, whose output arrives in Encoded.
    void Scaled(const Dlv::Picture& p)
    {
        scaled = p;
        chain.PutPicture(p);
    }
    void Encoded(const Dlv::VideoAccessUnit& unit) { jpegBytes = unit.GetData().Length(); }
    bool Run(const Dlv::Picture& packed)
    {
        // Cleared first, so that the size left by an earlier pass cannot make a pass without a
        // JPEG look successful.
        jpegBytes = 0;
        // The && chain stops at the first failing stage. The last test relies on Scaled and
        // Encoded having run by the time PutPicture returns.
        return capturer.GetTranslatePicture(packed, planar) && scaler->PutPicture(planar) && jpegBytes > 0;
    }
};

Cycle& TheCycle()
{
    // One instance serves all three benchmarks. It stays at a fixed address, which matters because
    // the subscribed functors hold its this pointer.
    static Cycle cycle;
    return cycle;
}

const Dlv::Picture& Frame()
{
    static const Dlv::Picture frame = PackedFrame();
    return frame;
}

int RunProgram(const Sys::Argv& argv)
{
    // The backend is switched to Board just for this command and then put back, so the simulated
    // stages run under the setting they had before.
    const Sys::Backend previous = Sys::GetBackend();
    Sys::SetBackend(Sys::Backend::Board);
    std::string out;
    const int rc = Sys::CommandRunner::Run(argv, out);
    Sys::SetBackend(previous);
    return rc;
}

// Writes the channels back to back with their full lengths; an empty one adds nothing. The reader
// finds planes by size alone, so rows must be contiguous: a 3840x2160 yuv422p frame is 8294400 + 2
// * 4147200 = 16588800 bytes.
void WritePlanes(const std::string& path, const Dlv::Picture& p, const std::string& header = "")
{
    std::ofstream out(path, std::ios::binary);
    out << header;
    for (unsigned i = 0; i < Dlv::Picture::MAX_CHANNELS; ++i)
        out.write(reinterpret_cast<const char*>(p.GetChannel(i).Data()),
                  static_cast<std::streamsize>(p.GetChannel(i).Length()));
}

void BM_PreviewCycle(benchmark::State& state)
{
    Cycle& cycle = TheCycle();
    for (auto _ : state)
        if (!cycle.Run(Frame())) {
            state.SkipWithError("the cycle produced no image");
            return;
        }
    // The size from the last iteration, not a mean.
    state.counters["jpeg_bytes"] = static_cast<double>(cycle.jpegBytes);
}

void BM_FfmpegScaleAndJpeg(benchmark::State& state)
{
    Cycle& cycle = TheCycle();
    // One untimed pass fills cycle.planar, so this benchmark also works when a filter runs it
    // alone. Writing the input file stays outside the timed loop too.
    if (!cycle.Run(Frame())) {
        state.SkipWithError("the cycle produced no frame");
        return;
    }
    const std::string raw = Bench::Root().dir + "/frame.yuv";
    const std::string jpeg = Bench::Root().dir + "/ffmpeg.jpg";
    WritePlanes(raw, cycle.planar);
    // Raw video has no header, so the pixel format and size given here must match the planar
    // frame. The -y lets each iteration overwrite the previous JPEG.
    const Sys::Argv argv{"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv422p", "-s",
        std::to_string(WIDTH) + "x" + std::to_string(HEIGHT), "-i", raw, "-vf",
        "scale=" + std::to_string(OUT_WIDTH) + ":" + std::to_string(OUT_HEIGHT), "-frames:v", "1", "-q:v", "3",
        jpeg};
    for (auto _ : state)
        if (RunProgram(argv) != 0) {
            state.SkipWithError("ffmpeg failed or is missing");
            return;
        }
}

void BM_CjpegScaledFrame(benchmark::State& state)
{
    // Needed before the factory call below as well: the Cycle constructor is what initializes the
    // plug-in.
    Cycle& cycle = TheCycle();
    if (!cycle.Run(Frame())) {
        state.SkipWithError("the cycle produced no frame");
        return;
    }
    // cjpeg takes PPM: the scaled frame in RGB.
    std::unique_ptr<Dlv::PictureScaler> rgb = Dlv::PluginFactory<Dlv::PictureScaler>::Instance().Create("ffmpeg");
    Dlv::Picture converted;
    struct Keep {
        Dlv::Picture& p;
        void Put(const Dlv::Picture& in) { p = in; }
    } keep{converted};
    // Held in a variable because Unsubscribe is given the same functor. It points at the local
    // keep, so it is removed once the picture has been delivered.
    const Dlv::PictureScaler::PictureFunctor f(&keep, &Keep::Put);
    rgb->Subscribe(f);
    rgb->SetOutput(OUT_WIDTH, OUT_HEIGHT, {Info::PIXEL_FORMAT_RGB24, false});
    rgb->PutPicture(cycle.scaled);
    rgb->Unsubscribe(f);
    const std::string ppm = Bench::Root().dir + "/scaled.ppm";
    const std::string jpeg = Bench::Root().dir + "/cjpeg.jpg";
    // The header reads "P6", "1280 720", "255" on three lines; 1280 * 720 * 3 = 2764800 bytes of
    // RGB must follow it.
    WritePlanes(ppm, converted, "P6\n" + std::to_string(OUT_WIDTH) + " " + std::to_string(OUT_HEIGHT) + "\n255\n");
    const Sys::Argv argv{"cjpeg", "-quality", "85", "-outfile", jpeg, ppm};
    for (auto _ : state)
        if (RunProgram(argv) != 0) {
            state.SkipWithError("cjpeg failed or is missing");
            return;
        }
}

} // namespace

// Wall-clock time is used since a child program's work does not show in this process's own
// processor time; all three rows use it so they can be compared.
BENCHMARK(BM_PreviewCycle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegScaleAndJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CjpegScaledFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
int main(int argc, char** argv)
{
    return Bench::Main(
        argc, argv,
        "usage: preview_bench [Google Benchmark options]\n"
        "  Measures one preview cycle per frame: a 3840x2160 packed 4:2:2 frame unpacked,\n"
        "  scaled to 1280x720 and encoded as one JPEG:\n"
        "    BM_PreviewCycle          the preview capturer, the ffmpeg scaler plug-in, the encode chain\n"
        "    BM_FfmpegScaleAndJpeg    against: the ffmpeg program on the same raw frame\n"
        "    BM_CjpegScaledFrame      against: cjpeg encoding the scaled frame\n"
        "  Without ffmpeg or cjpeg their benchmarks report an error.");
}
