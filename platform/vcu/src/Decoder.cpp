/*
 * Decodes an H.264 or HEVC byte stream with libavcodec and copies the pictures into display
 * buffers lent by the application. Application calls queue stream buffers, and the channel's
 * thread runs Step, which passes the bytes through Take, Feed, Send and Receive to Output. The
 * mutex guards the queue, the display buffers and the error codes; after Open, the libavcodec
 * objects are used by the channel's thread alone until it is stopped. Callbacks run on that thread
 * with the mutex released, so they may push input or return buffers. Display buffers must come
 * back through AL_Decoder_PutDisplayPicture, or Output runs out of them.
 */
#include "BufferImpl.h"
#include "LibAv.h"
#include "UnitCpus.h"
#include "vcu/Decoder.h"
#include "vcu/TestHooks.h"
#include "zq/Thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct AL_TIDecScheduler {
    std::string deviceName;
};

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.vcu");
}

// How long a decoded picture waits for a display buffer to come free.
constexpr auto DISPLAY_BUFFER_WAIT = std::chrono::milliseconds(1000);
// The longest a thread of the channel waits before it looks at its state again.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
// Zero bytes after a slice that end its access unit: the receive ring's
// depacketiser writes them behind each unit up to the RTP marker bit, so
// the unit is known whole without waiting for the next one.
constexpr int UNIT_END_ZEROS = 4;

// A run of pushed bytes, or the end of the stream.
struct Input {
    AL_TBuffer* buffer = nullptr; // referenced while queued
    // May be less than the buffer holds; the bytes count from its start.
    size_t size = 0;
    bool flush = false;
};

// What a display buffer has to match. Output compares it with the last one to notice a change in
// the middle of the stream.
struct Format {
    e_ChromaMode chroma = AL_CHROMA_4_2_0;
    uint8_t depth = 8;
    AL_TDimension dim;

    bool operator==(const Format& o) const
    {
        return chroma == o.chroma && depth == o.depth && dim.width == o.dim.width && dim.height == o.dim.height;
    }
};

// The chroma mode and depth of libavcodec's planar output formats; false for
// any other.
bool SampleFormat(int pixFmt, e_ChromaMode& chroma, uint8_t& depth)
{
    switch (pixFmt) {
    case AV_PIX_FMT_YUV420P:
    // The J formats are the full-range twins with the same memory layout; the difference in range
    // is not passed on.
    case AV_PIX_FMT_YUVJ420P:
        chroma = AL_CHROMA_4_2_0, depth = 8;
        return true;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        chroma = AL_CHROMA_4_2_2, depth = 8;
        return true;
    case AV_PIX_FMT_YUV420P10LE:
        chroma = AL_CHROMA_4_2_0, depth = 10;
        return true;
    case AV_PIX_FMT_YUV422P10LE:
        chroma = AL_CHROMA_4_2_2, depth = 10;
        return true;
    default:
        return false;
    }
}

// Bytes of a decoded frame of the format at the unit's smallest pitch.
int FrameSize(const Format& f)
{
    // Must use the same picture format as Fits, or buffers allocated from the reported size would
    // be turned down there.
    const AL_TPicFormat pic = AL_GetDecPicFormat(f.chroma, f.depth, AL_FB_RASTER, false);
    const TFourCC fourCC = AL_GetDecFourCC(pic);
    const int32_t pitch = AL_Decoder_GetMinPitch(f.dim.width, f.depth, AL_FB_RASTER);
    AL_EPlaneId planes[AL_PLANE_MAX_ENUM];
    const int n = AL_Plane_GetBufferPixelPlanes(pic.chromaOrder, planes);
    uint32_t size = 0;
    for (int i = 0; i < n; ++i)
        size += AL_DecGetAllocSize_Frame_PixPlane(AL_FB_RASTER, f.dim, planes[i] == AL_PLANE_Y ? pitch
            : AL_GetChromaPitch(fourCC, pitch), f.chroma, planes[i]);
    return static_cast<int>(size);
}

} // namespace

