/*
 * Encodes pictures to JPEG with libavcodec's MJPEG encoder and hands each image on as an access
 * unit. PutPicture picks the full-range format to code in, converts the picture when its range
 * differs, opens the encoder if size or format changed, encodes, and calls m_Units before it
 * returns. Configure must have selected CODEC_JPEG first, otherwise pictures are refused.
 */
#include "dlv/VideoEncodeChain.h"

#include "dlv/Ffmpeg.h"

#include "SwsPicture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <climits>

namespace Dlv {

namespace {

using Info = PictureInfo_t;

// The full-range format a picture is coded in; none when it cannot be.
Info::PixelFormat_e JpegFormat(const Info::PixelFormat_t& format)
{
    if (format.hardware)
        return Info::PIXEL_FORMAT_NONE;
    switch (format.format) {
    case Info::PIXEL_FORMAT_YUVJ420P:
    case Info::PIXEL_FORMAT_YUVJ422P:
    case Info::PIXEL_FORMAT_YUVJ444P: return format.format;
    // The limited-range form is coded as its full-range twin, so PutPicture has to stretch the
    // range first.
    case Info::PIXEL_FORMAT_YUV422P: return Info::PIXEL_FORMAT_YUVJ422P;
    case Info::PIXEL_FORMAT_YUV444P: return Info::PIXEL_FORMAT_YUVJ444P;
    default: return Info::PIXEL_FORMAT_NONE;
    }
}

} // namespace

// libavcodec's MJPEG encoder, opened for one size and pixel format.
struct VideoEncodeChain::Encoder {
    ~Encoder() { Close(); }

    // The free functions accept null and reset the pointers to null, so closing twice is harmless
    // and the next Open sees that no encoder is there.
    void Close()
    {
        avcodec_free_context(&context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    bool Open(uint64_t w, uint64_t h, Info::PixelFormat_e f)
    {
        // Consecutive pictures of the same size and format share one encoder. Width, height and
        // format are recorded after a successful open, and the test on context makes old values
        // irrelevant once it is closed.
        if (context && width == w && height == h && format == f)
            return true;
        Close();
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        if (!codec || w > INT_MAX || h > INT_MAX)
            return false;
        context = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!context || !frame || !packet)
            return Fail();
        context->width = static_cast<int>(w);
        context->height = static_cast<int>(h);
        context->pix_fmt = ConvertToAvFramePixelFormat({f, false});
        context->color_range = AVCOL_RANGE_JPEG;
        context->time_base = AVRational{1, 25};
        // Quality about 85 of the IJG scale: a fixed quantiser of 3.
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * 3;
        if (avcodec_open2(context, codec, nullptr) < 0)
            return Fail();
        width = w;
        height = h;
        format = f;
        return true;
    }

    // Common exit for a partly built encoder: it releases whatever was allocated, so a later Open
    // starts afresh.
    bool Fail()
    {
        Close();
        return false;
    }

    // One picture in the opened format to one JPEG image.
    bool Encode(const Picture& picture, ZQ::CSlice<uint8_t>& image)
    {
        frame->format = context->pix_fmt;
        frame->width = context->width;
        frame->height = context->height;
        // With the fixed-quantiser flag set, the quantiser is taken from the frame, so the quality
        // has to be given here as well as in the context.
        frame->quality = context->global_quality;
        // A plain counter that Close does not reset. The picture's real time stamp bypasses the
        // encoder and is put on the access unit by PutPicture.
        frame->pts = next++;
        for (unsigned i = 0; i < Picture::MAX_CHANNELS; ++i) {
            // The frame borrows the picture's planes without owning them; the pointers are cleared
            // again right after sending so that it does not keep addresses that may soon be
            // invalid.
            frame->data[i] = picture.GetChannel(i).Data();
            frame->linesize[i] = static_cast<int>(picture.GetLineSize(i));
        }
        const int sent = avcodec_send_frame(context, frame);
        for (unsigned i = 0; i < Picture::MAX_CHANNELS; ++i)
            frame->data[i] = nullptr;
        // MJPEG codes a frame without waiting for later ones, so one packet is expected per frame
        // sent, and its absence is a failure.
        if (sent < 0 || avcodec_receive_packet(context, packet) < 0)
            return false;
        // Copied, because the packet's memory is released on the next line.
        image = ZQ::CSlice<uint8_t>::Copy(packet->data, static_cast<size_t>(packet->size));
        av_packet_unref(packet);
        return true;
    }

    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int64_t next = 0; // time stamps the encoder sees, rising
    uint64_t width = 0;
    uint64_t height = 0;
    Info::PixelFormat_e format = Info::PIXEL_FORMAT_NONE;
    // Converts limited-range input to full range. Close leaves it alone, as it tracks its own
    // geometry.
    SwsPicture range;
};

VideoEncodeChain::VideoEncodeChain() : m_Encoder(new Encoder) {}

VideoEncodeChain::~VideoEncodeChain() = default;

// Stores the configuration even when it returns false, so later pictures are refused until a
// supported codec is set.
bool VideoEncodeChain::Configure(const Config_t& config)
{
    m_Config = config;
    m_Encoder->Close();
    return config.codec == CODEC_JPEG;
}

bool VideoEncodeChain::PutPicture(const Picture& picture)
{
    if (m_Config.codec != CODEC_JPEG || !picture.GetInfo())
        return false;
    const Info& info = *picture.GetInfo();
    const Info::PixelFormat_e format = JpegFormat(info.pixelFormat);
    // Needed for pictures that go to the encoder unconverted: it reads the planes by size and
    // stride without knowing their length.
    if (format == Info::PIXEL_FORMAT_NONE || !SwsPicture::IsComplete(picture))
        return false;
    Picture coded = picture;
    if (format != info.pixelFormat.format) {
        Info full = info;
        full.pixelFormat = {format, false};
        if (!m_Encoder->range.Convert(picture, full, coded))
            return false;
    }
    ZQ::CSlice<uint8_t> image;
    if (!m_Encoder->Open(info.width, info.height, format) || !m_Encoder->Encode(coded, image))
        return false;
    VideoCodecInfo_t codecInfo;
    codecInfo.codec = CODEC_JPEG;
    // Taken from the coded picture, so receivers see the full-range format that is in the image
    // and not the input's.
    codecInfo.pictureInfo = *coded.GetInfo();
    // A JPEG image depends on no other, hence type I, and since nothing is reordered both time
    // stamps are the input's.
    m_Units(VideoAccessUnit(AccessUnit(image, picture.GetPts(), picture.GetPts()), codecInfo,
        VideoAccessUnit::FRAME_TYPE_I));
    return true;
}

} // namespace Dlv
