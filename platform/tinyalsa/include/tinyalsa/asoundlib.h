#pragma once
// The tinyalsa calls the server makes, with tinyalsa's names, types and
// meaning: PCMs opened by card and device number with one configuration,
// and mixers with their controls and change events. On the board they reach
// ALSA through alsa-lib (PCM "hw:C,D", control "hw:C"); on the simulated
// board the model SimBoard::SoundCards. The back end follows Sys::Backend.
//
// Errors are negative errno values unless a call says otherwise.

#include <sound/asound.h>

#include <cstddef>

struct pcm;
struct mixer;
struct mixer_ctl;

// pcm_open flags.
#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000
#define PCM_MMAP 0x00000001
#define PCM_NOIRQ 0x00000002
#define PCM_NORESTART 0x00000004
#define PCM_MONOTONIC 0x00000008
#define PCM_NONBLOCK 0x00000010

enum pcm_format {
    PCM_FORMAT_INVALID = -1,
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE,
    PCM_FORMAT_S8,
    PCM_FORMAT_S24_LE,
    PCM_FORMAT_S24_3LE,
    PCM_FORMAT_MAX,
};

struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;  // frames
    unsigned int period_count;
    enum pcm_format format;
    // Frames; 0 takes the default (capture 1, playback half the buffer,
    // stop at a full buffer, no silence, avail_min 1).
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
    unsigned int silence_size;
    unsigned int avail_min;
};

// Never null: a PCM that could not be opened is returned not ready, with
// its error text; pcm_close frees it either way.
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, const struct pcm_config* config);
int pcm_close(struct pcm* pcm);
int pcm_is_ready(const struct pcm* pcm);
const char* pcm_get_error(const struct pcm* pcm);
const struct pcm_config* pcm_get_config(const struct pcm* pcm);
int pcm_prepare(struct pcm* pcm);
// 1 when frames can be transferred, 0 after the time-out (ms), or an error.
int pcm_wait(struct pcm* pcm, int timeout);
// Frames transferred (up to the count asked; non-blocking PCMs move what is
// there, -EAGAIN when nothing), or an error.
int pcm_readi(struct pcm* pcm, void* data, unsigned int frame_count);
int pcm_writei(struct pcm* pcm, const void* data, unsigned int frame_count);
// Frames of the PCM's buffer as granted when it was opened.
unsigned int pcm_get_buffer_size(const struct pcm* pcm);
unsigned int pcm_frames_to_bytes(const struct pcm* pcm, unsigned int frames);
unsigned int pcm_bytes_to_frames(const struct pcm* pcm, unsigned int bytes);
// Bits a sample takes in memory (S24_LE: 32).
unsigned int pcm_format_to_bits(enum pcm_format format);

enum mixer_ctl_type {
    MIXER_CTL_TYPE_BOOL,
    MIXER_CTL_TYPE_INT,
    MIXER_CTL_TYPE_ENUM,
    MIXER_CTL_TYPE_BYTE,
    MIXER_CTL_TYPE_IEC958,
    MIXER_CTL_TYPE_INT64,
    MIXER_CTL_TYPE_UNKNOWN,
    MIXER_CTL_TYPE_MAX,
};

// Null when the card has no control device.
struct mixer* mixer_open(unsigned int card);
void mixer_close(struct mixer* mixer);
const char* mixer_get_name(const struct mixer* mixer);
unsigned int mixer_get_num_ctls(const struct mixer* mixer);
// By index (0 .. count - 1), or by exact name; null when there is none.
struct mixer_ctl* mixer_get_ctl(struct mixer* mixer, unsigned int id);
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name);

const char* mixer_ctl_get_name(const struct mixer_ctl* ctl);
enum mixer_ctl_type mixer_ctl_get_type(const struct mixer_ctl* ctl);
unsigned int mixer_ctl_get_num_values(const struct mixer_ctl* ctl);
int mixer_ctl_get_range_min(const struct mixer_ctl* ctl);
int mixer_ctl_get_range_max(const struct mixer_ctl* ctl);
// Integer controls only: (value - min) * 100 / (max - min); setting takes
// min + percent * (max - min) / 100.
int mixer_ctl_get_percent(const struct mixer_ctl* ctl, unsigned int id);
int mixer_ctl_set_percent(struct mixer_ctl* ctl, unsigned int id, int percent);
// Boolean, integer and enumerated controls; a value out of range is refused.
int mixer_ctl_get_value(const struct mixer_ctl* ctl, unsigned int id);
int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value);

// Change events of the card's controls (1 subscribes, 0 ends it).
int mixer_subscribe_events(struct mixer* mixer, int subscribe);
// 1 when an event waits, 0 after the time-out (ms), or an error.
int mixer_wait_event(struct mixer* mixer, int timeout);
// Takes the next event (the control's name in data.elem.id.name): 0, or an
// error (-EAGAIN when none waits).
int mixer_read_event(struct mixer* mixer, struct snd_ctl_event* event);
