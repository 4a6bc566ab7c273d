/*
 * Decodes AAC fragments to planar float sound with libavcodec and hands the results to callbacks.
 * SetCodec() opens the decoder, PutFragment() feeds it and collects what comes out, and Drain()
 * flushes and closes it. The codec state is guarded by m_Lock, which the methods ending in Locked
 * expect to be held. Results gather in a local Output_t and are delivered after the lock is
 * released, so a callback can call into the chain without deadlock.
 */
#include "dlv/AudioDecodeChain.h"

#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace Dlv {

namespace {

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("qrl.dlv.audiodecode");
}

std::string AvError(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Sample size alone decides, so planar and packed formats map alike: planar float has 4 bytes and
// gives 32. An unknown format (0 bytes) or a double (8) gives NONE.
AudioCodecInfo_t::AudioBitsPerSample_e BitsPerSample(int format)
{
    switch (av_get_bytes_per_sample(static_cast<AVSampleFormat>(format))) {
    case 1: return AudioCodecInfo_t::BITS_PER_SAMPLE_8;
    case 2: return AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    case 4: return AudioCodecInfo_t::BITS_PER_SAMPLE_32;
    default: return AudioCodecInfo_t::BITS_PER_SAMPLE_NONE;
    }
}

} // namespace

AudioDecodeChain::AudioDecodeChain() = default;

AudioDecodeChain::~AudioDecodeChain()
{
    std::lock_guard<std::mutex> g(m_Lock);
    CloseLocked();
}

// The libav free functions accept null and set the pointer to null, so closing twice does nothing
// more. A null m_Context is what PutFragment() and Drain() take as closed.
void AudioDecodeChain::CloseLocked()
{
    avcodec_free_context(&m_Context);
    av_frame_free(&m_Frame);
    av_packet_free(&m_Packet);
}

bool AudioDecodeChain::SetCodec(AudioCodecInfo_t::Codec_e codec)
{
    std::lock_guard<std::mutex> g(m_Lock);
    CloseLocked();
    m_Codec = codec;
    // Makes the first decoded frame report its format again, even if it equals the last one.
    m_HasInfo = false;
    m_Calculator.Reset();
    m_LastReport = ZQ::Time::GetTicks1M();
    if (!AudioCodecInfo_t::IsAac(codec)) {
        Logger().error("codec %u: no decoder, nothing is decoded", unsigned(codec));
        return false;
    }
    const AVCodec* decoder = avcodec_find_decoder_by_name("aac");
    m_Context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    m_Frame = av_frame_alloc();
    m_Packet = av_packet_alloc();
    // A missing decoder and a failed allocation both become ENOMEM, so every failure shares the
    // clean-up below.
    int rc = m_Context && m_Frame && m_Packet ? avcodec_open2(m_Context, decoder, nullptr) : AVERROR(ENOMEM);
    if (rc < 0) {
        Logger().error("cannot open the aac decoder: %s", AvError(rc).c_str());
        CloseLocked();
        return false;
    }
    return true;
}

// Runs until the decoder has no more frames to give, which leaves it ready for the next packet.
// One packet may yield no frame or several.
void AudioDecodeChain::ReceiveLocked(Output_t& out)
{
    while (avcodec_receive_frame(m_Context, m_Frame) >= 0) {
        const unsigned channels = static_cast<unsigned>(m_Frame->ch_layout.nb_channels);
        AudioCodecInfo_t info;
        info.codec = m_Codec;
        info.sampleRate = static_cast<uint32_t>(m_Frame->sample_rate);
        // Without a native channel mask the lowest bits are set, one per channel: 6 channels give
        // 0x3F. A shift by 64 would be undefined, hence the separate case.
        info.channelLayout = m_Frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && m_Frame->ch_layout.u.mask
                                 ? m_Frame->ch_layout.u.mask
                                 : (channels >= 64 ? ~0ull : (1ull << channels) - 1);
        info.bitsPerSample = BitsPerSample(m_Frame->format);
        if (!m_HasInfo || info != m_Info) {
            m_HasInfo = true;
            m_Info = info;
            out.infos.push_back(info);
        }
        if (m_Frame->format == AV_SAMPLE_FMT_FLTP && m_Frame->nb_samples > 0) {
            SoundInfo_t soundInfo;
            soundInfo.sampleRate = info.sampleRate;
            soundInfo.channelCount = channels;
            Sound sound(static_cast<size_t>(m_Frame->nb_samples), soundInfo, Pcr(), Sound::SAMPLE_FORMAT_FLOAT);
            // Planar audio has one plane per channel; extended_data reaches them all, also beyond
            // the eight pointers that data holds.
            for (unsigned c = 0; c < sound.GetChannelCount(); ++c)
                std::memcpy(sound.GetFloatChannel(c).Data(), m_Frame->extended_data[c],
                            sound.GetSampleCount() * sizeof(float));
            out.sounds.push_back(sound);
        }
        av_frame_unref(m_Frame);
    }
}

void AudioDecodeChain::PutFragment(const Fragment& fragment)
{
    Output_t out;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        const ZQ::CSlice<uint8_t>& data = fragment.GetData();
        if (!m_Context || data.IsEmpty())
            return;
        m_Calculator.AddBytes(data.Length());
        // The packet gets its own memory because the decoder may read past the end of the data,
        // and av_new_packet() adds the padding for that.
        if (av_new_packet(m_Packet, static_cast<int>(data.Length())) < 0)
            return;
        std::memcpy(m_Packet->data, data.Data(), data.Length());
        const int rc = avcodec_send_packet(m_Context, m_Packet);
        av_packet_unref(m_Packet);
        if (rc < 0)
            Logger().warn("the decoder refused a frame of %zu bytes: %s", data.Length(), AvError(rc).c_str());
        ReceiveLocked(out);
        const uint64_t now = ZQ::Time::GetTicks1M();
        // Checked only when a fragment arrives, so a silent input yields no report.
        if (now - m_LastReport >= BITRATE_REPORT_US) {
            m_LastReport = now;
            out.report = m_Calculator.CalculateBitrate();
            out.hasReport = true;
        }
    }
    Deliver(out);
}

void AudioDecodeChain::Drain()
{
    Output_t out;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Context)
            return;
        // A null packet starts the flush. The decoder takes no input after it, so the chain is
        // closed and ignores fragments until the next SetCodec().
        avcodec_send_packet(m_Context, nullptr);
        ReceiveLocked(out);
        CloseLocked();
    }
    Deliver(out);
}

void AudioDecodeChain::Deliver(const Output_t& out)
{
    for (const AudioCodecInfo_t& info : out.infos)
        m_Infos(info);
    for (const Sound& sound : out.sounds)
        m_Sounds(sound);
    if (out.hasReport)
        m_Bitrate(static_cast<unsigned long>(out.report));
}

} // namespace Dlv
