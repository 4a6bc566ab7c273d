/*
 * Encodes planar float sound to AAC access units with libavcodec. Configure() opens the encoder;
 * PutSound() sends a block at the encoder's rate straight to it, and passes other rates through a
 * resampler and a FIFO that cuts the result into whole encoder frames. Drain() empties these
 * stages in that order and closes the chain. The state is guarded by m_Lock, which the methods
 * ending in Locked expect to be held. Units and bitrate reports are collected under the lock and
 * delivered after it, so a callback can call into the chain without deadlock.
 */
#include "dlv/AudioEncodeChain.h"

#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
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

// Brings the chain back to its unconfigured state, resampler and time line included, so a new
// Configure() does not continue old time stamps. A null m_Context makes PutSound() and Drain()
// return at once.
void AudioEncodeChain::CloseLocked()
{
    avcodec_free_context(&m_Context);
    av_frame_free(&m_Frame);
    av_packet_free(&m_Packet);
    swr_free(&m_Resampler);
    m_ResamplerRate = 0;
    if (m_Fifo)
        av_audio_fifo_free(m_Fifo);
    m_Fifo = nullptr;
    m_FifoPts = AV_NOPTS_VALUE;
    m_FifoStamped = false;
    m_Resampled.clear();
}

// Any earlier encoder is closed first, without flushing, so call Drain() before this to get its
// last units. On failure the chain stays closed and sound is ignored.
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
    // One tick is one sample, so at 48000 Hz a frame of 1024 samples moves the time stamp by 1024.
    // The FIFO's arithmetic relies on this.
    m_Context->time_base = AVRational{1, static_cast<int>(config.sampleRate)};
    // A mask that is not accepted skips the open and ends in the same error branch.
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
    // av_frame_get_buffer() sizes the planes from these fields, so they are set before it. They
    // come from the opened context because frame_size is known only after avcodec_open2().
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

// Takes packets until the encoder has none left, so it can accept the next frame. A frame may
// yield no unit, as the encoder holds some input back.
void AudioEncodeChain::ReceiveLocked(std::vector<AudioAccessUnit>& units)
{
    AudioCodecInfo_t info;
    info.codec = m_Config.codec;
    info.sampleRate = m_Config.sampleRate;
    info.channelLayout = m_Config.channelLayout;
    while (avcodec_receive_packet(m_Context, m_Packet) >= 0) {
        // Stays at its default if the packet has no time. Otherwise samples become microseconds:
        // 1024 at 48000 Hz gives 21333, and -1024 gives 2^64 - 21333.
        Pcr pts;
        if (m_Packet->pts != AV_NOPTS_VALUE)
            // Modulo 2^64, as time stamps are: the encoder's priming makes the
            // first units begin before 0.
            pts = Pcr(static_cast<uint64_t>(av_rescale_q(m_Packet->pts, m_Context->time_base, AVRational{1, 1000000})));
        // Copied because the packet's buffer is given up at the end of each turn.
        const auto data = ZQ::CSlice<uint8_t>::Copy(m_Packet->data, static_cast<size_t>(m_Packet->size));
        units.emplace_back(AccessUnit(data, pts, pts), info);
        m_Calculator.AddBytes(static_cast<uint64_t>(m_Packet->size));
        av_packet_unref(m_Packet);
    }
}

// Warns once per Configure(), since a wrong input format would otherwise log for every block. The
// flag is shared with the resampling error in PutSound(). The message reads m_Context, so it must
// be open.
void AudioEncodeChain::DropLocked(const Sound& sound)
{
    if (!m_WarnedInput)
        Logger().warn("dropping sound: %u channels of %zu %s samples at %u Hz, the encoder takes %u of %d floats at "
                      "%d Hz (or any number at another rate)",
                      sound.GetChannelCount(), sound.GetSampleCount(),
                      sound.GetSampleFormat() == Sound::SAMPLE_FORMAT_FLOAT ? "float" : "integer",
                      sound.GetSampleFrequency(), unsigned(m_Context->ch_layout.nb_channels), m_Context->frame_size,
                      m_Context->sample_rate);
    m_WarnedInput = true;
}

