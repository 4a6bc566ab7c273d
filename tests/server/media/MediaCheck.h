#pragma once
// What the media tests read of the pictures a unit sends: ffmpeg decodes a
// stream (a file, or an SDP file's RTP) into 8-bit luma frames of a known
// size, and the source's frame code is read from each (simboard/TestPicture.h).

#include "RealPeer.h"
#include "simboard/TestPicture.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace MediaCheck
