// The codec-unit encoder engine: how configurations become codec settings,
// its life cycle and failures, and what it makes of the stream buffers the
// unit hands back (sections, fragments, access units, filler, delays).

#include "../drivers/Capture.h"
#include "LogCapture.h"
#include "VcuEncoderFixture.h"
#include "zq/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace VcuEncoderTest {
namespace {

using Codec = Dlv::VideoCodecInfo_t;

// Configurations whose codec settings need no context: the engine stands on
// a root without the memory device, so allocations fail at once.
TEST(VcuEncoderConfig, SimpleAndExpertRecordsAndThePrefetchRule)
{
    TestSupport::TempRoot root;
    // The capture comes before the engine, whose constructor already reports the failed
    // allocation.
    TestSupport::LogCapture log("qrl.vcuhevcencoder", true);
    VcuEncoder hevc(Vcu::CODEC_HEVC);
    EXPECT_TRUE(log.Contains("VCU DMA alloc failed"));

    // A plain base record: simple mode, own fields at their defaults.
    hevc.Configure(Simple(Format(1920, 1080, 60, 1)));
    VcuEncodeConfig_t c = hevc.GetConfig();
    const VcuEncodeConfig_t defaults;
    EXPECT_FALSE(c.expertModeState);
    EXPECT_EQ(c.logFreq, 0u);
    EXPECT_FALSE(c.logDetailedState);
    EXPECT_EQ(c.logDelayTarget, 0u);
    EXPECT_EQ(c.logDelayTolerance, 0u);
    EXPECT_EQ(c.rateCtrlMode, defaults.rateCtrlMode);
    EXPECT_EQ(c.numSlices, 8u);
    EXPECT_EQ(c.initialDelayMs, 500u);
    EXPECT_EQ(c.cpbSizeMs, 1000u);
    EXPECT_EQ(c.numBFrames, 0u);
    EXPECT_EQ(c.gopCtrlMode, defaults.gopCtrlMode);
    // Profile and level none: replaced for the codec.
    EXPECT_EQ(c.profile, Codec::PROFILE_HEVC_MAIN422_10);
    EXPECT_EQ(c.level, Codec::LEVEL_5_2);
    EXPECT_TRUE(log.Contains("Profile 0 not valid. Set profile to 20"));
    // GOP enabled with size 0: one second of frames, also IDR and FreqRp.
    EXPECT_EQ(c.Dlv::VideoEncoder::VideoEncoderConfig_t::gopSize, 60u);
    EXPECT_EQ(c.freqIDR, 60);
    EXPECT_EQ(c.freqRp, 60u);
    EXPECT_TRUE(log.Contains("Gop not valid: gop_en is 1 but gop_size is 0"));

    // HEVC 4:2:2: prefetch only from 3840x2160 at 50 frames per second.
    struct Case {
        uint64_t w, h, num;
        Info::PixelFormat_e format;
        bool prefetch;
    };
    // Prefetch is given up for 4:2:2 when either the size or the rate falls short: 1080p fails on
    // size, 2160p at 30 on rate. The 4:2:0 row keeps prefetch although it is small.
    const Case cases[] = {
        {1920, 1080, 60, Info::PIXEL_FORMAT_NV16, false},
        {3840, 2160, 60, Info::PIXEL_FORMAT_NV16, true},
        {3840, 2160, 30, Info::PIXEL_FORMAT_P210, false},
        {1920, 1080, 60, Info::PIXEL_FORMAT_NV12, true},
    };
    for (const Case& k : cases) {
        // Cleared for each row, because the message is expected exactly when prefetch is off.
        log.Clear();
        hevc.Configure(Simple(Format(k.w, k.h, k.num, 1, k.format)));
        EXPECT_EQ(hevc.GetConfig().prefetchState, k.prefetch) << k.w << "x" << k.h << "@" << k.num;
        EXPECT_EQ(log.Contains("diable frame buffer to avoid error"), !k.prefetch);
    }

    // Expert mode: the record as given, logging values included.
    VcuEncodeConfig_t e = Expert(Format(1920, 1080, 60, 1));
    e.logFreq = 30;
    e.numSlices = 4;
    // The record keeps this number as given. For an AVC engine the table further down shows the
    // fallback coming later, in the codec settings.
    e.profile = static_cast<Codec::Profile_e>(6);
    hevc.Configure(e);
    c = hevc.GetConfig();
    EXPECT_TRUE(c.expertModeState);
    EXPECT_EQ(c.logFreq, 30u);
    EXPECT_EQ(c.numSlices, 4u);
    EXPECT_EQ(c.profile, static_cast<Codec::Profile_e>(6));
}

class VcuEncoderEngine : public EncoderFixture {};

TEST_F(VcuEncoderEngine, ConfigurationsBecomeCodecSettings)
{
    struct Case {
        const char* name;
        bool expert;
        Info format;
        uint32_t rateCtrl; // expert only
        Codec::Profile_e profile;
        // Expected codec settings.
        uint16_t gop, frameRate, clkRatio;
        int32_t freqIdr;
        uint32_t freqRp, profileValue, streamBuffers, rcMode;
        uint8_t level;
    };
    // A rate is split into a whole frame rate and a clock ratio: 60000/1001 gives 60 and 1001,
    // which is 60 x 1000 / 1001 = 59.94, while its GOP is truncated to 59. In simple mode the GOP
    // follows the rate; in expert mode the record's 60 stays, also at 25 frames per second. Mode 3
    // takes 16 stream buffers, modes 1 and 2 take 2.
    const Case cases[] = {
        {"simple 60/1", false, Format(640, 480, 60, 1), 0, Codec::PROFILE_AVC_HIGH, 60, 60, 1000, 60, 60, 100, 16, 3, 52},
        // The GOP of 60000/1001 is its whole frames a second.
        {"simple 60000/1001", false, Format(640, 480, 60000, 1001), 0, Codec::PROFILE_AVC_MAIN, 59, 60, 1001, 59, 59, 77, 16, 3, 52},
        {"simple 50/1", false, Format(640, 480, 50, 1), 0, Codec::PROFILE_AVC_HIGH, 50, 50, 1000, 50, 50, 100, 16, 3, 52},
        // Expert, unsupported profile: the library's default profile and level.
        {"expert bad profile", true, Format(640, 480, 60, 1), 3, static_cast<Codec::Profile_e>(6), 60, 60, 1000, 60, 60, 100, 16, 3, 0},
        {"expert CBR", true, Format(640, 480, 60, 1), 1, Codec::PROFILE_AVC_HIGH, 60, 60, 1000, 60, 60, 100, 2, 1, 52},
        {"expert VBR", true, Format(640, 480, 25, 1), 2, Codec::PROFILE_AVC_HIGH, 60, 25, 1000, 60, 60, 100, 2, 2, 52},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new engine for each row, so the context waited for is the row's own and not one left
        // from the row before.
        VcuEncoder enc(Vcu::CODEC_AVC);
        if (k.expert) {
            VcuEncodeConfig_t e = Expert(k.format);
            e.rateCtrlMode = VcuRateCtrlMode_e(k.rateCtrl);
            e.profile = k.profile;
            e.level = Codec::LEVEL_5_2;
            enc.Configure(e);
        } else {
            auto s = Simple(k.format);
            s.profile = k.profile;
            s.level = Codec::LEVEL_5_2;
            enc.Configure(s);
        }
        ASSERT_TRUE(WaitContext(enc));
        const VcuEncoder::ContextInfo ci = enc.GetContextInfo();
        const AL_TEncChanParam& ch = ci.settings.tChParam[0];
        EXPECT_EQ(ch.tGopParam.uGopLength, k.gop);
        EXPECT_EQ(ch.tGopParam.uFreqIDR, k.freqIdr);
        EXPECT_EQ(ch.tGopParam.uFreqRP, k.freqRp);
        EXPECT_EQ(ch.tRCParam.uFrameRate, k.frameRate);
        EXPECT_EQ(ch.tRCParam.uClkRatio, k.clkRatio);
        EXPECT_EQ(ch.tRCParam.eRCMode, k.rcMode);
        // Output in parts of a frame goes with mode 3, the one that has 16 stream buffers.
        EXPECT_EQ(ch.bSubframeLatency, k.rcMode == 3);
        EXPECT_EQ(ch.eProfile, k.profileValue);
        EXPECT_EQ(ch.uLevel, k.level);
        EXPECT_EQ(ch.uNumSlices, 8);
        // Milliseconds become ticks of a 90 kHz clock: 1000 ms are 90000 and 500 ms are 45000.
        EXPECT_EQ(ch.tRCParam.uCPBSize, 1000u * 90);
        EXPECT_EQ(ch.tRCParam.uInitialRemDelay, 500u * 90);
        EXPECT_EQ(ch.ePicFormat, 0x188u);
        EXPECT_EQ(ci.streamBuffers, k.streamBuffers);
    }
}

TEST_F(VcuEncoderEngine, FailedAllocationsLeaveNoContextAndTheNextConfigureTriesAgain)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);

    // Creation refused by the codec library.
    Vcu::TestFailNextCreate(AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE);
    // The failure is armed before Configure, because the context is created on another thread and
    // could be tried at once.
    enc.Configure(Simple(Format(640, 480, 60, 1)));
    // HasContext is false before and after the failure, so the log line is what tells that the
    // attempt is over.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains("Allocate VCU encoder context failed"); }));
    EXPECT_TRUE(log.Contains("Create encoder failed: No channel available, error code: 0x8A"));
    EXPECT_FALSE(enc.HasContext());
    EXPECT_TRUE(enc.RequestPicture().IsEmpty());
    EXPECT_TRUE(log.Contains("Request VCU encoder buffer failed: source buffers not ready"));
    // The message is not repeated until a request succeeds.
    EXPECT_TRUE(enc.RequestPicture().IsEmpty());
    EXPECT_EQ(log.Count("source buffers not ready"), 1u);

    // Invalid settings (an odd width), reported on standard output.
    log.Clear();
    // The wait is inside the capture: the message is printed by another thread and may come after
    // Configure has returned.
    const std::string out = CaptureStdout([&] {
        enc.Configure(Simple(Format(641, 480, 60, 1)));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains("Allocate VCU encoder context failed"); }));
    });
    EXPECT_TRUE(log.Contains("Invalid settings"));
    EXPECT_NE(out.find("invalid picture size 641x480"), std::string::npos) << out;
    EXPECT_FALSE(enc.HasContext());

    // The next Configure succeeds.
    log.Clear();
    enc.Configure(Simple(Format(640, 480, 60, 1)));
    ASSERT_TRUE(WaitContext(enc));
    EXPECT_TRUE(log.Contains("Allocate VCU encoder context success"));
    EXPECT_FALSE(enc.RequestPicture().IsEmpty());
}

