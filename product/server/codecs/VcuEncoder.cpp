/*
 * Feeds pictures to the codec unit's hardware encoder through a queue and one worker thread.
 * Configure stores the settings and queues an empty picture; when Encode reaches it on the worker
 * thread, it builds the encoder context, that is the encoder with its source and stream buffer
 * pools. Pictures from PutPicture then go through Encode to AL_Encoder_Process, either in a buffer
 * obtained through RequestPicture or copied into one, and Drain sends a flush picture behind them
 * before it deletes the context. m_ConfigLock guards the settings and m_ContextLock the encoder;
 * the build takes the context lock first and the config lock inside it, an order to keep.
 */
#include "codecs/VcuEncoder.h"

#include "codecs/VcuFormats.h"
#include "codecs/VcuPicture.h"
#include "dlv/PictureInfo.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstdio>

namespace {

using PixelFormat = Dlv::PictureInfo_t::PixelFormat_e;

// Longest time Encode waits for a picture before it looks at m_Closing again.
constexpr unsigned QUEUE_WAIT_STEP_MS = 100;
constexpr unsigned REBUILD_PAUSE_MS = 1000;
constexpr uint16_t STREAM_MAX_SECTIONS = 404;

log4cpp::Category& LogFor(Vcu::Codec_e codec)
{
    return log4cpp::Category::getInstance(codec == Vcu::CODEC_AVC ? "qrl.vcuavcencoder" : "qrl.vcuhevcencoder");
}

bool IsAvc(Vcu::Codec_e codec) { return codec == Vcu::CODEC_AVC; }

} // namespace

// Translates by table position: the default mode 1 gives 8. A value beyond the table gives 33
// instead of reading past its end.
uint32_t ConvertGopCtrlMode(VcuGopCtrlMode_e mode)
{
    static constexpr uint32_t VALUES[] = {2, 8, 9, 4, 16, 3, 5};
    return mode < std::size(VALUES) ? VALUES[mode] : 33;
}

// The default mode 3 stays 3, while position 5 gives 63; a value beyond the table gives 65.
uint32_t ConvertRateCtrlMode(VcuRateCtrlMode_e mode)
{
    static constexpr uint32_t VALUES[] = {0, 1, 2, 3, 4, 63, 64};
    return mode < std::size(VALUES) ? VALUES[mode] : 65;
}

// The default mode 2 gives 3; a value beyond the table falls back to 0, the same as mode 0.
uint32_t ConvertGdrMode(VcuGopGdrMode_e mode)
{
    static constexpr uint32_t VALUES[] = {0, 2, 3};
    return mode < std::size(VALUES) ? VALUES[mode] : 0;
}

VcuEncoder::VcuEncoder(Vcu::Codec_e codec)
    : m_Codec(codec), m_Queue(MAX_QUEUE_SIZE), m_Log(LogFor(codec))
{
    m_CodecInfo.codec = 3;
    m_Thread = std::make_unique<ZQ::CThread>(IsAvc(codec) ? "QRL-VcuAvcEnc" : "QRL-VcuHevcEnc",
        ZQ::CThread::Body(this, &VcuEncoder::Encode), ZQ::CThread::GetHighestPriority(), 1);
    // The thread object exists by now but does not run yet: Encode needs the allocator and
    // scheduler that Init creates, so Run comes last.
    Init();
    m_Thread->SetAffinity(3);
    m_Thread->Run();
}

VcuEncoder::~VcuEncoder()
{
    m_Log.debug("destruct");
    // Drain needs the worker thread to take the flush picture from the queue, so it comes before
    // the queue is closed and the thread cancelled.
    Drain();
    m_Closing = true;
    m_Queue.Close();
    m_Thread->Cancel();
    // Drain returns early when the encoder was not running, so a context that was configured but
    // never started is deleted here. The scheduler and allocator go last because the encoder was
    // created on them.
    DeleteEncoderContext();
    m_AccessUnitSubscribers.Clear();
    m_FragmentSubscribers.Clear();
    m_CodecSubscribers.Clear();
    m_DelaySubscribers.Clear();
    AL_EncScheduler_Destroy(m_Scheduler);
    AL_Allocator_Destroy(m_Allocator);
}

