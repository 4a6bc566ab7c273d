#pragma once
// What the codec tests check of a stream with the real peers: ffprobe's
// view of its stream and frames, ffmpeg's PSNR against raw source frames,
// and a UDP socket on the loopback that collects what an output sends.

#include "RealPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace StreamChecks {

using Bytes = std::vector<uint8_t>;

struct Probe {
    std::map<std::string, std::string> stream;
    std::vector<bool> keyFrames;
    std::string pictTypes;
};

inline Probe RunProbe(const std::string& file)
{
    Probe p;
    std::string out;
    EXPECT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,width,height,pix_fmt,profile", "-of", "default=noprint_wrappers=1", file},
                  out),
        0);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            p.stream[line.substr(0, eq)] = line.substr(eq + 1);
    }
    out.clear();
    EXPECT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "frame=key_frame,pict_type", "-of", "csv=p=0", file},
                  out),
        0);
    std::istringstream frames(out);
    while (std::getline(frames, line)) {
        if (line.size() < 3)
            continue;
        p.keyFrames.push_back(line[0] == '1');
        p.pictTypes.push_back(line[2]);
    }
    return p;
}

inline std::vector<unsigned> KeyIndices(const Probe& p)
{
    std::vector<unsigned> keys;
    for (unsigned i = 0; i < p.keyFrames.size(); ++i)
        if (p.keyFrames[i])
            keys.push_back(i);
    return keys;
}

// What ffprobe reads of a transport stream's video: each packet's
// presentation and decode time (90 kHz) in the stream's order, each decoded
// frame's presentation time in display order, and every other line it says
// (at warning level: "Packet corrupt" for a broken continuity counter).
struct TsTimes {
    std::vector<std::pair<int64_t, int64_t>> packets;
    std::vector<int64_t> frames;
    std::vector<std::string> said;
};

inline TsTimes ReadTsTimes(const std::string& file)
{
    TsTimes t;
    for (const char* entries : {"packet=pts,dts", "frame=pts"}) {
        std::string out;
        EXPECT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "warning", "-select_streams", "v:0", "-show_entries", entries,
                      "-of", "csv=p=0", file}, out, true),
            0);
        // A packet's line may end in empty fields of its side data.
        for (const std::string& line : TestSupport::PeerLines(out)) {
            long long a = 0, b = 0;
            const bool number = !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-');
            if (number && entries[0] == 'p' && std::sscanf(line.c_str(), "%lld,%lld", &a, &b) == 2)
                t.packets.emplace_back(a, b);
            else if (number && entries[0] == 'f' && std::sscanf(line.c_str(), "%lld", &a) == 1)
                t.frames.push_back(a);
            else
                t.said.push_back(line);
        }
    }
    return t;
}

// The mean PSNR of the stream against the source's raw planar frames.
inline double Psnr(const std::string& file, const std::string& source, const char* pixFmt, const std::string& stats)
{
    std::string out;
    const int rc = TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", pixFmt,
        "-s", "640x480", "-i", source, "-lavfi",
        "[0:v]settb=AVTB,setpts=N/60/TB[a];[1:v]settb=AVTB,setpts=N/60/TB[b];[a][b]psnr=stats_file=" + stats, "-f", "null", "-"}, out);
    EXPECT_EQ(rc, 0);
    std::ifstream in(stats);
    std::string line;
    double sum = 0;
    int n = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("psnr_avg:");
        if (at == std::string::npos)
            continue;
        const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
        sum += value == "inf" ? 100.0 : std::stod(value);
        ++n;
    }
    return n ? sum / n : 0.0;
}

// The test's UDP socket on 127.0.0.1: collects the datagrams on a thread of
// its own while the output sends, at most MAX_BYTES of them. A sender gone
// wrong (a muxer filling a jump of its clock with padding) would send without
// end: past the bound the sink closes its socket, so that a sender connected
// through Url() fails at its next datagrams, and Finish fails the test.
struct UdpSink {
    static constexpr size_t MAX_BYTES = 64u << 20;
    static constexpr size_t MAX_DATAGRAMS = 65536;

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::vector<Bytes> datagrams;
    size_t bytes = 0;
    bool overflowed = false;
    std::thread reader;

    UdpSink()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        timeval tv{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        reader = std::thread([this] {
            uint8_t buf[65536];
            while (!stop) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0 && !Take(buf, n))
                    break;
            }
        });
    }
    ~UdpSink()
    {
        stop = true;
        reader.join();
        if (fd >= 0)
            close(fd);
    }
    // connect=1: the sender learns that the port is closed.
    std::string Url() const { return "udp://127.0.0.1:" + std::to_string(port) + "?connect=1"; }
    // Stops collecting and writes the stream received to a file. On the
    // loopback a datagram sent is in the socket once the send returned, so
    // what the reader did not take yet is drained here.
    std::vector<Bytes> Finish(const std::string& path)
    {
        stop = true;
        reader.join();
        reader = std::thread([] {});
        uint8_t buf[65536];
        for (ssize_t n; fd >= 0 && (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0 && Take(buf, n);) {}
        EXPECT_FALSE(overflowed) << "the sender sent more than " << MAX_BYTES << " bytes or " << MAX_DATAGRAMS
                                 << " datagrams";
        Snapshot(path);
        return datagrams;
    }
    // Writes what came so far to a file while the sink goes on collecting.
    void Snapshot(const std::string& path)
    {
        std::lock_guard<std::mutex> g(lock);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        for (const Bytes& d : datagrams)
            file.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }

private:
    std::mutex lock; // datagrams, while the reader runs

    // Keeps a datagram received while the bound allows; past it closes the
    // socket and returns false.
    bool Take(const uint8_t* buf, ssize_t n)
    {
        std::lock_guard<std::mutex> g(lock);
        if (bytes + static_cast<size_t>(n) > MAX_BYTES || datagrams.size() >= MAX_DATAGRAMS) {
            overflowed = true;
            close(fd);
            fd = -1;
            return false;
        }
        bytes += static_cast<size_t>(n);
        datagrams.emplace_back(buf, buf + n);
        return true;
    }
};

} // namespace StreamChecks
