// The WAV file of what a receiver plays: whole after every append (the
// header's sizes cover the samples written), the samples as given, little-
// endian, and started afresh on a change of format or once it holds its
// bound of sound.

#include "simboard/WavFile.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t Le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The file is a whole WAV file of frames of channels 32-bit samples at rate.
void ExpectWhole(const Bytes& b, unsigned channels, unsigned rate, size_t frames)
{
    ASSERT_EQ(b.size(), 44 + frames * channels * 4);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(b, 20), 1u | channels << 16); // PCM, channels
    EXPECT_EQ(Le32(b, 24), rate);
    EXPECT_EQ(Le32(b, 28), rate * channels * 4);
    EXPECT_EQ(Le32(b, 32), channels * 4 | 32u << 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(Le32(b, 40), frames * channels * 4);
}

TEST(WavFile, IsWholeAfterEveryAppendAndStartsAfreshOnAChangeOrWhenFull)
{
    TestSupport::TempRoot root;
    const std::string path = "/sim/audio-output/output.wav";
    SimBoard::WavFile wav(path);
    const std::vector<int32_t> block = {0x01020304, -2, 0x7fffff00, int32_t(0x80000000)};
    wav.Append(block.data(), 2, 2, 48000);
    ExpectWhole(ReadAll(root.Host(path)), 2, 48000, 2);
    wav.Append(block.data(), 2, 2, 48000);
    const Bytes b = ReadAll(root.Host(path));
    ExpectWhole(b, 2, 48000, 4);
    EXPECT_EQ(Le32(b, 44), 0x01020304u);
    EXPECT_EQ(Le32(b, 48), 0xfffffffeu);
    EXPECT_EQ(Le32(b, 56), 0x80000000u);
    EXPECT_EQ(Le32(b, 60), 0x01020304u); // the second append after the first

    // Another format: the file starts afresh.
    wav.Append(block.data(), 1, 4, 44100);
    ExpectWhole(ReadAll(root.Host(path)), 4, 44100, 1);

    // A full file (a small rate keeps it small) starts afresh too.
    const unsigned rate = 8;
    const std::vector<int32_t> second(rate * 2, 7);
    wav.Append(second.data(), rate, 2, rate);
    for (unsigned s = 1; s < SimBoard::WavFile::MAX_SECONDS; ++s)
        wav.Append(second.data(), rate, 2, rate);
    ExpectWhole(ReadAll(root.Host(path)), 2, rate, size_t{rate} * SimBoard::WavFile::MAX_SECONDS);
    wav.Append(second.data(), rate, 2, rate);
    ExpectWhole(ReadAll(root.Host(path)), 2, rate, rate);
    EXPECT_EQ(wav.Frames(), rate);
}

} // namespace
