// MPEG-TS over UDP to the test's own socket on 127.0.0.1, checked with
// ffprobe; the access units are a real H.264 stream made by ffmpeg.

#include "LogCapture.h"
#include "RealPeer.h"
#include "StreamChecks.h"
#include "TempRoot.h"
#include "codecs/MpegIpOutput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using Bytes = StreamChecks::Bytes;
using StreamChecks::UdpSink;

// Access units of a short 320x240 test-pattern stream, made by ffmpeg and
// split into units by libavformat's elementary-stream demuxer.
std::vector<Bytes> MakeAccessUnits(const TestSupport::TempRoot& root, const char* encoder, const char* format)
{
    // The format name doubles as the file extension and, below, as the name of the demuxer that
    // reads the file back.
    const std::string path = root.Host(std::string("/stream.") + format);
    std::string out;
    // Thirty frames at 30 per second make one second of video. With -bf 0 there are no B pictures,
    // so decode order is presentation order and a test may number the units in the order they are
    // read.
    const int rc = TestSupport::RunPeer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
        "-frames:v", "30", "-c:v", encoder, "-pix_fmt", "yuv420p", "-bf", "0", "-f", format, "-y", path}, out);
    std::vector<Bytes> units;
    // Each failure here returns an empty list instead of failing a test; the count checked in
    // SetUp turns it into a failure.
    if (rc != 0)
        return units;
    AVFormatContext* in = nullptr;
    // An elementary stream has no container to describe it, so the demuxer is named instead of
    // probed for. On failure avformat_open_input frees the context itself, so this return has
    // nothing to release.
    if (avformat_open_input(&in, path.c_str(), av_find_input_format(format), nullptr) < 0)
        return units;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) >= 0) {
        // The bytes are copied out first because av_packet_unref gives up the packet's buffer
        // before the next read.
        units.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&in);
    return units;
}


// Size and rate match the stream MakeAccessUnits makes; only the bit rate is left to the caller.
Dlv::VideoEncoder::VideoEncoderConfig_t Config(uint64_t bitrate)
{
    Dlv::VideoEncoder::VideoEncoderConfig_t config;
    config.targetBitrate = bitrate;
    config.profile = Dlv::VideoCodecInfo_t::PROFILE_AVC_HIGH;
    config.level = Dlv::VideoCodecInfo_t::LEVEL_3;
    config.pictureInfo.width = 320;
    config.pictureInfo.height = 240;
    config.pictureInfo.frameRateNum = 30;
    config.pictureInfo.frameRateDen = 1;
    config.pictureInfo.pixelFormat.format = Dlv::PictureInfo_t::PIXEL_FORMAT_NV12;
    return config;
}

// A microsecond time stamp that converts to the 90 kHz tick count.
Dlv::Pcr Ticks(uint64_t ticks)
{
    // Rounds up, so that a conversion back that cuts off the fraction lands on the same tick. One
    // tick is 11.1 microseconds: 12 gives 12 * 9 / 100 = 1 again, while 11 would give 0.
    return Dlv::Pcr((ticks * 100 + 8) / 9);
}

// An access unit decoded when it is presented unless a decode time is given.
Dlv::VideoAccessUnit Unit(const Bytes& data, const Dlv::Pcr& pts, const Dlv::Pcr& dts = Dlv::Pcr())
{
    // The default decode time is an invalid Pcr, and IsValid tells it from a given one, so a real
    // decode time of any value can be passed.
    return Dlv::VideoAccessUnit(
        Dlv::AccessUnit(ZQ::CSlice<uint8_t>::Copy(data.data(), data.size()), pts, dts.IsValid() ? dts : pts),
        Dlv::VideoCodecInfo_t());
}