struct AL_TDecoder {
    AL_TDecoder(const AL_TDecSettings& s, const AL_TDecCallBacks& c) : settings(s), callbacks(c) {}
    ~AL_TDecoder();

    bool Open();
    bool Step();
    void Take(const uint8_t* data, size_t size);
    void EndUnit();
    void Feed(const uint8_t* data, size_t size);
    void Send(const AVPacket* packet);
    void Receive();
    void Output(const AVFrame* frame);
    AL_TBuffer* TakeDisplayBuffer();
    bool Fits(const AL_TBuffer* buffer, const Format& format) const;
    void Write(const AVFrame* frame, const Format& format, AL_TBuffer* buffer) const;
    void ReportError(AL_ERR error);

    // Both are copies, so the caller's structures may go after AL_Decoder_Create; what the
    // userParam pointers refer to must live as long as the channel.
    const AL_TDecSettings settings;
    const AL_TDecCallBacks callbacks;

    // Shared with the application's threads.
    std::mutex mutex;
    // Signalled for new input, a returned display buffer and the end of the channel. Step and
    // TakeDisplayBuffer both wait on it and test their own conditions again.
    std::condition_variable changed;
    std::deque<Input> input;
    bool flushed = false; // no more stream is taken
    // Set by AL_Decoder_Destroy; it stops Step and cuts short the wait for a display buffer.
    bool ending = false;
    std::vector<AL_TBuffer*> held;  // display buffers the decoder references
    std::set<const AL_TBuffer*> out; // of those, displayed and not given back
    // One entry per displayed buffer, kept until the buffer is given back.
    std::map<const AL_TBuffer*, AL_ERR> frameErrors;
    // The latest code from ReportError; pictures decoded well afterwards do not reset it.
    AL_ERR streamError = AL_SUCCESS;

    // The decoding thread's own.
    AVCodecContext* context = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // An access unit is decoded once zero bytes end it.
    int zeros = 0;            // zero bytes just taken
    bool headerNext = false;  // a start code was just taken
    bool afterSlice = false;  // the last unit taken is a slice
    bool resolutionKnown = false;
    Format lastFormat;

    std::unique_ptr<ZQ::CThread> thread;
};

// The libavcodec calls accept null pointers, so this also cleans up after an Open that failed
// halfway.
AL_TDecoder::~AL_TDecoder()
{
    av_parser_close(parser);
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
}

bool AL_TDecoder::Open()
{
    Vcu::LibAv::RouteLibraryLog();
    const AVCodecID id = settings.eCodec == AL_CODEC_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec)
        return false;
    context = avcodec_alloc_context3(codec);
    parser = av_parser_init(id);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!context || !parser || !packet || !frame)
        return false;
    // Slice threads only: frame threads would hold pictures back.
    context->thread_type = FF_THREAD_SLICE;
    // Between one and four threads: hardware_concurrency may return 0, which becomes 1, and 16
    // becomes 4.
    context->thread_count = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    if (settings.bLowLat)
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    const int rc = avcodec_open2(context, codec, nullptr);
    if (rc < 0) {
        Log().error("decoder channel: %s cannot be opened: %s", codec->name, Vcu::LibAv::ErrorText(rc).c_str());
        return false;
    }
    return true;
}

// One queued input, or a look at the state after a while without any.
bool AL_TDecoder::Step()
{
    Input item;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, IDLE_WAIT, [&] { return ending || !input.empty(); });
        if (ending)
            return false;
        if (input.empty())
            return true;
        // The queue's reference passes to this thread with the copy. The lock ends here, so the
        // application can push while the bytes are decoded.
        item = input.front();
        input.pop_front();
    }
    if (!item.flush) {
        Take(AL_Buffer_GetData(item.buffer), item.size);
        AL_Buffer_Unref(item.buffer);
        return true;
    }
    // The order matters: the parser gives up its last unit, the decoder is drained of its
    // remaining pictures and reset, and only then does a null picture tell the application that
    // the stream is over.
    Feed(nullptr, 0);
    Send(nullptr);
    avcodec_flush_buffers(context);
    callbacks.displayCB.func(nullptr, nullptr, callbacks.displayCB.userParam);
    return true;
}

