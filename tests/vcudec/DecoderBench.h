#pragma once
// A decoder engine on a simulated board with the streams to feed it: AVC and
// HEVC files made by ffmpeg (the real peer), cut into fragments as the ring
// reader hands them on, and the pictures' planes read back from the
// simulated DDR by physical address.

#include "LogCapture.h"
#include "RealPeer.h"
#include "TempRoot.h"
#include "codecs/VcuDecoder.h"
#include "codecs/VcuFormats.h"
#include "codecs/VcuPicture.h"
#include "hal/MemDevice.h"
#include "simboard/ReadDmaModel.h"
#include "vcu/TestHooks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string Md5Hex(const std::vector<uint8_t>& bytes)
{
    return SimBoard::ReadDmaModel::Md5Hex(bytes);
}

class DecoderBench {
public:
    explicit DecoderBench(Vcu::Codec_e codec = Vcu::CODEC_AVC)
        : m_Log(codec == Vcu::CODEC_AVC ? "qrl.vcuavcdecoder" : "qrl.vcuhevcdecoder", true)
    {
        EXPECT_TRUE(MemDevice::CreateSim());
        Vcu::ClearFailures();
    }
    ~DecoderBench() { Vcu::ClearFailures(); }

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
        std::vector<std::string> md5s = TestSupport::FrameMd5s(m_Root.Dir() + "/" + name);
        EXPECT_FALSE(md5s.empty()) << "ffmpeg could not decode " << name;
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
        return SimBoard::ReadDmaModel::ReadPlanar(ConvertPixelFormatToXilinxColorFormat(info->pixelFormat.format),
            static_cast<unsigned>(info->width), static_cast<unsigned>(info->height), info->planePitches[0],
            info->planePitches[1], info->planeAddresses[0], info->planeAddresses[1]);
    }

private:
    TempRoot m_Root;
    LogCapture m_Log;
};

} // namespace TestSupport
