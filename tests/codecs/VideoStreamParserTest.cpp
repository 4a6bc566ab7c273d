// The incoming stream probe: its decisions on access units on a moved
// clock, and streams made by ffmpeg fed through the depacketiser model and
// the receive ring reader, against what ffprobe reports of the same files.

#include "LogCapture.h"
#include "MovedClock.h"
#include "RealPeer.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "codecs/VcuDecoderInput.h"
#include "codecs/VideoStreamParser.h"
#include "hal/MemDevice.h"
#include "simboard/StreamRingWriterModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <map>
#include <vector>

namespace {

using Au = Dlv::VideoAccessUnit;

// Collects what the parser publishes, in order of arrival. The mutex covers callbacks that come
// from a thread other than the test's; the tests also walk list directly, which is sound only once
// nothing feeds the parser any more.
struct Deliveries {
    std::mutex lock;
    std::vector<VideoStreamInfo_t> list;

    // The callback keeps a pointer to this object, so it has to stay in place and alive for as
    // long as the parser can deliver.
    void Attach(VideoStreamParser& p)
    {
        p.SubscribeStreamInfo([this](const VideoStreamInfo_t& i) {
            std::lock_guard<std::mutex> g(lock);
            list.push_back(i);
        });
    }
    // Reduces each delivery to (bFrames, iFrameFound), so that one comparison checks number, order
    // and content together.
    std::vector<std::pair<bool, bool>> Flags()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::pair<bool, bool>> f;
        for (const auto& i : list)
            f.emplace_back(i.bFrames, i.iFrameFound);
        return f;
    }
};

// The unit has no data and default codec information, so the frame type and the clock are all that
// a decision can rest on.
Au Unit(Au::FrameType_e type) { return Au(Dlv::AccessUnit(), Dlv::VideoCodecInfo_t(), type); }

TEST(StreamProbe, DecisionsOnFrameTypesAndTime)
{
    const auto B = Au::FRAME_TYPE_B, P = Au::FRAME_TYPE_P, I = Au::FRAME_TYPE_I;
    const struct {
        const char* name;
        // The times are steps, not absolute. In the second case the units come at 0, 100, 301, 301
        // and 301 ms, just past the 300 ms limit for B-frames. In the time-out case they come at
        // 0, 400, 5100 and 5100 ms: the last step is only 4700 ms, so the 5 s cannot be counted
        // from the 400 ms unit.
        std::vector<std::pair<unsigned, Au::FrameType_e>> units; // ms after the previous one, type
        std::vector<std::pair<bool, bool>> deliveries;
        bool finished;
    } cases[] = {
        {"B, I", {{0, B}, {0, I}, {0, P}}, {{true, false}, {true, true}}, true},
        {"I before the B-frame decision is forgotten", {{0, I}, {100, P}, {201, P}, {0, P}, {0, I}},
            {{false, false}, {false, true}}, true},
        {"I, B: the I-frame step needs a later I", {{0, I}, {0, B}, {0, P}, {0, I}}, {{true, false}, {true, true}}, true},
        {"nothing but P-frames: time-out after 5 s", {{0, P}, {400, P}, {4700, P}, {0, P}},
            {{false, false}, {false, false}}, true},
        {"P-frames within 300 ms decide nothing", {{0, P}, {300, P}}, {}, false},
    };
    // Clock, log and parser are new for each case, so no stored codec or elapsed time carries
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::MovedClock clock;
        TestSupport::LogCapture log("qrl.vcustreamparser", true);
        VideoStreamParser parser;
        Deliveries d;
        d.Attach(parser);
        parser.ReceiveStreamCodec(HC_CODEC_AVC);
        for (const auto& u : c.units) {
            // The clock moves before the unit is handed over, so the parser sees the unit at its
            // new time.
            clock.AdvanceUs(u.first * 1000ull);
            parser.ReceiveAccessUnit(Unit(u.second));
        }
        EXPECT_EQ(d.Flags(), c.deliveries);
        for (const auto& i : d.list)
            EXPECT_EQ(i.codec, HC_CODEC_AVC);
        // A finished probe removes its chain at the next fragment and forgets
        // the codec, so the same codec starts a new probe.
        parser.ReceiveFragment(Dlv::Fragment());
        // Without this, a message logged earlier in the case could satisfy or spoil the check
        // below.
        log.Clear();
        parser.ReceiveStreamCodec(HC_CODEC_AVC);
        EXPECT_EQ(log.Contains("codec unchanged"), !c.finished);
    }
}