void VcuEncoder::Init()
{
    // The scheduler is built on the allocator, so without the allocator it is not tried. A failure
    // is logged and leaves the pointer null; the constructor carries on.
    m_Allocator = AL_DmaAlloc_Create(VCU_ENC_DEVICE);
    if (!m_Allocator) {
        m_Log.error("VCU DMA alloc failed");
        return;
    }
    m_Scheduler = AL_SchedulerMcu_Create(AL_GetHardwareDriver(), m_Allocator, VCU_ENC_DEVICE);
    if (!m_Scheduler)
        m_Log.error("VCU Scheduler create failed");
}

void VcuEncoder::Configure(const Dlv::VideoEncoder::VideoEncoderConfig_t& config)
{
    // From here on RequestPicture hands out no buffers and Encode drops pictures until the new
    // context is up. The pending flag keeps RequestPicture from logging an error during that time.
    m_ContextAllocated = false;
    m_ContextPending = true;
    const auto* vcu = dynamic_cast<const VcuEncodeConfig_t*>(&config);
    // Expert settings are taken over as they are, without the corrections below. A
    // VcuEncodeConfig_t with expert mode off is treated like the generic record.
    if (vcu && vcu->expertModeState) {
        m_Log.debug("expert mode config");
        std::lock_guard<std::mutex> g(m_ConfigLock);
        m_Config = *vcu;
    } else {
        m_Log.debug("simple mode config");
        std::lock_guard<std::mutex> g(m_ConfigLock);
        // Starting from defaults discards the expert values of an earlier Configure; only the
        // generic fields are then filled in.
        m_Config = VcuEncodeConfig_t();
        m_Config.targetBitrate = config.targetBitrate;
        m_Config.maxBitrate = config.maxBitrate;
        m_Config.gopEnabled = config.gopEnabled;
        m_Config.pictureInfo = config.pictureInfo;
        m_Config.expertModeState = false;

        uint32_t gop = config.gopSize;
        // The GOP size must agree with the switch: non-zero when enabled, zero when disabled.
        // Otherwise about one second of pictures is used: enabled with size 0 at 60000/1001 gives
        // 59. A zero denominator gives 0 rather than a division by zero.
        if (!((config.gopEnabled && gop != 0) || (!config.gopEnabled && gop == 0))) {
            const auto& pi = config.pictureInfo;
            gop = pi.frameRateDen ? static_cast<uint32_t>(pi.frameRateNum / pi.frameRateDen) : 0;
            m_Log.debug("Gop not valid: gop_en is %d but gop_size is %d", config.gopEnabled ? 1 : 0,
                static_cast<int>(config.gopSize));
            m_Log.debug("Set gop_size to %d", static_cast<int>(gop));
        }
        // VcuEncodeConfig_t has a gopSize of its own that hides the base one. SetSettings reads
        // the base field, so the qualified name is needed here.
        m_Config.Dlv::VideoEncoder::VideoEncoderConfig_t::gopSize = gop;
        m_Config.freqIDR = static_cast<int32_t>(gop);
        m_Config.freqRp = gop;

        const bool avc = IsAvc(m_Codec);
        m_Config.profile = config.profile;
        if (!CheckVcuCodecProfile(config.profile, avc)) {
            m_Config.profile = avc ? Dlv::VideoCodecInfo_t::PROFILE_AVC_HIGH422 : Dlv::VideoCodecInfo_t::PROFILE_HEVC_MAIN422_10;
            m_Log.debug("Profile %d not valid. Set profile to %d", static_cast<int>(config.profile),
                static_cast<int>(m_Config.profile));
        }
        m_Config.level = config.level;
        if (!CheckVcuCodecLevel(config.level, avc)) {
            m_Config.level = Dlv::VideoCodecInfo_t::LEVEL_5_2;
            m_Log.debug("Level %d not valid. Set level to %d", static_cast<int>(config.level),
                static_cast<int>(m_Config.level));
        }

        const auto& pi = config.pictureInfo;
        m_Config.prefetchState = true;
        // HEVC 4:2:2 below 3840x2160, such as 1920x1080, runs without prefetch because creating
        // the encoder would fail with it; AVC keeps prefetch on.
        if (!avc && Dlv::GetPictureChroma(pi.pixelFormat) == Dlv::PictureInfo_t::CHROMA_FORMAT_422 &&
            !(pi.width >= 3840 && pi.height >= 2160 && pi.frameRateNum >= 50)) {
            m_Config.prefetchState = false;
            m_Log.debug("The vcu create will be failure when enable frame buffer, diable frame buffer to avoid error.");
        }
    }

    // The log settings count in simple mode too, as long as the record is a VcuEncodeConfig_t; a
    // plain generic record switches the logging off.
    if (vcu) {
        m_LogFreq = vcu->logFreq;
        m_LogDetailed = vcu->logDetailedState;
        m_DelayTarget = vcu->logDelayTarget;
        m_DelayTolerance = vcu->logDelayTolerance;
    } else {
        m_LogFreq = 0;
        m_LogDetailed = false;
        m_DelayTarget = 0;
        m_DelayTolerance = 0;
    }

    // Cleared before the order is queued: Encode deletes an existing context only if it finds
    // m_Configured false, and would otherwise keep the old one.
    m_Configured = false;
    m_Log.debug("Configure VCU encoder");
    // The empty picture is the order to build. The build thus runs on the worker thread, after the
    // pictures already queued have been taken out.
    if (!m_Queue.Put(Dlv::Picture(), OWNER_WAIT_MS))
        m_Log.error("VcuEncoder::Configure() no room in the picture queue within %u ms", OWNER_WAIT_MS);
}

