// The JPEG XS cores' stand-in codec of the simulated board: every frame the
// encoder core's model codes stays within the byte budget the core was
// given (a frame that cannot is dropped, never sent over), the quantiser
// follows the budget from frame to frame, and what is coded decodes back to
// the picture.

#include "simboard/JpegXsStandIn.h"
#include "simboard/TestPicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using SimBoard::JpegXsStandInDecoder;
using SimBoard::JpegXsStandInEncoder;
using SimBoard::PlanarPicture;

constexpr unsigned WIDTH = 320;
constexpr unsigned HEIGHT = 180;
constexpr int FRAMES = 8;

// Frame n of the moving test picture, or of noise (hard to compress).
PlanarPicture Picture(bool noise, uint32_t n)
{
    PlanarPicture p = SimBoard::TestPicture::Planar(SimBoard::TestPicture::Code{n, 1000u * n}, WIDTH, HEIGHT);
    uint32_t state = 0x9e3779b9u * (n + 1);
    if (noise)
        for (uint8_t& b : p.bytes) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(16 + (state >> 24) % 220);
        }
    return p;
}

double Psnr(const PlanarPicture& a, const PlanarPicture& b)
{
    if (a.bytes.size() != b.bytes.size() || a.bytes.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.bytes.size(); ++i) {
        const double d = double(a.bytes[i]) - double(b.bytes[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.bytes.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct BudgetCase {
    const char* name;
    bool noise;
    size_t budget;
    bool fits;      // whether the frames can be coded in the budget at all
    double minPsnr; // of the last frame, when it fits
};

void PrintTo(const BudgetCase& c, std::ostream* out)
{
    *out << c.name;
}

class JpegXsBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(JpegXsBudgetTest, EveryFrameStaysWithinTheBudget)
{
    const BudgetCase& c = GetParam();
    JpegXsStandInEncoder encoder;
    JpegXsStandInDecoder decoder;
    std::vector<uint8_t> frame;
    for (int n = 1; n <= FRAMES; ++n) {
        const PlanarPicture source = Picture(c.noise, static_cast<uint32_t>(n));
        frame = encoder.Encode(source, c.budget);
        EXPECT_LE(frame.size(), c.budget) << "frame " << n;
        if (!c.fits) {
            EXPECT_TRUE(frame.empty()) << "frame " << n;
            continue;
        }
        ASSERT_FALSE(frame.empty()) << "frame " << n;
        PlanarPicture decoded;
        ASSERT_TRUE(decoder.Decode(frame.data(), frame.size(), decoded)) << "frame " << n;
        EXPECT_EQ(decoded.format, 18u);
        EXPECT_EQ(decoded.width, WIDTH);
        EXPECT_EQ(decoded.height, HEIGHT);
        if (n == FRAMES) {
            EXPECT_GE(Psnr(source, decoded), c.minPsnr);
        }
    }
    // A budget with room is used: the quantiser got finer until the frames
    // took a good part of it, or reached the finest.
    if (c.fits && encoder.Quantiser() > JpegXsStandInEncoder::FINEST) {
        EXPECT_GT(frame.size(), c.budget / 4) << "quantiser " << encoder.Quantiser();
    }
}

INSTANTIATE_TEST_SUITE_P(Budgets, JpegXsBudgetTest,
    ::testing::Values(BudgetCase{"RoomyTestPicture", false, 200000, true, 40},
                      BudgetCase{"TightTestPicture", false, 2300, true, 22},
                      BudgetCase{"Noise", true, 40000, true, 0},
                      BudgetCase{"NoiseBelowTheCoarsestFrame", true, 1500, false, 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(JpegXsStandInTest, TheDecoderRefusesWhatIsNoCodestream)
{
    JpegXsStandInDecoder decoder;
    PlanarPicture picture;
    const std::vector<uint8_t> junk(1000, 0x5a);
    EXPECT_FALSE(decoder.Decode(junk.data(), junk.size(), picture));
    EXPECT_FALSE(decoder.Decode(junk.data(), 0, picture));
    // It still decodes a frame after that.
    JpegXsStandInEncoder encoder;
    const std::vector<uint8_t> frame = encoder.Encode(Picture(false, 1), 100000);
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(decoder.Decode(frame.data(), frame.size(), picture));
}

} // namespace
