#pragma once
// What the codec unit's encoder and decoder share: the codec of a channel
// and the results of their calls.

#include <cstdint>

enum AL_ECodec : int {
    AL_CODEC_AVC = 0,
    AL_CODEC_HEVC = 1,
};

// Results: 0 success, 1-127 warnings, above 127 errors.
using AL_ERR = uint32_t;
constexpr AL_ERR AL_SUCCESS = 0;
constexpr AL_ERR AL_WARN_SKIPPED_FRAME = 0x01;       // the encoder skipped a picture
constexpr AL_ERR AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS = 0x05;
constexpr AL_ERR AL_WARN_SEI_OVERFLOW = 0x06;        // the SEI metadata buffer was too small
constexpr AL_ERR AL_ERROR = 0x80;                     // unspecified failure
constexpr AL_ERR AL_ERR_NO_MEMORY = 0x87;
constexpr AL_ERR AL_ERR_STREAM_OVERFLOW = 0x88;       // a picture larger than its stream buffer
constexpr AL_ERR AL_ERR_TOO_MANY_SLICES = 0x89;       // more sections than the metadata holds
constexpr AL_ERR AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE = 0x8A;
constexpr AL_ERR AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE = 0x8B;
constexpr AL_ERR AL_ERR_NO_FRAME_BUFFER = 0x8C;       // no display buffer came free in time
constexpr AL_ERR AL_ERR_STREAM_CORRUPT = 0x8D;        // data the decoder cannot decode
constexpr AL_ERR AL_ERR_FORMAT_NOT_SUPPORTED = 0x8E;  // a picture format the channel does not output
constexpr AL_ERR AL_ERR_REQUEST_MALFORMED = 0x98;     // invalid settings or arguments
constexpr AL_ERR AL_ERR_ENCODE_FAILED = 0x99;         // the encoder refused a picture

const char* AL_Codec_ErrorToString(AL_ERR error);
