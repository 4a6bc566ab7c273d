// The decoder engine: the latency settings it gives the unit and the output
// buffers it makes, the cutting of fragments, the queue and its bounds, the
// end of the stream, the failures of the unit's library, a second
// configuration, and pictures that outlive the engine.

#include "DecoderBench.h"
#include "WaitFor.h"
#include "codecs/VcuDecoderPlugins.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using TestSupport::DecoderBench;
using TestSupport::WaitFor;

// The latency mode and the B-frame flag are what these tests vary; the other settings keep their
// defaults.
VcuDecodeConfig_t Config(uint32_t latencyMode, bool bFrames = false)
{
    VcuDecodeConfig_t config;
    config.latencyMode = latencyMode;
    config.bFrames = bFrames;
    return config;
}

// Bytes that make the engine create its decoder context (an access unit delimiter).
Dlv::Fragment SomeBytes()
{
    // A four-byte start code, then a header byte whose low five bits are 9, the AVC delimiter
    // type. The array is gone when the function returns, so the fragment has to own a copy.
    const uint8_t aud[] = {0, 0, 0, 1, 9, 0xf0};
    return Dlv::Fragment(ZQ::CSlice<uint8_t>::Copy(aud, sizeof(aud)), Dlv::Pcr(), 0);
}

// For tests of the size limit, where the length of the slice matters and not what it holds.
Dlv::Fragment Zeros(size_t n)
{
    return Dlv::Fragment(ZQ::CSlice<uint8_t>(n), Dlv::Pcr(), 0);
}

// A fragment without data is the end marker: the decode thread flushes the decoder and ends when
// it reaches it.
Dlv::Fragment EndOfStream()
{
    return Dlv::Fragment();
}

// The settings can be read back only once a context exists, and the engine makes that from the
// first bytes it decodes. Each row therefore configures an engine of its own, puts a few bytes and
// waits for HasDecoder before it looks.
TEST(VcuDecoder, LatencyModesReachTheUnitsSettings)
{
    DecoderBench bench;
    struct Row {
        uint32_t mode;
        bool bFrames;
        bool lowLatency;
        AL_EDecUnit unit;
        AL_EDpbMode dpb;
        bool early;
        uint32_t minBuffers;
    };
    // Modes 0, 4 and 6 share the whole-access-unit settings of mode 1 but ask for no minimum of
    // buffers, where mode 1 asks for 15. Modes 2, 3 and 5 work slice by slice without reordering,
    // which cannot serve B-frames, as those are decoded in another order than they are displayed.
    const Row rows[] = {
        {1, false, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 15},
        {2, false, false, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, false, 0},
        {3, false, true, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, false, 0},
        {5, false, true, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, true, 0},
        {0, false, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 0},
        {4, false, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 0},
        {6, false, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 0},
        // B-frames force the whole-access-unit row.
        {2, true, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 15},
        {3, true, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 15},
        {5, true, false, AL_AU_UNIT, AL_DPB_NORMAL, false, 15},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode) + (r.bFrames ? " with B-frames" : ""));
        // Odd modes run as AVC and even ones as HEVC, so the table covers both codecs without
        // doubling its rows.
        VcuDecoder decoder(r.mode % 2 ? Vcu::CODEC_AVC : Vcu::CODEC_HEVC);
        decoder.Configure(Config(r.mode, r.bFrames));
        decoder.PutFragment(SomeBytes());
        ASSERT_TRUE(WaitFor([&] { return decoder.HasDecoder(); }));
        const AL_TDecSettings s = decoder.GetSettings();
        EXPECT_EQ(s.eCodec, r.mode % 2 ? AL_CODEC_AVC : AL_CODEC_HEVC);
        EXPECT_EQ(s.eInputMode, AL_DEC_UNSPLIT_INPUT);
        EXPECT_EQ(s.bLowLat, r.lowLatency);
        EXPECT_EQ(s.eDecUnit, r.unit);
        EXPECT_EQ(s.eDpbMode, r.dpb);
        EXPECT_EQ(s.bUseEarlyCallback, r.early);
        EXPECT_EQ(decoder.GetMinOutputBuffers(), r.minBuffers);
    }
    // Without a decoder configuration: the defaults, mode 0.
    VcuDecoder decoder(Vcu::CODEC_AVC);
    // The base class configuration carries no latency mode, which is the case this part is about.
    decoder.Configure(Dlv::VideoDecoder::Config_t());
    decoder.PutFragment(SomeBytes());
    ASSERT_TRUE(WaitFor([&] { return decoder.HasDecoder(); }));
    EXPECT_TRUE(bench.Log().Contains("simple mode config"));
    EXPECT_FALSE(decoder.GetSettings().bLowLat);
    EXPECT_EQ(decoder.GetMinOutputBuffers(), 0u);
}

