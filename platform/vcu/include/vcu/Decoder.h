#pragma once
// The codec unit's decoder as the application drives it: a channel created on
// a scheduler with settings (vcu/DecSettings.h), fed with stream buffers,
// given display buffers, and callbacks for the stream's resolution, each
// picture, errors and the end of decoding.
//
// Here the stream is decoded in software (libavcodec's h264 and hevc
// decoders, slice threads only, no added frame delay) on a thread of the
// decoder, which also runs every callback:
// - pushed bytes may be cut anywhere; the codec's parser finds the units;
// - an access unit is decoded as soon as at least four zero bytes follow
//   its last slice (the receive ring's depacketiser ends each unit so, at
//   the RTP marker bit), else once the next unit begins;
// - before the first picture of a stream: resolution found (buffers the
//   stream needs, bytes of one, stream settings, crop); a result above 127
//   leaves the decoder without display buffers;
// - each picture is written into a free display buffer given with
//   AL_Decoder_PutDisplayPicture (NV12/NV16 at the buffer's pitches, 10-bit
//   samples packed), then display(frame, info) is called with the decoder's
//   reference on the frame. A buffer is free while the decoder holds it and
//   nobody else references it; when none comes free within a second the
//   picture is dropped with an error callback;
// - data that cannot be decoded: an error callback with a code above 127;
//   a picture decoded with errors is displayed with AL_Decoder_GetFrameError
//   giving the code;
// - Flush: the remaining pictures, then display(null, null); the channel then
//   takes no more stream.
// The decoding unit, DPB mode and early-callback settings are kept; pictures
// are handed on as soon as libavcodec gives them.

#include "vcu/Allocator.h"
#include "vcu/Buffer.h"
#include "vcu/DecSettings.h"

#include <cstdint>

struct AL_TDecoder;
struct AL_TIDecScheduler;
using AL_HDecoder = AL_TDecoder*;

struct AL_CB_EndParsing {
    void (*func)(AL_TBuffer* parsedFrame, void* userParam, int parsingId) = nullptr;
    void* userParam = nullptr;
};
struct AL_CB_EndDecoding {
    void (*func)(AL_TBuffer* decodedFrame, void* userParam) = nullptr;
    void* userParam = nullptr;
};
struct AL_CB_Display {
    void (*func)(AL_TBuffer* displayedFrame, t_InfoDecode* info, void* userParam) = nullptr;
    void* userParam = nullptr;
};
struct AL_CB_ResolutionFound {
    AL_ERR (*func)(int bufferNumber, int bufferSize, const AL_TStreamSettings* settings, const AL_TCropInfo* crop,
        void* userParam) = nullptr;
    void* userParam = nullptr;
};
struct AL_CB_ParsedSei {
    void (*func)(bool isPrefix, int payloadType, uint8_t* payload, int payloadSize, void* userParam) = nullptr;
    void* userParam = nullptr;
};
struct AL_CB_Error {
    void (*func)(AL_ERR error, void* userParam) = nullptr;
    void* userParam = nullptr;
};

// End of parsing and parsed SEI may be left empty; the others are required.
struct AL_TDecCallBacks {
    AL_CB_EndParsing endParsingCB;
    AL_CB_EndDecoding endDecodingCB;
    AL_CB_Display displayCB;
    AL_CB_ResolutionFound resolutionFoundCB;
    AL_CB_ParsedSei parsedSeiCB;
    AL_CB_Error errorCB;
};

// The scheduler of the unit's microcontroller for the device node; null
// without a driver or name.
AL_TIDecScheduler* AL_DecSchedulerMcu_Create(AL_TDriver* driver, const char* deviceName);
void AL_IDecScheduler_Destroy(AL_TIDecScheduler* scheduler);

// Creates a channel and its thread; the settings must have passed the checks.
// AL_ERR_REQUEST_MALFORMED without scheduler, allocator, settings or a
// required callback.
AL_ERR AL_Decoder_Create(AL_HDecoder* decoder, AL_TIDecScheduler* scheduler, AL_TAllocator* allocator,
    const AL_TDecSettings* settings, const AL_TDecCallBacks* callbacks);
// Ends the channel: data not decoded yet is dropped, every buffer given back;
// no callback comes after it returns. Not to be called from a callback.
void AL_Decoder_Destroy(AL_HDecoder decoder);
// Queues size bytes of the buffer (referenced until the decoder has read
// them). False when the size exceeds the buffer or the stream was flushed.
bool AL_Decoder_PushStreamBuffer(AL_HDecoder decoder, AL_TBuffer* buffer, size_t size, uint8_t flags);
// The end of the stream: what is queued is decoded, then display(null, null).
void AL_Decoder_Flush(AL_HDecoder decoder);
// Gives a display buffer (with pixel-map metadata) to the decoder, or gives
// back one it displayed; the decoder keeps a reference while it holds it.
bool AL_Decoder_PutDisplayPicture(AL_HDecoder decoder, AL_TBuffer* buffer);
// The error of a displayed frame (0 when it decoded cleanly); for no frame,
// the last error of the stream that no frame carried.
AL_ERR AL_Decoder_GetFrameError(AL_HDecoder decoder, const AL_TBuffer* frame);
