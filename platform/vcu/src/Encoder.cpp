/*
 * Implements the encoder's C interface on top of a software codec. Calls from the application put
 * jobs and stream buffers into two queues under one lock. A thread per encoder takes the jobs in
 * order, sends frames to the codec, writes each finished packet into a stream buffer as a list of
 * sections and hands it to the callback. The end of the stream is a job too, so it comes after the
 * frames queued before it. Queued buffers hold a reference, which whoever takes them out must
 * release.
 */
#include "vcu/Encoder.h"

#include "SoftEncoder.h"
#include "UnitCpus.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Carries no state: it is a handle that AL_Encoder_Create only checks for null.
struct AL_TEncScheduler {};

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("vcu.encoder");
}

// Error the next creation returns; AL_SUCCESS means that creation runs normally.
std::atomic<AL_ERR> g_FailNextCreate{AL_SUCCESS};

// Bounded waits of the encoder's thread, so that Destroy takes effect.
constexpr unsigned WAIT_STEP_MS = 100;

// One unit of an Annex B packet: its bytes with the start code.
struct Unit {
    size_t begin = 0;
    size_t end = 0;
    size_t header = 0; // offset of the unit header
};

// Finds the units by their 00 00 01 start codes. A unit runs up to the start code of the next one,
// the last up to the end of the data, and bytes before the first start code belong to no unit.
std::vector<Unit> SplitUnits(const std::vector<uint8_t>& data)
{
    std::vector<Unit> units;
    const size_t n = data.size();
    size_t i = 0;
    while (i + 3 <= n) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero in front belongs to the start code: in 00 00 00 01 67 the match is at 1, so
            // the unit begins at 0 and its header is at 4.
            const size_t begin = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            if (!units.empty())
                units.back().end = begin;
            units.push_back(Unit{begin, n, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    return units;
}

} // namespace

struct AL_TEncoder {
    // Work for the encoder thread. Only a FRAME job carries a frame, and only a TEST job carries a
    // function.
    struct Job {
        enum Kind { FRAME, FLUSH, TEST } kind = FRAME;
        AL_TBuffer* frame = nullptr; // referenced
        bool idr = false;
        std::function<void()> test;
    };

    AL_TEncSettings settings;
    AL_CB_EndEncoding callback;
    std::unique_ptr<Vcu::SoftEncoder> codec;
    bool hevc = false;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::deque<AL_TBuffer*> streams; // referenced
    bool ending = false;             // Destroy began
    bool ended = false;              // the end of the stream was asked for
    // Set by AL_Encoder_RestartGop without the lock and cleared by the next frame queued, hence
    // atomic.
    std::atomic<bool> restartGop{false};
    std::atomic<AL_ERR> lastError{AL_SUCCESS};

    // Encoder thread only.
    // User-data words of the frames by number, from the oldest a picture
    // still inside the software encoder may name as its presentation or
    // decode time (the frames themselves go back once it has read them),
    // and the first two words of the stream.
    std::map<int64_t, uint64_t> words;
    uint64_t firstWords[2] = {0, 0};
    // Number of the next frame, which the codec gets as its presentation time.
    int64_t nextPts = 0;
    // Write position in the stream buffers; it carries on from one picture to the next.
    uint32_t writeOffset = 0;

    // Declared last, so it is destroyed first, before the queues and the codec that its body uses.
    std::unique_ptr<ZQ::CThread> thread;

    bool Step();
    void Run(Job& job);
    void Drain();
    void Deliver(const Vcu::SoftEncoder::Packet& packet);
    AL_TBuffer* TakeStream();
    uint64_t WordOf(int64_t frame) const;
    AL_ERR WritePicture(AL_TBuffer* stream, const std::vector<uint8_t>& data, uint64_t decodeTime);
    void Call(AL_TBuffer* stream, const AL_TBuffer* source, AL_ERR error);
};

// One round of the encoder thread: it waits a bounded time for a job and runs it. False is
// returned only once Destroy has begun; a wait without a job returns true.
bool AL_TEncoder::Step()
{
    Job job;
    {
        std::unique_lock<std::mutex> g(lock);
        if (!changed.wait_for(g, std::chrono::milliseconds(WAIT_STEP_MS), [&] { return ending || !jobs.empty(); }))
            return true;
        // Ending goes before queued jobs; AL_Encoder_Destroy releases the frames of those left
        // over.
        if (ending)
            return false;
        job = std::move(jobs.front());
        jobs.pop_front();
    }
    // Runs without the lock, because TakeStream locks the same mutex and the application must be
    // able to queue buffers meanwhile.
    Run(job);
    return true;
}

void AL_TEncoder::Run(Job& job)
{
    std::string error;
    switch (job.kind) {
    case Job::TEST:
        job.test();
        return;
    case Job::FLUSH:
        // A null frame tells the codec that no more input follows, so that Drain gets the pictures
        // it still holds.
        if (!codec->Send(nullptr, 0, false, error))
            Log().error("end of stream: %s", error.c_str());
        Drain();
        // A callback with neither stream nor source marks the end of the stream, after its last
        // picture.
        Call(nullptr, nullptr, AL_SUCCESS);
        return;
    case Job::FRAME: {
        const int64_t pts = nextPts++;
        if (!codec->Send(job.frame, pts, job.idr, error)) {
            Log().error("picture refused: %s", error.c_str());
            lastError = AL_ERR_ENCODE_FAILED;
            AL_Buffer_Unref(job.frame);
            return;
        }
        // The word is copied before the reference is dropped, since the packet of this frame may
        // come out many frames later.
        words[pts] = AL_Buffer_GetUserData(job.frame);
        if (pts < 2)
            firstWords[pts] = words[pts];
        AL_Buffer_Unref(job.frame);
        // One frame may yield no packet or several, so everything that is ready is fetched now.
        Drain();
        return;
    }
    }
}

// Delivers packets until the codec has none ready. A negative result is logged and ends the loop
// just as zero does.
void AL_TEncoder::Drain()
{
    Vcu::SoftEncoder::Packet packet;
    std::string error;
    for (;;) {
        const int got = codec->Receive(packet, error);
        if (got < 0)
            Log().error("encoding failed: %s", error.c_str());
        if (got <= 0)
            return;
        Deliver(packet);
    }
}

// Waits for the application to supply a stream buffer, which holds up the encoder thread
// meanwhile. Null comes back only when the encoder is ending and the queue is empty; otherwise the
// caller takes over the queue's reference.
AL_TBuffer* AL_TEncoder::TakeStream()
{
    std::unique_lock<std::mutex> g(lock);
    while (streams.empty() && !ending)
        changed.wait_for(g, std::chrono::milliseconds(WAIT_STEP_MS));
    if (streams.empty())
        return nullptr;
    AL_TBuffer* stream = streams.front();
    streams.pop_front();
    return stream;
}

// Gives the user-data word of a frame number, or 0 for a number that is not recorded.
uint64_t AL_TEncoder::WordOf(int64_t frame) const
{
    if (frame < 0) {
        // Decode times can lie before the first frame, so their words are extrapolated from the
        // first two: with 1000 and 1040, frame -2 gives 1000 - 2 * 40 = 920. Without a second,
        // larger word the step is 0 and the first word is used.
        const uint64_t step = nextPts > 1 && firstWords[1] > firstWords[0] ? firstWords[1] - firstWords[0] : 0;
        return firstWords[0] - static_cast<uint64_t>(-frame) * step;
    }
    auto it = words.find(frame);
    return it != words.end() ? it->second : 0;
}

void AL_TEncoder::Deliver(const Vcu::SoftEncoder::Packet& packet)
{
    // The callback gets a source buffer with the picture's user-data word.
    AL_TBuffer* source = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 1);
    if (source)
        AL_Buffer_SetUserData(source, WordOf(packet.pts));
    // Both words are looked up before older entries are erased below, since the decode time may
    // name an old frame.
    const uint64_t decodeTime = WordOf(packet.dts);
    // Decode times only grow and a picture is presented no earlier than it
    // is decoded: no later picture names a frame before this decode time.
    words.erase(words.begin(), words.lower_bound(packet.dts));
    AL_TBuffer* stream = TakeStream();
    if (!stream) {
        Log().warn("picture %lld dropped: no stream buffer", static_cast<long long>(packet.pts));
    } else {
        // A picture that could not be written is still reported, with its error and the same
        // stream buffer.
        Call(stream, source, WritePicture(stream, packet.data, decodeTime));
        AL_Buffer_Unref(stream);
    }
    if (source)
        AL_Buffer_Unref(source);
}