// Pushed bytes. The parser is drained where zero bytes end an access unit
// after its slices, instead of holding the unit until the next one begins;
// the zeros and the start codes may be cut anywhere.
void AL_TDecoder::Take(const uint8_t* data, size_t size)
{
    const bool hevc = settings.eCodec == AL_CODEC_HEVC;
    size_t from = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        // The first byte after a start code holds the unit type. In H.264, 0x65 gives type 5, a
        // slice, and 0x67 gives 7, which is not. In HEVC, 0x26 gives 19, a slice, and 0x40 gives
        // 32, which is not. The flag persists between calls, as the header may arrive with the
        // next buffer.
        if (headerNext) {
            afterSlice = hevc ? ((byte >> 1) & 0x3F) < 32 : (byte & 0x1F) >= 1 && (byte & 0x1F) <= 5;
            headerNext = false;
        }
        if (byte != 0) {
            // Two or more zeros followed by a one make a start code, which covers both the
            // three-byte and the four-byte form.
            headerNext = byte == 1 && zeros >= 2;
            zeros = 0;
            continue;
        }
        // The test for equality fires once per run of zeros. If the fourth zero is at index 9 and
        // from is 0, ten bytes are fed, the unit is ended, and the next unit starts at index 10.
        if (++zeros == UNIT_END_ZEROS && afterSlice) {
            Feed(data + from, i + 1 - from);
            from = i + 1;
            EndUnit();
        }
    }
    // The rest stays in the parser until more bytes or a flush complete it.
    if (from < size)
        Feed(data + from, size - from);
}

// The access unit the parser holds into the decoder; a new parser for the next.
void AL_TDecoder::EndUnit()
{
    // Cleared so that further zeros cannot end a unit again before another slice has been seen.
    afterSlice = false;
    Feed(nullptr, 0);
    // Only the parser is replaced, after it has been drained. The decoder context stays, and with
    // it the reference pictures that later units need. Without a new parser, Feed ignores all
    // further bytes.
    av_parser_close(parser);
    parser = av_parser_init(context->codec_id);
    if (!parser)
        ReportError(AL_ERR_NO_MEMORY);
}

// Bytes through the parser; null data drains it.
void AL_TDecoder::Feed(const uint8_t* data, size_t size)
{
    if (!parser)
        return;
    // The body runs at least once, since draining comes with null data and size 0 and still needs
    // one parser call.
    do {
        uint8_t* unit = nullptr;
        int unitSize = 0;
        // The parser takes an int, so larger inputs go in pieces.
        const int chunk = static_cast<int>(std::min<size_t>(size, INT32_MAX));
        const int used = av_parser_parse2(parser, context, &unit, &unitSize, data, chunk, AV_NOPTS_VALUE,
            AV_NOPTS_VALUE, 0);
        if (used < 0) {
            ReportError(AL_ERR_STREAM_CORRUPT);
            return;
        }
        if (unitSize > 0) {
            // The packet borrows the parser's memory, which the next parser call may reuse, so it
            // is sent at once.
            packet->data = unit;
            packet->size = unitSize;
            Send(packet);
        }
        if (!data)
            return;
        // The parser may stop at the end of a unit: of 5000 bytes it may use 3000, and the loop
        // then offers the remaining 2000.
        data += used;
        size -= static_cast<size_t>(used);
    } while (size > 0);
}

// A unit into the decoder (null: the end), then every picture it gives.
void AL_TDecoder::Send(const AVPacket* unit)
{
    int rc = avcodec_send_packet(context, unit);
    // The decoder refuses input while it has pictures to hand over. They are collected first and
    // the same unit is offered again, as it would otherwise be lost.
    if (rc == AVERROR(EAGAIN)) {
        Receive();
        rc = avcodec_send_packet(context, unit);
    }
    if (rc < 0 && rc != AVERROR_EOF && rc != AVERROR(EAGAIN))
        ReportError(AL_ERR_STREAM_CORRUPT);
    Receive();
}