// Builds no context: that is Configure's work, so after a Drain a new Configure is needed before
// pictures are encoded again. The codec subscribers are called on the caller's thread.
void VcuEncoder::Start()
{
    m_Running = true;
    m_CodecSubscribers(m_Codec);
}

void VcuEncoder::Drain()
{
    // The exchange lets one caller through and makes PutPicture refuse further pictures, so the
    // flush picture is the last one queued. Without a context there is nothing to flush.
    if (!m_Running.exchange(false) || !m_ContextAllocated)
        return;
    m_Log.debug("VcuEncoder::Drain Requested");
    // Takes away signals left from an earlier flush, for instance one that came after its wait had
    // timed out; otherwise the wait below could end before this flush is done.
    while (m_FlushSem.TryWait()) {
    }
    SendFlushPicture();
    if (!m_FlushSem.Wait(OWNER_WAIT_MS))
        m_Log.error("VcuEncoder::Drain() end of stream not reached within %u ms", OWNER_WAIT_MS);
    // Runs after a timeout as well, so the context is gone in either case when Drain returns from
    // here.
    DeleteEncoderContext();
}

// Queues a picture with a pixel format but its size left at the default. The format matters:
// without one, Encode would take the picture for an order to build a context. It goes to the queue
// directly because PutPicture refuses pictures once m_Running is false.
void VcuEncoder::SendFlushPicture()
{
    auto info = std::make_shared<Dlv::PictureInfo_t>();
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        info->pixelFormat = m_Config.pictureInfo.pixelFormat;
    }
    if (!m_Queue.Put(Dlv::Picture(info, Dlv::Pcr(), false), OWNER_WAIT_MS))
        m_Log.error("VcuEncoder::Drain() no room in the picture queue within %u ms", OWNER_WAIT_MS);
}

void VcuEncoder::RestartGop()
{
    if (!m_Running)
        return;
    // The lock keeps the encoder from being deleted during the call. With no context the request
    // has no effect.
    std::lock_guard<std::mutex> g(m_ContextLock);
    if (m_Encoder)
        AL_Encoder_RestartGop(m_Encoder);
}

void VcuEncoder::AllowInputBlocking(bool allow)
{
    m_InputBlocking = allow;
}

