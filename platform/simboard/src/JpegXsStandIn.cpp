/*
 * Stands in for a JPEG XS codec with MJPEG from libavcodec. Pictures are planar 4:2:2 with no
 * padding: luma, then two chroma planes of half the width. The encoder codes a picture again with
 * a coarser quantiser until it fits the budget, and carries the quantiser over to the next
 * picture. The decoder unpacks a frame into the same layout. Both reuse one context, frame and
 * packet, so an instance serves one thread at a time.
 */
#include "simboard/JpegXsStandIn.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace SimBoard {

namespace {

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("qrl.simboard.jpegxs");
}

// Rounds up: a width of 5 has 3 chroma samples a row.
size_t ChromaWidth(unsigned width)
{
    return (size_t{width} + 1) / 2;
}

// A frame of size > 3/4 of the budget leaves the quantiser as it is.
bool WellBelow(size_t size, size_t budget)
{
    // Divides first, so the limit rounds down: a budget of 1003 gives 250 * 3 = 750.
    return size < budget / 4 * 3;
}

} // namespace

JpegXsStandInEncoder::JpegXsStandInEncoder() : m_Frame(av_frame_alloc()), m_Packet(av_packet_alloc()) {}

JpegXsStandInEncoder::~JpegXsStandInEncoder()
{
    // Close unreferences m_Frame, so it runs before the frame is freed.
    Close();
    av_packet_free(&m_Packet);
    av_frame_free(&m_Frame);
}

void JpegXsStandInEncoder::Close()
{
    // This also sets m_Context to null, which makes the next Open build a new one.
    avcodec_free_context(&m_Context);
    av_frame_unref(m_Frame);
    m_Width = m_Height = 0;
}

bool JpegXsStandInEncoder::Open(unsigned width, unsigned height)
{
    // The context and its buffer are kept while the size stays the same, which includes the
    // repeated tries for one picture.
    if (m_Context && width == m_Width && height == m_Height)
        return true;
    Close();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec || !m_Frame || !m_Packet)
        return false;
    m_Context = avcodec_alloc_context3(codec);
    if (!m_Context)
        return false;
    m_Context->width = static_cast<int>(width);
    m_Context->height = static_cast<int>(height);
    m_Context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    m_Context->time_base = AVRational{1, 90000};
    // With this flag the encoder takes the quantiser from the frame's quality field, which Code
    // sets for each try, and does no rate control of its own.
    m_Context->flags |= AV_CODEC_FLAG_QSCALE;
    m_Context->qmin = FINEST;
    m_Context->qmax = COARSEST;
    m_Context->thread_count = 1;
    if (avcodec_open2(m_Context, codec, nullptr) < 0) {
        Logger().error("cannot open the mjpeg encoder for %ux%u", width, height);
        avcodec_free_context(&m_Context);
        return false;
    }
    m_Frame->format = AV_PIX_FMT_YUVJ422P;
    m_Frame->width = m_Context->width;
    m_Frame->height = m_Context->height;
    if (av_frame_get_buffer(m_Frame, 0) < 0) {
        Close();
        return false;
    }
    m_Width = width;
    m_Height = height;
    return true;
}

std::vector<uint8_t> JpegXsStandInEncoder::Code(const PlanarPicture& picture, int quantiser)
{
    std::vector<uint8_t> out;
    // The encoder may still hold a reference to the last buffer; this gets a private one before
    // the pixels are overwritten.
    if (av_frame_make_writable(m_Frame) < 0)
        return out;
    const size_t luma = size_t{picture.width} * picture.height;
    const size_t chromaWidth = ChromaWidth(picture.width);
    const uint8_t* planes[3] = {picture.bytes.data(), picture.bytes.data() + luma,
                                picture.bytes.data() + luma + chromaWidth * picture.height};
    const size_t widths[3] = {picture.width, chromaWidth, chromaWidth};
    // Copied row by row, because linesize can be larger than the row: the source is packed, the
    // frame's rows may be padded.
    for (int p = 0; p < 3; ++p)
        for (unsigned y = 0; y < picture.height; ++y)
            std::memcpy(m_Frame->data[p] + size_t(y) * static_cast<size_t>(m_Frame->linesize[p]),
                        planes[p] + y * widths[p], widths[p]);
    // Quality is in lambda units of 118 a step, so quantiser 4 is passed as 472.
    m_Frame->quality = quantiser * FF_QP2LAMBDA;
    // Moves on with each try, even for the same picture, so timestamps keep rising for the
    // encoder.
    m_Frame->pts = m_Pts++;
    if (avcodec_send_frame(m_Context, m_Frame) < 0)
        return out;
    if (avcodec_receive_packet(m_Context, m_Packet) == 0) {
        out.assign(m_Packet->data, m_Packet->data + m_Packet->size);
        av_packet_unref(m_Packet);
    }
    return out;
}

