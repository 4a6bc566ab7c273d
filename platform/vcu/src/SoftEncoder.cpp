/*
 * Encodes pictures with libx264 or libx265 through libavcodec. Open translates the channel
 * settings into a context and option strings; Send copies a semi-planar source into a planar frame
 * through CopyPlanes and submits it; Receive hands back one coded packet at a time. Output may lag
 * behind input, so callers drain Receive until it returns 0, and after a null frame keep draining
 * to collect the remaining pictures. The context, frame and packet belong to the object and are
 * reused from call to call.
 */
#include "SoftEncoder.h"

#include "LibAv.h"
#include "Profiles.h"
#include "vcu/PicFormat.h"

#include <log4cpp/Category.hh>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace Vcu {

namespace {

AVPixelFormat PlanarFormat(int chromaMode, int bitDepth)
{
    if (chromaMode == AL_CHROMA_4_2_2)
        return bitDepth > 8 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P;
    return bitDepth > 8 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
}

// Owns the option dictionary. avcodec_open2 takes out the options it recognises and leaves the
// rest in d, so the destructor frees whatever remains on every return path.
struct Dict {
    AVDictionary* d = nullptr;
    ~Dict() { av_dict_free(&d); }
    void Set(const char* key, const std::string& value) { av_dict_set(&d, key, value.c_str(), 0); }
};

} // namespace

// Every early return after enc is created drops it, and the destructor frees what was allocated so
// far.
std::unique_ptr<SoftEncoder> SoftEncoder::Open(const AL_TEncSettings& settings, std::string& error)
{
    LibAv::RouteLibraryLog();

    const bool hevc = settings.eCodec == AL_CODEC_HEVC;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) {
        error = hevc ? "libx265 is not available" : "libx264 is not available";
        return nullptr;
    }
    const AL_TEncChanParam& ch = settings.tChParam[0];
    const AL_TRCParam& rc = ch.tRCParam;
    const AL_TGopParam& gop = ch.tGopParam;

    std::unique_ptr<SoftEncoder> enc(new SoftEncoder);
    enc->m_ChromaMode = static_cast<int>((ch.ePicFormat >> 8) & 0xF);
    enc->m_BitDepth = static_cast<int>(ch.ePicFormat & 0xF);
    // Only the raster layout is accepted; CopyPlanes compares each source buffer with this code.
    enc->m_FourCC = AL_GetFourCC(AL_EncGetSrcPicFormat(static_cast<e_ChromaMode>(enc->m_ChromaMode),
        static_cast<uint8_t>(enc->m_BitDepth), AL_FB_RASTER, false));
    enc->m_Context = avcodec_alloc_context3(codec);
    enc->m_Frame = av_frame_alloc();
    enc->m_Packet = av_packet_alloc();
    if (!enc->m_Context || !enc->m_Frame || !enc->m_Packet) {
        error = "out of memory";
        return nullptr;
    }

    AVCodecContext* c = enc->m_Context;
    c->width = ch.uEncWidth;
    c->height = ch.uEncHeight;
    c->pix_fmt = PlanarFormat(enc->m_ChromaMode, enc->m_BitDepth);
    // One tick is one picture, so pts can simply count pictures. Rate 60 with clock ratio 1001
    // gives a tick of 1001/60000 s, or 59.94 pictures per second.
    c->time_base = AVRational{rc.uClkRatio, rc.uFrameRate * 1000};
    c->framerate = AVRational{rc.uFrameRate * 1000, rc.uClkRatio};
    // Rounded to the nearest whole rate: (60000 + 500) / 1001 = 60. It serves as the key-picture
    // distance when the GOP length is 0, giving about one second.
    const int perSecond = std::max(1, (rc.uFrameRate * 1000 + rc.uClkRatio / 2) / rc.uClkRatio);
    const int keyint = gop.uGopLength ? gop.uGopLength : perSecond;
    c->gop_size = keyint;
    // Equal minimum and maximum distances, together with scene-cut detection switched off below,
    // keep the GOP length regular.
    c->keyint_min = keyint;
    c->max_b_frames = gop.uNumB;
    c->thread_count = 1;
    c->slices = ch.uNumSlices;
    // libx264 takes the level as a number here; for libx265 it goes into the parameter string
    // instead.
    if (ch.uLevel && !hevc)
        c->level = ch.uLevel;

    const bool cbr = rc.eRCMode == AL_RC_CBR || rc.eRCMode == AL_RC_LOW_LATENCY;
    // Constant QP leaves the rate and buffer fields alone; the QP itself is passed as an option
    // below.
    if (rc.eRCMode != AL_RC_CONST_QP) {
        c->bit_rate = rc.uTargetBitRate;
        c->rc_max_rate = cbr ? rc.uTargetBitRate : rc.uMaxBitRate;
        // Converts 90 kHz ticks to bits: 10,000,000 bit/s with 45000 ticks is 5,000,000 bits. The
        // product needs 64 bits, and the result is capped because the context field is an int.
        const uint64_t cpbBits = static_cast<uint64_t>(c->rc_max_rate) * rc.uCPBSize / 90000;
        c->rc_buffer_size = static_cast<int>(std::min<uint64_t>(cpbBits, INT32_MAX));
        // The initial delay as a share of the buffer: 45000 of 90000 ticks starts it half full.
        // The divisor is kept at 1 or more so that a buffer size of 0 does not divide by zero.
        c->rc_initial_buffer_occupancy =
            static_cast<int>(static_cast<uint64_t>(c->rc_buffer_size) * rc.uInitialRemDelay / std::max(1u, rc.uCPBSize));
    }

    Dict opts;
    opts.Set("preset", "ultrafast");
    if (rc.eRCMode == AL_RC_LOW_LATENCY)
        opts.Set("tune", "zerolatency");
    opts.Set("forced-idr", "1");
    const ProfileLimits limits = GetProfileLimits(ch.eProfile);
    std::string params;
    if (hevc) {
        // The unit codes a picture in real time; its stand-in keeps up by
        // coding the rows of a picture side by side (wavefront) on a pool of
        // one thread per CPU of the machine. One picture at a time and no
        // look-ahead, so no picture waits for another.
        params = "log-level=error:aud=1:repeat-headers=1:open-gop=0:scenecut=0:frame-threads=1:wpp=1";
        // hardware_concurrency may return 0 when the count is unknown; the pool then gets one
        // thread.
        params += ":pools=" + std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        params += ":keyint=" + std::to_string(keyint) + ":min-keyint=" + std::to_string(keyint);
        params += ":bframes=" + std::to_string(gop.uNumB) + ":slices=" + std::to_string(ch.uNumSlices);
        // The low-latency tuning looks no picture ahead; libx265 places B
        // pictures only within its look-ahead, so it gets the pictures they need.
        if (rc.eRCMode == AL_RC_LOW_LATENCY && gop.uNumB > 0)
            params += ":rc-lookahead=" + std::to_string(gop.uNumB + 1);
        // Level 41 becomes "4.1".
        if (ch.uLevel)
            params += ":level-idc=" + std::to_string(ch.uLevel / 10) + "." + std::to_string(ch.uLevel % 10);
        if (rc.eRCMode == AL_RC_CONST_QP)
            params += ":qp=" + std::to_string(rc.iInitialQP);
        else if (cbr)
            params += ":hrd=1";
        opts.Set("x265-params", params);
    } else {
        if (limits.x264Name)
            opts.Set("profile", limits.x264Name);
        opts.Set("aud", "1");
        opts.Set("sc_threshold", "0");
        if (rc.eRCMode == AL_RC_CONST_QP)
            opts.Set("qp", std::to_string(rc.iInitialQP));
        if (rc.eRCMode == AL_RC_CBR) {
            opts.Set("nal-hrd", "cbr");
            if (settings.bEnableFillerData)
                params = "filler=1";
        }
        // The colon separates entries, so it is added only after an earlier one:
        // "filler=1:scenecut=0" or just "scenecut=0".
        params += params.empty() ? "scenecut=0" : ":scenecut=0";
        opts.Set("x264-params", params);
    }
    const int err = avcodec_open2(c, codec, &opts.d);
    if (err < 0) {
        error = std::string(codec->name) + ": " + LibAv::ErrorText(err);
        return nullptr;
    }
    return enc;
}

