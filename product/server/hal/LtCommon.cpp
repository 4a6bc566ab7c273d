/*
 * Computes the checksum of the InfoFrame records, compares them byte by byte and prints them as
 * hexadecimal.
 */
#include "hal/LtCommon.h"

#include <cstring>

namespace {

constexpr unsigned CHECKSUM_BYTE = 3;

unsigned char InfoFrameCheckSum(const unsigned char* bytes, unsigned length)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i)
        if (i != CHECKSUM_BYTE)
            sum += bytes[i];
    // For 87 01 1A and an all-zero payload the sum is 0xA2 and the result 0x5E; a sum whose low
    // byte is 0 gives 0x100, which the cast turns into 0.
    return static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

} // namespace

bool LtCommon::HdrMetaData_t::operator==(const HdrMetaData_t& other) const
{
    // Byte 3 counts too, so records that differ only in their stored checksum are unequal.
    return std::memcmp(m_Bytes, other.m_Bytes, sizeof(m_Bytes)) == 0;
}

bool LtCommon::AudioInfoFrame_u::operator==(const AudioInfoFrame_u& other) const
{
    return std::memcmp(m_Bytes, other.m_Bytes, sizeof(m_Bytes)) == 0;
}

unsigned char LtCommon::CalculateHdrDataCheckSum(const HdrMetaData_t& data)
{
    return InfoFrameCheckSum(data.m_Bytes, HDR_METADATA_LENGTH);
}

unsigned char LtCommon::CalculateAudioInfoFrameCheckSum(const AudioInfoFrame_u& frame)
{
    return InfoFrameCheckSum(frame.m_Bytes, AUDIO_INFOFRAME_LENGTH);
}

std::string LtCommon::FormatArrayToString(const unsigned char* bytes, unsigned long count)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned long i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}
