// InfoFrame records and their CTA-861 checksums.

#include "hal/LtCommon.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Builds sample audio and HDR records and checks their checksums, comparison operators and hex
// formatting. Both builders leave byte 3, the checksum's place, at 0, so a test can calculate the
// checksum and then store it there. The checksum skips that byte while equality includes it, and
// the tests hold the two rules against each other.
LtCommon::AudioInfoFrame_u AudioFrame()
{
    // Two channels, 48 kHz, 16 bits.
    LtCommon::AudioInfoFrame_u f{};
    // The bytes not listed are zero, so copying all 14 also clears the tail.
    const unsigned char bytes[14] = {0x84, 0x01, 0x0A, 0x00, 0x11, 0x0D};
    std::copy(std::begin(bytes), std::end(bytes), f.m_Bytes);
    return f;
}

LtCommon::HdrMetaData_t HdrRecord()
{
    LtCommon::HdrMetaData_t h{};
    const unsigned char head[6] = {0x87, 0x01, 0x1A, 0x00, 0x02, 0x00};
    std::copy(std::begin(head), std::end(head), h.m_Bytes);
    return h;
}

} // namespace

TEST(LtCommonTest, ChecksumsMakeTheRecordAddUpToZero)
{
    LtCommon::AudioInfoFrame_u audio = AudioFrame();
    // The bytes add up to 0x84 + 0x01 + 0x0A + 0x11 + 0x0D = 0xAD, and 0x100 - 0xAD = 0x53.
    EXPECT_EQ(0x53, LtCommon::CalculateAudioInfoFrameCheckSum(audio));
    EXPECT_EQ(0x84, audio.m_Fields.m_Type);
    EXPECT_EQ(0x0D, audio.m_Fields.m_SampleFrequencySize);

    LtCommon::HdrMetaData_t hdr = HdrRecord();
    // 0x87 + 0x01 + 0x1A + 0x02 = 0xA4, which leaves 0x5C to reach 0x100.
    EXPECT_EQ(0x5C, LtCommon::CalculateHdrDataCheckSum(hdr));

    // A record whose bytes already add up to 0 modulo 256 has the checksum 0, not 256.
    LtCommon::AudioInfoFrame_u zero{};
    zero.m_Bytes[0] = 0x80;
    zero.m_Bytes[1] = 0x80;
    EXPECT_EQ(0x00, LtCommon::CalculateAudioInfoFrameCheckSum(zero));

    hdr.m_Bytes[3] = LtCommon::CalculateHdrDataCheckSum(hdr);
    unsigned sum = 0;
    for (unsigned char b : hdr.m_Bytes)
        sum += b;
    EXPECT_EQ(0u, sum % 256);
}

TEST(LtCommonTest, ByteThreeIsIgnoredByTheChecksumButCountsForEquality)
{
    LtCommon::AudioInfoFrame_u a = AudioFrame();
    LtCommon::AudioInfoFrame_u b = AudioFrame();
    EXPECT_TRUE(a == b);
    b.m_Bytes[3] = 0x53;
    // If byte 3 were summed, the stored 0x53 would bring the second result down to 0.
    EXPECT_EQ(LtCommon::CalculateAudioInfoFrameCheckSum(a), LtCommon::CalculateAudioInfoFrameCheckSum(b));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);

    LtCommon::HdrMetaData_t h = HdrRecord();
    LtCommon::HdrMetaData_t k = HdrRecord();
    EXPECT_FALSE(h != k);
    k.m_Bytes[3] = 0x5C;
    EXPECT_EQ(LtCommon::CalculateHdrDataCheckSum(h), LtCommon::CalculateHdrDataCheckSum(k));
    EXPECT_TRUE(h != k);
    // Starting afresh removes the difference in byte 3, so the last byte alone must make the
    // records unequal.
    k = HdrRecord();
    k.m_Bytes[29] = 1;
    EXPECT_TRUE(h != k) << "the last byte counts";
}

TEST(LtCommonTest, FormatArrayToString)
{
    const unsigned char bytes[] = {0x87, 0x01, 0x1A, 0xFF, 0x0B};
    EXPECT_EQ("87 01 1A", LtCommon::FormatArrayToString(bytes, 3));
    EXPECT_EQ("87 01 1A FF 0B", LtCommon::FormatArrayToString(bytes, 5));
    // Spaces stand between bytes only, so a length of 0 gives no characters at all.
    EXPECT_EQ("", LtCommon::FormatArrayToString(bytes, 0));
}
