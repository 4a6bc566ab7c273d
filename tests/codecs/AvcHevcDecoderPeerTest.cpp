// The receiver's AVC/HEVC path end to end on the simulated board: streams
// made by ffmpeg, or by the transmitter's encoder component into its
// access-unit dump (the loop-back), go through the depacketiser model into
// the receive ring, the enabled decoder component probes them, sets the codec
// up and hands every decoded picture to the read-DMA model, whose hashes must
// be a run of the frames ffmpeg itself decodes from the file, beginning at a
// key frame.

#include "AvcHevcDecoderFixture.h"
#include "AvcHevcEncoderFixture.h"
#include "MovedClock.h"
#include "RealPeer.h"
#include "simboard/ReadDmaModel.h"
#include "simboard/StreamRingWriterModel.h"
#include "zq/Schedule.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace AvcHevcDecoderTest {
namespace {

constexpr int FRAMES = 80;
constexpr int KEY_INTERVAL = 60; // TestSupport::MakeTestStream
constexpr uint64_t FRAME_US = 16667;
constexpr unsigned PIECES_PER_WAIT = 6;

struct PeerCase {
    const char* name;
    Sys::Argv encoder; // ffmpeg's, or none: the stream is our encoder's dump
    unsigned payloadType;
    VideoCodec_e ours = VIDEO_CODEC_NONE;
};

class DecoderPeerFixture : public DecoderFixture {
protected:
    void SetUp() override
    {
        DecoderFixture::SetUp();
        const std::string missing = TestSupport::MissingPeer({"ffmpeg"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
    }

    // A stream of FRAMES pictures at 1280x720, 60 frames/s, one key frame a
    // second, and the frames ffmpeg decodes from it.
    std::vector<uint8_t> MakeStream(const PeerCase& c, std::vector<std::string>& frames)
    {
        const std::string path = m_Root.Dir() + "/" + c.name;
        if (c.ours != VIDEO_CODEC_NONE)
            EncodeCamera(c.ours, path);
        else
            EXPECT_EQ(TestSupport::MakeTestStream(path, "1280x720", FRAMES, c.encoder), 0);
        std::ifstream in(path, std::ios::binary);
        frames = TestSupport::FrameMd5s(path);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }

    // The transmitter's encoder component on this server with the camera
    // model, writing what it encodes into its access-unit dump only; the
    // dump of FRAMES pictures is copied to path.
    void EncodeCamera(VideoCodec_e codec, const std::string& path)
    {
        m_Server.Engine().CreateGroup("VideoEncode", TRM::COid(2), nullptr);
        std::filesystem::create_directories(m_Root.Host("/dev/shm"));
        SimBoard::WriteDmaModel camera(m_Window);
        ZQ::CManualClock clock;
        ZQ::CSchedule schedule(&clock);
        AvcHevcEncoder encoder(*m_Server, schedule, TRM::COid(2));
        ASSERT_TRUE(m_Server.Txn({{"vcuencodeOutputFpgaState", ".1", "0"}, {"vcuencodeOutputFileState", ".1", "1"},
            {"vcuencodeOutputFilePath", ".1", "/dev/shm/loop"}}));
        AvcHevcEncoderTest::Choice s;
        s.codec = codec;
        s.format = DISPLAY_TYPE_1280x720P_6000;
        AvcHevcEncoderTest::ApplyChoice(encoder, s);
        const unsigned latches = camera.Latches();
        encoder.CommitConfig();
        ASSERT_TRUE(encoder.IsRunning());
        // The first frame after the capture's set-up is not encoded.
        AvcHevcEncoderTest::RunCameraFrames(camera, latches, FRAMES + 1);
        // The tear-down drains the engine into the dump.
        s.enabled = false;
        AvcHevcEncoderTest::ApplyChoice(encoder, s);
        encoder.CommitConfig();
        std::filesystem::copy_file(m_Root.Host("/dev/shm/loop"), path);
    }

    // The stream in FRAMES pieces, the clock moving a frame's time a piece;
    // every few pieces the reader must have taken what was written (so the
    // probe's clock stays with the stream). Stops early once until() holds.
    void Feed(const std::vector<uint8_t>& stream, unsigned payloadType, const std::function<bool()>& until = nullptr)
    {
        const size_t piece = (stream.size() + FRAMES - 1) / FRAMES;
        const auto taken = [&] {
            return TestSupport::WaitFor([&] {
                m_Ring.Step();
                return m_Ring.Pending() == 0 && m_Ring.Released() == m_Ring.Written();
            });
        };
        unsigned pieces = 0;
        for (size_t at = 0; at < stream.size(); at += piece) {
            if (until && until())
                return;
            const auto end = stream.begin() + static_cast<long>(std::min(stream.size(), at + piece));
            m_Ring.QueueStream(std::vector<uint8_t>(stream.begin() + static_cast<long>(at), end), payloadType);
            m_Ring.Step();
            m_Clock.AdvanceUs(FRAME_US);
            if (++pieces % PIECES_PER_WAIT == 0) {
                ASSERT_TRUE(taken()) << "the reader stopped taking blocks";
            }
        }
        ASSERT_TRUE(taken()) << "the reader stopped taking blocks";
    }

    // The pictures shown (from the first one on): a run of ffmpeg's frames
    // from a key frame on, the output enabled with the I-frame report (long
    // before the 136th).
    void ExpectDecoded(const std::vector<std::string>& expected, size_t from = 0)
    {
        std::vector<SimBoard::ReadDmaModel::Picture> shown = m_Display.Pictures();
        shown.erase(shown.begin(), shown.begin() + static_cast<long>(std::min(from, shown.size())));
        ASSERT_GE(shown.size(), 10u);
        std::vector<std::string> got;
        for (const auto& p : shown)
            got.push_back(p.md5);
        const auto first = std::find(expected.begin(), expected.end(), got[0]);
        ASSERT_NE(first, expected.end()) << "the first picture is none of ffmpeg's frames";
        const long start = first - expected.begin();
        EXPECT_EQ(start % KEY_INTERVAL, 0) << "the run begins at frame " << start;
        ASSERT_LE(start + static_cast<long>(got.size()), static_cast<long>(expected.size()));
        EXPECT_EQ(got, std::vector<std::string>(first, first + static_cast<long>(got.size())));
        const auto enabled = std::find_if(shown.begin(), shown.end(), [](const auto& p) { return p.outputEnabled; });
        ASSERT_NE(enabled, shown.end()) << "the output never came on";
        EXPECT_LE(enabled - shown.begin(), 3);
    }

    TestSupport::MovedClock m_Clock;
    SimBoard::StreamRingWriterModel m_Ring{m_Window};
    SimBoard::ReadDmaModel m_Display{m_Window};
};

class DecoderPeer : public DecoderPeerFixture, public ::testing::WithParamInterface<PeerCase> {};

const PeerCase AVC{"avc-bf0.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0"}, 96};
const PeerCase HEVC{"hevc-bf0.hevc", {"-c:v", "libx265", "-preset", "ultrafast", "-bf", "0"}, 97};

TEST_P(DecoderPeer, DecodesTheRingsStreamOntoTheDisplayAgainAndAgain)
{
    const PeerCase& c = GetParam();
    std::vector<std::string> expected;
    const std::vector<uint8_t> stream = MakeStream(c, expected);
    ASSERT_EQ(expected.size(), static_cast<size_t>(FRAMES));

    auto decoder = std::make_unique<AvcHevcDecoder>(*m_Server);
    Enable(*decoder);
    const auto settled = [&] {
        return TestSupport::WaitFor([&] { return !decoder->IsCodecRunning() && decoder->IsInputRunning(); });
    };

    // The stream fed from its start is shown from its next key frame on.
    const auto decodes = [&] {
        m_Display.ClearPictures();
        Feed(stream, c.payloadType);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Display.PictureCount() >= FRAMES - KEY_INTERVAL - 10; }));
        ExpectDecoded(expected);
    };
    decodes();

    // The end-of-stream block tears the codec down and restarts the reader;
    // the stream fed again decodes again.
    m_Ring.QueueEndOfStream();
    m_Ring.Step();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Log.Contains("recieve EOB"); }));
    ASSERT_TRUE(settled());
    decodes();

    // So does it after a stream change.
    decoder->ReceiveStreamStopped();
    ASSERT_TRUE(settled());
    decodes();

    // Destroyed while decoding.
    decoder->ReceiveStreamStopped();
    ASSERT_TRUE(settled());
    m_Display.ClearPictures();
    Feed(stream, c.payloadType, [&] { return m_Display.PictureCount() >= 3; });
    EXPECT_TRUE(decoder->IsCodecRunning());
    decoder.reset();
}