// The stream needs 4 buffers. Mode 3 has no minimum, so the pool gets 4 + 2 = 6; mode 1 has a
// minimum of 15, which is more than 6 and wins.
TEST(VcuDecoder, OutputBuffersAreTheStreamsNeedPlusTwoOrTheModesMinimum)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    DecoderBench bench;
    // Three reference pictures and no B-frames: the stream needs 4 buffers.
    std::vector<uint8_t> stream = bench.MakeStream("refs3.h264",
        {"-c:v", "libx264", "-bf", "0", "-refs", "3", "-pix_fmt", "yuv420p", "-f", "h264"}, 2);
    ASSERT_FALSE(stream.empty());
    for (const uint32_t mode : {3u, 1u}) {
        // Without this the wait in the second round would be met at once by the end-of-stream line
        // of the first.
        bench.Log().Clear();
        VcuDecoder decoder(Vcu::CODEC_AVC);
        decoder.Configure(Config(mode));
        for (const Dlv::Fragment& f : DecoderBench::Fragments(stream))
            decoder.PutFragment(f);
        decoder.Drain();
        ASSERT_TRUE(WaitFor([&] { return bench.Log().Contains("End of stream. Flush done"); }));
        // 1382400 bytes is one 1280 x 720 picture in 4:2:0: 921600 bytes of luma and half as many
        // of chroma. The number in brackets is the stream's own need, the one before it the size
        // of the pool.
        EXPECT_EQ(bench.Log().Count(mode == 1 ? "Init sink buf pool: 1382400 x 15(4)" : "Init sink buf pool: 1382400 x 6(4)"), 1u)
            << "mode " << mode;
    }
}