TEST_F(VcuEncoderEngine, AContextBeingBuiltIsNoFailure)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    const Info format = Format(640, 480, 60, 1, Info::PIXEL_FORMAT_NV12, true);
    // The first context, then a rebuild: the capture asks before the context
    // is there and waits for it.
    for (int round = 0; round < 2; ++round) {
        enc.Configure(Simple(format));
        // Asked straight after Configure, the engine answers with an empty picture and, as the
        // counts after the loop show, without an error in the log, since the context is merely on
        // its way. In round 1 the request must not get a buffer of the context being replaced
        // either.
        EXPECT_TRUE(enc.RequestPicture().IsEmpty()) << round;
        ASSERT_TRUE(WaitContext(enc)) << round;
        EXPECT_FALSE(enc.RequestPicture().IsEmpty()) << round;
    }
    EXPECT_EQ(log.Count("Unkown picture pixel format"), 0u);
    EXPECT_EQ(log.Count("source buffers not ready"), 0u);

    // A picture described without a pixel format cannot be encoded.
    enc.Start();
    Info none = format;
    // The picture keeps its size but loses its format, so it is refused in the encode step, and
    // the context survives.
    none.pixelFormat.format = Info::PIXEL_FORMAT_NONE;
    enc.PutPicture(Dlv::Picture(std::make_shared<Info>(none), Dlv::Pcr(1), false));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Contains("VcuEncoder::Encode() Unkown picture pixel format"); }));
    EXPECT_TRUE(enc.HasContext());
}