// Copies a picture into the stream buffer, which is treated as a ring, and describes it by
// sections: one for each slice or filler unit, one for each run of other units, and an empty one
// that ends the frame.
AL_ERR AL_TEncoder::WritePicture(AL_TBuffer* stream, const std::vector<uint8_t>& data, uint64_t decodeTime)
{
    auto* meta = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
    uint8_t* out = AL_Buffer_GetData(stream);
    const size_t size = AL_Buffer_GetSize(stream);
    // Old sections go first, so a picture refused for its size does not show those of the buffer's
    // previous use.
    AL_StreamMetaData_ClearAllSections(meta);
    meta->decodeTime = decodeTime;
    // A picture larger than the ring would overwrite its own start; an empty buffer would make the
    // modulo below divide by zero.
    if (data.size() > size || size == 0)
        return AL_ERR_STREAM_OVERFLOW;

    // Writes bytes [from, to) of the picture at the write position, wrapping.
    auto write = [&](size_t from, size_t to) {
        // With a size of 1000 and a position of 990, 20 bytes fill 990 to 999 and then 0 to 9. The
        // section keeps offset 990 and length 20, so its reader has to wrap as well.
        for (size_t i = from; i < to; ++i) {
            out[writeOffset] = data[i];
            writeOffset = static_cast<uint32_t>((writeOffset + 1) % size);
        }
    };
    // Moves the position on without touching the bytes passed over.
    auto skip = [&](size_t count) { writeOffset = static_cast<uint32_t>((writeOffset + count) % size); };
    auto add = [&](uint32_t offset, size_t length, uint32_t flags) {
        return AL_StreamMetaData_AddSection(meta, offset, static_cast<uint32_t>(length), flags) >= 0;
    };

    const std::vector<Unit> units = SplitUnits(data);
    bool sliceSeen = false;
    size_t i = 0;
    while (i < units.size()) {
        const Unit& u = units[i];
        // HEVC keeps the type in six bits above the lowest one, H.264 in the low five: 0x40 gives
        // 32 in HEVC, 0x67 gives 7 in H.264.
        const int type = hevc ? (data[u.header] >> 1) & 0x3F : data[u.header] & 0x1F;
        const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
        const bool filler = hevc ? type == 38 : type == 12;
        // Taken before anything is written, as the writes move the position on.
        const uint32_t offset = writeOffset;
        if (filler) {
            // Start code, header and the first filler byte, then the final
            // byte; the application fills what lies between.
            const size_t headerEnd = u.header + (hevc ? 2 : 1);
            const size_t length = u.end - u.begin;
            write(u.begin, std::min(headerEnd + 1, u.end));
            const size_t written = std::min(headerEnd + 1, u.end) - u.begin;
            // For an HEVC unit of 100 bytes with a 4-byte start code, 7 bytes are written, 92
            // skipped and the last one written. A unit with just one byte left needs no skip.
            if (length > written + 1) {
                skip(length - written - 1);
                write(u.end - 1, u.end);
            } else if (length > written) {
                write(u.end - 1, u.end);
            }
            // The section covers the full length, including the skipped bytes.
            if (!add(offset, length, AL_SECTION_APP_FILLER_FLAG))
                return AL_ERR_TOO_MANY_SLICES;
            ++i;
            continue;
        }
        if (vcl) {
            sliceSeen = true;
            write(u.begin, u.end);
            if (!add(offset, u.end - u.begin, 0))
                return AL_ERR_TOO_MANY_SLICES;
            ++i;
            continue;
        }
        // A run of other units: before the first slice, the picture's
        // configuration section.
        size_t j = i;
        // Stops at the next slice or filler unit. The unit at i is neither, so j moves on at least
        // once and the outer loop makes progress.
        while (j < units.size()) {
            const Unit& n = units[j];
            const int t = hevc ? (data[n.header] >> 1) & 0x3F : data[n.header] & 0x1F;
            if (hevc ? (t < 32 || t == 38) : ((t >= 1 && t <= 5) || t == 12))
                break;
            ++j;
        }
        // Units lie next to each other in the data, so one copy covers the whole run, for example
        // parameter sets followed by an SEI unit.
        write(u.begin, units[j - 1].end);
        if (!add(offset, units[j - 1].end - u.begin, sliceSeen ? 0 : AL_SECTION_CONFIG_FLAG))
            return AL_ERR_TOO_MANY_SLICES;
        i = j;
    }
    // Zero length: it marks the end of the picture and takes no room in the buffer.
    if (!add(writeOffset, 0, AL_SECTION_END_FRAME_FLAG))
        return AL_ERR_TOO_MANY_SLICES;
    return AL_SUCCESS;
}