// The limit is 60000000 bit/s and has to be exceeded. A report at or below it starts the count
// again, and the third high report in a row switches the engine to cutting.
TEST(VcuDecoder, LargeBitrateCuttingNeedsThreeReportsInARow)
{
    DecoderBench bench;
    VcuDecoder decoder(Vcu::CODEC_AVC);
    // A low report brings the shared count to zero, whatever earlier engines in this process left
    // in it.
    decoder.ReceiveInputBitrate(0); // the count is shared by every engine
    // The first two reports count to 2, the one of exactly 60000000 sets the count back, and the
    // last makes it 1. Two more high reports are then needed: the first of them still leaves the
    // mode off.
    for (unsigned long b : {60000001ul, 70000000ul, 60000000ul, 60000001ul})
        decoder.ReceiveInputBitrate(b);
    EXPECT_FALSE(decoder.IsLargeBitrate());
    decoder.ReceiveInputBitrate(60000001);
    EXPECT_FALSE(decoder.IsLargeBitrate());
    decoder.ReceiveInputBitrate(60000001);
    EXPECT_TRUE(decoder.IsLargeBitrate());
    decoder.ReceiveInputBitrate(1);
    EXPECT_TRUE(decoder.IsLargeBitrate()) << "only Configure switches it off";
    // The line carries the rate of the report that completed the three, not the 70000000 seen
    // before it.
    EXPECT_EQ(bench.Log().Count("Receive one large bitrate stream, the bitrate is 60000001bps"), 1u);

    // Large bitrate: 8192-byte copies, the rest kept for the next fragment.
    std::vector<uint8_t> bytes(2 * 8192 + 100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    // This slice views the vector and does not own it, which matters for the copy checks at the
    // end of the test.
    const Dlv::Fragment fragment(ZQ::CSlice<uint8_t>(bytes.data(), bytes.size()), Dlv::Pcr(), 0);
    // 16484 bytes give two full slices of 8192 and leave 100 in the accumulator.
    std::vector<ZQ::CSlice<unsigned char>> slices = decoder.GetTranslateFragment(fragment);
    ASSERT_EQ(slices.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(slices[i].Length(), 8192u);
        EXPECT_TRUE(slices[i].IsOwner());
        EXPECT_TRUE(std::equal(slices[i].begin(), slices[i].end(), bytes.begin() + long(i * 8192)));
    }
    EXPECT_EQ(decoder.GetAccumulated(), 100u);
    // 100 bytes kept and 8092 new ones make exactly 8192: one slice and nothing left over. Its
    // first byte is the first one kept from the earlier fragment, so the remainder goes out ahead
    // of the new data.
    slices = decoder.GetTranslateFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>(bytes.data(), 8092), Dlv::Pcr(), 0));
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0][0], bytes[2 * 8192]);
    EXPECT_EQ(decoder.GetAccumulated(), 0u);

    // Configure ends the cutting and empties the accumulator; fragments that
    // own their bytes pass uncopied, fragments that view memory of their
    // sender (a block of the receive ring, released after the call) are
    // copied, so that the queue never holds bytes the sender overwrites.
    decoder.GetTranslateFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>(bytes.data(), 10), Dlv::Pcr(), 0));
    decoder.Configure(Config(3));
    EXPECT_FALSE(decoder.IsLargeBitrate());
    EXPECT_EQ(decoder.GetAccumulated(), 0u);
    const auto owned = ZQ::CSlice<uint8_t>::Copy(bytes.data(), bytes.size());
    slices = decoder.GetTranslateFragment(Dlv::Fragment(owned, Dlv::Pcr(), 0));
    ASSERT_EQ(slices.size(), 1u);
    // The same address means that the queue shares the owner's memory and no bytes were copied.
    EXPECT_EQ(slices[0].Data(), owned.Data());
    EXPECT_EQ(slices[0].Length(), bytes.size());
    slices = decoder.GetTranslateFragment(fragment);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_TRUE(slices[0].IsOwner());
    // The sender's memory is overwritten after the call, as a ring would do it. The slice must
    // still hold the old bytes, so they are saved first for the comparison.
    const std::vector<uint8_t> sent(bytes);
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_TRUE(std::equal(slices[0].begin(), slices[0].end(), sent.begin(), sent.end()));
}

// The end marker is put directly, without Drain, to show that the marker alone flushes the decoder
// and ends the thread.
TEST(VcuDecoder, AnEmptyFragmentFlushesAndEndsTheDecodeThread)
{
    DecoderBench bench(Vcu::CODEC_HEVC);
    VcuDecoder decoder(Vcu::CODEC_HEVC);
    decoder.Configure(Config(3));
    decoder.PutFragment(SomeBytes());
    decoder.PutFragment(EndOfStream());
    ASSERT_TRUE(WaitFor([&] { return !decoder.IsDecodeThreadRunning(); }));
    // The thread's end and the flush line are waited for separately, as the test does not rely on
    // which comes first.
    EXPECT_TRUE(WaitFor([&] { return bench.Log().Contains("End of stream. Flush done"); }));
    EXPECT_EQ(bench.Log().Count("End of stream. Flush decoder"), 1u);
}