// The libav free functions accept pointers to null, so an object that Open left half built is
// released the same way.
SoftEncoder::~SoftEncoder()
{
    av_packet_free(&m_Packet);
    av_frame_free(&m_Frame);
    avcodec_free_context(&m_Context);
}

// Checks format, size and plane bounds before touching m_Frame, then splits the interleaved chroma
// into separate U and V planes. On failure the reason is in error and nothing has been sent.
bool SoftEncoder::CopyPlanes(const AL_TBuffer* frame, std::string& error)
{
    if (AL_PixMapBuffer_GetFourCC(frame) != m_FourCC) {
        error = "source FourCC differs from the settings";
        return false;
    }
    const AL_TDimension dim = AL_PixMapBuffer_GetDimension(frame);
    if (dim.width < m_Context->width || dim.height < m_Context->height) {
        error = "source smaller than the settings";
        return false;
    }
    const uint8_t* luma = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_Y);
    const uint8_t* chroma = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_UV);
    const int32_t lumaPitch = AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_Y);
    const int32_t chromaPitch = AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV);
    const int width = m_Context->width;
    const int height = m_Context->height;
    const int chromaLines = m_ChromaMode == AL_CHROMA_4_2_0 ? (height + 1) / 2 : height;
    const int chromaWidth = (width + 1) / 2;
    // At 10 bits three samples share a 4-byte word, rounded up to whole words: 1920 samples take
    // 640 * 4 = 2560 bytes, 16 samples take 24. A chroma line holds U and V together, hence twice
    // chromaWidth.
    const int32_t lumaLine = m_BitDepth > 8 ? (width + 2) / 3 * 4 : width;
    const int32_t chromaLine = m_BitDepth > 8 ? (2 * chromaWidth + 2) / 3 * 4 : 2 * chromaWidth;
    // The planes must lie inside the buffer.
    const uint8_t* begin = AL_Buffer_GetData(frame);
    const uint8_t* end = begin + AL_Buffer_GetSize(frame);
    // The last line needs only its samples, not a full pitch, so a buffer without padding after it
    // still passes.
    if (!luma || !chroma || lumaPitch < lumaLine || chromaPitch < chromaLine ||
        luma + static_cast<int64_t>(lumaPitch) * (height - 1) + lumaLine > end ||
        chroma + static_cast<int64_t>(chromaPitch) * (chromaLines - 1) + chromaLine > end) {
        error = "source planes do not fit the buffer";
        return false;
    }

    // The encoder may still hold a reference to the previous picture, so each one gets a new
    // buffer instead of overwriting the old. The unref also resets the format and size, which
    // av_frame_get_buffer needs set again.
    av_frame_unref(m_Frame);
    m_Frame->format = m_Context->pix_fmt;
    m_Frame->width = width;
    m_Frame->height = height;
    int err = av_frame_get_buffer(m_Frame, 0);
    if (err < 0) {
        error = LibAv::ErrorText(err);
        return false;
    }
    if (m_BitDepth == 8) {
        for (int y = 0; y < height; ++y)
            std::memcpy(m_Frame->data[0] + static_cast<ptrdiff_t>(y) * m_Frame->linesize[0], luma + static_cast<ptrdiff_t>(y) * lumaPitch, width);
        for (int y = 0; y < chromaLines; ++y) {
            const uint8_t* in = chroma + static_cast<ptrdiff_t>(y) * chromaPitch;
            uint8_t* u = m_Frame->data[1] + static_cast<ptrdiff_t>(y) * m_Frame->linesize[1];
            uint8_t* v = m_Frame->data[2] + static_cast<ptrdiff_t>(y) * m_Frame->linesize[2];
            for (int x = 0; x < chromaWidth; ++x) {
                u[x] = in[2 * x];
                v[x] = in[2 * x + 1];
            }
        }
    } else {
        std::vector<uint16_t> samples(static_cast<size_t>(std::max(width, 2 * chromaWidth)) + 3);
        for (int y = 0; y < height; ++y)
            LibAv::UnpackLine10(luma + static_cast<ptrdiff_t>(y) * lumaPitch,
                reinterpret_cast<uint16_t*>(m_Frame->data[0] + static_cast<ptrdiff_t>(y) * m_Frame->linesize[0]), width);
        for (int y = 0; y < chromaLines; ++y) {
            LibAv::UnpackLine10(chroma + static_cast<ptrdiff_t>(y) * chromaPitch, samples.data(), 2 * chromaWidth);
            // linesize counts bytes, so the row offset is added before the cast to 16-bit samples.
            auto* u = reinterpret_cast<uint16_t*>(m_Frame->data[1] + static_cast<ptrdiff_t>(y) * m_Frame->linesize[1]);
            auto* v = reinterpret_cast<uint16_t*>(m_Frame->data[2] + static_cast<ptrdiff_t>(y) * m_Frame->linesize[2]);
            for (int x = 0; x < chromaWidth; ++x) {
                u[x] = samples[2 * x];
                v[x] = samples[2 * x + 1];
            }
        }
    }
    return true;
}