TEST(VcuEncoderEngineNoMemory, WithoutTheDmaAllocatorEveryConfigureFails)
{
    TestSupport::TempRoot root; // no memory device
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    EXPECT_TRUE(log.Contains("VCU DMA alloc failed"));
    enc.Configure(Simple(Format(640, 480, 60, 1)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains("Allocate VCU encoder context failed"); }));
    EXPECT_TRUE(log.Contains("Create encoder failed: Resource unavailable, error code: 0x8B"));
    EXPECT_FALSE(enc.HasContext());
    // Nothing to restart or drain.
    enc.Start();
    enc.RestartGop();
    // Without a context Drain returns before its first log line, so no end of stream is waited
    // for.
    enc.Drain();
    EXPECT_FALSE(log.Contains("Drain Requested"));
}

TEST_F(VcuEncoderEngine, DrainBeforeStartDoesNothingAndTheEndOfStreamReleasesDrain)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc);
    const Info format = Format(640, 480, 60, 1);
    enc.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(enc));
    enc.RestartGop(); // not running: nothing
    // Drain before Start leaves the context in place, unlike the Drain further down, which ends
    // with the context gone.
    enc.Drain();
    EXPECT_FALSE(log.Contains("Drain Requested"));
    EXPECT_TRUE(enc.HasContext());

    std::vector<Vcu::Codec_e> told;
    ZQ::CFunctor<void(const Vcu::Codec_e&)> onCodec([&](const Vcu::Codec_e& c) { told.push_back(c); });
    enc.SubscribeCodec(onCodec);
    enc.Start();
    // Checked without a wait, so the codec has to be announced within Start itself.
    EXPECT_EQ(told, std::vector<Vcu::Codec_e>{Vcu::CODEC_AVC});
    enc.UnsubscribeCodec(onCodec);

    for (unsigned n = 0; n < 5; ++n)
        enc.PutPicture(PatternPicture(format, n, 1000 + n));
    const auto start = std::chrono::steady_clock::now();
    enc.Drain();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(log.Contains("End of stream. Flush done"));
    // Shorter than the limit, so Drain was released by the end of the stream and did not run into
    // its timeout.
    EXPECT_LT(took, std::chrono::milliseconds(VcuEncoder::OWNER_WAIT_MS));
    EXPECT_FALSE(enc.HasContext());
    // Pictures queued before the flush were all encoded, each with its time.
    const auto units = out.Units();
    ASSERT_EQ(units.size(), 5u);
    for (unsigned n = 0; n < 5; ++n) {
        EXPECT_EQ(units[n].GetPts().GetValue(), 1000u + n);
        // No B pictures are configured, so decoding and presentation order agree.
        EXPECT_EQ(units[n].GetDts(), units[n].GetPts());
        EXPECT_EQ(units[n].GetCodecInfo().codec, 3u);
    }
    // Pictures offered after Drain are ignored; so is a second Drain.
    enc.PutPicture(PatternPicture(format, 5, 2000));
    enc.Drain();
    // Still one: the second Drain finds nothing running and returns before it logs.
    EXPECT_EQ(log.Count("Drain Requested"), 1u);
    enc.RestartGop(); // no context: nothing
}