// The limit itself is accepted: 1048576 bytes go to the decoder, and one byte more is refused with
// a log line and not pushed.
TEST(VcuDecoder, SlicesUpToTheSourceBufferSizeArePushed)
{
    DecoderBench bench;
    VcuDecoder decoder(Vcu::CODEC_AVC);
    decoder.Configure(Config(3));
    decoder.PutFragment(Zeros(VcuDecoder::SRC_BUFFER_SIZE));
    decoder.PutFragment(Zeros(VcuDecoder::SRC_BUFFER_SIZE + 1));
    decoder.Drain();
    // The thread ends at the drain marker, which was queued behind both slices, so both have been
    // dealt with when the log is counted.
    ASSERT_TRUE(WaitFor([&] { return !decoder.IsDecodeThreadRunning(); }));
    EXPECT_EQ(bench.Log().Count("AU size"), 1u);
    EXPECT_TRUE(bench.Log().Contains("AU size 1048577 is more than the decoder input buffer size 1048576"));
    EXPECT_FALSE(bench.Log().Contains("VCU Decode failed"));
}

// Without a source pool the decode thread ends at its first slice: the queue
// fills, drops are logged once per run, and Drain gives up after 2 s.
TEST(VcuDecoder, ADeadDecodeThreadBoundsTheQueueAndTheDrain)
{
    DecoderBench bench;
    // Set before the engine is constructed, because the constructor makes the source pool.
    Vcu::TestFailNext(Vcu::TestFailure::BufPoolInit);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    EXPECT_TRUE(bench.Log().Contains("Failed to create src buf pool"));
    EXPECT_TRUE(bench.Log().Contains("Init src buf pool: 1048576 x 2"));
    decoder.Configure(Config(3));
    decoder.PutFragment(SomeBytes());
    ASSERT_TRUE(WaitFor([&] { return !decoder.IsDecodeThreadRunning(); }));
    // The slice that finds no pool ends the thread, and the error has to stop there: an exception
    // leaving a thread's function would end the whole process.
    EXPECT_EQ(bench.Log().Count("bufpool_decommited_error"), 1u) << "one line, no exception leaves the thread";

    const auto start = std::chrono::steady_clock::now();
    decoder.Drain();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limits lie around the 2 s timeout: a Drain that returned at once would fail the first
    // check, one that waited for the dead thread would fail the second.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));

    // The drain marker and 2999 slices fill the queue; three more are dropped.
    for (unsigned i = 0; i < VcuDecoder::QUEUE_DEPTH - 1; ++i)
        decoder.PutFragment(SomeBytes());
    // The queue is now exactly full. The next three fragments find no room, and the first of them
    // writes the line for the whole run.
    EXPECT_FALSE(bench.Log().Contains("Failed to queue packet"));
    for (int i = 0; i < 3; ++i)
        decoder.PutFragment(SomeBytes());
    EXPECT_EQ(bench.Log().Count("Failed to queue packet"), 1u);
}

