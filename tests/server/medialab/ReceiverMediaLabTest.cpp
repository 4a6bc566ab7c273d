// A receiver's server in a lab host takes what a real RTP sender (ffmpeg in
// the peer host) sends to the group its IPMX input is set to: the HDMI
// output shows the decoded pictures, the input rate follows the bytes that
// arrive, and another group or a left group stops the pictures and the
// rates. Configured only through the client protocol.

#include "ReceiverLab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ServerTest::WaitFor;

const char* const SHOWN_FILE = "/sim/hdmi-output/frames";
const char* const PICTURE_FILE = "/sim/hdmi-output/frame.png";
const char* const VIDEO_ROW = ".2.1.1.1"; // IP group 2 (AVC/HEVC), path 1, video
const char* const GROUP_A = "239.192.9.1";
const char* const GROUP_B = "239.192.9.2";
const char* const PORT = "5020";
// The sender's rate: the input rate must come out near it.
constexpr unsigned long SENT_RATE = 400000;

struct Codec {
    const char* name;
    Sys::Argv encoder;
    const char* payloadType;
};

void PrintTo(const Codec& codec, std::ostream* out)
{
    *out << codec.name;
}

// The second stream's picture: one colour, which the output and the
// preview must show.
const char* const COLOUR = "0x3366cc";
const int COLOUR_RGB[3] = {0x33, 0x66, 0xcc};

struct Rgb {
    double c[3] = {-1, -1, -1};
};

std::ostream& operator<<(std::ostream& out, const Rgb& rgb)
{
    return out << "rgb(" << rgb.c[0] << ", " << rgb.c[1] << ", " << rgb.c[2] << ")";
}

// The mean colour of a picture file as ffmpeg decodes it (scaled down);
// negative when it cannot be read.
Rgb MeanColour(const std::string& file)
{
    std::string raw;
    Rgb mean;
    if (TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", file, "-vf", "scale=64:48", "-frames:v", "1", "-f",
                              "rawvideo", "-pix_fmt", "rgb24", "-"},
                             raw) != 0 ||
        raw.size() != 64 * 48 * 3)
        return mean;
    double sum[3] = {0, 0, 0};
    for (size_t i = 0; i < raw.size(); ++i)
        sum[i % 3] += static_cast<unsigned char>(raw[i]);
    for (int k = 0; k < 3; ++k)
        mean.c[k] = sum[k] / (64 * 48);
    return mean;
}

bool Near(const Rgb& rgb, double tolerance)
{
    for (int k = 0; k < 3; ++k)
        if (rgb.c[k] < COLOUR_RGB[k] - tolerance || rgb.c[k] > COLOUR_RGB[k] + tolerance)
            return false;
    return true;
}

const Codec AVC{"avc", {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-x264-params",
                        "nal-hrd=cbr"},
                "96"};
