/*
 * Implements the PCM calls on top of a `PcmDevice` that `pcm_open` picks, simulated or ALSA.
 * `pcm_open` returns an object even when opening fails, so callers check `pcm_is_ready`, read the
 * reason with `pcm_get_error`, and still pass the object to `pcm_close`. Prepare, wait and
 * transfer calls test readiness before they touch the device and report failure as a negative
 * errno.
 */
#include "Backend.h"
#include "tinyalsa/asoundlib.h"
#include "sys/Backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

struct pcm {
    pcm_config config{};
    unsigned flags = 0;
    // Stays 0 until the device has opened, as does `bufferFrames`, so the size queries answer 0
    // after a failed open.
    unsigned frameBytes = 0;
    unsigned bufferFrames = 0;
    std::string error;
    std::unique_ptr<TinyAlsa::PcmDevice> device;
};

namespace {

// Resolution and bytes in memory of one sample.
bool FormatSizes(pcm_format format, unsigned& bits, unsigned& bytes)
{
    switch (format) {
    case PCM_FORMAT_S8: bits = 8; bytes = 1; return true;
    case PCM_FORMAT_S16_LE: bits = 16; bytes = 2; return true;
    case PCM_FORMAT_S24_LE: bits = 24; bytes = 4; return true;
    case PCM_FORMAT_S24_3LE: bits = 24; bytes = 3; return true;
    case PCM_FORMAT_S32_LE: bits = 32; bytes = 4; return true;
    default: return false;
    }
}

} // namespace

unsigned int pcm_format_to_bits(enum pcm_format format)
{
    // The answer is the width in memory, not the resolution: PCM_FORMAT_S24_LE gives 4 * 8 = 32,
    // PCM_FORMAT_S24_3LE gives 3 * 8 = 24. An unlisted format gives 0.
    unsigned bits = 0, bytes = 0;
    return FormatSizes(format, bits, bytes) ? bytes * 8 : 0;
}

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, const struct pcm_config* config)
{
    auto* p = new pcm;
    p->flags = flags;
    if (!config) {
        p->error = "no configuration";
        return p;
    }
    p->config = *config;
    TinyAlsa::PcmParams params;
    unsigned sampleBytes = 0;
    if (!FormatSizes(config->format, params.bits, sampleBytes) || !config->channels || !config->rate ||
        !config->period_size || !config->period_count) {
        p->error = "invalid configuration";
        return p;
    }
    // A reference, so the defaults filled in below also show in `pcm_get_config`.
    pcm_config& c = p->config;
    const unsigned buffer = c.period_size * c.period_count;
    // Zero thresholds mean "choose for me". With 4 periods of 1024 frames the buffer is 4096:
    // playback starts at 2048 queued frames, capture at 1, and both stop at 4096.
    if (!c.start_threshold) c.start_threshold = (flags & PCM_IN) ? 1 : buffer / 2;
    if (!c.stop_threshold) c.stop_threshold = buffer;
    if (!c.avail_min) c.avail_min = 1;
    params.card = card;
    params.device = device;
    params.capture = (flags & PCM_IN) != 0;
    params.mmap = (flags & PCM_MMAP) != 0;
    params.nonblock = (flags & PCM_NONBLOCK) != 0;
    params.channels = c.channels;
    params.rate = c.rate;
    params.periodSize = c.period_size;
    params.periodCount = c.period_count;
    params.sampleBytes = sampleBytes;
    params.startThreshold = c.start_threshold;
    params.stopThreshold = c.stop_threshold;
    params.silenceThreshold = c.silence_threshold;
    params.silenceSize = c.silence_size;
    params.availMin = c.avail_min;
    std::string error;
    p->device = Sys::IsSimulated() ? TinyAlsa::OpenSimPcm(params, error) : TinyAlsa::OpenAlsaPcm(params, error);
    if (!p->device) {
        char text[160];
        std::snprintf(text, sizeof text, "cannot open device %u,%u: %s", card, device, error.c_str());
        p->error = text;
        return p;
    }
    p->frameBytes = sampleBytes * c.channels;
    p->bufferFrames = p->device->BufferFrames();
    return p;
}

int pcm_close(struct pcm* pcm)
{
    // Deleting the object also destroys its device through the `unique_ptr`; a null pointer is
    // accepted.
    delete pcm;
    return 0;
}

int pcm_is_ready(const struct pcm* pcm) { return pcm && pcm->device ? 1 : 0; }

const char* pcm_get_error(const struct pcm* pcm) { return pcm ? pcm->error.c_str() : ""; }

const struct pcm_config* pcm_get_config(const struct pcm* pcm) { return pcm ? &pcm->config : nullptr; }

int pcm_prepare(struct pcm* pcm) { return pcm_is_ready(pcm) ? pcm->device->Prepare() : -EBADFD; }

int pcm_wait(struct pcm* pcm, int timeout) { return pcm_is_ready(pcm) ? pcm->device->Wait(timeout) : -EBADFD; }

int pcm_readi(struct pcm* pcm, void* data, unsigned int frame_count)
{
    // A playback stream is refused here just as an unopened one is, both with -EINVAL; zero frames
    // return 0 without reaching the device.
    if (!pcm_is_ready(pcm) || !(pcm->flags & PCM_IN)) return -EINVAL;
    return frame_count ? pcm->device->Read(data, frame_count) : 0;
}

int pcm_writei(struct pcm* pcm, const void* data, unsigned int frame_count)
{
    if (!pcm_is_ready(pcm) || (pcm->flags & PCM_IN)) return -EINVAL;
    return frame_count ? pcm->device->Write(data, frame_count) : 0;
}

unsigned int pcm_get_buffer_size(const struct pcm* pcm) { return pcm ? pcm->bufferFrames : 0; }

unsigned int pcm_frames_to_bytes(const struct pcm* pcm, unsigned int frames)
{
    return pcm ? frames * pcm->frameBytes : 0;
}

unsigned int pcm_bytes_to_frames(const struct pcm* pcm, unsigned int bytes)
{
    // Rounds down to whole frames: 10 bytes at 4 bytes a frame give 2. The test of `frameBytes`
    // prevents a division by zero after a failed open.
    return pcm && pcm->frameBytes ? bytes / pcm->frameBytes : 0;
}