TEST_F(VcuEncoderEngine, ARequestWaitingWhenThePoolGoesGetsAnEmptyPicture)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    enc.Configure(Simple(Format(640, 480, 60, 1, Info::PIXEL_FORMAT_NV12, true)));
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();
    // Every source buffer lent out: the next request waits.
    std::vector<Dlv::Picture> lent;
    // The request made in the thread can then succeed only if a picture is given back, and lent
    // keeps them all.
    for (uint32_t i = 0; i < VcuEncoder::SRC_BUFFER_NUM; ++i) {
        lent.push_back(enc.RequestPicture());
        ASSERT_FALSE(lent.back().IsEmpty());
    }
    // Set after late is written; late itself is read after the join, so it needs no lock.
    std::atomic<bool> returned{false};
    Dlv::Picture late;
    std::thread capture([&] {
        late = enc.RequestPicture();
        returned = true;
    });
    // Just a hint to the scheduler. The thread may be waiting in the request or may not have got
    // there yet, and the log check below accepts both.
    std::this_thread::yield();
    enc.Drain(); // releases the pools
    ASSERT_TRUE(TestSupport::WaitFor([&] { return returned.load(); }));
    capture.join();
    EXPECT_TRUE(late.IsEmpty());
    // One line: the pool went while the request waited (or, when the thread
    // came late, the context was gone already).
    EXPECT_EQ(log.Count("Request VCU encoder buffer failed: bufpool_decommited_error") +
            log.Count("Request VCU encoder buffer failed: source buffers not ready"),
        1u);
    // A lent picture put after the context went is dropped quietly.
    enc.PutPicture(lent[0]);
}