// Sends m_Frame as it stands, so the caller fills it first. Output is collected even after a
// refusal, so units that are ready are not held up.
void AudioEncodeChain::SendFrameLocked(int64_t pts, std::vector<AudioAccessUnit>& units)
{
    m_Frame->pts = pts;
    const int rc = avcodec_send_frame(m_Context, m_Frame);
    if (rc < 0)
        Logger().warn("the encoder refused a block: %s", AvError(rc).c_str());
    ReceiveLocked(units);
}

// Converts the block to the encoder's rate, appends it to the FIFO and sends each whole frame that
// is there. A null sound flushes what the resampler holds back. The caller has checked that the
// channel count matches and the samples are floats, as one layout and format serve both sides.
bool AudioEncodeChain::ResampleLocked(const Sound* sound, std::vector<AudioAccessUnit>& units)
{
    const int channels = m_Context->ch_layout.nb_channels;
    const int rate = m_Context->sample_rate;
    // Built on the first block at a foreign rate and again when that rate changes. The FIFO and
    // its time line are kept across a change, so the samples already waiting still go out first.
    if (sound && (!m_Resampler || m_ResamplerRate != sound->GetSampleFrequency())) {
        swr_free(&m_Resampler);
        m_ResamplerRate = 0;
        const int inRate = static_cast<int>(sound->GetSampleFrequency());
        if (swr_alloc_set_opts2(&m_Resampler, &m_Context->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                                &m_Context->ch_layout, AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr) < 0 ||
            swr_init(m_Resampler) < 0) {
            swr_free(&m_Resampler);
            return false;
        }
        m_ResamplerRate = sound->GetSampleFrequency();
        if (!m_Fifo && !(m_Fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, m_Context->frame_size)))
            return false;
        Logger().debug("resampling %d Hz to the encoder's %d Hz", inRate, rate);
    }
    if (!m_Resampler)
        return true; // nothing was resampled: nothing to flush
    const int in = sound ? static_cast<int>(sound->GetSampleCount()) : 0;
    // An upper bound that includes samples held from earlier calls: 1024 samples at 44100 Hz make
    // about 1115 at 48000 Hz, plus the held ones.
    const int room = swr_get_out_samples(m_Resampler, in);
    if (room < 0)
        return false;
    m_Resampled.resize(size_t(channels) * size_t(room));
    std::vector<uint8_t*> out(static_cast<size_t>(channels));
    std::vector<const uint8_t*> from(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        // One vector holds all planes, each room samples long: with 2 channels and a room of 1200
        // they start at 0 and 1200.
        out[size_t(c)] = reinterpret_cast<uint8_t*>(m_Resampled.data() + size_t(c) * size_t(room));
        if (sound)
            from[size_t(c)] = reinterpret_cast<const uint8_t*>(sound->GetFloatChannel(unsigned(c)).Data());
    }
    const int got = swr_convert(m_Resampler, out.data(), room, sound ? from.data() : nullptr, in);
    if (got > 0 && av_audio_fifo_write(m_Fifo, reinterpret_cast<void**>(out.data()), got) < got)
        return false;
    if (sound && !m_FifoStamped && sound->GetPts().IsValid()) {
        // Stamped once from the first block, then counted on in samples: the
        // FIFO ends where the block ends, less what the resampler still
        // holds back, and its first sample is that much earlier.
        m_FifoStamped = true;
        // For example, a block of 441 samples at 44100 Hz stamped 1000000 ends at 48000 + 480 =
        // 48480 in 48000 Hz samples. If the resampler holds 16 and the FIFO has 464, the first
        // sample is at 48480 - 16 - 464 = 48000.
        const int64_t end = av_rescale_q(static_cast<int64_t>(sound->GetPts().GetValue()), AVRational{1, 1000000},
                                         m_Context->time_base) +
                            av_rescale(in, rate, static_cast<int64_t>(m_ResamplerRate));
        m_FifoPts = end - swr_get_delay(m_Resampler, rate) - av_audio_fifo_size(m_Fifo);
    }
    // A remainder waits for the next block: 1500 samples with a frame size of 1024 send one frame
    // and leave 476.
    while (av_audio_fifo_size(m_Fifo) >= m_Context->frame_size) {
        // The encoder may still hold a reference to the last frame's buffer; writing into it would
        // change audio not yet encoded. On failure the samples stay in the FIFO.
        if (av_frame_make_writable(m_Frame) < 0)
            return true;
        av_audio_fifo_read(m_Fifo, reinterpret_cast<void**>(m_Frame->data), m_Context->frame_size);
        SendFrameLocked(m_FifoPts, units);
        // An unstamped FIFO keeps AV_NOPTS_VALUE; adding to that would turn the marker into a
        // false time.
        if (m_FifoStamped)
            m_FifoPts += m_Context->frame_size;
    }
    return true;
}