TEST_F(DecoderPeerFixture, TheOtherCodecOnTheRingIsDecodedWithItsOwnEngine)
{
    std::vector<std::string> avcFrames, hevcFrames;
    const std::vector<uint8_t> avc = MakeStream(AVC, avcFrames);
    const std::vector<uint8_t> hevc = MakeStream(HEVC, hevcFrames);
    ASSERT_EQ(hevcFrames.size(), static_cast<size_t>(FRAMES));
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    Feed(avc, AVC.payloadType);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Display.PictureCount() >= FRAMES - KEY_INTERVAL - 10; }));
    ExpectDecoded(avcFrames);

    // The sender goes over to HEVC: the payload type changes, with no end of
    // the stream and no stream change reported.
    const size_t before = m_Display.PictureCount();
    Feed(hevc, HEVC.payloadType);
    // The AVC engine may still show what it had before it goes: the HEVC
    // pictures are those after its last.
    const auto firstHevc = [&](const std::vector<SimBoard::ReadDmaModel::Picture>& shown) {
        size_t from = before;
        while (from < shown.size() && std::count(avcFrames.begin(), avcFrames.end(), shown[from].md5))
            ++from;
        return from;
    };
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        const auto shown = m_Display.Pictures();
        return shown.size() >= firstHevc(shown) + FRAMES - KEY_INTERVAL - 10;
    })) << "the HEVC stream is not shown";
    ExpectDecoded(hevcFrames, firstHevc(m_Display.Pictures()));
    EXPECT_EQ(m_Log.Count("codec changed from 1 to 2"), 1u);
    EXPECT_EQ(m_Log.Count("set up codec 2"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderPeer,
    // Fast presets; the B-frames stay as asked.
    ::testing::Values(AVC, PeerCase{"avc-bf2.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2"}, 96},
        HEVC, PeerCase{"hevc-bf2.hevc", {"-c:v", "libx265", "-preset", "ultrafast", "-bf", "2"}, 97},
        // The loop-back: what the transmitter's encoder writes.
        PeerCase{"avc-ours.h264", {}, 96, VIDEO_CODEC_AVC}, PeerCase{"hevc-ours.hevc", {}, 97, VIDEO_CODEC_HEVC}),
    [](const ::testing::TestParamInfo<PeerCase>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name.substr(0, name.find('.'));
    });

} // namespace
} // namespace AvcHevcDecoderTest