// Lends the caller a source buffer to fill in place, described by size, format, plane addresses
// and pitches. An empty picture means none is to be had. The call can block until a buffer is
// free, and the exception ends that wait when the pool is taken down.
Dlv::Picture VcuEncoder::RequestPicture()
{
    if (!m_ContextAllocated) {
        // While the context is being built the capture just waits; with none
        // to come, it waits in vain.
        if (!m_ContextPending && !m_RequestFailed.exchange(true))
            m_Log.error("Request VCU encoder buffer failed: source buffers not ready");
        return Dlv::Picture();
    }
    AL_TBuffer* buffer = nullptr;
    try {
        buffer = m_SrcPool.GetBuffer(AL_BUF_MODE_BLOCK);
    } catch (const bufpool_decommited_error& e) {
        m_Log.error("Request VCU encoder buffer failed: %s", e.what());
        return Dlv::Picture();
    }
    std::shared_ptr<AL_TBuffer> frame = HoldVcuFrame(buffer);
    const auto* meta = static_cast<const AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PIXMAP));
    if (!meta) {
        // m_RequestFailed limits the log to the first of a run of failures; the next success
        // clears it.
        if (!m_RequestFailed.exchange(true))
            m_Log.error("Request VCU encoder buffer failed: pixmap meta not found");
        return Dlv::Picture();
    }
    auto info = std::make_shared<VcuPictureInfo_t>();
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        info->width = m_Config.pictureInfo.width;
        info->height = m_Config.pictureInfo.height;
        info->pixelFormat = m_Config.pictureInfo.pixelFormat;
    }
    // The description shares ownership of the buffer, so the buffer stays held as long as the
    // picture's description lives.
    info->frameBuffer = frame;
    info->planeAddresses[0] = AL_Buffer_GetPhysicalAddress(buffer);
    // Both planes lie in one buffer, so the chroma address is the luma address plus the offset
    // that InitSrcBufPool laid out.
    info->planeAddresses[1] = info->planeAddresses[0] + static_cast<uint32_t>(meta->planes[AL_PLANE_UV].offset);
    info->planePitches[0] = static_cast<uint32_t>(meta->planes[AL_PLANE_Y].pitch);
    info->planePitches[1] = static_cast<uint32_t>(meta->planes[AL_PLANE_UV].pitch);
    m_RequestFailed = false;
    return Dlv::Picture(info, Dlv::Pcr(), false);
}

void VcuEncoder::PutPicture(const Dlv::Picture& picture)
{
    if (!m_Running)
        return;
    // Without input blocking a full queue costs the new picture, not a queued one. With blocking
    // allowed, the caller goes on to Put even when the queue is full.
    if (!m_InputBlocking && m_Queue.Count() >= MAX_QUEUE_SIZE) {
        m_Log.warn("%s()%d: VcuEncoder:: dropping picture", "PutPicture", __LINE__);
        return;
    }
    if (!m_Queue.Put(picture))
        m_Log.error("VcuEncoder:: Failed to queue packet");
}

// One cycle of the worker thread. What a picture means depends on its description: none, or no
// pixel format, asks for a context; a zero width or height flushes the encoder; the rest is
// encoded. A failure costs the picture, but the cycle still returns true; false comes back only
// when the queue gave nothing and the encoder is closing.
bool VcuEncoder::Encode()
{
    Dlv::Picture picture;
    if (!m_Queue.Get(picture, QUEUE_WAIT_STEP_MS))
        return !m_Closing;

    const auto& info = picture.GetInfo();
    if (!info || info->pixelFormat.format == Dlv::PictureInfo_t::PIXEL_FORMAT_NONE) {
        // Configure's order to (re)build the context is a picture without a
        // description; a described picture without a format cannot be encoded.
        if (info)
            m_Log.error("VcuEncoder::Encode() Unkown picture pixel format");
        // False here means that the settings changed or the last encode failed, so an existing
        // context is out of date. Two quick Configure calls leave two orders: the first can
        // already build with the newest settings, and the second then finds m_Configured true and
        // keeps that context.
        if (!m_Configured.exchange(true)) {
            m_Log.debug("Get new encoder config");
            bool deleted = false;
            {
                // Held for the look only: DeleteEncoderContext takes the same non-recursive lock
                // itself and would deadlock under it.
                std::lock_guard<std::mutex> g(m_ContextLock);
                deleted = m_Encoder != nullptr;
            }
            if (deleted) {
                DeleteEncoderContext();
                ZQ::CThread::Sleep(REBUILD_PAUSE_MS);
            }
        }
        std::lock_guard<std::mutex> g(m_ContextLock);
        const bool existed = m_Encoder != nullptr;
        const bool built = existed || AllocateEncoderContext();
        // The build is over before it is reported: a request that follows
        // the report finds the context there, or none to come.
        m_ContextPending = false;
        if (!built)
            m_Log.error("Allocate VCU encoder context failed");
        else if (!existed)
            m_Log.debug("Allocate VCU encoder context success");
        return true;
    }

    if (info->width == 0 || info->height == 0) {
        std::lock_guard<std::mutex> g(m_ContextLock);
        // A null frame tells the encoder that no more input follows, so that it puts out what it
        // still holds.
        if (m_Encoder && !AL_Encoder_Process(m_Encoder, nullptr, nullptr))
            m_Log.error("VcuEncoder::Encode() Encode failed");
        return true;
    }
    if (!m_ContextAllocated)
        return true; // no context: the picture is dropped

    std::shared_ptr<AL_TBuffer> frame;
    // A hardware picture already lies in a codec-unit buffer and is used as it is; any other is
    // copied into a buffer of the source pool.
    if (info->pixelFormat.hardware) {
        frame = GetVcuFrameFromHwPicture(picture);
        if (!frame) {
            m_Log.error("VcuEncoder::Encode() Get VCU frame failed");
            return true;
        }
    } else {
        try {
            // This can wait for a free buffer, so it happens before the context lock is taken;
            // otherwise Drain could not delete the context meanwhile.
            frame = HoldVcuFrame(m_SrcPool.GetBuffer(AL_BUF_MODE_BLOCK));
        } catch (const bufpool_decommited_error& e) {
            m_Log.error("VcuEncoder::Encode() %s: picture dropped", e.what());
            return true;
        }
        if (!frame || !GetVcuFrameFromSwPicture(picture, frame)) {
            m_Log.error("Get VCU frame from picture failed");
            return true;
        }
    }
    // Attaches the presentation time to the buffer, so that it goes through the encoder with the
    // frame.
    AL_Buffer_SetUserData(frame.get(), picture.GetPts().GetValue());
    std::lock_guard<std::mutex> g(m_ContextLock);
    // Checked again under the lock: Drain may have deleted the context on another thread since the
    // check above.
    if (!m_Encoder)
        return true;
    if (!AL_Encoder_Process(m_Encoder, frame.get(), nullptr)) {
        m_Log.error("VcuEncoder::Encode() Encode failed");
        m_Configured = false;
    }
    return true;
}