bool SoftEncoder::Send(const AL_TBuffer* frame, int64_t pts, bool forceIdr, std::string& error)
{
    int err;
    if (!frame) {
        err = avcodec_send_frame(m_Context, nullptr);
    } else {
        if (!CopyPlanes(frame, error))
            return false;
        m_Frame->pts = pts;
        // Type NONE leaves the choice to the encoder; m_Frame is reused, so the type is set for
        // every picture.
        m_Frame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        err = avcodec_send_frame(m_Context, m_Frame);
    }
    // AVERROR_EOF means the stream was already ended, so a repeated null frame succeeds. EAGAIN
    // counts as a failure, which is why Receive should be drained between sends.
    if (err < 0 && err != AVERROR_EOF) {
        error = LibAv::ErrorText(err);
        return false;
    }
    return true;
}

int SoftEncoder::Receive(Packet& packet, std::string& error)
{
    const int err = avcodec_receive_packet(m_Context, m_Packet);
    // Both "needs more input" and "fully drained" return 0; the caller tells them apart by whether
    // it has sent the null frame.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return 0;
    if (err < 0) {
        error = LibAv::ErrorText(err);
        return -1;
    }
    // The bytes are copied out because the unref below releases the packet's own buffer.
    packet.data.assign(m_Packet->data, m_Packet->data + m_Packet->size);
    packet.pts = m_Packet->pts;
    packet.dts = m_Packet->dts == AV_NOPTS_VALUE ? m_Packet->pts : m_Packet->dts;
    av_packet_unref(m_Packet);
    return 1;
}

} // namespace Vcu