TEST_F(VcuEncoderEngine, DrainGivesUpAfterTwoSecondsWhenTheEndOfStreamNeverComes)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    const Info format = Format(640, 480, 60, 1);
    // A subscriber that holds the codec library's thread.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // Blocks inside the callback, so the codec library's thread cannot go on to deliver the end of
    // the stream. The wait gives up the mutex, which lets the test and the releaser take it.
    ZQ::CFunctor<void(const Dlv::Fragment&)> stuck([&](const Dlv::Fragment&) {
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    });
    enc.SubscribeFragment(stuck);
    enc.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();
    enc.PutPicture(PatternPicture(format, 0, 1));
    {
        // Drain is called only when the callback is surely stuck; otherwise the stream could end
        // in time.
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return held; }));
    }
    // This thread is about to be busy in Drain, so another one has to let the callback go. It
    // waits for the timeout message first; its own limit of 30 seconds releases the callback even
    // if the message does not come.
    std::thread releaser([&] {
        TestSupport::WaitFor([&] { return log.Contains("end of stream not reached within 2000 ms"); }, 30000);
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    enc.Drain();
    const auto took = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_TRUE(log.Contains("VcuEncoder::Drain() end of stream not reached within 2000 ms"));
    // The full limit has to pass, and the context is gone afterwards even though the stream did
    // not end in time.
    EXPECT_GE(took, std::chrono::milliseconds(VcuEncoder::OWNER_WAIT_MS));
    EXPECT_FALSE(enc.HasContext());
    enc.UnsubscribeFragment(stuck);
}

TEST_F(VcuEncoderEngine, AFullQueueDropsPicturesAndBoundsTheOwnersWait)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    const Info format = Format(320, 240, 60, 1);
    enc.Configure(Simple(format));
    ASSERT_TRUE(WaitContext(enc));
    enc.Start();
    // Every source buffer lent out: the encode thread waits for one with the
    // first software picture, and the queue fills behind it.
    std::vector<Dlv::Picture> lent;
    for (uint32_t i = 0; i < VcuEncoder::SRC_BUFFER_NUM; ++i)
        lent.push_back(enc.RequestPicture());
    // With blocking off PutPicture drops a picture when the queue is full instead of waiting, so
    // the loop below cannot hang.
    enc.AllowInputBlocking(false);
    const Dlv::Picture picture = PatternPicture(format, 0, 0);
    enc.PutPicture(picture);
    // An empty queue shows that the encode thread has taken the first picture; it now waits for a
    // source buffer and takes no more.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return enc.QueuedPictures() == 0; }));
    // At most MAX_QUEUE_SIZE of these fit, so at least 10 are dropped.
    for (uint32_t n = 0; n < VcuEncoder::MAX_QUEUE_SIZE + 10; ++n)
        enc.PutPicture(picture);
    EXPECT_GE(log.Count("PutPicture()"), 10u);
    EXPECT_TRUE(log.Contains("VcuEncoder:: dropping picture"));

    // A Configure waits at most two seconds for room.
    const auto start = std::chrono::steady_clock::now();
    // Configure goes through the same queue, which stays full as long as the buffers are lent.
    // Turning input blocking off does not make it give up at once: it waits, but only up to the
    // limit.
    enc.Configure(Simple(format));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(VcuEncoder::OWNER_WAIT_MS));
    EXPECT_LT(took, std::chrono::milliseconds(4 * VcuEncoder::OWNER_WAIT_MS));
    EXPECT_TRUE(log.Contains("VcuEncoder::Configure() no room in the picture queue within 2000 ms"));
    lent.clear(); // the encode thread goes on
}

// Crafted stream buffers handed to the engine's callback.
class VcuEncoderOutput : public EncoderFixture {
protected:
    void SetUp() override
    {
        EncoderFixture::SetUp();
        // The clock stands still, so delays come out exact. Ticks are nanoseconds, as NowUs
        // divides by 1000 to get microseconds; the start of 1000000000 µs is large enough for
        // subtracting the delays used below.
        s_Now = 1'000'000'000'000ULL;
        ZQ::Time::SetTickSource(&Now);
    }
    // The tick source is shared by the whole program, so it is reset for the tests that follow.
    void TearDown() override { ZQ::Time::SetTickSource(nullptr); }

    static uint64_t Now() { return s_Now.load(); }
    static uint64_t NowUs() { return s_Now.load() / 1000; }

    // Starts an engine with two stream buffers (CBR) and the logging values.
    void StartEngine(VcuEncoder& enc, uint32_t logFreq = 0, bool detailed = false, uint32_t target = 0,
        uint32_t tolerance = 0)
    {
        // Rate-control mode 1 gives an engine with two stream buffers, few enough for a test to
        // notice one that is not handed back.
        VcuEncodeConfig_t e = Expert(Format(640, 480, 60, 1));
        e.rateCtrlMode = VcuRateCtrlMode_e(1);
        e.logFreq = logFreq;
        e.logDetailedState = detailed;
        e.logDelayTarget = target;
        e.logDelayTolerance = tolerance;
        enc.Configure(e);
        ASSERT_TRUE(WaitContext(enc));
        enc.Start();
    }

    // length is what the section announces, bytes what is stored; an end-of-frame section has
    // length 0 and no bytes.
    struct Section {
        uint32_t offset, length, flags;
        std::vector<uint8_t> bytes; // written circularly at offset
    };

