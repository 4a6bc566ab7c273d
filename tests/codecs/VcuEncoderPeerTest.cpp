// The encoder engine's streams as real decoders see them: pictures of a known
// pattern go through Configure, Start, PutPicture and Drain; the access units,
// written one after the other, are probed with ffprobe, decoded with ffmpeg
// and compared with the source.

#include "RealPeer.h"
#include "StreamChecks.h"
#include "VcuEncoderFixture.h"
#include "codecs/VcuPicture.h"
#include "zq/Fs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace VcuEncoderTest {
namespace {

constexpr unsigned WIDTH = 640;
constexpr unsigned HEIGHT = 480;
// Capture times of the pictures, µs: picture n at FIRST_US + n × FRAME_US.
constexpr uint64_t FIRST_US = 1000000;
// One frame at 60 per second, rounded up from 16666.67.
constexpr uint64_t FRAME_US = 16667;

using StreamChecks::KeyIndices;
using StreamChecks::Probe;
using StreamChecks::Psnr;
using StreamChecks::RunProbe;

// The exit status alone decides: -xerror and the explode setting make ffmpeg fail on damage it
// would otherwise conceal, and the decoded pictures go to the null output.
bool DecodesSilently(const std::string& file)
{
    std::string out;
    return TestSupport::RunPeer(
               {"ffmpeg", "-v", "error", "-xerror", "-err_detect", "explode", "-i", file, "-f", "null", "-"}, out) == 0;
}

// Writes frame n of the pattern as 10-bit samples, three to a 32-bit word,
// into a lent source buffer.
void WritePacked10(const Dlv::Picture& lent, unsigned n, bool is422)
{
    const auto* info = dynamic_cast<const VcuPictureInfo_t*>(lent.GetInfo().get());
    ASSERT_NE(info, nullptr);
    AL_TBuffer* frame = info->frameBuffer.get();
    // The first sample takes the lowest bits: 1, 2, 3 become 1 + (2 << 10) + (3 << 20) = 0x300801,
    // with the top two bits zero. A line of 640 samples is 213 full words and one word with a
    // single sample, 856 bytes, which the pitch has to hold.
    auto packLine = [](uint8_t* out, const std::vector<uint16_t>& samples) {
        for (size_t i = 0; i < samples.size(); i += 3) {
            uint32_t word = 0;
            for (size_t k = 0; k < 3 && i + k < samples.size(); ++k)
                word |= static_cast<uint32_t>(samples[i + k] & 0x3FF) << (10 * k);
            std::memcpy(out + i / 3 * 4, &word, 4);
        }
    };
    uint8_t* y = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_Y);
    uint8_t* uv = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_UV);
    const int32_t yPitch = AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_Y);
    const int32_t uvPitch = AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV);
    std::vector<uint16_t> line(WIDTH);
    for (unsigned r = 0; r < HEIGHT; ++r) {
        // The 8-bit pattern is scaled by 4, so 255 becomes 1020 and stays within 10 bits.
        for (unsigned c = 0; c < WIDTH; ++c)
            line[c] = static_cast<uint16_t>(PatternLuma(n, c, r) << 2);
        packLine(y + r * yPitch, line);
    }
    // Chroma has 480 lines in 4:2:2 and 240 in 4:2:0. Cb and Cr alternate, so 320 pairs refill all
    // 640 entries of the line buffer.
    for (unsigned r = 0; r < (is422 ? HEIGHT : HEIGHT / 2); ++r) {
        for (unsigned c = 0; c < WIDTH / 2; ++c) {
            line[2 * c] = static_cast<uint16_t>(PatternCb(n, c, r) << 2);
            line[2 * c + 1] = static_cast<uint16_t>(PatternCr(n, c, r) << 2);
        }
        packLine(uv + r * uvPitch, line);
    }
}

class VcuEncoderPeer : public PeerFixture {
protected:
    std::string Path(const std::string& name) const { return m_Root.Dir() + "/" + name; }

    // Writes the access units one after the other.
    std::string WriteStream(const Collector& out, const std::string& name) const
    {
        // The stream object closes when the function returns, so the file is complete before a
        // peer opens it.
        std::ofstream f(Path(name), std::ios::binary);
        for (const auto& u : out.Units())
            f.write(reinterpret_cast<const char*>(u.GetData().Data()), static_cast<std::streamsize>(u.GetData().Length()));
        return Path(name);
    }