// Records the result and calls the application on the encoder thread, without holding the lock. A
// successful picture therefore resets an earlier error.
void AL_TEncoder::Call(AL_TBuffer* stream, const AL_TBuffer* source, AL_ERR error)
{
    lastError = error;
    if (callback.func)
        callback.func(callback.userParam, stream, source, 0);
}

AL_TEncScheduler* AL_SchedulerMcu_Create(AL_TDriver* driver, AL_TAllocator* allocator, const char* deviceName)
{
    if (!driver || !allocator || !deviceName)
        return nullptr;
    return new AL_TEncScheduler;
}

void AL_EncScheduler_Destroy(AL_TEncScheduler* scheduler)
{
    delete scheduler;
}

// Checks the arguments, opens the codec and starts the encoder thread. The handle stays null on
// every failure, and what was built so far is freed by its owner.
AL_ERR AL_Encoder_Create(AL_HEncoder* encoder, AL_TEncScheduler* scheduler, AL_TAllocator* allocator,
    const AL_TEncSettings* settings, AL_CB_EndEncoding callback)
{
    if (!encoder)
        return AL_ERR_REQUEST_MALFORMED;
    *encoder = nullptr;
    // The exchange clears the forced error, so it fails one creation only.
    const AL_ERR forced = g_FailNextCreate.exchange(AL_SUCCESS);
    if (forced != AL_SUCCESS)
        return forced;
    if (!scheduler || !allocator)
        return AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE;
    if (!settings || !callback.func || AL_Settings_CheckValidity(settings, settings, nullptr) != 0)
        return AL_ERR_REQUEST_MALFORMED;

    auto enc = std::make_unique<AL_TEncoder>();
    enc->settings = *settings;
    enc->callback = callback;
    enc->hevc = settings->eCodec == AL_CODEC_HEVC;
    // The software encoder's threads and the channel's run on the unit's CPUs.
    const Vcu::UnitCpus unitCpus;
    std::string error;
    enc->codec = Vcu::SoftEncoder::Open(enc->settings, error);
    if (!enc->codec) {
        Log().error("cannot open the encoder: %s", error.c_str());
        return AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE;
    }
    // The thread keeps a plain pointer, which stays valid when ownership passes to the handle
    // below.
    AL_TEncoder* self = enc.get();
    enc->thread = std::make_unique<ZQ::CThread>(enc->hevc ? "VcuHevcLayer" : "VcuAvcLayer",
        ZQ::CThread::Body([self] { return self->Step(); }));
    if (!enc->thread->Run())
        return AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE;
    *encoder = enc.release();
    return AL_SUCCESS;
}