// The rate at which the transport stream's bytes pass, from its first and
// last program clock references (bit/s).
double MuxRate(const std::vector<Bytes>& datagrams)
{
    // Datagrams are joined first, so that byte positions count through the whole stream and not
    // from the start of each datagram.
    Bytes ts;
    for (const Bytes& d : datagrams)
        ts.insert(ts.end(), d.begin(), d.end());
    struct Mark {
        size_t pos;
        uint64_t pcr;
    };
    std::vector<Mark> marks;
    for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
        const uint8_t* p = &ts[pos];
        // A packet counts only if it starts with the sync byte 0x47, has an adaptation field
        // (0x20) of at least 7 bytes, one for flags and six for the clock, and has the flag that
        // says the clock is there (0x10).
        if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
            continue;
        // The clock's base is 33 bits at 90 kHz: four whole bytes and the top bit of p[10]. The
        // 9-bit extension counts the 300 steps of 27 MHz within one base tick, so base * 300 plus
        // extension is in 27 MHz units.
        const uint64_t base = uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 | uint64_t{p[8]} << 9 | uint64_t{p[9]} << 1 | p[10] >> 7;
        marks.push_back({pos + 11, base * 300 + ((p[10] & 1u) << 8 | p[11])});
    }
    // One mark spans no time. The 0 returned lies far outside the tolerance of the test that asks
    // for the rate.
    if (marks.size() < 2)
        return 0;
    // Bytes between the marks, times 8, over their time in 27 MHz ticks: 37500 bytes in 2700000
    // ticks, a tenth of a second, are 3000000 bit/s. The fixed 11 in each position cancels out.
    // The clock must not wrap between the two marks.
    return (marks.back().pos - marks.front().pos) * 8.0 * 27e6 / static_cast<double>(marks.back().pcr - marks.front().pcr);
}

// Gives each test its own directory and a freshly made set of 30 access units.
struct MpegIpOutputTest : ::testing::Test {
    TestSupport::TempRoot root;
    std::vector<Bytes> units;

    void SetUp() override
    {
        const std::string missing = TestSupport::MissingPeer({"ffprobe", "ffmpeg"});
        // A skip in SetUp keeps the test body from running, so a machine without the tools reports
        // a skip and not a failure.
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
        units = MakeAccessUnits(root, "libx264", "h264");
        // A fatal failure here also stops the test body, so the tests may index units up to 29
        // without checking.
        ASSERT_EQ(units.size(), 30u);
    }
};

TEST_F(MpegIpOutputTest, SendsTheStreamAsTransportStreamDatagramsAtTheMuxRate)
{
    UdpSink sink;
    TestSupport::LogCapture log("qrl.vcuipout");
    MpegIpOutput out;
    out.Configure(Config(1000000), AV_CODEC_ID_H264);
    ASSERT_EQ(out.OpenOutput(sink.Url()), 0);
    // Stamps start at 10 seconds (900000 ticks) and advance 3000 ticks, one frame at 30 per
    // second.
    for (size_t i = 0; i < units.size(); ++i)
        out.ReceiveAccessUnit(Unit(units[i], Ticks(900000 + i * 3000)));
    // The output is closed before the datagrams and the log are looked at, so that whatever
    // closing sends or logs is judged too.
    EXPECT_EQ(out.CloseOutput(), 0);
    const std::vector<Bytes> datagrams = sink.Finish(root.Host("/out.ts"));
    EXPECT_EQ(log.Count("Error"), 0u);

    ASSERT_GT(datagrams.size(), 10u);
    // 1316 bytes are seven transport packets of 188. Only the last datagram may be shorter, and it
    // must still hold whole packets.
    for (size_t i = 0; i + 1 < datagrams.size(); ++i)
        ASSERT_EQ(datagrams[i].size(), 1316u) << "datagram " << i;
    EXPECT_EQ(datagrams.back().size() % 188, 0u);
    // The configured 1000000 bit/s plus 2000000 makes the expected rate; the tolerance is one
    // percent.
    EXPECT_NEAR(MuxRate(datagrams), 3000000.0, 30000.0) << "2 Mbit/s above the video bit rate";

    std::string out1;
    ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "stream=codec_name,width,height", "-of", "default=nw=1", root.Host("/out.ts")}, out1), 0);
    // The stream, listed once under its program and once on its own.
    EXPECT_EQ(TestSupport::PeerLines(out1), (std::vector<std::string>{"codec_name=h264", "width=320", "height=240", "codec_name=h264",
        "width=320", "height=240"}));
    // Counting makes ffprobe read the file to its end: 30 packets for 30 units shows that none was
    // lost, split or joined. The number comes twice for the same reason as the lines above.
    std::string out2;
    ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
        "-show_entries", "stream=nb_read_packets", "-of", "default=nw=1:nk=1", root.Host("/out.ts")}, out2), 0);
    EXPECT_EQ(TestSupport::PeerLines(out2), (std::vector<std::string>{"30", "30"}));
}