    static bool Deliver(VcuEncoder& enc, const std::vector<Section>& sections, uint64_t timeStamp,
        AL_ERR error = AL_SUCCESS, size_t* bufferSize = nullptr)
    {
        // The lambda fills the stream buffer before the engine's callback sees it. Tests read the
        // results right after this returns, so the callback has to run within the call.
        return Vcu::TestDeliverStream(enc.GetHandle(), [&](AL_TBuffer* stream) {
            uint8_t* data = AL_Buffer_GetData(stream);
            const size_t size = AL_Buffer_GetSize(stream);
            if (bufferSize)
                *bufferSize = size;
            auto* meta = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
            for (const Section& s : sections) {
                // The buffer's size is known only here, so offsets near its end are given as
                // markers and resolved now.
                const uint32_t offset = s.offset == AT_END_LESS_400 ? static_cast<uint32_t>(size - 400)
                    : s.offset == AT_END_LESS_3 ? static_cast<uint32_t>(size - 3) : s.offset;
                // With 1000 bytes at size - 400, the first 400 fill the end and the other 600
                // start at index 0. The section is still added as one, running past the end.
                for (size_t i = 0; i < s.bytes.size(); ++i)
                    data[(offset + i) % size] = s.bytes[i];
                AL_StreamMetaData_AddSection(meta, offset, s.length, s.flags);
            }
        }, timeStamp, error);
    }

    // Counts up from first and wraps at 256, so shifted or swapped pieces show up in a comparison.
    static std::vector<uint8_t> Bytes(size_t n, uint8_t first)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(first + i);
        return v;
    }

    // The two markers lie close to the top of the 32-bit range, where no offset used here falls.
    static constexpr uint32_t AT_END_LESS_400 = 0xFFFFFFF0;
    static constexpr uint32_t AT_END_LESS_3 = 0xFFFFFFF1;
    static std::atomic<uint64_t> s_Now;
};

std::atomic<uint64_t> VcuEncoderOutput::s_Now{0};

TEST_F(VcuEncoderOutput, SectionsBecomeFragmentsWithTheTimeOnTheLastAndAnEndOfFrame)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc);
    StartEngine(enc, 1, true);
    const uint64_t ts = NowUs() - 20000;
    const std::vector<Section> picture = {
        {0, 100, AL_SECTION_CONFIG_FLAG, Bytes(100, 1)},
        {100, 100, 0, Bytes(100, 2)},
        {200, 100, 0, Bytes(100, 3)},
        {300, 0, AL_SECTION_END_FRAME_FLAG, {}},
    };
    ASSERT_TRUE(Deliver(enc, picture, ts));
    auto frags = out.Fragments();
    ASSERT_EQ(frags.size(), 4u);
    // The time goes with the last data fragment alone. The ring writer takes a time stamp as the
    // end of the unit, so one on an earlier section would close it too soon.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frags[i].data, Bytes(100, static_cast<uint8_t>(i + 1))) << i;
        EXPECT_EQ(frags[i].hasPts, i == 2) << i;
    }
    EXPECT_EQ(frags[2].pts, ts);
    // The end-of-frame section becomes a fragment without data. It carries the time as well but
    // adds nothing to the access unit, which stays at 3 x 100 bytes.
    EXPECT_TRUE(frags[3].data.empty());
    EXPECT_TRUE(frags[3].hasPts);
    EXPECT_EQ(frags[3].pts, ts);
    // One delay for the whole picture, not one for each section: the frozen clock minus the time
    // stamp.
    EXPECT_EQ(out.Delays(), std::vector<unsigned long>{20000});
    // One access unit of the three sections, stamped with the time.
    const auto units = out.Units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].GetData().Length(), 300u);
    EXPECT_EQ(units[0].GetPts().GetValue(), ts);
    // Detailed logging of every frame: each section of frame 0, then frame 1.
    EXPECT_EQ(log.Count("0: delay 20000us, section"), 4u);
    ASSERT_TRUE(Deliver(enc, picture, ts));
    EXPECT_EQ(log.Count("1: delay 20000us, section 0 of 4, flags 8, len 100"), 1u);
}

