#pragma once
// The InfoFrame records that pass between the HDMI bridge chips and the rest
// of the system, exactly as transmitted on HDMI (three header bytes, the
// checksum byte, then the payload), their comparison and CTA-861 checksums,
// and the hexadecimal dump used in log lines.

#include <string>

class LtCommon {
public:
    static constexpr unsigned HDR_METADATA_LENGTH = 30;
    static constexpr unsigned AUDIO_INFOFRAME_LENGTH = 14;

    // Dynamic Range and Mastering InfoFrame: type 0x87, version 0x01, length
    // 26, checksum, EOTF (bits 2-0), descriptor id, 24 bytes of static metadata.
    struct HdrMetaData_t {
        unsigned char m_Bytes[HDR_METADATA_LENGTH];

        bool operator==(const HdrMetaData_t& other) const;
        bool operator!=(const HdrMetaData_t& other) const { return !(*this == other); }
    };

    // Audio InfoFrame: type 0x84, version 0x01, length 10, checksum, payload bytes 1 to 10.
    union AudioInfoFrame_u {
        unsigned char m_Bytes[AUDIO_INFOFRAME_LENGTH];
        struct {
            unsigned char m_Type;
            unsigned char m_Version;
            unsigned char m_Length;
            unsigned char m_CheckSum;
            unsigned char m_CodingTypeChannelCount; // coding type bits 7-4, channels - 1 in bits 2-0
            unsigned char m_SampleFrequencySize;    // frequency code bits 4-2, size code bits 1-0
            unsigned char m_Pb3;
            unsigned char m_ChannelAllocation;
            unsigned char m_Pb5To10[6];
        } m_Fields;

        bool operator==(const AudioInfoFrame_u& other) const;
        bool operator!=(const AudioInfoFrame_u& other) const { return !(*this == other); }
    };

    // The byte that makes every byte of the record add up to 0 modulo 256;
    // the value already in byte 3 plays no part. The caller stores it in byte 3.
    static unsigned char CalculateHdrDataCheckSum(const HdrMetaData_t& data);
    static unsigned char CalculateAudioInfoFrameCheckSum(const AudioInfoFrame_u& frame);

    // "87 01 1A": two upper-case hexadecimal digits per byte, one space between.
    static std::string FormatArrayToString(const unsigned char* bytes, unsigned long count);
};

static_assert(sizeof(LtCommon::HdrMetaData_t) == LtCommon::HDR_METADATA_LENGTH, "HDR record size");
static_assert(sizeof(LtCommon::AudioInfoFrame_u) == LtCommon::AUDIO_INFOFRAME_LENGTH, "audio record size");
