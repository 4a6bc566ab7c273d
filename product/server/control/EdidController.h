#pragma once
// The EDID library: checks EDID images and describes them by six short
// texts. The checks and descriptions keep no state, read nothing but the
// image they are given and may run on any thread at once.

#include "zq/Slice.h"

#include <cstdint>
#include <map>
#include <string>

class EdidController {
public:
    // The six texts that describe one image.
    struct EdidInfo_t {
        std::string manufacturerName;
        std::string productCode;
        std::string nativeFormat;
        std::string audioInfo;
        std::string productName;
        std::string hdrSupport;
    };

    // CTA-861 short audio descriptor format codes.
    enum AudioFormatDescriptor_e : uint8_t {
        AUDIO_FORMAT_LPCM = 1,
        AUDIO_FORMAT_AC3,
        AUDIO_FORMAT_MPEG1,
        AUDIO_FORMAT_MP3,
        AUDIO_FORMAT_MPEG2,
        AUDIO_FORMAT_AAC,
        AUDIO_FORMAT_DTS,
        AUDIO_FORMAT_ATRAC,
        AUDIO_FORMAT_ONE_BIT_AUDIO,
        AUDIO_FORMAT_EAC3,
        AUDIO_FORMAT_DTS_HD,
        AUDIO_FORMAT_MAT,
        AUDIO_FORMAT_DST,
        AUDIO_FORMAT_WMA_PRO,
    };
    static const std::map<AudioFormatDescriptor_e, std::string> AUDIO_FORMAT_NAME;

    using Image = ZQ::CSlice<unsigned char>;

    static bool IsBlockSizeValid(uint64_t size);
    static bool IsHeaderValid(const Image& edid);
    static bool IsExtenstionFlagValid(const Image& edid);
    static bool IsCheckSumValid(const Image& edid);
    // Header, extension flag and checksums, in that order.
    static bool IsEdidValid(const Image& edid);
    static uint8_t CalculateCheckSum(const Image& edid, uint64_t start, uint64_t end);
    static bool IsFileExtensionBin(const std::string& fileName);

    static std::string GetManufacturerName(const Image& edid);
    static std::string GetProductCode(const Image& edid);
    static std::string GetNativeFormat(const Image& edid);
    static std::string GetAudioInfo(const Image& edid);
    static std::string GetProductName(const Image& edid);
    static std::string GetHdrSupport(const Image& edid);
    static EdidInfo_t GetInfoFromEdid(const Image& edid);
};
