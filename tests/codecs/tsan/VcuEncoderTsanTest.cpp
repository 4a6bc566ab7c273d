// The encoder engine between its threads: the capture thread puts pictures
// while the owner drains; run under ThreadSanitizer by the tsan preset.

#include "../VcuEncoderFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace VcuEncoderTest {
namespace {

class VcuEncoderThreads : public EncoderFixture {};

TEST_F(VcuEncoderThreads, PicturesPutWhileTheOwnerDrains)
{
    const Info format = Format(320, 240, 60, 1);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc);
    enc.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();

    const Dlv::Picture source = PatternPicture(format, 0, 0);
    std::atomic<unsigned> put{0};
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        for (unsigned n = 0; !stop && n < 400; ++n) {
            Dlv::Picture p(source, false, false);
            p.SetPts(Dlv::Pcr(n));
            enc.PutPicture(p);
            put = n + 1;
            if (n % 8 == 0)
                enc.RequestPicture(); // borrowed and given back at once
        }
    });
    ASSERT_TRUE(TestSupport::WaitFor([&] { return out.UnitCount() >= 5; }));
    enc.Drain();
    stop = true;
    capture.join();
    EXPECT_FALSE(enc.HasContext());
    // Every access unit came before the end of the stream, in order.
    const auto units = out.Units();
    EXPECT_GE(units.size(), 5u);
    EXPECT_LE(units.size(), put.load());
    for (size_t i = 1; i < units.size(); ++i)
        EXPECT_LT(units[i - 1].GetPts().GetValue(), units[i].GetPts().GetValue());
}

} // namespace
} // namespace VcuEncoderTest