// Failures while the engine is constructed are permanent, so every slice is dropped. Failures
// while the context is created are tried again with the next slice, so the engine recovers as soon
// as the library works.
TEST(VcuDecoder, FailuresOfTheUnitsLibrary)
{
    using F = Vcu::TestFailure;
    // The expected log is split in two: lines for the engine as a whole and a line repeated for
    // each slice that gets no decoder.
    struct Case {
        F failure;
        AL_ERR code;
        std::vector<std::string> lines; // each logged once
        const char* perSlice;            // logged for each of the first two slices
        bool recovers;                   // the third slice gets a decoder
    };
    const Case cases[] = {
        {F::DmaAlloc, AL_ERROR, {"VCU Decoder DMA alloc failed"},
            "Create decoder failed: Malformed request, error code: 0x98", false},
        {F::DecScheduler, AL_ERROR, {"VCU Decoder Scheduler create failed\n", "Init src buf pool: 1048576 x 2"},
            "Create decoder failed: Malformed request, error code: 0x98", false},
        {F::DecSettingsValid, AL_ERROR, {}, "Invalid settings", true},
        {F::DecSettingsCohere, AL_ERROR, {}, "Fatal coherency error in settings", true},
        {F::DecoderCreate, AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE, {},
            "Create decoder failed: Resource unavailable, error code: 0x8B", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perSlice);
        DecoderBench bench;
        const bool atInit = c.failure == F::DmaAlloc || c.failure == F::DecScheduler;
        // A failure in the constructor is needed once, as that step is not repeated. The others
        // are set to fail twice, so slices one and two are dropped and the third gets its decoder.
        Vcu::TestFailNext(c.failure, atInit ? 1 : 2, c.code);
        VcuDecoder decoder(Vcu::CODEC_AVC);
        decoder.Configure(Config(3));
        for (int i = 0; i < 3; ++i)
            decoder.PutFragment(SomeBytes());
        // Where the engine recovers, two error lines are not enough: the third slice may still be
        // on its way, so the wait also asks for the decoder.
        ASSERT_TRUE(WaitFor([&] {
            return bench.Log().Count(c.perSlice) >= (c.recovers ? 2u : 3u) && (!c.recovers || decoder.HasDecoder());
        }));
        for (const std::string& line : c.lines)
            EXPECT_EQ(bench.Log().Count(line), 1u) << line;
        EXPECT_EQ(bench.Log().Count(c.perSlice), c.recovers ? 2u : 3u);
        // Two or three slices are dropped in a row, yet this line appears once; the error line
        // above is the one that repeats.
        EXPECT_EQ(bench.Log().Count("No decoder context"), 1u) << "once per run of dropped slices";
        EXPECT_EQ(decoder.HasDecoder(), c.recovers);
        // The DMA allocation comes before the source pool, so its failure leaves no pool line. The
        // scheduler comes after it, and its row expects that line.
        if (c.failure == F::DmaAlloc) {
            EXPECT_FALSE(bench.Log().Contains("Init src buf pool"));
        }
    }

    DecoderBench bench;
    // A refused push costs one slice and not the decoder: the second slice is pushed without an
    // error, and the drain still reaches the end of the flush.
    Vcu::TestFailNext(F::DecoderPush);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    decoder.Configure(Config(3));
    decoder.PutFragment(SomeBytes());
    decoder.PutFragment(SomeBytes());
    ASSERT_TRUE(WaitFor([&] { return bench.Log().Contains("VCU Decode failed"); }));
    decoder.Drain();
    EXPECT_TRUE(WaitFor([&] { return bench.Log().Contains("End of stream. Flush done"); }));
    EXPECT_EQ(bench.Log().Count("VCU Decode failed"), 1u);
}

TEST(VcuDecoder, NoOutputPoolNoPictures)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    DecoderBench bench;
    std::vector<uint8_t> stream = bench.MakeStream("one.h264", {"-c:v", "libx264", "-f", "h264"}, 1);
    ASSERT_FALSE(stream.empty());
    VcuDecoder decoder(Vcu::CODEC_AVC);
    // Atomic because the callback counts while the test thread reads.
    std::atomic<int> pictures{0};
    decoder.Subscribe([&](const Dlv::Picture&) { ++pictures; });
    decoder.Configure(Config(3));
    // Set after construction, when the source pool already exists, so that the failure hits the
    // next pool made: the output pool, created once the stream's resolution is known.
    Vcu::TestFailNext(Vcu::TestFailure::BufPoolInit);
    for (const Dlv::Fragment& f : DecoderBench::Fragments(stream))
        decoder.PutFragment(f);
    decoder.Drain();
    ASSERT_TRUE(WaitFor([&] { return bench.Log().Contains("End of stream. Flush done"); }));
    EXPECT_EQ(bench.Log().Count("SinkBufPool init failed"), 1u);
    EXPECT_TRUE(bench.Log().Contains("DecodingError error: No free frame buffer, error code: 0x8C"));
    EXPECT_EQ(pictures, 0);
}