// At the encoder's rate a block must be exactly one frame long, since it bypasses the FIFO; at
// another rate any length will do. Sound that does not fit is dropped, not converted.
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
        const bool atEncoderRate = sound.GetSampleFrequency() == static_cast<uint32_t>(m_Context->sample_rate);
        // A rate of 0 is refused here because ResampleLocked() uses the input rate as a divisor.
        if (sound.GetSampleFormat() != Sound::SAMPLE_FORMAT_FLOAT || sound.GetChannelCount() != channels ||
            sound.GetSampleFrequency() == 0 ||
            (atEncoderRate && sound.GetSampleCount() != static_cast<size_t>(m_Context->frame_size))) {
            DropLocked(sound);
            return;
        }
        if (!atEncoderRate) {
            if (!ResampleLocked(&sound, units)) {
                if (!m_WarnedInput)
                    Logger().error("cannot resample %u Hz to %d Hz: sound dropped", sound.GetSampleFrequency(),
                                   m_Context->sample_rate);
                m_WarnedInput = true;
            }
        } else if (av_frame_make_writable(m_Frame) >= 0) {
            for (unsigned c = 0; c < channels; ++c)
                std::memcpy(m_Frame->data[c], sound.GetFloatChannel(c).Data(),
                            sound.GetSampleCount() * sizeof(float));
            // Microseconds become samples: 1000000 is 48000 at 48000 Hz. Each block carries its
            // own time here, unlike the FIFO, which counts on from its first stamp.
            SendFrameLocked(sound.GetPts().IsValid()
                                ? av_rescale_q(static_cast<int64_t>(sound.GetPts().GetValue()), AVRational{1, 1000000},
                                               m_Context->time_base)
                                : AV_NOPTS_VALUE,
                            units);
        }
        const uint64_t now = ZQ::Time::GetTicks1M();
        // The interval is checked only when accepted or resampled sound comes in; dropped blocks
        // return before it.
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
        // What the resampler holds, then the FIFO's last part frame.
        if (ResampleLocked(nullptr, units) && m_Fifo && av_audio_fifo_size(m_Fifo) > 0 &&
            (m_Context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) && av_frame_make_writable(m_Frame) >= 0) {
            // The last frame is cut to what is left, for instance 476 samples of 1024, which only
            // encoders with the small-last-frame capability take. The shortened m_Frame is not
            // used again, as CloseLocked() frees it.
            m_Frame->nb_samples = av_audio_fifo_read(m_Fifo, reinterpret_cast<void**>(m_Frame->data),
                                                     av_audio_fifo_size(m_Fifo));
            SendFrameLocked(m_FifoPts, units);
        }
        // A null frame makes the encoder give out the input it still holds. It takes no more sound
        // after that, so the chain is closed and needs a new Configure().
        avcodec_send_frame(m_Context, nullptr);
        ReceiveLocked(units);
        CloseLocked();
    }
    Deliver(units, 0, false);
}

// Called without m_Lock, with units in the order the encoder produced them and the bitrate last.
void AudioEncodeChain::Deliver(const std::vector<AudioAccessUnit>& units, uint64_t report, bool hasReport)
{
    for (const AudioAccessUnit& unit : units)
        m_Units(unit);
    if (hasReport)
        m_Bitrate(static_cast<unsigned long>(report));
}

} // namespace Dlv
