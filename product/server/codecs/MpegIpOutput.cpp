/*
 * Wraps each encoded access unit in a packet and writes it through a libavformat muxer to a UDP
 * peer. Configure has to come before OpenOutput, which builds the stream from the stored
 * configuration and raises m_Open only once the header is written; until then units are dropped.
 * Outside OpenOutput a non-null m_Context means the header was written, since each failure path
 * frees it, and CloseOutput relies on that for the trailer. The time-stamp state lives on through
 * a close and a new open.
 */
#include "codecs/MpegIpOutput.h"

#include "dlv/Ffmpeg.h"

#include <log4cpp/Category.hh>

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace {

// 2^32 - 1, about half the 33-bit clock range: a larger step back is taken for a wrap.
constexpr uint64_t PTS_JUMP_BACK = 0xFFFFFFFFull;

} // namespace

bool MpegTimeStamps::Place(uint64_t& pts, uint64_t& dts)
{
    dts += m_Offset;
    // Adding on the left avoids an unsigned underflow when the last time is small. After
    // 8589930000 a decode time of 900 gives 4294968195, which is less, so it wrapped; after 100000
    // a time of 97000 does not count.
    const bool wrapped = dts + PTS_JUMP_BACK < m_LastDts;
    if (wrapped) {
        m_Offset += PTS_LOOP_VALUE;
        dts += PTS_LOOP_VALUE;
    }
    m_LastDts = dts;
    pts += m_Offset;
    // Catches a presentation time that wrapped ahead of its decode time: with decode 8589930000
    // and presentation 500, one more loop value is added to this unit only, not to m_Offset.
    if (pts + PTS_JUMP_BACK < dts)
        pts += PTS_LOOP_VALUE;
    return wrapped;
}

MpegIpOutput::MpegIpOutput() : m_Logger(log4cpp::Category::getInstance("qrl.vcuipout")) {}

MpegIpOutput::~MpegIpOutput()
{
    // The owner closes first; a context left open is not leaked.
    if (m_Context)
        CloseOutput();
}

void MpegIpOutput::Configure(const Dlv::VideoEncoder::VideoEncoderConfig_t& config, AVCodecID codecId)
{
    m_Config = config;
    m_CodecId = codecId;
}

bool MpegIpOutput::IsUdpUrl(const std::string& url)
{
    static const std::string SCHEME = "udp://";
    if (url.compare(0, SCHEME.size(), SCHEME) != 0)
        return false;
    // Cuts off the options: "host:5004?ttl=4" after the scheme leaves "host:5004". Without a "?"
    // the count is huge and substr stops at the end.
    const std::string rest = url.substr(SCHEME.size(), url.find('?') - SCHEME.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
        return false;
    const std::string host = rest.substr(0, colon);
    // Keeps out paths, user parts and blanks, so the text before the last colon is a bare host.
    if (host.find_first_of("/@\\ ") != std::string::npos)
        return false;
    const std::string port = rest.substr(colon + 1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // At most five digits, and at least one, get here, so stoul cannot throw; 70000 is refused by
    // the range.
    const unsigned long number = std::stoul(port);
    return number >= 1 && number <= 65535;
}

// Reads the context, so it has to be asked before FreeContext.
bool MpegIpOutput::NeedsFile() const
{
    return m_Context && !(m_Context->oformat->flags & AVFMT_NOFILE);
}

// Does not close the I/O handle; callers close it first. The null pointer marks the output as
// closed for the other methods.
void MpegIpOutput::FreeContext()
{
    avformat_free_context(m_Context);
    m_Context = nullptr;
}

int MpegIpOutput::OpenOutput(const std::string& url)
{
    m_Open = false;
    if (m_Context)
        CloseOutput();
    if (!IsUdpUrl(url)) {
        m_Logger.error("Refused output '%s': only udp://host:port is sent to", url.c_str());
        return -1;
    }
    if (avformat_alloc_output_context2(&m_Context, nullptr, "mpegts", url.c_str()) < 0 || !m_Context) {
        m_Logger.error("Could not create output context");
        m_Context = nullptr;
        return -1;
    }
    AVStream* stream = avformat_new_stream(m_Context, nullptr);
    if (!stream) {
        m_Logger.error("Failed allocating output stream");
        FreeContext();
        return -1;
    }
    // Packets are written without rescaling, so their time stamps must already be in 90 kHz units.
    stream->time_base = AVRational{1, 90000};
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = m_CodecId;
    par->codec_tag = 0;
    par->width = static_cast<int>(m_Config.pictureInfo.width);
    par->height = static_cast<int>(m_Config.pictureInfo.height);
    par->format = Dlv::ConvertToAvFramePixelFormat(m_Config.pictureInfo.pixelFormat);
    par->profile = Dlv::ConvertVideoProfileToAvProfile(m_Config.profile);
    par->level = m_CodecId == AV_CODEC_ID_H264 ? Dlv::ConvertVideoLevelToAvAvcLevel(m_Config.level)
                                               : Dlv::ConvertVideoLevelToAvHevcLevel(m_Config.level);
    par->bit_rate = static_cast<int64_t>(m_Config.targetBitrate);

    av_dump_format(m_Context, 0, url.c_str(), 1);

    if (NeedsFile()) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "pkt_size", PACKET_SIZE, 0);
        av_dict_set(&options, "reuse", "1", 0);
        // The URL names a UDP peer and nothing else may be opened for it.
        av_dict_set(&options, "protocol_whitelist", "udp", 0);
        // No flush after each packet, so that datagrams can fill up to pkt_size.
        m_Context->flush_packets = 0;
        const int rc = avio_open2(&m_Context->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (rc < 0) {
            m_Logger.error("Could not open output file '%s'", url.c_str());
            FreeContext();
            return -1;
        }
    }

    // A target of 8000000 bit/s gives a mux rate of 10000000. It must be set before the header is
    // written, when the muxer reads its options.
    const std::string muxRate = std::to_string(m_Config.targetBitrate + MUX_RATE_MARGIN);
    av_opt_set(m_Context->priv_data, "muxrate", muxRate.c_str(), 0);
    // A muxer opened again counts every PID from 0 again: its first packets
    // say so, and a receiver of the stream before takes them as they are.
    if (m_Reopened)
        av_opt_set(m_Context->priv_data, "mpegts_flags", "+initial_discontinuity", 0);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "max_delay", "1000000", 0);
    const int rc = avformat_write_header(m_Context, &options);
    av_dict_free(&options);
    if (rc < 0) {
        m_Logger.error("Error occurred when opening output file");
        if (NeedsFile())
            avio_closep(&m_Context->pb);
        FreeContext();
        return -1;
    }
    m_Open = true;
    return 0;
}