// Stops the thread, releases what is still queued and deletes the encoder. No other call may use
// the handle from then on.
void AL_Encoder_Destroy(AL_HEncoder encoder)
{
    if (!encoder)
        return;
    {
        std::lock_guard<std::mutex> g(encoder->lock);
        // Set under the lock so that a waiting thread cannot miss the change between its check and
        // its wait.
        encoder->ending = true;
        encoder->changed.notify_all();
    }
    // The queues are walked without the lock below, so the thread must have stopped by then.
    encoder->thread->Cancel();
    for (auto& job : encoder->jobs)
        if (job.frame)
            AL_Buffer_Unref(job.frame);
    for (AL_TBuffer* stream : encoder->streams)
        AL_Buffer_Unref(stream);
    delete encoder;
}

// Queues a frame, or the end of the stream when frame is null; after that end, further calls are
// refused. True only means queued: encoding errors show up later through the callback or the last
// error.
bool AL_Encoder_Process(AL_HEncoder encoder, AL_TBuffer* frame, AL_TBuffer*)
{
    if (!encoder)
        return false;
    if (frame && !AL_Buffer_GetMetaData(frame, AL_META_TYPE_PIXMAP)) {
        encoder->lastError = AL_ERR_REQUEST_MALFORMED;
        return false;
    }
    std::lock_guard<std::mutex> g(encoder->lock);
    if (encoder->ending || encoder->ended) {
        encoder->lastError = AL_ERR_REQUEST_MALFORMED;
        return false;
    }
    AL_TEncoder::Job job;
    if (frame) {
        // Released by Run once the codec has read the frame, or by AL_Encoder_Destroy if the job
        // never ran.
        AL_Buffer_Ref(frame);
        job.frame = frame;
        // The request goes to exactly one frame; several requests made before it count as one.
        job.idr = encoder->restartGop.exchange(false);
    } else {
        job.kind = AL_TEncoder::Job::FLUSH;
        encoder->ended = true;
    }
    encoder->jobs.push_back(std::move(job));
    encoder->changed.notify_all();
    return true;
}