    // Writes the pattern's frames as raw planar 8-bit pictures.
    std::string WriteSource(unsigned frames, bool is422) const
    {
        const std::string path = Path("source.yuv");
        std::ofstream f(path, std::ios::binary);
        const unsigned ch = is422 ? HEIGHT : HEIGHT / 2;
        // Sized for luma and reused for the smaller chroma planes: 320 x 240 bytes in 4:2:0, 320 x
        // 480 in 4:2:2. A frame is thus 460800 or 614400 bytes.
        std::vector<uint8_t> plane(WIDTH * HEIGHT);
        for (unsigned n = 0; n < frames; ++n) {
            for (unsigned r = 0; r < HEIGHT; ++r)
                for (unsigned c = 0; c < WIDTH; ++c)
                    plane[r * WIDTH + c] = PatternLuma(n, c, r);
            f.write(reinterpret_cast<const char*>(plane.data()), WIDTH * HEIGHT);
            for (auto sample : {PatternCb, PatternCr}) {
                for (unsigned r = 0; r < ch; ++r)
                    for (unsigned c = 0; c < WIDTH / 2; ++c)
                        plane[r * WIDTH / 2 + c] = sample(n, c, r);
                f.write(reinterpret_cast<const char*>(plane.data()), WIDTH / 2 * ch);
            }
        }
        return path;
    }
};

struct StreamCase {
    const char* name;
    Vcu::Codec_e codec;
    Info::PixelFormat_e format;
    bool hardware; // lent source buffers (10-bit packed)
    unsigned frames;
    // Also selects the kind of record: 0 configures through the plain base record and leaves
    // rateCtrl unused.
    unsigned bFrames; // > 0: expert mode with the rate-control mode below
    unsigned rateCtrl;
    const char* codecName;
    const char* pixFmt;
    // A set, because the encoder may signal a lower profile than the one configured.
    std::set<std::string> profiles; // within the configured ceiling
};

// The 62-frame rows reach one picture past the second key frame, which a GOP of 60 puts at index
// 60; the 12-frame rows have a key frame at 0 alone.
const StreamCase STREAM_CASES[] = {
    {"Avc420", Vcu::CODEC_AVC, Info::PIXEL_FORMAT_NV12, false, 62, 0, 0, "h264", "yuv420p",
        {"Constrained Baseline", "Baseline", "Main", "High"}},
    {"Avc422", Vcu::CODEC_AVC, Info::PIXEL_FORMAT_NV16, false, 12, 0, 0, "h264", "yuv422p", {"High 4:2:2"}},
    {"Avc420BPictures", Vcu::CODEC_AVC, Info::PIXEL_FORMAT_NV12, false, 20, 2, 2, "h264", "yuv420p", {"Main", "High"}},
    {"Avc420TenBit", Vcu::CODEC_AVC, Info::PIXEL_FORMAT_P010, true, 12, 0, 0, "h264", "yuv420p10le", {"High 10"}},
    {"Hevc420", Vcu::CODEC_HEVC, Info::PIXEL_FORMAT_NV12, false, 62, 0, 0, "hevc", "yuv420p", {"Main"}},
    // B pictures in the default rate-control mode (low latency).
    {"Hevc420BPicturesLowLatency", Vcu::CODEC_HEVC, Info::PIXEL_FORMAT_NV12, false, 20, 2, 3, "hevc", "yuv420p",
        {"Main"}},
    {"Hevc422", Vcu::CODEC_HEVC, Info::PIXEL_FORMAT_NV16, false, 12, 0, 0, "hevc", "yuv422p", {"Rext"}},
    {"Hevc422TenBit", Vcu::CODEC_HEVC, Info::PIXEL_FORMAT_P210, true, 12, 0, 0, "hevc", "yuv422p10le", {"Rext"}},
};

