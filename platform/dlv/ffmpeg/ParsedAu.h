#pragma once
// What libavcodec's parser found in the access unit it completed last: the
// frame type (from the slice type) and the stream's codec information
// (private to qrl_dlv_ffmpeg). The defragmenter describes each access unit
// it cuts with it, the data extractor each whole one it is given.

#include "AvParser.h"
#include "dlv/AccessUnit.h"
#include "dlv/VideoCodecInfo.h"

namespace Dlv {

VideoAccessUnit::FrameType_e ParsedFrameType(const AvParser& parser);
// info with the size, pixel format, scan type, frame rate (when the stream
// signals it), profile and level the parser found; false (info unchanged)
// when it found no picture size. info.codec is the libavcodec codec id.
bool ParsedCodecInfo(const AvParser& parser, VideoCodecInfo_t& info);

} // namespace Dlv
