#pragma once
// Access units: the compressed data of one picture (or audio frame) with its
// presentation and decoding time stamps; a video access unit also carries the
// stream's codec information and the picture's frame type, an audio access
// unit the codec information of its stream.

#include "dlv/AudioCodecInfo.h"
#include "dlv/Pcr.h"
#include "dlv/VideoCodecInfo.h"
#include "zq/Slice.h"

#include <cstdint>

namespace Dlv {

class AccessUnit {
public:
    AccessUnit() = default;
    AccessUnit(const ZQ::CSlice<uint8_t>& data, const Pcr& pts, const Pcr& dts)
        : m_Data(data), m_Pts(pts), m_Dts(dts) {}
    virtual ~AccessUnit() = default;
    AccessUnit(const AccessUnit&) = default;
    AccessUnit& operator=(const AccessUnit&) = default;

    const ZQ::CSlice<uint8_t>& GetData() const { return m_Data; }
    const Pcr& GetPts() const { return m_Pts; }
    const Pcr& GetDts() const { return m_Dts; }
    void SetPts(const Pcr& pts) { m_Pts = pts; }
    void SetDts(const Pcr& dts) { m_Dts = dts; }

private:
    ZQ::CSlice<uint8_t> m_Data;
    Pcr m_Pts;
    Pcr m_Dts;
};

class VideoAccessUnit : public AccessUnit {
public:
    enum FrameType_e : uint32_t {
        FRAME_TYPE_UNKNOWN = 0,
        FRAME_TYPE_B = 1,
        FRAME_TYPE_P = 2,
        FRAME_TYPE_I = 3,
    };

    VideoAccessUnit() = default;
    VideoAccessUnit(const AccessUnit& unit, const VideoCodecInfo_t& codecInfo,
        FrameType_e frameType = FRAME_TYPE_UNKNOWN)
        : AccessUnit(unit), m_CodecInfo(codecInfo), m_FrameType(frameType) {}

    const VideoCodecInfo_t& GetCodecInfo() const { return m_CodecInfo; }
    FrameType_e GetFrameType() const { return m_FrameType; }
    void SetFrameType(FrameType_e frameType) { m_FrameType = frameType; }

private:
    VideoCodecInfo_t m_CodecInfo;
    FrameType_e m_FrameType = FRAME_TYPE_UNKNOWN;
};

class AudioAccessUnit : public AccessUnit {
public:
    AudioAccessUnit() = default;
    AudioAccessUnit(const AccessUnit& unit, const AudioCodecInfo_t& codecInfo)
        : AccessUnit(unit), m_CodecInfo(codecInfo) {}

    const AudioCodecInfo_t& GetCodecInfo() const { return m_CodecInfo; }

private:
    AudioCodecInfo_t m_CodecInfo;
};

} // namespace Dlv