// Queues a buffer for a coming picture and holds a reference until it is delivered or the encoder
// is destroyed. Buffers are still accepted after the end of the stream was asked for, because the
// remaining pictures need them.
bool AL_Encoder_PutStreamBuffer(AL_HEncoder encoder, AL_TBuffer* stream)
{
    // WritePicture uses the stream metadata without checking for it, so a buffer lacking it is
    // refused here.
    if (!encoder || !stream || !AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM))
        return false;
    std::lock_guard<std::mutex> g(encoder->lock);
    if (encoder->ending)
        return false;
    AL_Buffer_Ref(stream);
    encoder->streams.push_back(stream);
    encoder->changed.notify_all();
    return true;
}

namespace {
std::atomic<unsigned> g_RestartGopCount{0};
} // namespace

bool AL_Encoder_RestartGop(AL_HEncoder encoder)
{
    if (!encoder)
        return false;
    encoder->restartGop = true;
    ++g_RestartGopCount;
    return true;
}

AL_ERR AL_Encoder_GetLastError(AL_HEncoder encoder)
{
    return encoder ? encoder->lastError.load() : AL_ERR_REQUEST_MALFORMED;
}

namespace Vcu {

unsigned TestRestartGopCount()
{
    return g_RestartGopCount.load();
}

// Has the encoder thread deliver a stream buffer filled by the caller, in order with the real
// jobs. False if no buffer is queued when the job runs, if the encoder is ending or if 20 seconds
// pass.
bool TestDeliverStream(AL_HEncoder encoder, const std::function<void(AL_TBuffer*)>& fill, uint64_t userData,
    AL_ERR lastError)
{
    if (!encoder)
        return false;
    // Shared with the job, which may still run after this call has given up waiting.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    AL_TEncoder::Job job;
    job.kind = AL_TEncoder::Job::TEST;
    job.test = [encoder, fill, userData, lastError, done] {
        AL_TBuffer* stream = nullptr;
        {
            // Unlike TakeStream this does not wait: an empty queue makes the test call fail at
            // once.
            std::lock_guard<std::mutex> g(encoder->lock);
            if (!encoder->streams.empty()) {
                stream = encoder->streams.front();
                encoder->streams.pop_front();
            }
        }
        if (!stream) {
            done->set_value(false);
            return;
        }
        auto* meta = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
        AL_StreamMetaData_ClearAllSections(meta);
        meta->decodeTime = userData;
        fill(stream);
        AL_TBuffer* source = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16);
        AL_Buffer_SetUserData(source, userData);
        encoder->Call(stream, source, lastError);
        AL_Buffer_Unref(source);
        AL_Buffer_Unref(stream);
        done->set_value(true);
    };
    {
        std::lock_guard<std::mutex> g(encoder->lock);
        if (encoder->ending)
            return false;
        encoder->jobs.push_back(std::move(job));
        encoder->changed.notify_all();
    }
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready && result.get();
}

void TestFailNextCreate(AL_ERR error)
{
    g_FailNextCreate = error;
}

} // namespace Vcu
