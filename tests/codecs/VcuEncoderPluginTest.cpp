// The codec unit's encoder plug-ins forward to their engine.

#include "LogCapture.h"
#include "VcuEncoderFixture.h"
#include "codecs/VcuEncoderPlugins.h"

namespace {

using namespace VcuEncoderTest;

class VcuEncoderPlugins : public EncoderFixture {};

TEST_F(VcuEncoderPlugins, ForwardToTheirEngine)
{
    VcuAvcEncoder avc;
    VcuHevcEncoder hevc;

    const Info format = Format(640, 480, 60, 1);
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    // The calls go through the base class, so it is the virtual interface that is tested; the
    // engine is reached directly to wait for its context.
    Dlv::VideoEncoder& plugin = avc;
    std::vector<uint64_t> times;
    ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)> onUnit(
        [&](const Dlv::VideoAccessUnit& u) { times.push_back(u.GetPts().GetValue()); });
    bool delayed = false;
    // Subscribing is accepted without effect: three encoded pictures leave the flag false,
    // although the engine itself does report delays.
    ZQ::CFunctor<void(const unsigned long&)> onDelay([&](const unsigned long&) { delayed = true; });
    plugin.Subscribe(onUnit);
    plugin.SubscribeDelay(onDelay);
    plugin.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(avc.Engine()));
    plugin.AllowInputBlocking(true);
    plugin.Start();
    for (unsigned n = 0; n < 3; ++n)
        plugin.PutPicture(PatternPicture(format, n, 100 + n));
    plugin.Drain();
    // This line comes from the engine, so it shows that Drain reached it and that the stream had
    // ended before the times are compared.
    EXPECT_TRUE(log.Contains("End of stream. Flush done"));
    EXPECT_EQ(times, (std::vector<uint64_t>{100, 101, 102}));
    EXPECT_FALSE(delayed) << "the delay subscription is not taken";
    plugin.UnsubscribeDelay(onDelay);
    plugin.Unsubscribe(onUnit);

    Dlv::VideoEncoder& other = hevc;
    other.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(hevc.Engine()));
    // The HEVC plug-in is not started; the codec in its context's settings shows which engine it
    // built.
    EXPECT_EQ(hevc.Engine().GetContextInfo().settings.eCodec, AL_CODEC_HEVC);
}

} // namespace