void AL_TDecoder::Receive()
{
    for (;;) {
        const int rc = avcodec_receive_frame(context, frame);
        // Either the decoder needs more input or it is fully drained; neither is an error.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return;
        if (rc < 0) {
            ReportError(AL_ERR_STREAM_CORRUPT);
            return;
        }
        Output(frame);
        // Output has copied the samples by now, so the decoder can have its picture memory back.
        av_frame_unref(frame);
    }
}

void AL_TDecoder::ReportError(AL_ERR error)
{
    {
        // The code is stored before the callback, which can then read it with
        // AL_Decoder_GetFrameError. That call takes the same mutex, so the lock must be gone by
        // then.
        std::lock_guard<std::mutex> lock(mutex);
        streamError = error;
    }
    callbacks.errorCB.func(error, callbacks.errorCB.userParam);
}

void AL_TDecoder::Output(const AVFrame* picture)
{
    Format format;
    format.dim = {picture->width, picture->height};
    if (!SampleFormat(picture->format, format.chroma, format.depth)) {
        Log().error("decoder channel: pictures in %s are not output",
            av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format)));
        ReportError(AL_ERR_FORMAT_NOT_SUPPORTED);
        return;
    }
    // Runs for the first picture and after each change of size, chroma mode or depth, before a
    // display buffer is sought, so the application can supply suitable ones from within the
    // callback.
    if (!resolutionKnown || !(format == lastFormat)) {
        AL_TStreamSettings stream;
        stream.tDim = format.dim;
        stream.eChroma = format.chroma;
        stream.iBitDepth = format.depth;
        // libavcodec marks an unknown profile or level with a negative number, which is reported
        // as 0.
        stream.iProfileIdc = std::max(context->profile, 0);
        stream.iLevel = std::max(context->level, 0);
        AL_TCropInfo crop;
        // The coded size is rounded up to whole blocks: 1080 lines coded as 1088 give a bottom
        // crop of 8.
        crop.uCropOffsetRight = static_cast<uint32_t>(std::max(context->coded_width - picture->width, 0));
        crop.uCropOffsetBottom = static_cast<uint32_t>(std::max(context->coded_height - picture->height, 0));
        crop.bCropping = crop.uCropOffsetRight || crop.uCropOffsetBottom;
        // The reference pictures, the pictures waiting for their turn and the one being decoded.
        const int needed = std::max(context->refs, 1) + std::max(context->has_b_frames, 0) + 1;
        resolutionKnown = true;
        lastFormat = format;
        callbacks.resolutionFoundCB.func(needed, FrameSize(format), &stream, &crop,
            callbacks.resolutionFoundCB.userParam);
    }

    AL_TBuffer* buffer = TakeDisplayBuffer();
    // The picture is dropped, but decoding continues, so later pictures can still refer to it.
    if (!buffer) {
        ReportError(AL_ERR_NO_FRAME_BUFFER);
        return;
    }
    // A buffer that does not fit is no longer marked out but stays held, without having been shown
    // to the application.
    if (!Fits(buffer, format)) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            out.erase(buffer);
        }
        ReportError(AL_ERR_FORMAT_NOT_SUPPORTED);
        return;
    }
    Write(picture, format, buffer);
    AL_PixMapBuffer_SetDimension(buffer, format.dim);
    const bool damaged = picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    {
        // Recorded before the callbacks, so that they can already ask for this picture's error.
        std::lock_guard<std::mutex> lock(mutex);
        frameErrors[buffer] = damaged ? AL_ERR_STREAM_CORRUPT : AL_SUCCESS;
    }
    t_InfoDecode info;
    info.dimension = format.dim;
    info.chromaMode = format.chroma;
    info.lumaBitDepth = format.depth;
    info.chromaBitDepth = format.depth;
    info.picStruct = picture->interlaced_frame ? 1 : 0;
    if (callbacks.endDecodingCB.func)
        callbacks.endDecodingCB.func(buffer, callbacks.endDecodingCB.userParam);
    // From here the buffer belongs to the application until it is put back; the decoder keeps its
    // reference but does not write to it.
    callbacks.displayCB.func(buffer, &info, callbacks.displayCB.userParam);
}

