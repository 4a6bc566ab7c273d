// The stream as the receive ring carries it: each access unit followed by
// the zero bytes the depacketiser writes at the RTP marker bit. Whole units
// (latency mode 0) or slice by slice (3), a unit is displayed before the
// next one arrives, and cut anywhere (zero runs and start codes split
// between fragments, a unit lost in part) every picture is still decoded.

#include "DecoderBench.h"
#include "WaitFor.h"

#include <mutex>

namespace {

using TestSupport::DecoderBench;
using TestSupport::WaitFor;

struct SliceCase {
    const char* name;
    Vcu::Codec_e codec;
    std::vector<std::string> encoder;
};

// Four slices a picture and an access unit delimiter at the start of each unit.
const std::vector<SliceCase> CASES = {
    {"avc-slices.h264", Vcu::CODEC_AVC,
        {"-c:v", "libx264", "-bf", "0", "-b:v", "2M", "-x264-params", "aud=1:slices=4", "-pix_fmt", "yuv420p", "-f",
            "h264"}},
    {"hevc-slices.hevc", Vcu::CODEC_HEVC,
        {"-c:v", "libx265", "-b:v", "2M", "-x265-params", "log-level=error:aud=1:bframes=0:slices=4", "-pix_fmt",
            "yuv420p", "-f", "hevc"}},
};

constexpr size_t RING_ZEROS = 4;

// The access units of the stream, each from its delimiter's start code on,
// with the ring's zero bytes behind it.
std::vector<std::vector<uint8_t>> RingUnits(const std::vector<uint8_t>& s, Vcu::Codec_e codec)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        const bool aud = codec == Vcu::CODEC_AVC ? (s[i + 3] & 0x1F) == 9 : ((s[i + 3] >> 1) & 0x3F) == 35;
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && aud)
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + starts[k], s.begin() + end);
        units.back().insert(units.back().end(), RING_ZEROS, 0);
    }
    return units;
}

// The units cut anywhere: the first and last 12 bytes of each (its start
// codes and the zeros behind it) in pieces of 1 to 3 bytes, the rest in
// pieces of 1 to 1400 bytes.
std::vector<Dlv::Fragment> CutAnywhere(std::vector<std::vector<uint8_t>>& units)
{
    std::vector<Dlv::Fragment> fragments;
    unsigned seed = 11;
    for (std::vector<uint8_t>& u : units) {
        for (size_t at = 0; at < u.size();) {
            seed = seed * 1103515245u + 12345u;
            const bool edge = at < 12 || at + 12 >= u.size();
            const size_t n = std::min<size_t>(u.size() - at, 1 + (seed >> 16) % (edge ? 3 : 1400));
            fragments.emplace_back(ZQ::CSlice<uint8_t>(u.data() + at, n), Dlv::Pcr(), 0);
            at += n;
        }
    }
    return fragments;
}

class SliceUnits : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        if (!TestSupport::HasPeer("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        const SliceCase& c = CASES[GetParam()];
        stream = bench.MakeStream(c.name, c.encoder);
        expected = bench.FrameMd5s(c.name);
        ASSERT_EQ(expected.size(), 8u);
        units = RingUnits(stream, c.codec);
        ASSERT_EQ(units.size(), 8u);
    }

    // The MD5s of the pictures the engine displays while the test feeds it.
    std::vector<std::string> Decode(const std::function<void(VcuDecoder&)>& feed, uint32_t latencyMode = 3)
    {
        got.clear();
        {
            VcuDecoder decoder(CASES[GetParam()].codec);
            VcuDecodeConfig_t config;
            config.latencyMode = latencyMode;
            decoder.Configure(config);
            auto onPicture = [&](const Dlv::Picture& picture) {
                const std::string md5 = TestSupport::Md5Hex(bench.ReadPlanar(picture));
                std::lock_guard<std::mutex> g(lock);
                got.push_back(md5);
            };
            decoder.Subscribe(onPicture);
            feed(decoder);
            decoder.Drain();
            const size_t run = ++runs;
            EXPECT_TRUE(WaitFor([&] { return bench.Log().Count("End of stream. Flush done") >= run; }, 60000));
            decoder.Unsubscribe(onPicture);
        }
        std::lock_guard<std::mutex> g(lock);
        return got;
    }

    size_t Shown()
    {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }

    DecoderBench bench{CASES[GetParam()].codec};
    std::vector<uint8_t> stream;
    std::vector<std::string> expected;
    std::vector<std::vector<uint8_t>> units;
    std::mutex lock;
    std::vector<std::string> got;
    size_t runs = 0;
};

TEST_P(SliceUnits, EachUnitIsDisplayedBeforeTheNextArrives)
{
    for (const uint32_t latencyMode : {0u, 3u}) {
        SCOPED_TRACE(std::string(CASES[GetParam()].name) + ", latency mode " + std::to_string(latencyMode));
        const std::vector<std::string> md5s = Decode([&](VcuDecoder& decoder) {
            for (size_t k = 0; k < units.size(); ++k) {
                for (const Dlv::Fragment& f : DecoderBench::Fragments(units[k]))
                    decoder.PutFragment(f);
                ASSERT_TRUE(WaitFor([&] { return Shown() == k + 1; }, 30000)) << "unit " << k << " not displayed";
            }
        }, latencyMode);
        EXPECT_EQ(md5s, expected);
    }
    EXPECT_FALSE(bench.Log().Contains("rror")) << bench.Log().Lines().back();
}

TEST_P(SliceUnits, CutAnywhereEveryPictureIsDecoded)
{
    SCOPED_TRACE(CASES[GetParam()].name);
    EXPECT_EQ(Decode([&](VcuDecoder& decoder) {
        for (const Dlv::Fragment& f : CutAnywhere(units))
            decoder.PutFragment(f);
    }),
        expected);
}

TEST_P(SliceUnits, AUnitLostInPartDoesNotStopTheStream)
{
    SCOPED_TRACE(CASES[GetParam()].name);
    // The middle of the fourth unit's slices is lost, as when a packet is
    // missing: the depacketiser still ends the unit with zeros.
    std::vector<uint8_t>& damaged = units[3];
    const size_t from = damaged.size() / 2;
    damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(from),
        damaged.begin() + static_cast<std::ptrdiff_t>(from + std::min<size_t>(200, damaged.size() / 4)));
    std::vector<uint8_t> ring;
    for (const std::vector<uint8_t>& u : units)
        ring.insert(ring.end(), u.begin(), u.end());
    const std::vector<std::string> md5s = Decode([&](VcuDecoder& decoder) {
        for (const Dlv::Fragment& f : DecoderBench::Fragments(ring))
            decoder.PutFragment(f);
    });
    // The pictures before the loss are whole, and pictures keep coming after it.
    ASSERT_GE(md5s.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(md5s.begin(), md5s.begin() + 3),
        std::vector<std::string>(expected.begin(), expected.begin() + 3));
}

INSTANTIATE_TEST_SUITE_P(Streams, SliceUnits, ::testing::Range<size_t>(0, CASES.size()));

} // namespace
