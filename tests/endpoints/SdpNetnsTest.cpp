// The generated SDP descriptions read by FFmpeg's RTP demuxer while the test
// sends the streams they describe, inside a lab namespace (ffprobe joins
// the multicast groups).

#include "SdpFixture.h"

#include "NetnsLab.h"
#include "RealPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace EndpointsTest {
namespace {

// Sends RTP packets from 192.0.2.10 to a group until stopped; the looped
// back copies reach the listeners of this namespace.
class RtpSender {
public:
    using Packets = std::function<std::vector<std::vector<uint8_t>>(uint32_t frame)>;

    RtpSender(const std::string& group, uint16_t port, std::chrono::microseconds period, Packets packets)
    {
        m_Thread = std::thread([=] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, "192.0.2.10", &source.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source));
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &source.sin_addr, sizeof(source.sin_addr));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, group.c_str(), &to.sin_addr);
            for (uint32_t frame = 0; !m_Stop; ++frame) {
                for (const auto& p : packets(frame))
                    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                std::this_thread::sleep_for(period); // the stream's pace
            }
            close(fd);
        });
    }
    ~RtpSender()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// An RTP header (version 2) with the payload type, marker, sequence number
// and time stamp.
std::vector<uint8_t> RtpHeader(uint8_t type, bool marker, uint16_t seq, uint32_t timestamp)
{
    return {0x80, uint8_t(type | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq), uint8_t(timestamp >> 24),
            uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp), 0x12, 0x34, 0x56, 0x78};
}

// ffprobe's view of the first stream of an SDP file, one "key=value" a line.
std::string Probe(const std::string& file)
{
    std::string out;
    TestSupport::RunPeer({"timeout", "30", "ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                          "-select_streams", "0", "-show_entries",
                          "stream=codec_name,sample_rate,channels,width,height,pix_fmt", "-of", "default=nw=1", file},
                         out, true);
    return out;
}

class SdpNetnsTest : public SdpFixture {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        if (!TestSupport::HasPeer("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed";
    }
    // The unit's multicast groups go out (and loop back) on eth0.
    static void RouteMulticast()
    {
        std::string out;
        ASSERT_EQ(TestSupport::RunPeer({"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}, out, true), 0) << out;
    }

    TestSupport::NetnsLab lab;
};

TEST_F(SdpNetnsTest, FfprobeReadsTheAudioFileAndTheRawVideoText)
{
    EXPECT_TRUE(lab.RunInUnit([this] {
        RouteMulticast();
        MakeTransmitter("enc-01", {{"1.1.1.1", "239.10.1.1", "5004", "1"}, {"1.1.2.1", "239.10.1.2", "5008", "1"}});
        // 640x480p60, 4:2:2 at 8 bits: FFmpeg's RFC 4175 depacketiser takes it as raw video.
        Set("videoencodeOutputFormat", "1", "3");
        Set("videoencodeOutputColorDepth", "1", "1");
        BuildGenerator();
        ASSERT_TRUE(Generate());

        {
            // 1 ms of two channels of 24-bit samples a packet.
            RtpSender audio("239.10.1.2", 5008, std::chrono::milliseconds(1), [](uint32_t n) {
                std::vector<uint8_t> p = RtpHeader(97, false, uint16_t(n), n * 48);
                p.resize(p.size() + 48 * 2 * 3, 0x11);
                return std::vector<std::vector<uint8_t>>{p};
            });
            const std::string seen = Probe(server->Root().Host(std::string(SdpController::SDP_DIR) + "audio_enc-01.sdp"));
            EXPECT_NE(seen.find("codec_name=pcm_s24be\nsample_rate=48000\nchannels=2\n"), std::string::npos) << seen;
        }

        // The model's text before it names JPEG XS: the one video path the
        // rows give.
        const std::string video = generator->GetModel().GetVideoMessage();
        EXPECT_EQ(video.find("m=video", video.find("m=video") + 1), std::string::npos) << video;
        server->Root().Write("/raw.sdp", video);
        {
            // One line of 640 pixels (1280 bytes) a packet, 480 a frame.
            RtpSender raw("239.10.1.1", 5004, std::chrono::milliseconds(16), [](uint32_t frame) {
                std::vector<std::vector<uint8_t>> packets;
                for (uint16_t line = 0; line < 480; ++line) {
                    const uint16_t seq = uint16_t(frame * 480 + line);
                    std::vector<uint8_t> p = RtpHeader(112, line == 479, seq, frame * 1500);
                    // Extended sequence number, then one line header: length, line, offset.
                    const uint8_t head[] = {0, 0, 0x05, 0x00, uint8_t(line >> 8), uint8_t(line), 0, 0};
                    p.insert(p.end(), head, head + sizeof(head));
                    p.resize(p.size() + 1280, 0x80);
                    packets.push_back(p);
                }
                return packets;
            });
            const std::string seen = Probe(server->Root().Host("/raw.sdp"));
            EXPECT_NE(seen.find("codec_name=rawvideo\nwidth=640\nheight=480\npix_fmt=uyvy422\n"), std::string::npos)
                << seen << video;
        }
        TearDown();
    }));
}

} // namespace
} // namespace EndpointsTest