std::vector<uint8_t> JpegXsStandInEncoder::Encode(const PlanarPicture& picture, size_t budget)
{
    const size_t chroma = ChromaWidth(picture.width) * picture.height;
    // Open comes last, so it sees only sizes that passed the checks. At 1920x1080 the picture
    // needs 2073600 luma bytes and 2 * 1036800 chroma bytes.
    if (picture.format != 18 || picture.width % 2 != 0 || picture.width == 0 || picture.height == 0 ||
        picture.bytes.size() < size_t{picture.width} * picture.height + 2 * chroma ||
        !Open(picture.width, picture.height))
        return {};
    int q = m_Quantiser;
    std::vector<uint8_t> frame = Code(picture, q);
    while (!frame.empty() && frame.size() > budget && q < COARSEST) {
        // The step grows with the quantiser to keep the tries few: 8 goes to 10, 12, then 15,
        // unless COARSEST caps it.
        q = std::min(COARSEST, q + std::max(1, q / 4));
        frame = Code(picture, q);
    }
    // Too big even at the coarsest setting: the picture is dropped, and the next one starts from
    // COARSEST.
    if (frame.size() > budget) {
        m_Quantiser = COARSEST;
        return {};
    }
    // The next frame starts a step finer while this one left room.
    m_Quantiser = WellBelow(frame.size(), budget) && q > FINEST ? q - 1 : q;
    return frame;
}

JpegXsStandInDecoder::JpegXsStandInDecoder() : m_Frame(av_frame_alloc()), m_Packet(av_packet_alloc())
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    m_Context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (m_Context) {
        m_Context->thread_count = 1;
        // A failed open leaves m_Context null, which Decode tests on each call.
        if (avcodec_open2(m_Context, codec, nullptr) < 0)
            avcodec_free_context(&m_Context);
    }
    if (!m_Context)
        Logger().error("cannot open the mjpeg decoder");
}

JpegXsStandInDecoder::~JpegXsStandInDecoder()
{
    avcodec_free_context(&m_Context);
    av_packet_free(&m_Packet);
    av_frame_free(&m_Frame);
}

bool JpegXsStandInDecoder::Decode(const uint8_t* codestream, size_t size, PlanarPicture& picture)
{
    if (!m_Context || !m_Frame || !m_Packet || size == 0 || size > INT32_MAX)
        return false;
    // The packet only borrows the caller's bytes. Its pointer is cleared right after sending, so
    // it does not outlast the buffer.
    m_Packet->data = const_cast<uint8_t*>(codestream);
    m_Packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(m_Context, m_Packet);
    m_Packet->data = nullptr;
    m_Packet->size = 0;
    if (sent < 0 || avcodec_receive_frame(m_Context, m_Frame) < 0)
        return false;
    // The two formats have the same layout and differ in nominal range. For others the caller's
    // picture stays as it was.
    const bool fits = (m_Frame->format == AV_PIX_FMT_YUVJ422P || m_Frame->format == AV_PIX_FMT_YUV422P) &&
                      m_Frame->width > 0 && m_Frame->height > 0;
    if (fits) {
        picture.format = 18;
        picture.width = static_cast<unsigned>(m_Frame->width);
        picture.height = static_cast<unsigned>(m_Frame->height);
        const size_t chromaWidth = ChromaWidth(picture.width);
        const size_t widths[3] = {picture.width, chromaWidth, chromaWidth};
        picture.bytes.resize(size_t{picture.width} * picture.height + 2 * chromaWidth * picture.height);
        uint8_t* to = picture.bytes.data();
        // The target pointer moves on by the plane's width, which drops the padding of the decoded
        // rows.
        for (int p = 0; p < 3; ++p)
            for (unsigned y = 0; y < picture.height; ++y, to += widths[p])
                std::memcpy(to, m_Frame->data[p] + size_t(y) * static_cast<size_t>(m_Frame->linesize[p]), widths[p]);
    }
    av_frame_unref(m_Frame);
    return fits;
}

} // namespace SimBoard