// A held display buffer that nobody else references, marked out; null when
// none comes free in time.
AL_TBuffer* AL_TDecoder::TakeDisplayBuffer()
{
    const auto deadline = std::chrono::steady_clock::now() + DISPLAY_BUFFER_WAIT;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // A count of one means that only the decoder's own reference is left. A buffer that was
        // put back while the application still holds a reference is passed over, since its picture
        // may still be read.
        for (AL_TBuffer* b : held)
            if (!out.count(b) && b->refCount.load() == 1) {
                out.insert(b);
                return b;
            }
        // Tested after the search, so at least one look at the buffers is made even when the
        // channel is ending.
        if (ending || std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        // A reference dropped elsewhere is not announced: look again soon.
        changed.wait_for(lock, std::chrono::milliseconds(2));
    }
}

bool AL_TDecoder::Fits(const AL_TBuffer* buffer, const Format& f) const
{
    const AL_TPicFormat pic = AL_GetDecPicFormat(f.chroma, f.depth, AL_FB_RASTER, false);
    if (AL_PixMapBuffer_GetFourCC(buffer) != AL_GetDecFourCC(pic))
        return false;
    const AL_TDimension dim = AL_PixMapBuffer_GetDimension(buffer);
    if (dim.width < f.dim.width || dim.height < f.dim.height)
        return false;
    // Not null here, because AL_Decoder_PutDisplayPicture admits only buffers with pixmap
    // metadata.
    const auto* meta = static_cast<const AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PIXMAP));
    const int64_t row = f.depth == 10 ? Vcu::LibAv::PackedLineSize(static_cast<uint32_t>(f.dim.width))
                                      : f.dim.width;
    // Chroma rows alternate U and V samples, so an odd width is rounded up to whole pairs: 1921
    // becomes 1922.
    const int64_t chromaRow = f.depth == 10 ? Vcu::LibAv::PackedLineSize(static_cast<uint32_t>(f.dim.width + 1) / 2 * 2)
                                            : (f.dim.width + 1) / 2 * 2;
    const int64_t chromaLines = f.chroma == AL_CHROMA_4_2_0 ? (f.dim.height + 1) / 2 : f.dim.height;
    const AL_TPlane& y = meta->planes[AL_PLANE_Y];
    const AL_TPlane& uv = meta->planes[AL_PLANE_UV];
    const int64_t size = static_cast<int64_t>(AL_Buffer_GetSize(buffer));
    // The last row needs only its own bytes, not a full pitch. For 8-bit luma at 1920x1080 with
    // pitch 2048 and offset 0, that is 2048 * 1079 + 1920 = 2211712 bytes. The 64-bit arithmetic
    // keeps large pitches from overflowing.
    return y.pitch >= row && uv.pitch >= chromaRow && y.offset >= 0 && uv.offset >= 0 &&
        y.offset + int64_t(y.pitch) * (f.dim.height - 1) + row <= size &&
        uv.offset + int64_t(uv.pitch) * (chromaLines - 1) + chromaRow <= size;
}

