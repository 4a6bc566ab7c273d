/*
 * Turns stream fragments into codec-unit input and the unit's callbacks into published pictures.
 * PutFragment cuts and queues the bytes; Decode takes one slice per call and creates the decoder
 * context on demand, so a Configure takes effect with the next slice and a failed creation is
 * tried again with later ones. OnResolutionFound gives the unit its output buffers, OnDisplay
 * publishes a frame and then hands its buffer back for reuse. Configuration, settings, accumulator
 * and display state have separate locks, because callers, the decode thread and the callbacks
 * share them.
 */
#include "codecs/VcuDecoder.h"

#include "codecs/VcuPicture.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Shared by every engine (only one exists at a time): consecutive input
// bitrate reports above the threshold, and whether the last slice could not
// be queued.
std::atomic<unsigned> g_LargeBitrateReports{0};
std::atomic<bool> g_QueueFailed{false};

log4cpp::Category& EngineLog(Vcu::Codec_e codec)
{
    return log4cpp::Category::getInstance(codec == Vcu::CODEC_AVC ? "qrl.vcuavcdecoder" : "qrl.vcuhevcdecoder");
}

// The void pointer must be the engine itself: AllocateDecoderContext registers "this" with the
// callbacks that use it.
VcuDecoder* Engine(void* userParam)
{
    return static_cast<VcuDecoder*>(userParam);
}

} // namespace

VcuDecoder::VcuDecoder(Vcu::Codec_e codec)
    : m_Codec(codec), m_Log(EngineLog(codec)), m_Queue(QUEUE_DEPTH)
{
    // Only created here and run after Init, so that Decode never meets an allocator, scheduler or
    // source pool that is still being built.
    m_Thread = std::make_unique<ZQ::CThread>(codec == Vcu::CODEC_AVC ? "QRL-VcuAvcDec" : "QRL-VcuHevcDec",
        [this] { return DecodeSafely(); }, ZQ::CThread::GetHighestPriority(), 1);
    m_Log.debug("construct");
    Init();
    m_Thread->Run();
}

// The order matters. Decode ends when Get fails, so the queue is closed before the thread is
// cancelled, and the thread must be gone before Uninit frees the buffers and decoder it works
// with. Subscribers are cleared last because callbacks can publish for as long as the decoder
// exists.
VcuDecoder::~VcuDecoder()
{
    m_Log.debug("destruct");
    m_Queue.Close();
    m_Thread->Cancel();
    Uninit();
    m_PictureSubscribers.Clear();
    m_CodecInfoSubscribers.Clear();
}

void VcuDecoder::Init()
{
    m_Allocator = AL_DmaAlloc_Create(VCU_DEC_DEVICE);
    if (!m_Allocator) {
        m_Log.error("VCU Decoder DMA alloc failed");
        return;
    }
    m_Scheduler = AL_DecSchedulerMcu_Create(AL_GetHardwareDriver(), VCU_DEC_DEVICE);
    if (!m_Scheduler)
        m_Log.error("VCU Decoder Scheduler create failed\n");
    InitSrcBufPool();
}

void VcuDecoder::InitSrcBufPool()
{
    // Input buffers come from the library's default allocator, unlike the output frames, which
    // OnResolutionFound takes from the device's DMA allocator. SRC_BUFFER_SIZE, 1 << 20 or 1048576
    // bytes, is also the largest slice that Decode accepts.
    AL_TBufPoolConfig config;
    config.numBuf = SRC_BUFFER_NUM;
    config.bufSize = SRC_BUFFER_SIZE;
    config.name = "dec_src_buf";
    config.metaData = nullptr;
    if (!AL_BufPool_Init(&m_SrcPool, AL_GetDefaultAllocator(), &config))
        m_Log.error("Failed to create src buf pool");
    m_SrcPoolSetUp = true;
    m_Log.debug("Init src buf pool: %zu x %u", config.bufSize, config.numBuf);
}

