/*
 * Changes the sample format of a sound between planar float and planar 32-bit integers with
 * libswresample. Rate and channel count stay as they are. One mono context is set up and the
 * channels pass through it one after another into a new sound.
 */
#include "dlv/SoundConvert.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace Dlv {

namespace {

AVSampleFormat AvFormat(Sound::SampleFormat_e format)
{
    return format == Sound::SAMPLE_FORMAT_FLOAT ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S32P;
}

const uint8_t* ChannelData(const Sound& sound, unsigned channel)
{
    return sound.GetSampleFormat() == Sound::SAMPLE_FORMAT_FLOAT
               ? reinterpret_cast<const uint8_t*>(sound.GetFloatChannel(channel).Data())
               : reinterpret_cast<const uint8_t*>(sound.GetChannel(channel).Data());
}

uint8_t* ChannelData(Sound& sound, unsigned channel)
{
    return const_cast<uint8_t*>(ChannelData(static_cast<const Sound&>(sound), channel));
}

} // namespace

bool ConvertSound(const Sound& in, Sound::SampleFormat_e to, Sound& out)
{
    // The output is emptied before the input is read, so the two must be different objects. An
    // invalid input counts as converted and leaves it empty.
    out = Sound();
    if (!in.IsValid())
        return true;
    const int rate = static_cast<int>(in.GetInfo().sampleRate);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &mono, AvFormat(to), rate, &mono, AvFormat(in.GetSampleFormat()), rate, 0,
                            nullptr) < 0 ||
        swr_init(context) < 0) {
        swr_free(&context);
        return false;
    }
    // The delay is asked for in units of 1/90000 s and taken off the time stamp.
    const Pcr delay(static_cast<uint64_t>(swr_get_delay(context, 90000)), 0);
    Sound converted(in.GetSampleCount(), in.GetInfo(), in.GetPts() - delay, to);
    const int samples = static_cast<int>(in.GetSampleCount());
    // Channels can share the context because, with equal rates on both sides, it holds no samples
    // back from one call to the next.
    for (unsigned c = 0; c < in.GetChannelCount(); ++c) {
        const uint8_t* src = ChannelData(in, c);
        uint8_t* dst = ChannelData(converted, c);
        swr_convert(context, &dst, samples, &src, samples);
    }
    swr_free(&context);
    out = converted;
    return true;
}

} // namespace Dlv