void MpegIpOutput::ReceiveAccessUnit(const Dlv::VideoAccessUnit& unit)
{
    if (!m_Open)
        return;
    const ZQ::CSlice<uint8_t>& data = unit.GetData();
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(data.Length())) < 0) {
        m_Logger.error("Failed to initialize packet");
        av_packet_free(&packet);
        return;
    }

    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    if (unit.GetPts().IsValid()) {
        // A unit without a decode time uses its presentation time for both; one without a
        // presentation time goes out unstamped and leaves the wrap state alone.
        const Dlv::Pcr& decode = unit.GetDts().IsValid() ? unit.GetDts() : unit.GetPts();
        uint64_t p = static_cast<uint64_t>(Dlv::ConvertPtsToAvPts(unit.GetPts()));
        uint64_t d = static_cast<uint64_t>(Dlv::ConvertPtsToAvPts(decode));
        if (m_TimeStamps.Place(p, d))
            m_Logger.debug("Loop PTS %lu", static_cast<unsigned long>(d));
        pts = static_cast<int64_t>(p);
        dts = static_cast<int64_t>(d);
    }

    if (data.Length())
        std::memcpy(packet->data, data.Data(), data.Length());
    packet->pts = pts;
    packet->dts = dts;
    packet->stream_index = 0;
    const Dlv::PictureInfo_t& picture = m_Config.pictureInfo;
    // In 90 kHz ticks: 60000/1001 frames per second gives 1501 after truncation. An unknown rate
    // of 0 gives 0 and avoids the division.
    packet->duration = picture.frameRateNum ? static_cast<int64_t>(90000 * picture.frameRateDen / picture.frameRateNum) : 0;
    packet->pos = -1;

    if (av_write_frame(m_Context, packet) < 0)
        m_Logger.error("Error muxing packet");
    // av_write_frame leaves the packet with the caller, so it is freed here after success and
    // failure alike.
    av_packet_free(&packet);
}

int MpegIpOutput::CloseOutput()
{
    m_Open = false;
    if (m_Context) {
        m_Reopened = true;
        // The trailer still writes through the I/O handle, so the handle is closed after it and
        // the context freed last. A second close finds no context and does nothing.
        av_write_trailer(m_Context);
        if (NeedsFile())
            avio_closep(&m_Context->pb);
        FreeContext();
    }
    return 0;
}