// A configuration of another type than VcuDecodeConfig_t is accepted and replaced by the defaults:
// latency mode 0, no B-frames, hence whole access units without a minimum of output buffers.
void VcuDecoder::Configure(const Dlv::VideoDecoder::Config_t& config)
{
    const auto* vcu = dynamic_cast<const VcuDecodeConfig_t*>(&config);
    if (vcu) {
        m_Log.debug("advanced mode config, lm %d, bf %d", static_cast<int>(vcu->latencyMode),
            static_cast<int>(vcu->bFrames));
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        m_Config = *vcu;
    } else {
        m_Log.debug("simple mode config");
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        m_Config = VcuDecodeConfig_t();
    }
    // Cleared after the new configuration is stored. The other way round, the decode thread could
    // rebuild the context from the old configuration and then take it for current.
    m_ContextValid = false;
    std::lock_guard<std::mutex> lock(m_AccumulatorLock);
    // Bytes left from the previous stream must not be put in front of the next one. The lock is
    // the one GetTranslateFragment holds, so a fragment is cut wholly before or wholly after this
    // reset.
    m_Accumulator.clear();
    m_LargeBitrate = false;
}

void VcuDecoder::ReceiveInputBitrate(unsigned long bitrate)
{
    // One report at or below the limit starts the count again: 61, 62, 50 and 63 Mbps leave it at
    // 1. Once set, m_LargeBitrate stays set when the rate falls; only Configure clears it.
    if (bitrate <= LARGE_BITRATE) {
        g_LargeBitrateReports = 0;
        return;
    }
    if (++g_LargeBitrateReports >= 3 && !m_LargeBitrate.exchange(true))
        m_Log.debug("Receive one large bitrate stream, the bitrate is %lubps", bitrate);
}

// Normally one fragment gives one slice. In large-bitrate mode fragments are joined and cut into
// slices of 8192 bytes, which means fewer queue entries and fewer pushes into the unit for the
// same data.
std::vector<ZQ::CSlice<unsigned char>> VcuDecoder::GetTranslateFragment(const Dlv::Fragment& fragment)
{
    std::vector<ZQ::CSlice<unsigned char>> slices;
    const ZQ::CSlice<uint8_t>& data = fragment.GetData();
    std::lock_guard<std::mutex> lock(m_AccumulatorLock);
    if (m_LargeBitrate) {
        m_Accumulator.insert(m_Accumulator.end(), data.begin(), data.end());
        size_t taken = 0;
        // With 20000 bytes gathered, two slices take 16384 and 3616 stay for the next fragment.
        // The taken bytes are erased once after the loop, so the rest is moved only once.
        while (m_Accumulator.size() - taken >= LARGE_BITRATE_SLICE) {
            slices.push_back(ZQ::CSlice<unsigned char>::Copy(m_Accumulator.data() + taken, LARGE_BITRATE_SLICE));
            taken += LARGE_BITRATE_SLICE;
        }
        m_Accumulator.erase(m_Accumulator.begin(), m_Accumulator.begin() + static_cast<std::ptrdiff_t>(taken));
        return slices;
    }
    if (!m_Accumulator.empty()) {
        slices.push_back(ZQ::CSlice<unsigned char>::Copy(m_Accumulator.data(), m_Accumulator.size()));
        m_Accumulator.clear();
    }
    // A fragment that views memory of its sender (a block of the receive
    // ring) is valid during the call only: the queue keeps a copy.
    slices.push_back(data.IsOwner() ? data : ZQ::CSlice<unsigned char>::Copy(data.Data(), data.Length()));
    return slices;
}

void VcuDecoder::PutFragment(const Dlv::Fragment& fragment)
{
    for (const ZQ::CSlice<unsigned char>& slice : GetTranslateFragment(fragment)) {
        // Waits at most QUEUE_WAIT_MS for room, then drops the slice and goes on, so a stalled
        // decoder delays the sender only briefly. The flag limits the log to one error for a run
        // of failures; the next success arms it again.
        if (m_Queue.Put(slice, QUEUE_WAIT_MS)) {
            g_QueueFailed = false;
            continue;
        }
        if (!g_QueueFailed.exchange(true))
            m_Log.error("Failed to queue packet");
    }
}

// Access units are ignored; this engine takes its input through PutFragment.
void VcuDecoder::PutAu(const Dlv::VideoAccessUnit&) {}

void VcuDecoder::Subscribe(const ZQ::CFunctor<void(const Dlv::Picture&)>& f)
{
    m_PictureSubscribers.Subscribe(f);
}

void VcuDecoder::Unsubscribe(const ZQ::CFunctor<void(const Dlv::Picture&)>& f)
{
    m_PictureSubscribers.Unsubscribe(f);
}

void VcuDecoder::SubscribeCodecInfo(const ZQ::CFunctor<void(const Dlv::VideoCodecInfo_t&)>& f)
{
    m_CodecInfoSubscribers.Subscribe(f);
}