// Fills channel 0 of m_Settings. It runs between the library's SetDefaults and SetDefaultParam, so
// what is not set here keeps the library's value. The caller holds the context lock, which
// GetContextInfo relies on.
void VcuEncoder::SetSettings(const VcuEncodeConfig_t& config)
{
    const bool avc = IsAvc(m_Codec);
    const auto& pi = config.pictureInfo;
    AL_TEncChanParam& ch = m_Settings.tChParam[0];
    m_Settings.eCodec = avc ? AL_CODEC_AVC : AL_CODEC_HEVC;
    ch.uEncWidth = ch.uSrcWidth = static_cast<uint16_t>(pi.width);
    ch.uEncHeight = ch.uSrcHeight = static_cast<uint16_t>(pi.height);
    ch.ePicFormat = ConvertVideoFormatToVcuPicFormat(pi.pixelFormat.format);
    ch.uSrcBitDepth = static_cast<uint8_t>(Dlv::GetPictureBitDepth(pi.pixelFormat));
    // Expert settings arrive unchecked; if profile or level does not suit the codec, both keep the
    // library's defaults.
    if (CheckVcuCodecProfile(config.profile, avc) && CheckVcuCodecLevel(config.level, avc)) {
        ch.eProfile = ConvertVideoProfileToVcuProfile(config.profile);
        ch.uLevel = static_cast<uint8_t>(ConvertVideoLevelToVcuLevel(config.level));
    }
    ch.uNumSlices = static_cast<uint16_t>(config.numSlices);
    // Also decides the number of stream buffers in InitSinkBufPool.
    ch.bSubframeLatency = config.rateCtrlMode == 3;
    AL_TGopParam& gop = ch.tGopParam;
    // The base class field, which Configure corrects in simple mode, not the hiding one of
    // VcuEncodeConfig_t.
    gop.uGopLength = static_cast<uint16_t>(config.Dlv::VideoEncoder::VideoEncoderConfig_t::gopSize);
    gop.uNumB = static_cast<uint8_t>(config.numBFrames);
    gop.uFreqIDR = config.freqIDR;
    gop.eMode = ConvertGopCtrlMode(config.gopCtrlMode);
    gop.eGdrMode = ConvertGdrMode(config.gopGdrMode);
    gop.uFreqRP = config.freqRp;
    AL_TRCParam& rc = ch.tRCParam;
    rc.eRCMode = ConvertRateCtrlMode(config.rateCtrlMode);
    // Milliseconds become clock units; dividing the constant first keeps the product small.
    rc.uInitialRemDelay = config.initialDelayMs * (CPB_CLOCK_UNITS / 1000);
    rc.uCPBSize = config.cpbSizeMs * (CPB_CLOCK_UNITS / 1000);
    rc.uTargetBitRate = static_cast<uint32_t>(config.targetBitrate);
    rc.uMaxBitRate = config.maxBitrate;
    // The rate is a whole number and a divisor in thousandths: 60000/1001 becomes 60 and 1001,
    // which is 60 x 1000 / 1001 = 59.94, and 50/1 becomes 50 and 1000.
    if (pi.frameRateDen == 1001) {
        rc.uFrameRate = static_cast<uint16_t>(pi.frameRateNum / 1000);
        rc.uClkRatio = 1001;
    } else {
        rc.uFrameRate = static_cast<uint16_t>(pi.frameRateNum);
        rc.uClkRatio = 1000;
    }
    ch.bPrefetch = config.prefetchState;

    m_Log.debug("chan: %d %d %d %d %d", static_cast<int>(ch.ePicFormat), ch.uSrcBitDepth, static_cast<int>(ch.eProfile),
        ch.uLevel, ch.uNumSlices);
    m_Log.debug("gop: %d %d %d %d %d", gop.uGopLength, gop.uFreqIDR, gop.uNumB, static_cast<int>(gop.eMode),
        static_cast<int>(gop.eGdrMode));
    m_Log.debug("rc: %d %d %d %d %d %d %d", static_cast<int>(rc.uCPBSize), static_cast<int>(rc.uInitialRemDelay),
        static_cast<int>(rc.eRCMode), static_cast<int>(rc.uMaxBitRate), static_cast<int>(rc.uTargetBitRate),
        rc.uFrameRate, rc.uClkRatio);
}