// GoogleTest finds this by argument lookup and shows the name in messages instead of the raw bytes
// of the row.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class VcuEncoderStream : public VcuEncoderPeer, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(VcuEncoderStream, DecodesAsConfigured)
{
    const StreamCase& k = GetParam();
    const Info format = Format(WIDTH, HEIGHT, 60, 1, k.format, k.hardware);
    const bool is422 = k.format == Info::PIXEL_FORMAT_NV16 || k.format == Info::PIXEL_FORMAT_P210;
    VcuEncoder enc(k.codec);
    Collector out(enc, false, true);
    // B pictures and the rate-control mode are set through the expert record; the plain one gives
    // no B pictures.
    if (k.bFrames) {
        VcuEncodeConfig_t e = Expert(format);
        e.numBFrames = k.bFrames;
        e.rateCtrlMode = VcuRateCtrlMode_e(k.rateCtrl);
        e.profile = k.codec == Vcu::CODEC_AVC ? Dlv::VideoCodecInfo_t::PROFILE_AVC_HIGH
                                              : Dlv::VideoCodecInfo_t::PROFILE_HEVC_MAIN;
        enc.Configure(e);
    } else {
        enc.Configure(Simple(format)); // GOP 0 at 60/1: 60
    }
    // Configure returns before the context is built, and a source buffer can be requested only
    // once it is there.
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();
    for (unsigned n = 0; n < k.frames; ++n) {
        const uint64_t captured = FIRST_US + n * FRAME_US;
        if (k.hardware) {
            Dlv::Picture lent = enc.RequestPicture();
            ASSERT_FALSE(lent.IsEmpty());
            WritePacked10(lent, n, is422);
            lent.SetPts(Dlv::Pcr(captured));
            enc.PutPicture(lent);
        } else {
            enc.PutPicture(PatternPicture(format, n, captured));
        }
    }
    // The end of the stream is waited for two seconds: let the encoder
    // catch up first (it holds back the B pictures' references, and in low
    // latency the pictures libx265 looks ahead for them).
    const unsigned held = (k.bFrames + 1) * (k.bFrames && k.rateCtrl == 3 ? 3 : 1);
    // held is 1 without B pictures, 3 with two B pictures and 9 with two in low latency, so of 20
    // frames 17 or 11 units are waited for before the drain.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return out.UnitCount() + held >= k.frames; }, 60000))
        << out.UnitCount() << " pictures";
    enc.Drain();
    ASSERT_EQ(out.UnitCount(), k.frames);
    const std::string file = WriteStream(out, k.codec == Vcu::CODEC_AVC ? "out.h264" : "out.hevc");

    // Each picture presented at its capture time and decoded in order,
    // never after it is presented; without B pictures, the two agree.
    std::set<uint64_t> presented;
    // The strict comparison with 0 needs a first decode time above zero. B pictures can make
    // decoding run ahead of presentation, and capture times that start at one second leave room
    // for that.
    uint64_t lastDecode = 0;
    for (const Dlv::VideoAccessUnit& u : out.Units()) {
        const uint64_t pts = u.GetPts().GetValue();
        const uint64_t dts = u.GetDts().GetValue();
        ASSERT_TRUE(u.GetDts().IsValid());
        EXPECT_LE(dts, pts);
        EXPECT_LT(lastDecode, dts);
        if (!k.bFrames) {
            EXPECT_EQ(dts, pts);
        }
        lastDecode = dts;
        presented.insert(pts);
    }
    // A set drops duplicates and order, so its size shows that the capture times came out
    // distinct. For 62 frames the last is 1000000 + 61 x 16667 = 2016687.
    EXPECT_EQ(presented.size(), k.frames);
    EXPECT_EQ(*presented.begin(), FIRST_US);
    EXPECT_EQ(*presented.rbegin(), FIRST_US + (k.frames - 1) * FRAME_US);

    const Probe p = RunProbe(file);
    EXPECT_EQ(p.stream.at("codec_name"), k.codecName);
    EXPECT_EQ(p.stream.at("width"), "640");
    EXPECT_EQ(p.stream.at("height"), "480");
    EXPECT_EQ(p.stream.at("pix_fmt"), k.pixFmt);
    EXPECT_EQ(k.profiles.count(p.stream.at("profile")), 1u) << p.stream.at("profile");
    EXPECT_EQ(p.keyFrames.size(), k.frames);
    // Where B pictures are used, finding one is enough: how many there are and where is the
    // encoder's choice.
    if (k.bFrames) {
        EXPECT_NE(p.pictTypes.find('B'), std::string::npos) << p.pictTypes;
    } else {
        std::vector<unsigned> expected;
        for (unsigned i = 0; i < k.frames; i += 60)
            expected.push_back(i);
        EXPECT_EQ(KeyIndices(p), expected);
        EXPECT_EQ(p.pictTypes.find('B'), std::string::npos);
    }
    EXPECT_TRUE(DecodesSilently(file));
    // The source file is 8-bit, so the 10-bit rows stop at decoding without errors.
    if (!k.hardware) {
        const std::string source = WriteSource(k.frames, is422);
        EXPECT_GT(Psnr(file, source, is422 ? "yuv422p" : "yuv420p", Path("psnr.log")), 30.0);
    }
}

