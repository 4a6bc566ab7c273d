#pragma once
// A decoder engine on a simulated board with the streams to feed it: AVC and
// HEVC files made by ffmpeg (the real peer), cut into fragments as the ring
// reader hands them on, and the pictures' planes read back from the
// simulated DDR by physical address.

#include "LogCapture.h"
#include "RealPeer.h"
#include "TempRoot.h"
#include "codecs/VcuDecoder.h"
#include "codecs/VcuPicture.h"
#include "hal/MemDevice.h"
#include "vcu/TestHooks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string Md5Hex(const std::vector<uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

class DecoderBench {
public:
    explicit DecoderBench(Vcu::Codec_e codec = Vcu::CODEC_AVC)
        : m_Log(codec == Vcu::CODEC_AVC ? "qrl.vcuavcdecoder" : "qrl.vcuhevcdecoder", true)
    {
        EXPECT_TRUE(MemDevice::CreateSim());
        Vcu::ClearFailures();
    }
    ~DecoderBench()
    {
        Vcu::ClearFailures();
        if (m_Ddr >= 0)
            close(m_Ddr);
    }

    LogCapture& Log() { return m_Log; }
    const TempRoot& Root() const { return m_Root; }

    // A stream of frames of testsrc2 (1280x720 at 60 frames a second) made
    // with the encoder arguments; empty (with a message) when ffmpeg fails.
    std::vector<uint8_t> MakeStream(const std::string& name, const std::vector<std::string>& encoder,
        int frames = 8)
    {
        const std::string path = m_Root.Dir() + "/" + name;
        Sys::Argv argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60",
            "-frames:v", std::to_string(frames)};
        argv.insert(argv.end(), encoder.begin(), encoder.end());
        argv.push_back(path);
        std::string output;
        if (RunPeer(argv, output) != 0) {
            ADD_FAILURE() << "ffmpeg could not make " << name << ": " << output;
            return {};
        }
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // The MD5 of each frame as ffmpeg decodes the file, in display order.
    std::vector<std::string> FrameMd5s(const std::string& name)
    {
        std::string output;
        EXPECT_EQ(RunPeer({"ffmpeg", "-v", "error", "-i", m_Root.Dir() + "/" + name, "-f", "framemd5", "-"}, output), 0);
        std::vector<std::string> md5s;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            md5s.push_back(line.substr(line.rfind(',') + 1));
            md5s.back().erase(0, md5s.back().find_first_not_of(' '));
        }
        return md5s;
    }

    // Cuts the stream into fragments of 700 to 1400 bytes that view it.
    static std::vector<Dlv::Fragment> Fragments(std::vector<uint8_t>& stream)
    {
        std::vector<Dlv::Fragment> fragments;
        size_t at = 0;
        unsigned seed = 7;
        while (at < stream.size()) {
            seed = seed * 1103515245u + 12345u;
            const size_t n = std::min<size_t>(stream.size() - at, 700 + (seed >> 16) % 701);
            fragments.emplace_back(ZQ::CSlice<uint8_t>(stream.data() + at, n), Dlv::Pcr(), 0);
            at += n;
        }
        return fragments;
    }

    // The planes of a hardware picture read from the simulated DDR at their
    // physical addresses, as planar Y, Cb, Cr without padding: bytes for 8-bit
    // samples, 16-bit little-endian words for 10-bit ones (unpacked from three
    // to a 32-bit word).
    std::vector<uint8_t> ReadPlanar(const Dlv::Picture& picture)
    {
        const auto info = std::dynamic_pointer_cast<const VcuPictureInfo_t>(picture.GetInfo());
        if (!info || !info->pixelFormat.hardware)
            return {};
        if (m_Ddr < 0)
            m_Ddr = open(m_Root.Host(MemDevice::MEM_DEV).c_str(), O_RDONLY);
        using Info = Dlv::PictureInfo_t;
        const Info::PixelFormat_e format = info->pixelFormat.format;
        const bool is420 = format == Info::PIXEL_FORMAT_NV12 || format == Info::PIXEL_FORMAT_P010;
        const bool packed = format == Info::PIXEL_FORMAT_P010 || format == Info::PIXEL_FORMAT_P210;
        const uint64_t width = info->width;
        const uint64_t height = info->height;
        const uint64_t chromaWidth = (width + 1) / 2;
        const uint64_t chromaLines = is420 ? (height + 1) / 2 : height;
        std::vector<uint16_t> y, cb, cr;
        std::vector<uint16_t> samples;
        for (uint64_t r = 0; r < height; ++r) {
            if (!ReadLine(info->planeAddresses[0] + r * info->planePitches[0], width, packed, samples))
                return {};
            y.insert(y.end(), samples.begin(), samples.end());
        }
        for (uint64_t r = 0; r < chromaLines; ++r) {
            if (!ReadLine(info->planeAddresses[1] + r * info->planePitches[1], 2 * chromaWidth, packed, samples))
                return {};
            for (uint64_t x = 0; x < chromaWidth; ++x) {
                cb.push_back(samples[2 * x]);
                cr.push_back(samples[2 * x + 1]);
            }
        }
        y.insert(y.end(), cb.begin(), cb.end());
        y.insert(y.end(), cr.begin(), cr.end());
        std::vector<uint8_t> bytes;
        for (uint16_t v : y) {
            bytes.push_back(static_cast<uint8_t>(v & 0xFF));
            if (packed)
                bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
        return bytes;
    }

private:
    // count samples of a line at a physical address.
    bool ReadLine(uint64_t address, uint64_t count, bool packed, std::vector<uint16_t>& samples)
    {
        const uint64_t bytes = packed ? (count + 2) / 3 * 4 : count;
        std::vector<uint8_t> line(bytes);
        if (pread(m_Ddr, line.data(), bytes, off_t(address)) != ssize_t(bytes))
            return false;
        samples.assign(count, 0);
        for (uint64_t i = 0; i < count; ++i) {
            if (!packed) {
                samples[i] = line[i];
                continue;
            }
            uint32_t word;
            std::memcpy(&word, line.data() + i / 3 * 4, 4);
            samples[i] = static_cast<uint16_t>((word >> (10 * (i % 3))) & 0x3FF);
        }
        return true;
    }

    TempRoot m_Root;
    LogCapture m_Log;
    int m_Ddr = -1;
};

} // namespace TestSupport