// Called with the context lock held.
bool VcuEncoder::AllocateEncoderContext()
{
    // Works on a copy, so the config lock is free again during the slow build and Configure and
    // GetConfig need not wait for it.
    VcuEncodeConfig_t config;
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        config = m_Config;
    }
    m_Log.debug("Setup VCU encoder: %s", Dlv::GetPictureInfoString(config.pictureInfo).c_str());
    if (config.pictureInfo.pixelFormat.format == Dlv::PictureInfo_t::PIXEL_FORMAT_NONE) {
        m_Log.error("VcuEncoder:: Invalid frame! This should never happen");
        return false;
    }
    AL_Settings_SetDefaults(&m_Settings);
    SetSettings(config);
    AL_Settings_SetDefaultParam(&m_Settings);
    // Any result but 0 stops the build here, while the coherency check below stops it only with
    // -1; its other results are accepted.
    if (AL_Settings_CheckValidity(&m_Settings, &m_Settings, stdout) != 0) {
        m_Log.error("Invalid settings");
        return false;
    }
    if (AL_Settings_CheckCoherency(&m_Settings, &m_Settings, GetVideoFormatFourCC(config.pictureInfo.pixelFormat),
            stdout) == -1) {
        m_Log.fatal("Fatal coherency error in settings");
        return false;
    }
    AL_CB_EndEncoding callback;
    callback.func = &VcuEncoder::EncodingCallback;
    callback.userParam = this;
    const AL_ERR err = AL_Encoder_Create(&m_Encoder, m_Scheduler, m_Allocator, &m_Settings, callback);
    // Codes up to 127 do not count as failures, and the encoder is kept.
    if (err > 127) {
        m_Log.error("Create encoder failed: %s, error code: 0x%X", AL_Codec_ErrorToString(err), err);
        m_Encoder = nullptr;
        return false;
    }
    if (!InitSrcBufPool() || !InitSinkBufPool()) {
        // A context without its pools is of no use: it goes again.
        AL_Encoder_Destroy(m_Encoder);
        m_Encoder = nullptr;
        m_SrcPool.Uninit();
        AL_BufPool_Deinit(&m_SinkPool);
        return false;
    }
    m_FrameCounter = 0;
    // Set last: RequestPicture reads this flag without the context lock and goes straight to the
    // source pool, which must be ready by then.
    m_ContextAllocated = true;
    return true;
}