TEST_F(VcuEncoderOutput, EveryNthFrameLogsItsFirstBufferOnly)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc, true, false);
    StartEngine(enc, 2, false);
    const uint64_t ts = NowUs() - 5000;
    // Each frame in two buffers: the first starts the picture.
    const std::vector<Section> first = {{0, 10, AL_SECTION_CONFIG_FLAG, Bytes(10, 1)}, {10, 10, 0, Bytes(10, 2)}};
    const std::vector<Section> second = {{0, 10, 0, Bytes(10, 3)}, {10, 0, AL_SECTION_END_FRAME_FLAG, {}}};
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(Deliver(enc, first, ts));
        ASSERT_TRUE(Deliver(enc, second, ts));
    }
    // Eight buffers came in, four frames in two each. With a frequency of 2, frames 0 and 2 are
    // logged, one line each from the first section of the first buffer.
    EXPECT_EQ(log.Count(": delay "), 2u);
    EXPECT_EQ(log.Count("0: delay 5000us, section 0 of 2, flags 8, len 10"), 1u);
    EXPECT_EQ(log.Count("2: delay 5000us, section 0 of 2, flags 8, len 10"), 1u);
}

TEST_F(VcuEncoderOutput, ASectionPastTheEndOfTheBufferComesInTwoPieces)
{
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc);
    StartEngine(enc);
    const uint64_t ts = NowUs() - 1000;
    const std::vector<uint8_t> bytes = Bytes(1000, 7);
    ASSERT_TRUE(Deliver(enc, {{AT_END_LESS_400, 1000, 0, bytes}, {0, 0, AL_SECTION_END_FRAME_FLAG, {}}}, ts));
    const auto frags = out.Fragments();
    ASSERT_EQ(frags.size(), 3u);
    // 400 bytes lie before the end and 600 after the wrap. The time waits for the second piece,
    // because the first does not finish the unit.
    EXPECT_EQ(frags[0].data, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 400));
    EXPECT_FALSE(frags[0].hasPts);
    EXPECT_EQ(frags[1].data, std::vector<uint8_t>(bytes.begin() + 400, bytes.end()));
    EXPECT_TRUE(frags[1].hasPts);
    EXPECT_TRUE(frags[2].data.empty());
    const auto units = out.Units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(units[0].GetData().begin(), units[0].GetData().end()), bytes);
}

TEST_F(VcuEncoderOutput, FillerSectionsAreFilledOrLeftOut)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc);
    StartEngine(enc);
    const uint64_t ts = NowUs();
    const std::vector<uint8_t> slice = Bytes(50, 0x10);
    const std::vector<uint8_t> header = {0, 0, 0, 1, 0x0C, 0xFF};
    // Builds a filler section with its header and last byte set, while the bytes between still
    // hold old data, 0x5A, that must not reach the output.
    auto filler = [&](size_t length, uint8_t last) {
        std::vector<uint8_t> f(length, 0x5A); // what the buffer held before
        std::copy(header.begin(), header.end(), f.begin());
        f.back() = last;
        return f;
    };
    const std::vector<uint8_t> unwritten = filler(20, 0x80);

    struct Case {
        const char* name;
        std::vector<Section> sections;
        std::vector<uint8_t> expected; // the access unit
        const char* error;
    };
    // Six header bytes, 0xFF up to 19 bytes and the final 0x80 make the same 20 bytes as the
    // unwritten section.
    std::vector<uint8_t> good(header);
    good.resize(19, 0xFF);
    good.push_back(0x80);
    std::vector<uint8_t> sliceThenGood(slice);
    sliceThenGood.insert(sliceThenGood.end(), good.begin(), good.end());
    // The wrapping row has 3 bytes before the end of the buffer and 17 after it. The last two rows
    // are rejected: one has nothing after its 4 header bytes, the other ends in 0x81. The slice
    // before them still comes out.
    const Case cases[] = {
        {"filled", {{0, 50, 0, slice}, {50, 20, AL_SECTION_APP_FILLER_FLAG, unwritten}}, sliceThenGood, nullptr},
        // Running past the end of the buffer: filled in two parts.
        {"wrapping", {{AT_END_LESS_3, 20, AL_SECTION_APP_FILLER_FLAG, unwritten}}, good, nullptr},
        {"4 bytes", {{0, 50, 0, slice}, {50, 4, AL_SECTION_APP_FILLER_FLAG, {0, 0, 1, 0x0C}}}, slice,
            "section length 4 must be higher than 4"},
        {"no final 0x80", {{0, 50, 0, slice}, {50, 20, AL_SECTION_APP_FILLER_FLAG, filler(20, 0x81)}}, slice,
            " secotion must end with 0x80"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        out.Clear();
        log.Clear();
        std::vector<Section> sections = k.sections;
        // The end of the frame is what completes the access unit, also in a row whose filler is
        // left out.
        sections.push_back({0, 0, AL_SECTION_END_FRAME_FLAG, {}});
        ASSERT_TRUE(Deliver(enc, sections, ts));
        const auto units = out.Units();
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(units[0].GetData().begin(), units[0].GetData().end()), k.expected);
        // Fragments and access unit are made from the same sections and have to agree, so a
        // rejected filler is missing from both.
        std::vector<uint8_t> fragmentBytes;
        for (const auto& f : out.Fragments())
            fragmentBytes.insert(fragmentBytes.end(), f.data.begin(), f.data.end());
        EXPECT_EQ(fragmentBytes, k.expected);
        if (k.error) {
            EXPECT_TRUE(log.Contains(k.error));
        }
    }
}

