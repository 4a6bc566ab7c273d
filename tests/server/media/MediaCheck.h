#pragma once
// What the media tests read of the pictures a unit sends: ffmpeg decodes a
// stream (a file, or an SDP file's RTP) into 8-bit luma frames of a known
// size, and the source's frame code is read from each (simboard/TestPicture.h);
// a picture a unit shows (a PNG, a JPEG) is compared with the source frame
// of the code it carries.

#include "RealPeer.h"
#include "simboard/TestPicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace MediaCheck {

// The codes of the frames of a raw 8-bit luma file (width x height each);
// a frame without a readable code counts in unreadable.
inline std::vector<SimBoard::TestPicture::Code> Codes(const std::string& file, unsigned width, unsigned height,
                                                      unsigned& unreadable)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<SimBoard::TestPicture::Code> codes;
    unreadable = 0;
    const size_t frame = size_t{width} * height;
    for (size_t at = 0; frame && at + frame <= bytes.size(); at += frame) {
        SimBoard::TestPicture::Code code;
        if (SimBoard::TestPicture::Read(bytes.data() + at, width, height, width, code))
            codes.push_back(code);
        else
            ++unreadable;
    }
    return codes;
}

// The frame numbers rise, by at most maxStep from one decoded frame to the
// next, and the capture times with them.
inline void ExpectRising(const std::vector<SimBoard::TestPicture::Code>& codes, uint32_t maxStep)
{
    for (size_t i = 1; i < codes.size(); ++i) {
        EXPECT_GT(codes[i].frame, codes[i - 1].frame) << "frame " << i;
        EXPECT_LE(codes[i].frame - codes[i - 1].frame, maxStep) << "frame " << i;
        EXPECT_GT(codes[i].captureUs, codes[i - 1].captureUs) << "frame " << i;
    }
}

// A picture file as ffmpeg decodes it: planar Y, Cb, Cr (4:4:4, 8 bits),
// each width x height; no planes when it cannot be read.
struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> planes;
};

inline Picture Decode(const std::string& file)
{
    Picture picture;
    if (std::ifstream(file).fail())
        return {};
    std::string size, planes;
    if (TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0:s=x", file},
                             size) != 0 ||
        std::sscanf(size.c_str(), "%ux%u", &picture.width, &picture.height) != 2)
        return {};
    const size_t bytes = size_t{picture.width} * picture.height * 3;
    if (bytes == 0 || TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                                            "-pix_fmt", "yuv444p", "-"},
                                           planes) != 0 ||
        planes.size() != bytes)
        return {};
    picture.planes.assign(planes.begin(), planes.end());
    return picture;
}

// The peak signal-to-noise ratio of b against a (same size), in dB; 99 for
// equal samples.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.empty() || a.size() != b.size())
        return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        squares += d * d;
    }
    const double mse = squares / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// What a picture file shows of the source: the code it carries and its
// PSNR (all three planes) against the source frame of that code. The
// source frame is drawn at the size the picture had where it was made
// (sourceWidth x sourceHeight: the size encoded, of which a preview is a
// scaled copy; 0: the file's size) and scaled to the file's size, as the
// box moves by pixels of the picture drawn.
struct Shown {
    SimBoard::TestPicture::Code code;
    double psnr = 0;
    unsigned width = 0;
    unsigned height = 0;
};

inline ::testing::AssertionResult ReadShown(const std::string& file, Shown& shown, unsigned sourceWidth = 0,
                                            unsigned sourceHeight = 0)
{
    const Picture picture = Decode(file);
    if (picture.planes.empty())
        return ::testing::AssertionFailure() << file << " cannot be decoded";
    if (!SimBoard::TestPicture::Read(picture.planes.data(), picture.width, picture.height, picture.width, shown.code))
        return ::testing::AssertionFailure() << file << " (" << picture.width << "x" << picture.height
                                             << ") carries no frame code";
    shown.width = picture.width;
    shown.height = picture.height;
    const SimBoard::PlanarPicture source = SimBoard::TestPicture::Planar(
        shown.code, sourceWidth ? sourceWidth : picture.width, sourceHeight ? sourceHeight : picture.height);
    shown.psnr = Psnr(source.Convert(SimBoard::PlanarPicture::YUV444_PLANES, picture.width, picture.height),
                      picture.planes);
    return ::testing::AssertionSuccess();
}

} // namespace MediaCheck