// The row's name becomes part of the test name, so it has to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Formats, VcuEncoderStream, ::testing::ValuesIn(STREAM_CASES),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(VcuEncoderPeer, RestartGopMakesTheNextPictureAKeyFrame)
{
    const Info format = Format(WIDTH, HEIGHT, 60, 1);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc, false, true);
    enc.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();
    for (unsigned n = 0; n < 40; ++n) {
        // The first 25 units are waited for so that no earlier picture is still queued; the
        // request then lands on picture 25.
        if (n == 25) {
            ASSERT_TRUE(TestSupport::WaitFor([&] { return out.UnitCount() == 25; }));
            enc.RestartGop();
        }
        enc.PutPicture(PatternPicture(format, n, n));
    }
    // The end of the stream is waited for two seconds: let the encoder catch
    // up first.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return out.UnitCount() + 1 >= 40; }, 60000));
    enc.Drain();
    ASSERT_EQ(out.UnitCount(), 40u);
    const Probe p = RunProbe(WriteStream(out, "restart.h264"));
    // With a GOP of 60, 40 pictures would have a key frame at 0 alone; the one at 25 comes from
    // the restart.
    EXPECT_EQ(KeyIndices(p), (std::vector<unsigned>{0, 25}));
}

TEST_F(VcuEncoderPeer, CbrFillerIsFilledAndTheStreamStillDecodes)
{
    const Info format = Format(WIDTH, HEIGHT, 60, 1);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc, false, true);
    VcuEncodeConfig_t e = Expert(format, 20000000);
    e.rateCtrlMode = VcuRateCtrlMode_e(1); // CBR
    // A small coded-picture buffer: it would overflow within a few pictures.
    e.cpbSizeMs = 100;
    e.initialDelayMs = 50;
    enc.Configure(e);
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();
    // The same picture over and over codes into few bits, so a constant rate has to be made up
    // with filler.
    const Dlv::Picture still = PatternPicture(format, 0, 0);
    for (unsigned n = 0; n < 20; ++n) {
        Dlv::Picture p(still, false, false);
        p.SetPts(Dlv::Pcr(n));
        enc.PutPicture(p);
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return out.UnitCount() + 1 >= 20; }, 60000));
    enc.Drain();
    ASSERT_EQ(out.UnitCount(), 20u);

    // Every filler unit: 0xFF up to a final 0x80.
    size_t fillers = 0;
    for (const auto& u : out.Units()) {
        const auto& d = u.GetData();
        const size_t n = d.Length();
        for (size_t i = 0; i + 4 < n; ++i) {
            // Looks for a start code 00 00 01 followed by a unit of type 12, the low five bits of
            // the next byte; 0x0C is such a byte.
            if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 12))
                continue;
            // The unit runs up to the next 00 00 01 or 00 00 00, or to the end of the data if none
            // follows. For 00 00 01 0C FF FF 80 at the end of an access unit, end is i + 7: two
            // 0xFF bytes and the final 0x80 are checked.
            size_t end = i + 4;
            while (end + 3 <= n && !(d[end] == 0 && d[end + 1] == 0 && (d[end + 2] == 1 || d[end + 2] == 0)))
                ++end;
            if (end + 3 > n)
                end = n;
            ASSERT_GT(end, i + 4);
            EXPECT_EQ(d[end - 1], 0x80);
            for (size_t k = i + 4; k + 1 < end; ++k)
                ASSERT_EQ(d[k], 0xFF) << "filler byte " << k - i;
            ++fillers;
        }
    }
    // Without this the test would pass on a stream that has no filler at all.
    EXPECT_GT(fillers, 0u);
    EXPECT_TRUE(DecodesSilently(WriteStream(out, "cbr.h264")));
}

} // namespace
} // namespace VcuEncoderTest