TEST_F(VcuEncoderOutput, TheEncodeDelayIsLoggedOutsideTheTolerance)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc, true, false);
    StartEngine(enc, 0, false, 20000, 5000);
    const std::vector<Section> picture = {
        {0, 10, AL_SECTION_CONFIG_FLAG, Bytes(10, 1)},
        {10, 0, AL_SECTION_END_FRAME_FLAG, {}},
    };
    // 15000 and 25000 are the target minus and plus the tolerance, and both limits still count as
    // within it. These are frames 0 to 2, so the next frame logged has number 3.
    for (unsigned long delay : {15000ul, 20000ul, 25000ul})
        ASSERT_TRUE(Deliver(enc, picture, NowUs() - delay));
    EXPECT_FALSE(log.Contains("encode delay"));
    ASSERT_TRUE(Deliver(enc, picture, NowUs() - 26000));
    EXPECT_TRUE(log.Contains("3: encode delay 26000us"));
    ASSERT_TRUE(Deliver(enc, picture, NowUs() - 14000));
    EXPECT_TRUE(log.Contains("4: encode delay 14000us"));
    // Subscribers get the delay of each picture, whether or not it was logged.
    EXPECT_EQ(out.Delays(), (std::vector<unsigned long>{15000, 20000, 25000, 26000, 14000}));
    EXPECT_TRUE(out.Units().empty());
}

TEST_F(VcuEncoderOutput, AToleranceAboveTheTargetKeepsSmallDelaysSilent)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc, true, false);
    StartEngine(enc, 0, false, 5000, 10000);
    const std::vector<Section> picture = {{0, 10, AL_SECTION_CONFIG_FLAG, Bytes(10, 1)}};
    // The lower limit, 5000 - 10000, would be negative and must not wrap round to a huge unsigned
    // number, which would report the 3000. The upper limit is 15000, still silent, and 15001 is
    // the first value logged.
    ASSERT_TRUE(Deliver(enc, picture, NowUs() - 3000));
    ASSERT_TRUE(Deliver(enc, picture, NowUs() - 15000));
    EXPECT_FALSE(log.Contains("encode delay"));
    ASSERT_TRUE(Deliver(enc, picture, NowUs() - 15001));
    EXPECT_TRUE(log.Contains("encode delay 15001us"));
}

TEST_F(VcuEncoderOutput, ACodecErrorSuppressesTheOutputAndTheBufferStillGoesBack)
{
    TestSupport::LogCapture log("qrl.vcuavcencoder", true);
    VcuEncoder enc(Vcu::CODEC_AVC);
    Collector out(enc);
    StartEngine(enc);
    // The five deliveries below prove that buffers come back only while there are fewer buffers
    // than that.
    ASSERT_EQ(enc.GetContextInfo().streamBuffers, 2u);
    const std::vector<Section> picture = {
        {0, 10, AL_SECTION_CONFIG_FLAG, Bytes(10, 1)},
        {10, 0, AL_SECTION_END_FRAME_FLAG, {}},
    };
    // More errors than there are stream buffers: each one came back.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Deliver(enc, picture, NowUs(), AL_ERR_STREAM_OVERFLOW)) << i;
    // The error is logged once for each buffer, and neither the data nor the end of frame gets
    // through.
    EXPECT_EQ(log.Count("Encode process callback last error: Stream buffer overflow"), 5u);
    EXPECT_TRUE(out.Fragments().empty());
    EXPECT_TRUE(out.Units().empty());
    // A warning still gives output.
    ASSERT_TRUE(Deliver(enc, picture, NowUs(), AL_WARN_SKIPPED_FRAME));
    EXPECT_TRUE(log.Contains("Encode process callback last warning: Skipped frame"));
    // One access unit in total, so the failed pictures left none behind; the two fragments are the
    // data and the end of frame.
    EXPECT_EQ(out.Units().size(), 1u);
    EXPECT_EQ(out.Fragments().size(), 2u);
}

} // namespace
} // namespace VcuEncoderTest
