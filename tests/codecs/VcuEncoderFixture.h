#pragma once
// What the codec-unit encoder tests share: a system root with the simulated
// memory device (the engine's DMA buffers), configurations, software
// pictures of a moving pattern and a collector of the engine's output.

#include "RealPeer.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "codecs/VcuEncoder.h"
#include "hal/MemDevice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VcuEncoderTest {

using Info = Dlv::PictureInfo_t;

inline Info Format(uint64_t width, uint64_t height, uint64_t num, uint64_t den,
    Info::PixelFormat_e format = Info::PIXEL_FORMAT_NV12, bool hardware = false)
{
    Info info;
    info.width = width;
    info.height = height;
    info.frameRateNum = num;
    info.frameRateDen = den;
    info.pixelFormat.format = format;
    info.pixelFormat.hardware = hardware;
    info.scanType = Info::SCAN_TYPE_PROGRESSIVE;
    return info;
}

// A plain base record: simple mode.
inline Dlv::VideoEncoder::VideoEncoderConfig_t Simple(const Info& info, uint64_t bitrate = 5000000)
{
    Dlv::VideoEncoder::VideoEncoderConfig_t c;
    c.targetBitrate = bitrate;
    c.maxBitrate = static_cast<uint32_t>(bitrate);
    c.gopEnabled = true;
    c.gopSize = 0;
    c.pictureInfo = info;
    return c;
}

// An expert record with the defaults of the codec unit's settings.
inline VcuEncodeConfig_t Expert(const Info& info, uint64_t bitrate = 5000000)
{
    VcuEncodeConfig_t c;
    c.expertModeState = true;
    c.targetBitrate = bitrate;
    c.maxBitrate = static_cast<uint32_t>(bitrate);
    c.gopEnabled = true;
    c.Dlv::VideoEncoder::VideoEncoderConfig_t::gopSize = 60;
    c.gopSize = 60;
    c.freqIDR = 60;
    c.freqRp = 60;
    c.pictureInfo = info;
    return c;
}

// Luma and chroma of frame n of the pattern at (x, y): gradients that move
// one step a frame.
inline uint8_t PatternLuma(unsigned n, unsigned x, unsigned y) { return static_cast<uint8_t>((x + 2 * y + 3 * n) & 0xFF); }
inline uint8_t PatternCb(unsigned n, unsigned x, unsigned /*y*/) { return static_cast<uint8_t>(64 + ((x + n) & 0x7F)); }
inline uint8_t PatternCr(unsigned n, unsigned /*x*/, unsigned y) { return static_cast<uint8_t>(64 + ((y + 2 * n) & 0x7F)); }

// Frame n of the pattern as a software NV12/NV16 picture (lines without
// padding: the codec unit's pitch for widths that are multiples of 32).
inline Dlv::Picture PatternPicture(const Info& format, unsigned n, uint64_t pts)
{
    Dlv::Picture p(std::make_shared<Info>(format), Dlv::Pcr(pts), false);
    const unsigned w = static_cast<unsigned>(format.width);
    const unsigned h = static_cast<unsigned>(format.height);
    const unsigned ch = format.pixelFormat.format == Info::PIXEL_FORMAT_NV16 ? h : h / 2;
    ZQ::CSlice<uint8_t> y = p.GetChannel(0);
    ZQ::CSlice<uint8_t> uv = p.GetChannel(1);
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c)
            y[r * w + c] = PatternLuma(n, c, r);
    for (unsigned r = 0; r < ch; ++r)
        for (unsigned c = 0; c < w / 2; ++c) {
            uv[r * w + 2 * c] = PatternCb(n, c, r);
            uv[r * w + 2 * c + 1] = PatternCr(n, c, r);
        }
    return p;
}

// The engine's output as subscribers see it.
class Collector {
public:
    struct Frag {
        std::vector<uint8_t> data;
        bool hasPts = false;
        uint64_t pts = 0;
    };

    explicit Collector(VcuEncoder& enc, bool fragments = true, bool units = true) : m_Enc(enc)
    {
        if (fragments)
            m_Enc.SubscribeFragment(m_OnFragment);
        if (units)
            m_Enc.Subscribe(m_OnUnit);
        m_Enc.SubscribeDelay(m_OnDelay);
    }
    ~Collector()
    {
        m_Enc.UnsubscribeFragment(m_OnFragment);
        m_Enc.Unsubscribe(m_OnUnit);
        m_Enc.UnsubscribeDelay(m_OnDelay);
    }

    std::vector<Frag> Fragments() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Fragments;
    }
    std::vector<Dlv::VideoAccessUnit> Units() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Units;
    }
    size_t UnitCount() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Units.size();
    }
    std::vector<unsigned long> Delays() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Delays;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Fragments.clear();
        m_Units.clear();
        m_Delays.clear();
    }

private:
    VcuEncoder& m_Enc;
    mutable std::mutex m_Lock;
    std::vector<Frag> m_Fragments;
    std::vector<Dlv::VideoAccessUnit> m_Units;
    std::vector<unsigned long> m_Delays;
    ZQ::CFunctor<void(const Dlv::Fragment&)> m_OnFragment{[this](const Dlv::Fragment& f) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Fragments.push_back(Frag{std::vector<uint8_t>(f.GetData().begin(), f.GetData().end()), f.GetPts().IsValid(),
            f.GetPts().GetValue()});
    }};
    ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)> m_OnUnit{[this](const Dlv::VideoAccessUnit& u) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Units.push_back(u);
    }};
    ZQ::CFunctor<void(const unsigned long&)> m_OnDelay{[this](const unsigned long& d) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Delays.push_back(d);
    }};
};

// A system root with the simulated memory device.
class EncoderFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MemDevice::CreateSim()); }

    static bool WaitContext(const VcuEncoder& enc)
    {
        return TestSupport::WaitFor([&] { return enc.HasContext(); });
    }

    TestSupport::TempRoot m_Root;
};

// The same, for tests that check streams with the real peers ffprobe and
// ffmpeg; skipped when one is missing.
class PeerFixture : public EncoderFixture {
protected:
    void SetUp() override
    {
        EncoderFixture::SetUp();
        const std::string missing = TestSupport::MissingPeer({"ffprobe", "ffmpeg"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
    }
};

} // namespace VcuEncoderTest