void VcuDecoder::UnsubscribeCodecInfo(const ZQ::CFunctor<void(const Dlv::VideoCodecInfo_t&)>& f)
{
    m_CodecInfoSubscribers.Unsubscribe(f);
}

void VcuDecoder::AllowInputBlocking(bool allow)
{
    m_AllowInputBlocking = allow;
}

// Queues the empty slice behind the data already waiting, so that data is decoded first. The
// semaphore is signalled by OnDisplay when the flush is done, or by Decode when there is no
// context to flush. Both waits are limited to 2000 ms, so the call can take about 4 seconds and
// may return without the end having been reached.
void VcuDecoder::Drain()
{
    m_Log.debug("Drain Requested");
    if (!m_Queue.Put(ZQ::CSlice<unsigned char>(), DRAIN_WAIT_MS))
        m_Log.error("Drain: the queue stayed full, no end of stream queued");
    m_DrainSem.Wait(DRAIN_WAIT_MS);
}

// Body of the decode thread: true asks for another call, false ends the thread. Exceptions are
// caught here so that they don't leave the thread function.
bool VcuDecoder::DecodeSafely()
{
    try {
        return Decode();
    } catch (const std::exception& e) {
        // A decommitted source pool (or any other failure) ends decoding as a flush would.
        m_ContextValid = false;
        m_Log.error("Decoding ends: %s", e.what());
        return false;
    }
}

// Handles one slice. Data that is too long, that the unit refuses or that finds no context is
// lost, but the thread goes on; an empty slice or a failed Get ends it.
bool VcuDecoder::Decode()
{
    ZQ::CSlice<unsigned char> slice;
    if (!m_Queue.Get(slice))
        return false;

    // The exchange claims the rebuild before doing it, so a Configure that arrives meanwhile
    // clears the flag again and causes another rebuild with the next slice. The old context is
    // destroyed first, here on the thread that pushes into it.
    if (!m_ContextValid.exchange(true)) {
        DeleteDecoderContext();
        AllocateDecoderContext();
    } else if (!m_Decoder.load()) {
        // The flag says the context is current but creation failed earlier, so each slice makes a
        // new attempt.
        AllocateDecoderContext();
    }
    const AL_HDecoder decoder = m_Decoder.load();
    if (!decoder) {
        // With no decoder there will be no end-of-stream callback, so Drain has to be woken from
        // here or it would wait out its full time.
        if (slice.IsEmpty()) {
            // Nothing to flush: the end of the stream is reached at once.
            m_ContextValid = false;
            m_Log.debug("End of stream. Flush decoder");
            m_DrainSem.Signal();
            return false;
        }
        if (!m_NoContextSaid.exchange(true))
            m_Log.error("No decoder context: slices are dropped until one can be created");
        return true;
    }
    m_NoContextSaid = false;

    // Blocks until one of the SRC_BUFFER_NUM buffers is free, which holds this thread to the
    // unit's pace while slices gather in the queue. A null result ends decoding through the
    // exception.
    AL_TBuffer* buffer = AL_BufPool_GetBuffer(&m_SrcPool, AL_BUF_MODE_BLOCK);
    if (!buffer)
        throw bufpool_decommited_error();
    // Drops this function's reference on every way out, including the rejected slice and the
    // flush, where the buffer was never pushed. A missed release would soon leave the two-buffer
    // pool empty.
    const std::unique_ptr<AL_TBuffer, void (*)(AL_TBuffer*)> hold(buffer, AL_Buffer_Unref);

    const size_t capacity = AL_Buffer_GetSize(buffer);
    if (slice.Length() > capacity) {
        m_Log.error("AU size %ld is more than the decoder input buffer size %ld", static_cast<long>(slice.Length()),
            static_cast<long>(capacity));
        return true;
    }
    if (!slice.IsEmpty()) {
        std::memcpy(AL_Buffer_GetData(buffer), slice.Data(), slice.Length());
        if (!AL_Decoder_PushStreamBuffer(decoder, buffer, slice.Length(), 0))
            m_Log.error("VCU Decode failed");
        return true;
    }
    // End of the stream. The flush only starts here: Drain is woken later by OnDisplay, after the
    // remaining pictures have come out.
    m_ContextValid = false;
    AL_Decoder_Flush(decoder);
    m_Log.debug("End of stream. Flush decoder");
    return false;
}