bool VcuEncoder::InitSrcBufPool()
{
    const AL_TEncChanParam& ch = m_Settings.tChParam[0];
    const auto srcMode = static_cast<AL_ESrcMode>(ch.eSrcMode);
    const AL_EFbStorageMode storage = AL_GetSrcStorageMode(srcMode);
    const bool compressed = AL_IsSrcCompressed(srcMode);
    // The picture format packs chroma mode and bit depths in nibbles: 0x2AA gives chroma mode 2,
    // and InitSinkBufPool reads a depth of 10 from each of the two lower nibbles.
    const auto chroma = static_cast<e_ChromaMode>((ch.ePicFormat >> 8) & 0xF);
    const AL_TPicFormat format = AL_EncGetSrcPicFormat(chroma, ch.uSrcBitDepth, storage, compressed);
    const TFourCC fourCC = AL_GetFourCC(format);
    const AL_TDimension dim{ch.uSrcWidth, ch.uSrcHeight};
    m_SrcPool.SetFormat(dim, fourCC);
    const int32_t pitch = AL_EncGetMinPitch(dim.width, AL_GetBitDepth(fourCC), AL_GetStorageMode(fourCC));
    // Rounded up to a multiple of 8 lines: 1080 stays 1080, 1084 becomes 1088.
    const int32_t height = (dim.height + 7) / 8 * 8;
    AL_EPlaneId planes[AL_PLANE_MAX_ENUM];
    const int count = AL_Plane_GetBufferPixelPlanes(AL_GetChromaOrder(fourCC), planes);
    std::vector<AL_TPlaneDescription> descriptions;
    size_t size = 0;
    // Lays the planes one after another in a single chunk. The first starts at 0 and each next one
    // at the sum of the sizes before it; RequestPicture later reads these offsets back from the
    // buffer's meta data.
    for (int i = 0; i < count; ++i) {
        AL_TPlaneDescription d;
        d.plane = planes[i];
        d.offset = static_cast<int32_t>(size);
        d.pitch = planes[i] == AL_PLANE_Y ? pitch : AL_GetChromaPitch(fourCC, pitch);
        descriptions.push_back(d);
        size += AL_GetAllocSizeSrc_PixPlane(srcMode, pitch, height, chroma, planes[i]);
    }
    if (!m_SrcPool.AddChunk(size, descriptions) || !m_SrcPool.Init(m_Allocator, SRC_BUFFER_NUM, "input")) {
        m_Log.error("Source buffer pool set-up failed");
        return false;
    }
    return true;
}

bool VcuEncoder::InitSinkBufPool()
{
    const AL_TEncChanParam& ch = m_Settings.tChParam[0];
    const auto chroma = static_cast<e_ChromaMode>((ch.ePicFormat >> 8) & 0xF);
    const int depth = static_cast<int>(std::max(ch.ePicFormat & 0xF, (ch.ePicFormat >> 4) & 0xF));
    const AL_TDimension dim{ch.uEncWidth, ch.uEncHeight};
    int32_t size = AL_GetMitigatedMaxNalSize(dim, chroma, depth);
    const uint32_t profile = ch.eProfile;
    // Profiles that pass these bit tests get a size that also depends on profile and level.
    // 0x10002C passes: bit 20 set, bit 21 clear, top byte 0, low byte 0x2C. 0x100064 does not, as
    // its low byte differs and bit 11 is clear.
    if ((profile & (1u << 20)) && !(profile & (1u << 21)) && (profile & 0xFF000000) == 0 &&
        ((profile & 0xFF0000FF) == 0x2C || (profile & (1u << 11))))
        size = AL_GetMaxNalSize(dim, chroma, depth, profile, ch.uLevel);
    if (size < 0) {
        m_Log.error("Stream buffer size error %lu", static_cast<unsigned long>(static_cast<long>(size)));
        return false;
    }
    AL_TStreamMetaData* meta = AL_StreamMetaData_Create(STREAM_MAX_SECTIONS);
    // With sub-frame latency there are two buffers for each slice, so 8 slices make 16; otherwise
    // the number is fixed.
    m_StreamBuffers = ch.bSubframeLatency ? 2u * ch.uNumSlices : SINK_BUFFER_NUM;
    AL_TBufPoolConfig pool;
    pool.numBuf = m_StreamBuffers;
    pool.bufSize = static_cast<size_t>(size);
    pool.name = "stream";
    pool.metaData = meta;
    const bool made = AL_BufPool_Init(&m_SinkPool, m_Allocator, &pool);
    // Needed only for setting up the pool, so it is destroyed whether or not that worked.
    AL_MetaData_Destroy(meta);
    if (!made) {
        m_Log.error("Stream buffer pool set-up failed");
        return false;
    }
    for (uint32_t i = 0; i < m_StreamBuffers; ++i) {
        // Nobody else has taken buffers from the new pool yet, so each must be there at once;
        // waiting for one would make no sense.
        AL_TBuffer* buffer = AL_BufPool_GetBuffer(&m_SinkPool, AL_BUF_MODE_NONBLOCK);
        if (!buffer) {
            m_Log.error("Get null stream buffer");
            return false;
        }
        const bool pushed = AL_Encoder_PutStreamBuffer(m_Encoder, buffer);
        // Gives up the reference obtained from the pool on both paths; a buffer that was accepted
        // stays with the encoder.
        AL_Buffer_Unref(buffer);
        if (!pushed) {
            m_Log.error("Push stream buffer to VCU encoder failed");
            return false;
        }
    }
    return true;
}

