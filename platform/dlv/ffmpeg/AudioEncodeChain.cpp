#include "dlv/AudioEncodeChain.h"

#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace Dlv {

namespace {

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("qrl.dlv.audioencode");
}

std::string AvError(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

} // namespace

AudioEncodeChain::AudioEncodeChain() = default;

AudioEncodeChain::~AudioEncodeChain()
{
    std::lock_guard<std::mutex> g(m_Lock);
    CloseLocked();
}

void AudioEncodeChain::CloseLocked()
{
    avcodec_free_context(&m_Context);
    av_frame_free(&m_Frame);
    av_packet_free(&m_Packet);
}

bool AudioEncodeChain::Configure(const Config_t& config)
{
    std::lock_guard<std::mutex> g(m_Lock);
    CloseLocked();
    m_Config = config;
    m_WarnedInput = false;
    m_Calculator.Reset();
    m_LastReport = ZQ::Time::GetTicks1M();
    if (!AudioCodecInfo_t::IsAac(config.codec)) {
        Logger().error("codec %u: no encoder, nothing is encoded", unsigned(config.codec));
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    m_Context = codec ? avcodec_alloc_context3(codec) : nullptr;
    m_Frame = av_frame_alloc();
    m_Packet = av_packet_alloc();
    if (!m_Context || !m_Frame || !m_Packet) {
        Logger().error("the aac encoder is not available");
        CloseLocked();
        return false;
    }
    int profile = static_cast<int>(config.profile);
    if (config.profile != PROFILE_AAC_MAIN && config.profile != PROFILE_AAC_LC) {
        Logger().warn("profile %u is not encoded, encoding LC", config.profile);
        profile = PROFILE_AAC_LC;
    }
    m_Context->profile = profile;
    m_Context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_Context->sample_rate = static_cast<int>(config.sampleRate);
    m_Context->bit_rate = static_cast<int64_t>(config.bitrate);
    m_Context->time_base = AVRational{1, static_cast<int>(config.sampleRate)};
    int rc = av_channel_layout_from_mask(&m_Context->ch_layout, config.channelLayout);
    if (rc >= 0)
        rc = avcodec_open2(m_Context, codec, nullptr);
    if (rc < 0) {
        Logger().error("cannot open the aac encoder (%u Hz, layout 0x%llx, %llu bit/s): %s", config.sampleRate,
                       static_cast<unsigned long long>(config.channelLayout),
                       static_cast<unsigned long long>(config.bitrate), AvError(rc).c_str());
        CloseLocked();
        return false;
    }
    m_Frame->format = AV_SAMPLE_FMT_FLTP;
    m_Frame->nb_samples = m_Context->frame_size;
    m_Frame->sample_rate = m_Context->sample_rate;
    av_channel_layout_copy(&m_Frame->ch_layout, &m_Context->ch_layout);
    if ((rc = av_frame_get_buffer(m_Frame, 0)) < 0) {
        Logger().error("no frame buffer: %s", AvError(rc).c_str());
        CloseLocked();
        return false;
    }
    Logger().debug("aac encoder: profile %d, %u Hz, %d channels, %llu bit/s", profile, config.sampleRate,
                   m_Context->ch_layout.nb_channels, static_cast<unsigned long long>(config.bitrate));
    return true;
}

void AudioEncodeChain::ReceiveLocked(std::vector<AudioAccessUnit>& units)
{
    AudioCodecInfo_t info;
    info.codec = m_Config.codec;
    info.sampleRate = m_Config.sampleRate;
    info.channelLayout = m_Config.channelLayout;
    while (avcodec_receive_packet(m_Context, m_Packet) >= 0) {
        Pcr pts;
        if (m_Packet->pts != AV_NOPTS_VALUE)
            // Modulo 2^64, as time stamps are: the encoder's priming makes the
            // first units begin before 0.
            pts = Pcr(static_cast<uint64_t>(av_rescale_q(m_Packet->pts, m_Context->time_base, AVRational{1, 1000000})));
        const auto data = ZQ::CSlice<uint8_t>::Copy(m_Packet->data, static_cast<size_t>(m_Packet->size));
        units.emplace_back(AccessUnit(data, pts, pts), info);
        m_Calculator.AddBytes(static_cast<uint64_t>(m_Packet->size));
        av_packet_unref(m_Packet);
    }
}

void AudioEncodeChain::PutSound(const Sound& sound)
{
    std::vector<AudioAccessUnit> units;
    uint64_t report = 0;
    bool hasReport = false;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Context)
            return;
        const unsigned channels = static_cast<unsigned>(m_Context->ch_layout.nb_channels);
        if (sound.GetSampleFormat() != Sound::SAMPLE_FORMAT_FLOAT || sound.GetChannelCount() != channels ||
            sound.GetSampleCount() != static_cast<size_t>(m_Context->frame_size)) {
            if (!m_WarnedInput)
                Logger().warn("dropping sound: %u channels of %zu %s samples, the encoder takes %u of %d floats",
                              sound.GetChannelCount(), sound.GetSampleCount(),
                              sound.GetSampleFormat() == Sound::SAMPLE_FORMAT_FLOAT ? "float" : "integer", channels,
                              m_Context->frame_size);
            m_WarnedInput = true;
            return;
        }
        if (av_frame_make_writable(m_Frame) < 0)
            return;
        for (unsigned c = 0; c < channels; ++c)
            std::memcpy(m_Frame->data[c], sound.GetFloatChannel(c).Data(), sound.GetSampleCount() * sizeof(float));
        m_Frame->pts = sound.GetPts().IsValid()
                           ? av_rescale_q(static_cast<int64_t>(sound.GetPts().GetValue()), AVRational{1, 1000000},
                                          m_Context->time_base)
                           : AV_NOPTS_VALUE;
        const int rc = avcodec_send_frame(m_Context, m_Frame);
        if (rc < 0)
            Logger().warn("the encoder refused a block: %s", AvError(rc).c_str());
        ReceiveLocked(units);
        const uint64_t now = ZQ::Time::GetTicks1M();
        if (now - m_LastReport >= BITRATE_REPORT_US) {
            m_LastReport = now;
            report = m_Calculator.CalculateBitrate();
            hasReport = true;
        }
    }
    Deliver(units, report, hasReport);
}

void AudioEncodeChain::Drain()
{
    std::vector<AudioAccessUnit> units;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Context)
            return;
        avcodec_send_frame(m_Context, nullptr);
        ReceiveLocked(units);
        CloseLocked();
    }
    Deliver(units, 0, false);
}

void AudioEncodeChain::Deliver(const std::vector<AudioAccessUnit>& units, uint64_t report, bool hasReport)
{
    for (const AudioAccessUnit& unit : units)
        m_Units(unit);
    if (hasReport)
        m_Bitrate(static_cast<unsigned long>(report));
}

} // namespace Dlv