// The planar picture into the buffer's luma and interleaved chroma planes.
void AL_TDecoder::Write(const AVFrame* picture, const Format& f, AL_TBuffer* buffer) const
{
    // Relies on Fits having accepted the buffer: neither the addresses nor the pitches are checked
    // again here.
    uint8_t* luma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_Y);
    uint8_t* chroma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_UV);
    const int32_t lumaPitch = AL_PixMapBuffer_GetPlanePitch(buffer, AL_PLANE_Y);
    const int32_t chromaPitch = AL_PixMapBuffer_GetPlanePitch(buffer, AL_PLANE_UV);
    const int width = f.dim.width;
    const int height = f.dim.height;
    const int chromaWidth = (width + 1) / 2;
    const int chromaLines = f.chroma == AL_CHROMA_4_2_0 ? (height + 1) / 2 : height;
    if (f.depth == 8) {
        // Copied row by row, because the decoder's line size and the buffer's pitch may both
        // exceed the width, and by different amounts.
        for (int y = 0; y < height; ++y)
            std::memcpy(luma + int64_t(y) * lumaPitch, picture->data[0] + int64_t(y) * picture->linesize[0],
                static_cast<size_t>(width));
        for (int y = 0; y < chromaLines; ++y) {
            const uint8_t* u = picture->data[1] + int64_t(y) * picture->linesize[1];
            const uint8_t* v = picture->data[2] + int64_t(y) * picture->linesize[2];
            uint8_t* line = chroma + int64_t(y) * chromaPitch;
            for (int x = 0; x < chromaWidth; ++x) {
                line[2 * x] = u[x];
                line[2 * x + 1] = v[x];
            }
        }
        return;
    }
    // Scratch space for one line at a time, long enough for either a luma row or a chroma row of
    // interleaved pairs. Width 5 gives 6 + 5 = 11 samples.
    std::vector<uint16_t> samples(static_cast<size_t>(chromaWidth) * 2 + static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        // Each 10-bit sample arrives in two bytes, hence the doubled byte count; PackLine10 then
        // writes the line in the unit's packed form.
        std::memcpy(samples.data(), picture->data[0] + int64_t(y) * picture->linesize[0], size_t(width) * 2);
        Vcu::LibAv::PackLine10(samples.data(), luma + int64_t(y) * lumaPitch, static_cast<uint32_t>(width));
    }
    for (int y = 0; y < chromaLines; ++y) {
        const auto* u = reinterpret_cast<const uint16_t*>(picture->data[1] + int64_t(y) * picture->linesize[1]);
        const auto* v = reinterpret_cast<const uint16_t*>(picture->data[2] + int64_t(y) * picture->linesize[2]);
        for (int x = 0; x < chromaWidth; ++x) {
            samples[2 * size_t(x)] = u[x];
            samples[2 * size_t(x) + 1] = v[x];
        }
        Vcu::LibAv::PackLine10(samples.data(), chroma + int64_t(y) * chromaPitch, static_cast<uint32_t>(chromaWidth) * 2);
    }
}

AL_TIDecScheduler* AL_DecSchedulerMcu_Create(AL_TDriver* driver, const char* deviceName)
{
    if (!driver || !deviceName || Vcu::TakeTestFailure(Vcu::TestFailure::DecScheduler))
        return nullptr;
    return new AL_TIDecScheduler{deviceName};
}

void AL_IDecScheduler_Destroy(AL_TIDecScheduler* scheduler)
{
    delete scheduler;
}

// Starts a channel and returns it through decoder, which is null after each failure past the first
// check. The scheduler and the allocator must be given, but the channel keeps neither of them.
AL_ERR AL_Decoder_Create(AL_HDecoder* decoder, AL_TIDecScheduler* scheduler, AL_TAllocator* allocator,
    const AL_TDecSettings* settings, const AL_TDecCallBacks* callbacks)
{
    if (!decoder)
        return AL_ERR_REQUEST_MALFORMED;
    *decoder = nullptr;
    AL_ERR injected = AL_ERROR;
    if (Vcu::TakeTestFailure(Vcu::TestFailure::DecoderCreate, &injected))
        return injected;
    if (!scheduler || !allocator || !settings || !callbacks || !callbacks->displayCB.func ||
        !callbacks->resolutionFoundCB.func || !callbacks->errorCB.func)
        return AL_ERR_REQUEST_MALFORMED;
    auto channel = std::make_unique<AL_TDecoder>(*settings, *callbacks);
    // libavcodec's decoding threads and the channel's run on the unit's CPUs.
    const Vcu::UnitCpus unitCpus;
    // Must succeed before the thread starts, because Step uses the codec context without checking
    // it.
    if (!channel->Open())
        return AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE;
    // The thread gets a plain pointer. It stays valid when the unique pointer gives up ownership
    // below, since the object itself does not move.
    AL_TDecoder* self = channel.get();
    channel->thread = std::make_unique<ZQ::CThread>("VcuDecChannel", [self] { return self->Step(); });
    if (!channel->thread->Run())
        return AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE;
    *decoder = channel.release();
    return AL_SUCCESS;
}