void VcuDecoder::SetLatency(AL_TDecSettings& settings, const VcuDecodeConfig_t& config)
{
    struct Row {
        bool lowLatency;
        AL_EDecUnit unit;
        AL_EDpbMode dpb;
        bool earlyCallback;
        uint32_t minOutputBuffers;
    };
    static constexpr Row WHOLE_AU{false, AL_AU_UNIT, AL_DPB_NORMAL, false, MIN_OUTPUT_BUFFERS_WHOLE_AU};
    Row row{false, AL_AU_UNIT, AL_DPB_NORMAL, false, 0};
    // B-frames are tested along with mode 1, ahead of the other modes, because they need the
    // reordering that modes 2, 3 and 5 turn off. Mode 3 with bFrames set therefore gets whole
    // access units, the normal picture buffer and at least 15 output buffers.
    if (config.latencyMode == 1 || config.bFrames)
        row = WHOLE_AU;
    else if (config.latencyMode == 2)
        row = {false, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, false, 0};
    else if (config.latencyMode == 3)
        row = {true, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, false, 0};
    else if (config.latencyMode == 5)
        row = {true, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, true, 0};
    settings.bLowLat = row.lowLatency;
    settings.eDecUnit = row.unit;
    settings.eDpbMode = row.dpb;
    settings.bUseEarlyCallback = row.earlyCallback;
    m_MinOutputBuffers = row.minOutputBuffers;
}

// Builds the settings from a copy of the configuration, has the library check them and creates the
// decoder. On failure m_Decoder stays null, which makes Decode drop the slice and try again with
// the next.
bool VcuDecoder::AllocateDecoderContext()
{
    VcuDecodeConfig_t config;
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        config = m_Config;
    }
    AL_TDecSettings settings;
    AL_DecSettings_SetDefaults(&settings);
    settings.eCodec = m_Codec == Vcu::CODEC_AVC ? AL_CODEC_AVC : AL_CODEC_HEVC;
    settings.eInputMode = AL_DEC_UNSPLIT_INPUT;
    m_MinOutputBuffers = 0;
    SetLatency(settings, config);

    AL_TDecCallBacks callbacks;
    callbacks.endParsingCB = {nullptr, nullptr};
    callbacks.endDecodingCB = {&VcuDecoder::DecodingCallbackEndDecoding, this};
    callbacks.displayCB = {&VcuDecoder::DecodingCallbackDisplay, this};
    callbacks.resolutionFoundCB = {&VcuDecoder::DecodingCallbackResolutionFound, this};
    callbacks.parsedSeiCB = {nullptr, nullptr};
    callbacks.errorCB = {&VcuDecoder::DecodingError, this};

    {
        std::lock_guard<std::mutex> lock(m_SettingsLock);
        m_Settings = settings;
    }
    if (AL_DecSettings_CheckValidity(&settings, stdout) != 0) {
        m_Log.error("Invalid settings");
        return false;
    }
    // This check may adjust the settings and only -1 is fatal, so they are stored again
    // afterwards: OnResolutionFound computes the frame layout from the stored copy and must see
    // what the decoder was created with.
    if (AL_DecSettings_CheckCoherency(&settings, stdout) == -1) {
        m_Log.error("Fatal coherency error in settings");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_SettingsLock);
        m_Settings = settings;
    }
    AL_HDecoder decoder = nullptr;
    const AL_ERR result = AL_Decoder_Create(&decoder, m_Scheduler, m_Allocator, &settings, &callbacks);
    // Library codes above 127 are errors, lower ones are success or warnings. A warning together
    // with a valid handle is accepted.
    if (result > 127 || !decoder) {
        m_Log.error("Create decoder failed: %s, error code: 0x%X", AL_Codec_ErrorToString(result), result);
        return false;
    }
    m_SinkPoolSetUp = false;
    // Set before Decode pushes data, so the callbacks that the data causes find the handle.
    m_Decoder = decoder;
    return true;
}

void VcuDecoder::DeleteDecoderContext()
{
    // The exchange takes the handle out before destroying it, so it can't be destroyed twice and a
    // second call does nothing.
    if (AL_HDecoder decoder = m_Decoder.exchange(nullptr))
        AL_Decoder_Destroy(decoder);
}

void VcuDecoder::UninitSrcBufPool()
{
    if (!m_SrcPoolSetUp)
        return;
    m_Log.debug("Uninit src buffer pool");
    AL_BufPool_Deinit(&m_SrcPool);
    m_SrcPoolSetUp = false;
}