// Must be called without the context lock. Repeated calls do no harm: Drain, the destructor and a
// rebuild may each come here, and with nothing built it returns at once.
void VcuEncoder::DeleteEncoderContext()
{
    std::lock_guard<std::mutex> g(m_ContextLock);
    if (!m_Encoder && !m_ContextAllocated)
        return;
    m_Log.debug("Destory VCU encoder contex");
    // The encoder goes before the pools, because it still holds stream buffers from one and may
    // hold source frames from the other.
    AL_Encoder_Destroy(m_Encoder);
    m_Encoder = nullptr;
    m_Log.debug("Uninit src buffer pool");
    m_SrcPool.Uninit();
    m_Log.debug("Uninit sink buffer pool");
    AL_BufPool_Deinit(&m_SinkPool);
    m_ContextAllocated = false;
}

void VcuEncoder::UninitSrcBufPool()
{
    m_Log.debug("Uninit src buffer pool");
    m_SrcPool.Uninit();
}

void VcuEncoder::UninitSinkBufPool()
{
    m_Log.debug("Uninit sink buffer pool");
    AL_BufPool_Deinit(&m_SinkPool);
}

// Copies under the context lock, so it waits for a build in progress instead of returning
// half-filled settings. After a delete it still gives the values of the last build.
VcuEncoder::ContextInfo VcuEncoder::GetContextInfo() const
{
    std::lock_guard<std::mutex> g(m_ContextLock);
    return ContextInfo{m_Settings, m_StreamBuffers};
}

// Returns the settings as Configure stored them, so in simple mode with GOP size, profile, level
// and prefetch already corrected.
VcuEncodeConfig_t VcuEncoder::GetConfig() const
{
    std::lock_guard<std::mutex> g(m_ConfigLock);
    return m_Config;
}

void VcuEncoder::Subscribe(const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>& f) { m_AccessUnitSubscribers.Subscribe(f); }
void VcuEncoder::Unsubscribe(const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>& f) { m_AccessUnitSubscribers.Unsubscribe(f); }
void VcuEncoder::SubscribeFragment(const ZQ::CFunctor<void(const Dlv::Fragment&)>& f) { m_FragmentSubscribers.Subscribe(f); }
void VcuEncoder::UnsubscribeFragment(const ZQ::CFunctor<void(const Dlv::Fragment&)>& f) { m_FragmentSubscribers.Unsubscribe(f); }
// Start is what calls these subscribers, so subscribe before it to learn the codec.
void VcuEncoder::SubscribeCodec(const ZQ::CFunctor<void(const Vcu::Codec_e&)>& f) { m_CodecSubscribers.Subscribe(f); }
void VcuEncoder::UnsubscribeCodec(const ZQ::CFunctor<void(const Vcu::Codec_e&)>& f) { m_CodecSubscribers.Unsubscribe(f); }
void VcuEncoder::SubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>& f) { m_DelaySubscribers.Subscribe(f); }
void VcuEncoder::UnsubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>& f) { m_DelaySubscribers.Unsubscribe(f); }