TEST_F(MpegIpOutputTest, TimeStampsKeepIncreasingAcrossTheWrapOfTheMpegClock)
{
    UdpSink sink;
    TestSupport::LogCapture log("qrl.vcuipout", true);
    MpegIpOutput out;
    out.Configure(Config(1000000), AV_CODEC_ID_H264);
    ASSERT_EQ(out.OpenOutput(sink.Url()), 0);
    const uint64_t wrap = 1ull << 33;
    std::vector<uint64_t> ticks;
    // Ten stamps, from 2^33 - 27591 up to 2^33 - 591; one more step would pass the wrap.
    for (uint64_t t = wrap - 591 - 9 * 3000; t < wrap; t += 3000)
        ticks.push_back(t); // the last is 2^33 - 591
    // The other twenty start over at 500. The step back is 2^33 - 1091, well beyond the 2^32 at
    // which a step counts as a wrap.
    for (uint64_t t = 500; ticks.size() < units.size(); t += 3000)
        ticks.push_back(t);
    // A small step back is written as it is.
    for (size_t i = 0; i < units.size(); ++i)
        out.ReceiveAccessUnit(Unit(units[i], Ticks(ticks[i])));
    out.CloseOutput();
    sink.Finish(root.Host("/wrap.ts"));

    // One message for twenty units after the wrap: those that follow keep the offset without being
    // taken for new wraps. The message carries the first moved stamp, 500 plus the loop value.
    EXPECT_EQ(log.Count("Loop PTS"), 1u);
    EXPECT_EQ(log.Count("Loop PTS " + std::to_string(500 + MpegIpOutput::PTS_LOOP_VALUE)), 1u);
    EXPECT_EQ(log.Count("Error muxing packet"), 0u);

    std::string probe;
    ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "packet=pts", "-of", "default=nw=1:nk=1", root.Host("/wrap.ts")}, probe), 0);
    const std::vector<std::string> pts = TestSupport::PeerLines(probe);
    ASSERT_EQ(pts.size(), units.size());
    // Strictly less: two equal stamps in a row fail as well.
    for (size_t i = 1; i < pts.size(); ++i)
        EXPECT_LT(std::stoll(pts[i - 1]), std::stoll(pts[i])) << "packet " << i;
}

// Presentation and decode time of a unit, 90 kHz.
struct Stamp {
    uint64_t pts, dts;
    bool operator==(const Stamp& o) const { return pts == o.pts && dts == o.dts; }
};

