#pragma once
// The shared media-format tables of the unit and the translations between
// them: the video format catalogue, raster timings and video clocks,
// bitrates and bits per pixel, aspect fitting, colour and audio codes, IPMX
// stream numbering and the JPEG XS code-stream header.
//
// Only static members. The tables are constant, filled during static
// initialisation and never changed, so every operation may be called from
// any thread without a lock. No operation fails for any argument value;
// values without an entry get the documented fallback (a lookup by display
// type falls back to DISPLAY_TYPE_3840x2160P_6000).

#include "common/MediaTypes.h"
#include "zq/IpAddress.h"
#include "zq/Slice.h"


#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IpmxCommon {
public:
    // Stream type of an IPMX row (third digit of g.p.t.1).
    enum IpmxType_e : uint32_t {
        IPMX_TYPE_NONE = 0,
        IPMX_TYPE_VIDEO = 1,
        IPMX_TYPE_AUDIO = 2,
        IPMX_TYPE_DATA = 3,
        IPMX_TYPE_UNKNOWN = 4,
    };

    // Network path of an IPMX stream (second digit of g.p.t.1).
    enum PathChannel_e : uint32_t {
        PATH_CHANNEL_NONE = 0,
        PATH_CHANNEL_1 = 1,
        PATH_CHANNEL_2 = 2,
        PATH_CHANNEL_UNKNOWN = 3,
    };

    // Resolution class of a display type.
    enum VideoFmtResolution_e : uint32_t {
        VIDEO_FMT_RES_640x480 = 0,
        VIDEO_FMT_RES_720x480 = 1,
        VIDEO_FMT_RES_720x576 = 2,
        VIDEO_FMT_RES_800x600 = 3,
        VIDEO_FMT_RES_1024x768 = 4,
        VIDEO_FMT_RES_1280x720 = 5,
        VIDEO_FMT_RES_1280x1024 = 6,
        VIDEO_FMT_RES_1440x900 = 7,
        VIDEO_FMT_RES_1600x1200 = 8,
        VIDEO_FMT_RES_1680x1050 = 9,
        VIDEO_FMT_RES_1920x1080 = 10,
        VIDEO_FMT_RES_1920x1200 = 11,
        VIDEO_FMT_RES_2304x2880 = 12,
        VIDEO_FMT_RES_2560x1080 = 13,
        VIDEO_FMT_RES_2560x1440 = 14,
        VIDEO_FMT_RES_2560x1600 = 15,
        VIDEO_FMT_RES_3840x2160 = 16,
        VIDEO_FMT_RES_4096x2160 = 17,
    };

    // One display type. Interlaced: height of the whole frame, frame rate.
    struct VideoInfo_t {
        uint32_t width;
        uint32_t height;
        VideoFrameRate_e frameRate;
        VideoScanType_e scanType;
    };

    // Measured frame rates, in hundredths of a frame per second, counted as
    // one VideoFrameRate_e; both ends included.
    struct FrameRateRange_t {
        uint32_t min;
        uint32_t max;
    };

    // Raster timing of one display type and standard, in the word order of
    // the FPGA video parameter registers. Lines count from 1 at the first
    // line of the frame; horizontal positions count pixels after the last
    // active pixel.
    struct VideoTimingInfo_t {
        uint32_t pixelFormat;   // bits 3-0 FPGA chroma code, bits 4+ bits per component
        uint32_t formatClass;   // 3 SD CTA-861, 1 1080i, 0 other
        uint32_t vTotal;        // lines per frame
        uint32_t vActive;
        uint32_t hTotal;        // pixels per line
        uint32_t hActive;
        uint32_t hSyncStart;    // front porch
        uint32_t hSyncEnd;      // front porch + sync width
        uint32_t vSyncStart;    // first sync line (field 1)
        uint32_t vSyncEnd;      // line after the last sync line (field 1)
        uint32_t vSyncStartF2;  // field 2; 0 when progressive
        uint32_t vSyncEndF2;    // field 2; 0 when progressive
        uint32_t hBlankStart;   // 1
        uint32_t hBlankEnd;     // hTotal - hActive
        uint32_t vBlankStart;   // first line after the active picture (field 2 when interlaced)
        uint32_t vBlankEnd;     // last blanking line before the active picture (field 1)
        uint32_t vBlankStartF1; // first line after the active picture of field 1; 0 when progressive
        uint32_t vBlankEndF2;   // last blanking line before the active picture of field 2; 0 when progressive
    };

    // Video clock in Hz = refClock / denominator * 1000 / divider, each step
    // an unsigned integer operation.
    struct VideoClockInfo_t {
        uint32_t refClock;
        uint32_t denominator; // 1001 for 23.98, 29.97 and 59.94, else 1000
        uint32_t divider;
    };

    // One step of a bitrate mode: pixel rates (both ends included) served
    // with one bits-per-pixel value.
    struct BppRange_t {
        uint32_t minPixelRate;
        uint32_t maxPixelRate;
        VideoBpp_e bpp;
    };

    // Where a picture goes inside an output picture, in output pixels and lines.
    struct VideoAspectRatioInfo_t {
        uint32_t width;
        uint32_t height;
        uint32_t left;
        uint32_t right;
        uint32_t top;
        uint32_t bottom;
    };

    // A pixel format of the media framework's pictures: its pixel-format code
    // (-1 none; 8 4:2:0 8-bit, 9 4:2:0 10-bit, 10 4:2:2 8-bit, 11 4:2:2
    // 10-bit) and its hardware-layout flag.
    struct PicturePixelFormat_t {
        int format;
        bool hardware;
    };

    // Video format catalogue.
    static VideoInfo_t GetTranslateVideoInfo(DisplayType_e type);
    static VideoInfo_t GetTranslateVideoInfo(VideoResolution_e resolution, VideoFrameRate_e rate);
    static DisplayType_e GetTranslateVideoFormat(const VideoInfo_t& info);
    static DisplayType_e GetTranslateVideoFormat(VideoResolution_e resolution, VideoFrameRate_e rate);
    static VideoFmtResolution_e GetTranslateVideoResolution(DisplayType_e type);
    static unsigned GetTranslateFrameRate(VideoFrameRate_e rate);
    static void GetTranslateFrameRateRatio(VideoFrameRate_e rate, unsigned& numerator, unsigned& denominator);
    static VideoFrameRate_e GetTranslateFrameRate(unsigned numerator, unsigned denominator);
    static void GetTranslateScanTypeAndFrameRate(unsigned word, VideoScanType_e& scanType, VideoFrameRate_e& rate);
    // The media framework's picture scan type (0 none, 1 and 2 progressive, 3 interlaced).
    static VideoScanType_e ConvertPictureScanTypeToIpmxScanType(int pictureScanType);

    // Timings and clocks.
    static VideoTimingInfo_t GetVideoTimingInfo(DisplayType_e type, VideoTimingStandard_e standard);
    static VideoClockInfo_t GetVideoClockInfo(DisplayType_e type, VideoTimingStandard_e standard);
    static VideoTimingStandard_e GetVideoTimingStd(DisplayType_e type, int32_t hTotal, int32_t vTotal);
    static uint64_t GetGreatestCommonDivisor(uint64_t a, uint64_t b);

    // Bitrates, bits per pixel and aspect fitting.
    static double GetTranslateBitspixel(VideoBpp_e bpp);
    static unsigned GetTranslateBitrateMbps(int32_t requestedMbps, DisplayType_e type);
    static void GetOutputBppAndBitrateMbps(VideoBitrateMode_e mode, int32_t requestedMbps, VideoBpp_e bpp,
        DisplayType_e type, double& outBpp, unsigned& outMbps);
    static uint32_t GetTranslateBitrate(uint32_t pixels, VideoColorDepth_e depth, VideoChromaFormat_e chroma);
    static VideoAspectRatioInfo_t GetTranslateVideoAspectRatioInfo(VideoFmtResolution_e source,
        VideoFmtResolution_e output);

    // Colour codes. colorMode is the JPEG XS cores' colour mode
    // (0 RGB, 1 4:2:2, 2 4:2:0, 8 4:4:4).
    static unsigned GetTranslateColorDepth(VideoColorDepth_e depth);
    static VideoColorDepth_e GetTranslateColorDepth(uint16_t bits);
    static VideoColorDepth_e GetTranslateSupportedColorDepth(VideoColorDepth_e depth);
    static unsigned GetTranslateChromaFormatValue(VideoChromaFormat_e chroma);
    static VideoChromaFormat_e GetTranslateChromaFormat(uint32_t colorMode);
    static uint32_t GetTranslateColorMode(VideoChromaFormat_e chroma);
    // The media framework's picture chroma format (1 4:2:0, 2 4:2:2, 3 4:4:4).
    static VideoChromaFormat_e ConvertPictureChromaToIpmxChroma(int pictureChroma);
    static PicturePixelFormat_t ConvertToPicturePixelFormat(VideoChromaFormat_e chroma, VideoColorDepth_e depth,
        bool hardware);

    // Audio.
    static unsigned GetTranslateAudioSampleRate(const AudioSampleRate_e& rate);
    static AudioSampleRate_e GetTranslateAudioSampleRate(unsigned hz);
    static AudioBitDepth_e GetTranslateAudioBitDepth(unsigned bits);
    static unsigned GetTranslateAudioBitDepth(AudioBitDepth_e depth);
    static AudioPacketInterval_e GetTranslateAudioPacketTime(unsigned microseconds);
    static unsigned GetTranslateAudioPacketTime(AudioPacketInterval_e interval);
    static AudioPacketInterval_e GetAudioPacketInterval(AudioSampleRate_e rate);
    static unsigned GetTranslateAudioChannels(const AudioChannelNumber_e& channels);
    static AudioChannelLayout_e GetTranslateAudioChannelLayout(uint8_t layout);
    static unsigned GetTranslateAudioEnableChannel(const unsigned& channels);
    static unsigned GetTranslateAudioSourceValue(InputAudioSource_e source, AudioCodecType_e codec);

    // IPMX stream numbering. groupIndex is zero-based (0 IP group 1, any
    // other value IP group 2).
    static unsigned GetChannelId(uint8_t type, uint8_t path);
    static IpmxType_e GetIpmxTypeByChannelId(unsigned channelId);
    static PathChannel_e GetPathChnByChannelId(unsigned channelId);
    static unsigned GetFpgaRtpChannel(uint8_t groupIndex, IpmxType_e type);
    static unsigned GetFpgaRtcpChannel(uint8_t groupIndex, IpmxType_e type);
    static ZQ::CIpAddress GetDefaultIpAddress(uint8_t groupIndex, IpmxType_e type, PathChannel_e path);
    static std::string GetPathChannelLabel(PathChannel_e path);
    static std::string GetIpmxTypeLabel(IpmxType_e type);

    // JPEG XS code-stream header: 15 words holding the 60 header bytes in
    // memory order. Always true.
    static bool ConstructCodeStreamHeaderData(uint32_t bitrateMbps, DisplayType_e type, uint32_t timeCode,
        uint16_t profile, uint16_t level, VideoChromaFormat_e chroma, uint16_t bitDepth,
        Colorimetry_e colorimetry, ZQ::CSlice<unsigned>& header);
    // Reverses the byte order of every word into a new output; false and the
    // output untouched when the input is empty.
    static bool ConvertBigLittleByteData(const ZQ::CSlice<unsigned>& in, ZQ::CSlice<unsigned>& out);

    static const std::map<DisplayType_e, VideoInfo_t> m_FormatInfo;
    static const std::map<DisplayType_e, std::map<VideoTimingStandard_e, VideoTimingInfo_t>> m_VideoTimingInfo;
    static const std::map<DisplayType_e, std::map<VideoTimingStandard_e, VideoClockInfo_t>> m_VideoClockInfo;
    static const std::map<VideoFmtResolution_e, double> m_VideoFormatMaxBppTable;
    static const std::map<VideoBitrateMode_e, std::vector<BppRange_t>> m_VideoBitrateModeTable;
    static const std::map<VideoFmtResolution_e, std::map<VideoFmtResolution_e, VideoAspectRatioInfo_t>>
        m_VideoAspectRatioInfo;
    static const std::map<unsigned, unsigned> m_AudioChannelsEnableTable;

    IpmxCommon() = delete;

private:
    // The entry of a display type in a table keyed by display type; the
    // entry of DISPLAY_TYPE_3840x2160P_6000 (always present) for a type
    // without one.
    template <typename Table>
    static const typename Table::mapped_type& ByDisplayType(const Table& table, DisplayType_e type)
    {
        auto it = table.find(type);
        if (it == table.end())
            it = table.find(DISPLAY_TYPE_3840x2160P_6000);
        return it->second;
    }
};

bool operator==(const IpmxCommon::VideoInfo_t& a, const IpmxCommon::VideoInfo_t& b);
inline bool operator!=(const IpmxCommon::VideoInfo_t& a, const IpmxCommon::VideoInfo_t& b) { return !(a == b); }