const Codec HEVC{"hevc", {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency"}, "97"};

// Width and height of a PNG file's header; 0 x 0 when it is none.
std::pair<unsigned, unsigned> PngSize(const std::string& bytes)
{
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto word = [&](size_t at) {
        unsigned v = 0;
        for (size_t i = at; i < at + 4; ++i)
            v = v << 8 | static_cast<unsigned char>(bytes[i]);
        return v;
    };
    return {word(16), word(20)};
}

class ReceiverMediaLabTest : public MediaLabTest::ReceiverLab, public ::testing::WithParamInterface<Codec> {
protected:
    ReceiverMediaLabTest() : ReceiverLab("media-rx") {}

    // ffmpeg in the peer host sends the pictures of a libavfilter source,
    // coded with the codec, to group and port as RTP (bounded in time).
    void Send(const Codec& codec, const char* group, const std::string& source)
    {
        Sys::Argv argv{"/usr/bin/timeout", "90", "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f",
                       "lavfi", "-i", source + ":rate=25", "-t", "80"};
        argv.insert(argv.end(), codec.encoder.begin(), codec.encoder.end());
        const std::string rate = std::to_string(SENT_RATE);
        argv.insert(argv.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", "25", "-bf", "0",
                                 "-pix_fmt", "yuv420p", "-an", "-f", "rtp", "-payload_type", codec.payloadType,
                                 std::string("rtp://") + group + ":" + PORT + "?ttl=1&pkt_size=1200"});
        senders.push_back(lab.Start("peer", argv, dir + "/sender" + std::to_string(senders.size()) + ".log"));
    }

    unsigned long Shown()
    {
        const std::string text = ServerTest::ReadFile(unit->root + SHOWN_FILE);
        return text.empty() ? 0 : std::stoul(text);
    }
    unsigned long Number(const std::string& path)
    {
        const std::string text = unit->Get(path);
        return text.empty() ? 0 : std::stoul(text);
    }
    // True once more than count further pictures were shown.
    bool MoreShown(unsigned long count, int limitMs = 30000)
    {
        const unsigned long from = Shown();
        return WaitFor([&] { return Shown() > from + count; }, limitMs);
    }
    // True once no picture was shown for two seconds.
    bool ShowsNothing()
    {
        return WaitFor(
            [&] {
                const unsigned long before = Shown();
                std::this_thread::sleep_for(std::chrono::seconds(2));
                return Shown() == before;
            },
            30000);
    }
    std::pair<unsigned, unsigned> PictureSize()
    {
        return PngSize(ServerTest::ReadFile(unit->root + PICTURE_FILE));
    }
    std::string Explain()
    {
        return "shown " + std::to_string(Shown()) + ", rate " + unit->Get("videodecodeInBitrateStatus.1") +
               ", decoder " + unit->Get("videodecodeStatus.1") + ", connection " +
               unit->Get(std::string("ipmxinputConnectionStatus") + VIDEO_ROW);
    }
};

TEST_P(ReceiverMediaLabTest, ShowsTheStreamOfItsGroupUntilItLeavesIt)
{
    const Codec& codec = GetParam();
    const std::string row = VIDEO_ROW;
    ASSERT_TRUE(unit->Set("inputselectionPrimary.0=3"));
    ASSERT_TRUE(unit->Set("inputselectionIpGroup.0=2"));
    ASSERT_TRUE(unit->Ctl({"set", "ipmxinputIpAddress" + row + "=" + GROUP_A, "ipmxinputPort" + row + "=" + PORT})
                    .status == 0);
    Send(codec, GROUP_A, "testsrc2=size=320x240");
    Send(codec, GROUP_B, std::string("color=c=") + COLOUR + ":size=160x128");

    // The stream of its group is decoded and shown, picture after picture.
    ASSERT_TRUE(WaitFor([&] { return Shown() > 0; }, 60000)) << Explain();
    EXPECT_TRUE(MoreShown(25)) << Explain();
    EXPECT_TRUE(WaitFor([&] { return PictureSize() == std::make_pair(320u, 240u); })) << Explain();
    EXPECT_TRUE(unit->WaitValue("ipmxinputConnectionStatus" + row, "1")) << Explain();
    EXPECT_TRUE(unit->WaitValue("videodecodeStatus.1", "1")) << Explain();
    // The input rate is what arrives: near the sender's rate.
    EXPECT_TRUE(WaitFor([&] {
        const unsigned long rate = Number("videodecodeInBitrateStatus.1");
        return rate > SENT_RATE / 2 && rate < SENT_RATE * 2;
    })) << Explain();

    // Another stream: the other group's pictures, and only them.
    ASSERT_TRUE(unit->Set("ipmxinputIpAddress" + row + "=" + GROUP_B));
    EXPECT_TRUE(WaitFor([&] { return PictureSize() == std::make_pair(160u, 128u); }, 30000)) << Explain();
    EXPECT_TRUE(MoreShown(25)) << Explain();
    EXPECT_TRUE(Near(MeanColour(unit->root + PICTURE_FILE), 6)) << MeanColour(unit->root + PICTURE_FILE);

    // The group left: no more pictures, and no rate.
    ASSERT_TRUE(unit->Set("ipmxinputState" + row + "=2"));
    EXPECT_TRUE(ShowsNothing()) << Explain();
    EXPECT_TRUE(unit->WaitValue("videodecodeInBitrateStatus.1", "0")) << Explain();
    EXPECT_TRUE(unit->WaitValue("ipmxinputConnectionStatus" + row, "2")) << Explain();

    // Joined again: pictures again.
    ASSERT_TRUE(unit->Set("ipmxinputState" + row + "=1"));
    EXPECT_TRUE(MoreShown(25)) << Explain();
}

INSTANTIATE_TEST_SUITE_P(Codecs, ReceiverMediaLabTest, ::testing::Values(AVC, HEVC),
                         [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

} // namespace