void VcuDecoder::UninitSinkBufPool()
{
    if (!m_SinkPoolSetUp)
        return;
    m_Log.debug("Uninit sink buffer pool");
    m_SinkPool.Uninit();
    m_SinkPoolSetUp = false;
}

// Tears down in reverse order of use: the decoder holds buffers and works through the scheduler,
// so it goes first; the pools follow, and the allocator that provided the frame memory goes last.
void VcuDecoder::Uninit()
{
    DeleteDecoderContext();
    UninitSrcBufPool();
    UninitSinkBufPool();
    if (m_Scheduler) {
        AL_IDecScheduler_Destroy(m_Scheduler);
        m_Scheduler = nullptr;
    }
    AL_Allocator_Destroy(m_Allocator);
    m_Allocator = nullptr;
}

AL_ERR VcuDecoder::DecodingCallbackResolutionFound(int bufferNumber, int, const AL_TStreamSettings* settings,
    const AL_TCropInfo*, void* userParam)
{
    return settings ? Engine(userParam)->OnResolutionFound(bufferNumber, *settings) : AL_ERR_REQUEST_MALFORMED;
}

AL_ERR VcuDecoder::OnResolutionFound(int bufferNumber, const AL_TStreamSettings& stream)
{
    std::lock_guard<std::mutex> lock(m_ResolutionLock);
    // The pool is built for the first resolution of a context; later reports are accepted without
    // changing it.
    if (m_SinkPoolSetUp) {
        m_Log.debug("VCU Decoder Resolution Found2");
        return AL_SUCCESS;
    }
    m_Log.debug("VCU Decoder Resolution Found:");
    AL_TDecSettings settings = GetSettings();
    const uint8_t depth = static_cast<uint8_t>(stream.iBitDepth);
    const AL_TPicFormat format = AL_GetDecPicFormat(stream.eChroma, depth, settings.eFBStorageMode,
        settings.bFrameBufferCompression);
    const int32_t minPitch = AL_Decoder_GetMinPitch(stream.tDim.width, depth, settings.eFBStorageMode);
    const TFourCC fourCC = AL_GetDecFourCC(format);
    // Two buffers more than the unit asks for, and never fewer than the latency mode's minimum. A
    // request of 6 gives 8, raised to 15 in whole-access-unit mode; a request of 20 gives 22. A
    // negative request counts as 0.
    const uint32_t count = static_cast<uint32_t>(std::max(bufferNumber, 0)) + 2;
    const uint32_t n = std::max(count, m_MinOutputBuffers.load());

    m_SinkPool.SetFormat(stream.tDim, fourCC);
    AL_EPlaneId planes[AL_PLANE_MAX_ENUM];
    const int planeCount = AL_Plane_GetBufferPixelPlanes(format.chromaOrder, planes);
    std::vector<AL_TPlaneDescription> descriptions;
    uint32_t size = 0;
    // The planes lie one after another in a single chunk. Each offset is the sum of the sizes
    // before it, so luma listed first starts at 0 and the next plane starts at the luma size.
    // Chroma pitch is derived from the luma pitch.
    for (int i = 0; i < planeCount; ++i) {
        const int32_t pitch = planes[i] == AL_PLANE_Y ? minPitch : AL_GetChromaPitch(fourCC, minPitch);
        descriptions.push_back({planes[i], static_cast<int32_t>(size), pitch});
        size += AL_DecGetAllocSize_Frame_PixPlane(settings.eFBStorageMode, stream.tDim, pitch, stream.eChroma,
            planes[i]);
    }
    if (!m_SinkPool.AddChunk(size, descriptions) || !m_SinkPool.Init(m_Allocator, n, "dec_sink_buf")) {
        m_Log.error("SinkBufPool init failed");
        return AL_ERR_NO_MEMORY;
    }
    m_Log.debug("Init sink buf pool: %d x %d(%d)", static_cast<int>(size), static_cast<int>(n), bufferNumber);
    m_SinkPoolSetUp = true;
    const AL_HDecoder decoder = m_Decoder.load();
    // Hands the pool to the decoder, which needs free frames before it can output pictures. The
    // get doesn't block, so a short pool ends the loop instead of hanging the callback. Unref
    // drops only the loop's own reference.
    for (uint32_t i = 0; i < n; ++i) {
        AL_TBuffer* buffer = m_SinkPool.GetBuffer(AL_BUF_MODE_NONBLOCK);
        if (!buffer)
            break;
        AL_Buffer_MemSet(buffer, 0);
        AL_Decoder_PutDisplayPicture(decoder, buffer);
        AL_Buffer_Unref(buffer);
    }
    m_Log.debug("VCU Decoder Stream Info:");
    m_Log.debug("Resolution: %dx%d", stream.tDim.width, stream.tDim.height);
    // A FourCC holds its first character in the lowest byte: 0x3231564E prints as NV12.
    m_Log.debug("FourCC: %c%c%c%c", static_cast<char>(fourCC & 0xFF), static_cast<char>((fourCC >> 8) & 0xFF),
        static_cast<char>((fourCC >> 16) & 0xFF), static_cast<char>((fourCC >> 24) & 0xFF));
    m_Log.debug("Profile: %d", stream.iProfileIdc);
    m_Log.debug("Level: %d", stream.iLevel);
    m_Log.debug("Bitdepth: %d", stream.iBitDepth);
    return AL_SUCCESS;
}

