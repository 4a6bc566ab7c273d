#pragma once
// The codec unit's encoder as the application drives it: a channel created
// on a scheduler with settings (vcu/Settings.h), fed with source frames and
// given back stream buffers, and a callback that receives each encoded
// picture.
//
// Here the pictures are encoded in software (libx264 for AVC, libx265 for
// HEVC) on a thread of the encoder, which also runs the callback. Each
// picture is written into one stream buffer the application put, continuing
// where the previous picture ended and wrapping at the buffer's end, and cut
// into sections (stream metadata): the non-VCL units before the first slice
// (flag AL_SECTION_CONFIG_FLAG), one section per slice, one per filler unit
// (AL_SECTION_APP_FILLER_FLAG; the encoder writes the start code, the header,
// the first 0xFF and the final 0x80, the application the bytes between) and a
// zero-length end-of-frame section (AL_SECTION_END_FRAME_FLAG).
//
// A source frame goes back (its reference is released) as soon as the
// encoder has read it. The callback gets (stream buffer, source buffer, 0)
// for a picture, the source buffer carrying the frame's user-data word as the
// application set it (its presentation time); (null, null)
// once the end of the stream has been reached. Pictures come in decode
// order, which differs from the order of the frames when there are B
// pictures; the stream metadata's decodeTime tells when each is to be
// decoded. The encoder counts decode times in frames: frame n's time is the
// user-data word of the n-th frame queued (from 0), so the words are taken
// as times that increase from frame to frame; the first decode times of a
// stream with B pictures lie before frame 0, one distance of frames 0 and 1
// apart. Buffers it gets are the
// encoder's until the callback returns: a stream buffer goes on being used
// only when the application puts it again.

#include "vcu/Allocator.h"
#include "vcu/Buffer.h"
#include "vcu/Codec.h"
#include "vcu/Settings.h"

#include <cstdint>
#include <functional>

struct AL_TEncoder;
struct AL_TEncScheduler;
using AL_HEncoder = AL_TEncoder*;

using AL_CB_EndEncoding_Func = void (*)(void* userParam, AL_TBuffer* stream, const AL_TBuffer* source, int layer);
struct AL_CB_EndEncoding {
    AL_CB_EndEncoding_Func func = nullptr;
    void* userParam = nullptr;
};

// The scheduler of the unit's microcontroller for the device node; null
// without a driver, allocator or name.
AL_TEncScheduler* AL_SchedulerMcu_Create(AL_TDriver* driver, AL_TAllocator* allocator, const char* deviceName);
void AL_EncScheduler_Destroy(AL_TEncScheduler* scheduler);

// Creates a channel and its thread. The settings must have passed the
// checks; the allocator gives the encoder's own memory.
AL_ERR AL_Encoder_Create(AL_HEncoder* encoder, AL_TEncScheduler* scheduler, AL_TAllocator* allocator,
    const AL_TEncSettings* settings, AL_CB_EndEncoding callback);
// Ends the channel: pictures not encoded yet are dropped, buffers given
// back; no callback comes after it returns.
void AL_Encoder_Destroy(AL_HEncoder encoder);
// Queues a source frame (referenced until the encoder has read it);
// null asks for the end of the stream. False when the frame does not match
// the settings or the stream has ended.
bool AL_Encoder_Process(AL_HEncoder encoder, AL_TBuffer* frame, AL_TBuffer* qpTable);
// Gives the encoder a stream buffer to write into (it needs stream metadata).
bool AL_Encoder_PutStreamBuffer(AL_HEncoder encoder, AL_TBuffer* stream);
// The next picture queued starts a new GOP with an IDR picture.
bool AL_Encoder_RestartGop(AL_HEncoder encoder);
// The result of the picture being handed to the callback (or of the last
// failure).
AL_ERR AL_Encoder_GetLastError(AL_HEncoder encoder);

// Test hooks.
namespace Vcu {
// Hands the callback, on the encoder's thread, the next stream buffer the
// application put, after fill has written it (data and stream metadata), with
// a source buffer whose user-data word is userData (the stream metadata's
// decodeTime too, unless fill sets another); the last error reads
// lastError during the call. False when no stream buffer is put or the
// encoder is ending.
bool TestDeliverStream(AL_HEncoder encoder, const std::function<void(AL_TBuffer*)>& fill, uint64_t userData,
    AL_ERR lastError);
// The next AL_Encoder_Create fails with the error.
void TestFailNextCreate(AL_ERR error);
// GOP restarts asked of any encoder of the process so far.
unsigned TestRestartGopCount();
} // namespace Vcu