TEST(StreamProbe, AnnouncementsAndEndOfStream)
{
    TestSupport::MovedClock clock;
    TestSupport::LogCapture log("qrl.vcustreamparser", true);
    VideoStreamParser parser;
    Deliveries d;
    d.Attach(parser);
    // Codec 0 is refused; the same codec twice only logs.
    parser.ReceiveStreamCodec(HC_CODEC_NONE);
    // A new parser answers HC_CODEC_NONE with the same message as a repeated codec.
    EXPECT_TRUE(log.Contains("codec unchanged"));
    parser.ReceiveStreamCodec(static_cast<HcCodec_e>(5));
    EXPECT_TRUE(log.Contains("Ignore Set Up unsupported codec 5"));
    parser.ReceiveStreamCodec(HC_CODEC_AVC);
    log.Clear();
    parser.ReceiveStreamCodec(HC_CODEC_AVC);
    EXPECT_TRUE(log.Contains("codec unchanged"));
    // A codec change during a probe: the new probe publishes the new codec.
    parser.ReceiveStreamCodec(HC_CODEC_HEVC);
    parser.ReceiveAccessUnit(Unit(Au::FRAME_TYPE_B));
    // Exactly one delivery: the B-frame settles the first step, the I-frame step is still open,
    // and the abandoned AVC probe has published nothing. It is an ASSERT because the next line
    // indexes the list.
    ASSERT_EQ(d.list.size(), 1u);
    EXPECT_EQ(d.list[0].codec, HC_CODEC_HEVC);
    // End of stream during a probe: the chain goes, nothing is probed until
    // the next announcement (the stored codec is cleared).
    parser.ReceiveEndOfStream();
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1f};
    parser.ReceiveFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>::Copy(sps, sizeof sps), Dlv::Pcr(), 0));
    log.Clear();
    // HEVC was the last codec announced, so a missing "codec unchanged" shows that the end of
    // stream cleared it.
    parser.ReceiveStreamCodec(HC_CODEC_HEVC);
    EXPECT_FALSE(log.Contains("codec unchanged"));
    // Incomplete codec information is ignored.
    parser.ReceiveCodecInfo(Dlv::VideoCodecInfo_t());
    EXPECT_TRUE(log.Contains("unsupport pic info"));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(StreamProbePeer, ProbeOfFfmpegStreamsThroughTheRingAgreesWithFfprobe)
{
    // Without the external tools the test is skipped, not failed.
    const std::string missing = TestSupport::MissingPeer({"ffmpeg", "ffprobe"});
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    const struct {
        const char* name;
        Sys::Argv encoder;
        HcCodec_e codec;
        unsigned payloadType;
        Dlv::PictureInfo_t::ChromaFormat_e chroma;
        unsigned depth;
    } cases[] = {
        {"avc.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0"}, HC_CODEC_AVC, 96,
            Dlv::PictureInfo_t::CHROMA_FORMAT_420, 8},
        {"avcb.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2"}, HC_CODEC_AVC, 96,
            Dlv::PictureInfo_t::CHROMA_FORMAT_420, 8},
        {"hevc.hevc", {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}, HC_CODEC_HEVC, 97,
            Dlv::PictureInfo_t::CHROMA_FORMAT_420, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempRoot root;
        ASSERT_TRUE(MemDevice::CreateSim());
        const std::string path = root.Dir() + "/" + c.name;
        ASSERT_EQ(TestSupport::MakeTestStream(path, "1280x720", 130, c.encoder), 0);
        std::string probe;
        ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height,pix_fmt,has_b_frames", "-of", "default=nw=1", path},
                      probe),
            0);
        // Each line is split at its first '=', so "width=1280" becomes fields["width"] = "1280";
        // lines without one are dropped.
        std::map<std::string, std::string> fields;
        for (const auto& line : TestSupport::PeerLines(probe))
            if (line.find('=') != std::string::npos)
                fields[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);

        TestSupport::MovedClock clock;
        TestSupport::RegisterModel mem;
        SimBoard::StreamRingWriterModel writer(mem.Model());
        VcuDecoderInput in(mem);
        VideoStreamParser parser;
        Deliveries d;
        d.Attach(parser);
        // All three subscriptions are made before Start, so the parser misses nothing from the
        // first portion.
        in.SubscribeFragment(VcuDecoderInput::FragmentFunctor(&parser, &VideoStreamParser::ReceiveFragment));
        in.SubscribeStreamCodec(VcuDecoderInput::CodecFunctor(&parser, &VideoStreamParser::ReceiveStreamCodec));
        in.SubscribeEndOfStream(VcuDecoderInput::EndOfStreamFunctor(&parser, &VideoStreamParser::ReceiveEndOfStream));
        in.Start();
        // The stream in 22 portions, 100 ms of moved time apart (the stream
        // lasts 2.2 s), each read before the next is written.
        const auto stream = ReadFile(path);
        // The added 1 keeps the step above zero and the count at 22 or below: 1000 bytes give
        // steps of 46, that is 21 full portions and a last one of 34.
        const size_t portion = stream.size() / 22 + 1;
        for (size_t off = 0; off < stream.size(); off += portion) {
            writer.QueueStream(std::vector<uint8_t>(stream.begin() + off,
                                   stream.begin() + std::min(stream.size(), off + portion)),
                c.payloadType);
            while (writer.Pending()) {
                writer.Step();
                // Equal indices mean the reader has caught up with the writer. Waiting here after
                // each step keeps the clock from running ahead of the data.
                ASSERT_TRUE(TestSupport::WaitFor(
                    [&] { return mem.Peek(VcuDecoderInput::RBUF_RD_INDEX_REG) == mem.Peek(VcuDecoderInput::RBUF_WR_INDEX_REG); }));
            }
            // The clock passes 300 ms early in the stream but ends at about 2.2 s, below the 5 s
            // time-out, so iFrameFound has to come from a real I-frame.
            clock.AdvanceUs(100000);
        }
        // Reading stops before the results are examined, as d.list is walked below without its
        // lock.
        in.Stop();
        const auto flags = d.Flags();
        // ffprobe reports a number here, not a yes or no, hence the comparison with 0. A missing
        // field would be an empty string, on which std::stoi throws.
        const bool bFrames = std::stoi(fields["has_b_frames"]) > 0;
        ASSERT_EQ(flags, (std::vector<std::pair<bool, bool>>{{bFrames, false}, {bFrames, true}}));
        // The first delivery is checked as well, so the picture information must be complete
        // before the I-frame step ends.
        for (const auto& i : d.list) {
            EXPECT_EQ(i.codec, c.codec);
            EXPECT_EQ(std::to_string(i.codecInfo.pictureInfo.width), fields["width"]);
            EXPECT_EQ(std::to_string(i.codecInfo.pictureInfo.height), fields["height"]);
            EXPECT_EQ(Dlv::GetPictureChroma(i.codecInfo.pictureInfo.pixelFormat), c.chroma) << fields["pix_fmt"];
            EXPECT_EQ(Dlv::GetPictureBitDepth(i.codecInfo.pictureInfo.pixelFormat), c.depth) << fields["pix_fmt"];
        }
        // Ties the table's depth and chroma to ffprobe's own answer, which confirms that the
        // encoder produced the format the checks above assume.
        EXPECT_EQ(fields["pix_fmt"], c.depth == 10 ? "yuv420p10le" : "yuv420p");
    }
}

} // namespace