// Checks the stamp arithmetic alone, without socket or muxer, so it needs neither ffmpeg nor the
// fixture.
TEST(MpegTimeStamps, OnlyAWrapOfTheClockMovesTheTimeStamps)
{
    constexpr uint64_t T = 3000; // a frame's time
    constexpr uint64_t LOOP = MpegTimeStamps::PTS_LOOP_VALUE;
    constexpr uint64_t FAR = 1ull << 32;
    struct Case {
        const char* what;
        std::vector<Stamp> given;
        std::vector<Stamp> written;
        size_t wraps;
    };
    // The border is tried from both sides: from 2^32 + 3000 down to 3001 is a step of 2^32 - 1 and
    // stays as given, down to 3000 is 2^32 and gets LOOP added. In the last case the two times of
    // one unit are moved separately, yet only one wrap is counted.
    const Case cases[] = {
        {"B pictures: the presentation steps back, the decode time goes on",
            {{T, 0}, {4 * T, T}, {2 * T, 2 * T}, {3 * T, 3 * T}}, {{T, 0}, {4 * T, T}, {2 * T, 2 * T}, {3 * T, 3 * T}},
            0},
        {"a small step back", {{2 * T, 2 * T}, {T, T}, {3 * T, 3 * T}}, {{2 * T, 2 * T}, {T, T}, {3 * T, 3 * T}}, 0},
        {"a step back of 2^32 - 1, the longest that is none", {{FAR + T, FAR + T}, {T + 1, T + 1}},
            {{FAR + T, FAR + T}, {T + 1, T + 1}}, 0},
        {"a step back of 2^32 is a wrap; later units keep the offset",
            {{FAR + T, FAR + T}, {T, T}, {2 * T, 2 * T}}, {{FAR + T, FAR + T}, {T + LOOP, T + LOOP},
            {2 * T + LOOP, 2 * T + LOOP}}, 1},
        {"the clock's wrap", {{(1ull << 33) - 591, (1ull << 33) - 591}, {500, 500}},
            {{(1ull << 33) - 591, (1ull << 33) - 591}, {500 + LOOP, 500 + LOOP}}, 1},
        {"the presentation time wraps before its decode time", {{(1ull << 33) - 591, (1ull << 33) - 591},
            {T, (1ull << 33) - 591 + T}, {2 * T, 2 * T}}, {{(1ull << 33) - 591, (1ull << 33) - 591},
            {T + LOOP, (1ull << 33) - 591 + T}, {2 * T + LOOP, 2 * T + LOOP}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The offset lasts from unit to unit, so each case needs its own object.
        MpegTimeStamps stamps;
        std::vector<Stamp> written;
        size_t wraps = 0;
        // Taken by value because Place changes both times in place and the case table is const.
        for (Stamp s : c.given) {
            wraps += stamps.Place(s.pts, s.dts);
            written.push_back(s);
        }
        EXPECT_TRUE(written == c.written);
        EXPECT_EQ(wraps, c.wraps);
    }
}

TEST_F(MpegIpOutputTest, PacketsCarryThePresentationAndDecodeTimes)
{
    constexpr uint64_t BASE = 900000;
    constexpr uint64_t T = 3000;
    constexpr uint64_t WRAP = 1ull << 33;
    struct Case {
        const char* what;
        std::vector<Stamp> given;
        // As ffprobe reads them, but for the muxer's delay added to all (none: not read).
        std::vector<Stamp> written;
    };
    // Units are listed in decode order. In the first case the decode time rises by 3000 each time,
    // while the presentation time goes 900000, 909000, 903000, 906000.
    const Case cases[] = {
        {"B pictures: the presentation steps back, the decode time goes on",
            {{BASE, BASE - T}, {BASE + 3 * T, BASE}, {BASE + T, BASE + T}, {BASE + 2 * T, BASE + 2 * T},
                {BASE + 6 * T, BASE + 3 * T}, {BASE + 4 * T, BASE + 4 * T}, {BASE + 5 * T, BASE + 5 * T}},
            {{BASE, BASE - T}, {BASE + 3 * T, BASE}, {BASE + T, BASE + T}, {BASE + 2 * T, BASE + 2 * T},
                {BASE + 6 * T, BASE + 3 * T}, {BASE + 4 * T, BASE + 4 * T}, {BASE + 5 * T, BASE + 5 * T}}},
        // Refused as a presentation before its decode time if taken as it is.
        {"the presentation time wraps before its decode time",
            {{WRAP - 2 * T, WRAP - 2 * T}, {T, WRAP - T}, {2 * T, 2 * T}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UdpSink sink;
        TestSupport::LogCapture log("qrl.vcuipout");
        MpegIpOutput out;
        out.Configure(Config(1000000), AV_CODEC_ID_H264);
        ASSERT_EQ(out.OpenOutput(sink.Url()), 0);
        // Only the stamps are reordered; the payload is still the stream without B pictures, which
        // does not matter for reading times back.
        for (size_t i = 0; i < c.given.size(); ++i)
            out.ReceiveAccessUnit(Unit(units[i], Ticks(c.given[i].pts), Ticks(c.given[i].dts)));
        out.CloseOutput();
        sink.Finish(root.Host("/stamps.ts"));
        EXPECT_EQ(log.Count("Error muxing packet"), 0u);
        if (c.written.empty())
            continue;
        const StreamChecks::TsTimes ts = StreamChecks::ReadTsTimes(root.Host("/stamps.ts"));
        // Must stop the test on a mismatch, since the next line reads the first packet.
        ASSERT_EQ(ts.packets.size(), c.written.size());
        // The muxer shifts all times by one amount, measured here on the first presentation time.
        // That makes the first presentation check below trivial, but its decode time and all later
        // packets are still really tested.
        const int64_t delay = ts.packets[0].first - static_cast<int64_t>(c.written[0].pts);
        for (size_t i = 0; i < ts.packets.size(); ++i) {
            EXPECT_EQ(ts.packets[i].first - delay, static_cast<int64_t>(c.written[i].pts)) << "packet " << i;
            EXPECT_EQ(ts.packets[i].second - delay, static_cast<int64_t>(c.written[i].dts)) << "packet " << i;
        }
    }
}

TEST_F(MpegIpOutputTest, AStreamOpenedAgainMarksItsBreakForTheReceiver)
{
    UdpSink sink;
    TestSupport::LogCapture log("qrl.vcuipout");
    // One object serves both rounds, so anything the first stream leaves behind in it would show
    // in the second.
    MpegIpOutput out;
    // Two streams one after the other, as a rebuilt pipeline sends them.
    for (size_t half = 0; half < 2; ++half) {
        out.Configure(Config(1000000), AV_CODEC_ID_H264);
        ASSERT_EQ(out.OpenOutput(sink.Url()), 0);
        // Units 0 to 14, then 15 to 29. The time stamps run on across the break, 942000 to 945000,
        // so only the reopening itself can disturb the receiver.
        for (size_t i = half * 15; i < half * 15 + 15; ++i)
            out.ReceiveAccessUnit(Unit(units[i], Ticks(900000 + i * 3000)));
        out.CloseOutput();
    }
    sink.Finish(root.Host("/twice.ts"));
    EXPECT_EQ(log.Count("Error"), 0u);
    // In a transport stream a jump of a packet counter that is not announced as a discontinuity
    // reads as lost data, so the reader must have had nothing to say about the joined file.
    const StreamChecks::TsTimes ts = StreamChecks::ReadTsTimes(root.Host("/twice.ts"));
    EXPECT_EQ(ts.packets.size(), 30u);
    EXPECT_EQ(ts.said, std::vector<std::string>()) << "no packet taken for corrupt";
}

TEST(MpegIpOutput, OpensNothingButAUdpPeer)
{
    TestSupport::TempRoot root;
    const std::string file = root.Host("/victim.ts");
    // Other schemes and plain paths come first, then a missing or empty port, an empty host, ports
    // outside 1 to 65535 or with letters behind, a user part, and a scheme in capitals or with one
    // slash.
    const std::string urls[] = {"file:" + file, file, "tcp://127.0.0.1:9", "pipe:1", "http://127.0.0.1:9/x",
        "udp://127.0.0.1", "udp://127.0.0.1:", "udp://:1234", "udp://127.0.0.1:0", "udp://127.0.0.1:65536",
        "udp://127.0.0.1:12a", "udp://user@127.0.0.1:1234", "UDP://127.0.0.1:1234", "udp:/127.0.0.1:1234"};
    for (const std::string& url : urls) {
        TestSupport::LogCapture log("qrl.vcuipout");
        MpegIpOutput out;
        out.Configure(Config(1000000), AV_CODEC_ID_H264);
        EXPECT_EQ(out.OpenOutput(url), -1) << url;
        // A refusal is logged exactly once.
        EXPECT_EQ(log.Lines().size(), 1u) << url;
        // Units after a failed open are ignored.
        out.ReceiveAccessUnit(Unit(Bytes(100, 1), Dlv::Pcr(1000)));
        // Closing an output that never opened counts as success.
        EXPECT_EQ(out.CloseOutput(), 0);
    }
    EXPECT_FALSE(root.Exists("/victim.ts")) << "nothing was written";

    // An option after the port, a host name and the highest port, 65535, are accepted. Only the
    // URL check is called here, so nothing is opened.
    const std::string accepted[] = {"udp://127.0.0.1:1234", "udp://127.0.0.1:1234?ttl=1", "udp://localhost:65535"};
    for (const std::string& url : accepted)
        EXPECT_TRUE(MpegIpOutput::IsUdpUrl(url)) << url;
}

} // namespace