// Must not be called from a callback, which runs inside the very object deleted here. The
// application's other calls on the channel have to be finished too, as the lists below are walked
// without the lock.
void AL_Decoder_Destroy(AL_HDecoder decoder)
{
    if (!decoder)
        return;
    {
        // Set under the lock, so that a thread about to wait cannot miss it between its test and
        // its sleep.
        std::lock_guard<std::mutex> lock(decoder->mutex);
        decoder->ending = true;
        decoder->changed.notify_all();
    }
    decoder->thread->Cancel();
    // Input that was never decoded still holds the references taken when it was pushed.
    for (const Input& item : decoder->input)
        if (item.buffer)
            AL_Buffer_Unref(item.buffer);
    for (AL_TBuffer* buffer : decoder->held)
        AL_Buffer_Unref(buffer);
    delete decoder;
}

// Queues the first size bytes without copying them, so the application must leave them unchanged
// until the decoder drops its reference. After a flush it returns false; a size of 0 is accepted
// and queues nothing.
bool AL_Decoder_PushStreamBuffer(AL_HDecoder decoder, AL_TBuffer* buffer, size_t size, uint8_t)
{
    if (!decoder || !buffer || size > AL_Buffer_GetSize(buffer) || Vcu::TakeTestFailure(Vcu::TestFailure::DecoderPush))
        return false;
    std::lock_guard<std::mutex> lock(decoder->mutex);
    if (decoder->flushed || decoder->ending)
        return false;
    if (size == 0)
        return true;
    AL_Buffer_Ref(buffer);
    decoder->input.push_back({buffer, size, false});
    decoder->changed.notify_all();
    return true;
}

void AL_Decoder_Flush(AL_HDecoder decoder)
{
    if (!decoder)
        return;
    std::lock_guard<std::mutex> lock(decoder->mutex);
    if (decoder->flushed)
        return;
    // Never cleared, so a channel decodes one stream. The mark is queued behind earlier input,
    // which is therefore decoded before the end is announced.
    decoder->flushed = true;
    decoder->input.push_back({nullptr, 0, true});
    decoder->changed.notify_all();
}

// Lends a buffer to the decoder, or gives back one that was displayed. A new buffer with one
// reference goes to two here, and can be filled once the application drops its own and the count
// is back to one.
bool AL_Decoder_PutDisplayPicture(AL_HDecoder decoder, AL_TBuffer* buffer)
{
    if (!decoder || !buffer || !AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PIXMAP))
        return false;
    std::lock_guard<std::mutex> lock(decoder->mutex);
    // The decoder takes a single reference per buffer, however often it is put, and
    // AL_Decoder_Destroy drops it.
    if (std::find(decoder->held.begin(), decoder->held.end(), buffer) == decoder->held.end()) {
        AL_Buffer_Ref(buffer);
        decoder->held.push_back(buffer);
    }
    decoder->out.erase(buffer);
    // The picture's error goes with it, so it has to be read before the buffer is given back.
    decoder->frameErrors.erase(buffer);
    decoder->changed.notify_all();
    return true;
}

// A null frame asks for the latest error of the stream. A buffer without an entry, such as one
// already put back, reads as success.
AL_ERR AL_Decoder_GetFrameError(AL_HDecoder decoder, const AL_TBuffer* frame)
{
    if (!decoder)
        return AL_ERR_REQUEST_MALFORMED;
    std::lock_guard<std::mutex> lock(decoder->mutex);
    if (!frame)
        return decoder->streamError;
    const auto it = decoder->frameErrors.find(frame);
    return it != decoder->frameErrors.end() ? it->second : AL_SUCCESS;
}