// The two modes need pools of different sizes, 6 and 15 buffers, so the log shows whether the
// second Configure really made a new one. There is no Drain between the rounds; Configure alone
// has to end the first.
TEST(VcuDecoder, ASecondConfigureRebuildsContextAndOutputPool)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    DecoderBench bench;
    std::vector<uint8_t> stream = bench.MakeStream("two.h264", {"-c:v", "libx264", "-bf", "0", "-f", "h264"}, 3);
    ASSERT_FALSE(stream.empty());
    VcuDecoder decoder(Vcu::CODEC_AVC);
    std::atomic<int> pictures{0};
    decoder.Subscribe([&](const Dlv::Picture&) { ++pictures; });
    for (uint32_t mode : {3u, 1u}) {
        decoder.Configure(Config(mode));
        // Taken anew in each round, so that pictures of the first stream do not count for the
        // second.
        const int before = pictures;
        for (const Dlv::Fragment& f : DecoderBench::Fragments(stream))
            decoder.PutFragment(f);
        // The last picture stays in the parser until a flush or the next stream.
        ASSERT_TRUE(WaitFor([&] { return pictures >= before + 2; }));
    }
    EXPECT_EQ(bench.Log().Count("Init sink buf pool: 1382400 x 6(4)"), 1u);
    EXPECT_EQ(bench.Log().Count("Init sink buf pool: 1382400 x 15(4)"), 1u);
    // The resolution is reported once for each context, although both streams have the same one.
    EXPECT_EQ(bench.Log().Count("VCU Decoder Resolution Found:"), 2u);
    decoder.Drain();
}

TEST(VcuDecoder, PicturesHeldByAConsumerOutliveTheEngine)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    DecoderBench bench;
    std::vector<uint8_t> stream = bench.MakeStream("held.h264", {"-c:v", "libx264", "-bf", "0", "-f", "h264"}, 4);
    const std::vector<std::string> expected = bench.FrameMd5s("held.h264");
    ASSERT_FALSE(stream.empty());
    // The mutex and the vector are declared outside the engine's scope because its callback uses
    // them until the engine is gone.
    std::mutex lock;
    std::vector<Dlv::Picture> held;
    {
        VcuDecoder decoder(Vcu::CODEC_AVC);
        decoder.Configure(Config(3));
        decoder.Subscribe([&](const Dlv::Picture& p) {
            std::lock_guard<std::mutex> g(lock);
            // Copying the picture keeps its buffer in use. The later ones are let go, so the
            // decoder can go on with the rest of its pool.
            if (held.size() < 2)
                held.push_back(p);
        });
        for (const Dlv::Fragment& f : DecoderBench::Fragments(stream))
            decoder.PutFragment(f);
        ASSERT_TRUE(WaitFor([&] {
            // The predicate takes the lock itself, as the callback may be adding a picture at that
            // moment.
            std::lock_guard<std::mutex> g(lock);
            return held.size() == 2;
        }));
        // Destroyed without a drain, while pictures are still held.
    }
    ASSERT_EQ(expected.size(), 4u);
    // The planes are read after the engine is destroyed. A buffer freed or used again with it
    // would give another sum.
    EXPECT_EQ(TestSupport::Md5Hex(bench.ReadPlanar(held[0])), expected[0]);
    EXPECT_EQ(TestSupport::Md5Hex(bench.ReadPlanar(held[1])), expected[1]);
    // The last references go here, so the buffers are given back with no engine left to take them.
    held.clear();
}

TEST(VcuDecoder, PluginsForwardToTheirEngine)
{
    DecoderBench bench;
    VcuAvcDecoder avc;
    VcuHevcDecoder hevc;
    // Called through the common interface, the way an application uses a plugin; the engines are
    // then asked what arrived.
    for (Dlv::VideoDecoder* plugin : {static_cast<Dlv::VideoDecoder*>(&avc), static_cast<Dlv::VideoDecoder*>(&hevc)}) {
        plugin->Configure(Config(5));
        plugin->AllowInputBlocking(false);
        plugin->PutAu(Dlv::VideoAccessUnit());
    }
    EXPECT_FALSE(avc.Engine().IsInputBlockingAllowed());
    EXPECT_FALSE(hevc.Engine().IsInputBlockingAllowed());
    avc.Engine().PutFragment(SomeBytes());
    ASSERT_TRUE(WaitFor([&] { return avc.Engine().HasDecoder(); }));
    EXPECT_EQ(avc.Engine().GetSettings().eCodec, AL_CODEC_AVC);
    EXPECT_TRUE(avc.Engine().GetSettings().bUseEarlyCallback) << "mode 5 reached the engine";
    // Nothing was put into this engine but an empty access unit, and its thread must still end at
    // the drain.
    hevc.Drain();
    EXPECT_TRUE(WaitFor([&] { return !hevc.Engine().IsDecodeThreadRunning(); }));
}

