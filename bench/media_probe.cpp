// The two ends of the reference chain of bench/media_bench, which runs the
// units' media path beside the same chain built from ffmpeg:
//
//   media_probe source WIDTH HEIGHT RATE SECONDS
//       writes the simulated board's moving test picture (TestPicture.h),
//       8-bit 4:2:0 with interleaved chroma (ffmpeg's nv12), to standard
//       output at RATE pictures a second for SECONDS, each picture's code
//       holding its number and the time it was made on the capture clock
//       (ZQ::Time::GetTicks1M), as the transmitter's capture codes it;
//   media_probe sink WIDTH HEIGHT
//       reads 8-bit luma pictures (ffmpeg's gray) from standard input until
//       it ends and writes, for each, the line the receiver's HDMI output
//       records of a picture it shows (HdmiOutputModel.h): "<count> <time>
//       <frame> <capture>", the time being when the picture arrived.
//
// So both chains are measured alike: capture time in the picture to the
// time its decoded picture is there.

#include "simboard/TestPicture.h"
#include "zq/Time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace TP = SimBoard::TestPicture;

constexpr unsigned FORMAT_420 = 19;

int Source(unsigned width, unsigned height, unsigned rate, unsigned seconds)
{
    std::vector<uint8_t> picture(size_t{width} * height * 3 / 2);
    const uint64_t start = ZQ::Time::GetTicks1M();
    const uint64_t frames = uint64_t{rate} * seconds;
    for (uint64_t n = 0; n < frames; ++n) {
        const uint64_t due = start + n * 1000000 / rate;
        const uint64_t now = ZQ::Time::GetTicks1M();
        if (now < due)
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        const TP::Code code{static_cast<uint32_t>(n), ZQ::Time::GetTicks1M()};
        for (unsigned y = 0; y < height; ++y)
            TP::DrawLuma(code, FORMAT_420, width, height, y, picture.data() + size_t{y} * width);
        uint8_t* chroma = picture.data() + size_t{width} * height;
        for (unsigned c = 0; c < height / 2; ++c)
            TP::DrawChroma(code, FORMAT_420, width, height, c, chroma + size_t{c} * width);
        if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size())
            return 1;
        std::fflush(stdout);
    }
    return 0;
}

int Sink(unsigned width, unsigned height)
{
    std::vector<uint8_t> picture(size_t{width} * height);
    for (uint64_t count = 1; std::fread(picture.data(), 1, picture.size(), stdin) == picture.size(); ++count) {
        const uint64_t arrived = ZQ::Time::GetTicks1M();
        TP::Code code;
        if (TP::Read(picture.data(), width, height, width, code))
            std::printf("%llu %llu %u %llu\n", static_cast<unsigned long long>(count),
                        static_cast<unsigned long long>(arrived), code.frame,
                        static_cast<unsigned long long>(code.captureUs));
        else
            std::printf("%llu %llu - -\n", static_cast<unsigned long long>(count),
                        static_cast<unsigned long long>(arrived));
        std::fflush(stdout);
    }
    return 0;
}

unsigned Number(const char* text)
{
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "source" && argc == 6)
        return Source(Number(argv[2]), Number(argv[3]), Number(argv[4]), Number(argv[5]));
    if (mode == "sink" && argc == 4)
        return Sink(Number(argv[2]), Number(argv[3]));
    std::fprintf(stderr, "usage: media_probe source WIDTH HEIGHT RATE SECONDS | sink WIDTH HEIGHT\n");
    return 2;
}