void VcuDecoder::DecodingCallbackDisplay(AL_TBuffer* frame, t_InfoDecode* info, void* userParam)
{
    Engine(userParam)->OnDisplay(frame, info);
}

// The arguments select the case: neither frame nor info is the end of the stream, a frame without
// info is only a release notice, and a frame with info is a picture to publish.
void VcuDecoder::OnDisplay(AL_TBuffer* frame, t_InfoDecode* info)
{
    // The hardware wrote the frame, so stale CPU cache lines are discarded before it is read.
    if (frame)
        AL_Buffer_InvalidateMemory(frame);
    std::lock_guard<std::mutex> lock(m_DisplayLock);
    const AL_HDecoder decoder = m_Decoder.load();
    const AL_ERR error = AL_Decoder_GetFrameError(decoder, frame);
    if (!frame && !info) {
        if (error == AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS)
            m_Log.warn("SPS not compatible with the channel settings");
        else if (error == AL_WARN_SEI_OVERFLOW)
            m_Log.warn("SEI metadata buffer was too small");
        else if (error > 127)
            m_Log.error("Unkown error: %d", static_cast<int>(error));
        // Wakes the Drain that queued the empty slice.
        m_DrainSem.Signal();
        m_Log.debug("End of stream. Flush done");
        return;
    }
    if (frame && error > 127) {
        // Not displayed, but given back so that the output pool never runs dry.
        m_Log.error("Unkown error: %d", static_cast<int>(error));
        AL_Decoder_PutDisplayPicture(decoder, frame);
        return;
    }
    if (!info) {
        m_Log.debug("Released");
        return;
    }
    const Dlv::Picture picture = ConvertVcuFrameToHwPicture(frame, info);
    m_PictureSubscribers(Dlv::Picture(picture, false, false));
    // The info is recorded only while someone subscribes, so a first subscriber who comes late
    // still gets it with the next picture. One who joins others waits for the next change.
    if (m_CodecInfoSubscribers.Count() > 0 && picture.GetInfo() && *picture.GetInfo() != m_CodecInfo.pictureInfo) {
        m_CodecInfo.pictureInfo = *picture.GetInfo();
        m_CodecInfoSubscribers(m_CodecInfo);
    }
    // Given back only after the subscribers have returned, because the unit may then decode a new
    // picture into the same buffer.
    AL_Decoder_PutDisplayPicture(decoder, frame);
}

void VcuDecoder::DecodingError(AL_ERR error, void* userParam)
{
    // Warnings, up to 127, are ignored here; decoding is not stopped for errors either.
    if (error > 127)
        Engine(userParam)->m_Log.error("DecodingError error: %s, error code: 0x%X", AL_Codec_ErrorToString(error),
            error);
}

// Nothing to do: pictures are handled when they are due for display, in OnDisplay.
void VcuDecoder::DecodingCallbackEndDecoding(AL_TBuffer*, void*) {}

AL_TDecSettings VcuDecoder::GetSettings() const
{
    std::lock_guard<std::mutex> lock(m_SettingsLock);
    return m_Settings;
}

uint32_t VcuDecoder::GetMinOutputBuffers() const
{
    return m_MinOutputBuffers;
}

// Between fragments this stays below LARGE_BITRATE_SLICE, since whole slices are cut off at once.
size_t VcuDecoder::GetAccumulated() const
{
    std::lock_guard<std::mutex> lock(m_AccumulatorLock);
    return m_Accumulator.size();
}