// The ring reader's thread goes on putting fragments while the owner drains.
TEST(VcuDecoder, FragmentsWhileTheOwnerDrains)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    DecoderBench bench;
    std::vector<uint8_t> stream = bench.MakeStream("race.h264", {"-c:v", "libx264", "-bf", "0", "-f", "h264"}, 4);
    ASSERT_FALSE(stream.empty());
    const std::vector<Dlv::Fragment> fragments = DecoderBench::Fragments(stream);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    std::atomic<int> pictures{0};
    decoder.Subscribe([&](const Dlv::Picture& p) {
        if (p.GetInfo())
            ++pictures;
    });
    decoder.Configure(Config(3));
    // Drain is called once at least one fragment is in, so that it meets a running reader and not
    // one that has yet to start.
    std::atomic<bool> started{false};
    std::thread reader([&] {
        for (int round = 0; round < 3; ++round)
            for (const Dlv::Fragment& f : fragments) {
                decoder.PutFragment(f);
                // 1 Mbit/s is far below the limit for cutting, so the calls overlap with Drain
                // without changing how fragments are passed on.
                decoder.ReceiveInputBitrate(1000000);
                started = true;
            }
    });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    decoder.Drain();
    // The reader uses the decoder, so it has to finish before the decoder is destroyed. Fragments
    // put behind the drain marker may stay undecoded, and for that reason no number of pictures is
    // expected.
    reader.join();
    EXPECT_TRUE(WaitFor([&] { return !decoder.IsDecodeThreadRunning(); }));
}

} // namespace

namespace {

// Damaged data: the unit reports errors, damaged pictures are not displayed
// but given back, and decoding goes on with the pictures after them.
TEST(VcuDecoder, DamagedPicturesAreReportedAndGivenBack)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    DecoderBench bench;
    // A key picture at least every 4 frames limits the damage: pictures that refer to a broken one
    // are followed by a fresh start, so later ones can be whole again.
    std::vector<uint8_t> stream = bench.MakeStream("damaged.h264",
        {"-c:v", "libx264", "-bf", "0", "-g", "4", "-f", "h264"}, 24);
    ASSERT_FALSE(stream.empty());
    // Garbage over the middle of the stream's data.
    for (size_t i = stream.size() / 3; i < stream.size() / 3 + 2000; ++i)
        stream[i] = static_cast<uint8_t>(i * 31 + 1);
    std::atomic<int> pictures{0};
    VcuDecoder decoder(Vcu::CODEC_AVC);
    decoder.Subscribe([&](const Dlv::Picture&) { ++pictures; });
    decoder.Configure(Config(3));
    for (const Dlv::Fragment& f : DecoderBench::Fragments(stream))
        decoder.PutFragment(f);
    decoder.Drain();
    ASSERT_TRUE(WaitFor([&] { return bench.Log().Contains("End of stream. Flush done"); }));
    // The spelling is that of the logged line and has to stay like this for the count to work.
    const size_t damaged = bench.Log().Count("Unkown error: 141");
    EXPECT_GE(damaged, 1u);
    EXPECT_EQ(static_cast<size_t>(pictures) + damaged, 24u) << "every picture displayed or reported";
    // Damaged pictures that were kept would use up the pool one by one until the decoder found no
    // buffer for the next.
    EXPECT_FALSE(bench.Log().Contains("No free frame buffer"));
}

} // namespace
