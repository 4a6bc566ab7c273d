// The tinyalsa calls on the board's ALSA, through alsa-lib: PCM "hw:C,D"
// opened non-blocking with the configuration's hardware and software
// parameters, the control device "hw:C" with its elements and events.
#include "Backend.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace TinyAlsa {

namespace {

// The bits alone do not settle a 24-bit format: samples of 3 bytes are packed (S24_3LE), while
// otherwise each one sits in a 32-bit word (S24_LE).
snd_pcm_format_t AlsaFormat(unsigned bits, unsigned bytes)
{
    switch (bits) {
    case 8: return SND_PCM_FORMAT_S8;
    case 16: return SND_PCM_FORMAT_S16_LE;
    case 24: return bytes == 3 ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S24_LE;
    case 32: return SND_PCM_FORMAT_S32_LE;
    default: return SND_PCM_FORMAT_UNKNOWN;
    }
}

// Owns a handle that OpenAlsaPcm has already opened and configured, and closes it on destruction.
// Results follow alsa-lib: frames moved, or a negative errno.
class AlsaPcm : public PcmDevice {
public:
    AlsaPcm(snd_pcm_t* handle, bool mmap, unsigned bufferFrames)
        : m_Handle(handle), m_Mmap(mmap), m_BufferFrames(bufferFrames)
    {
    }
    ~AlsaPcm() override { snd_pcm_close(m_Handle); }
    unsigned BufferFrames() const override { return m_BufferFrames; }
    int Prepare() override { return snd_pcm_prepare(m_Handle); }
    int Wait(int timeoutMs) override { return snd_pcm_wait(m_Handle, timeoutMs); }
    // The access mode set in SetHardware decides which family of calls works on the handle. Both
    // follow the same mmap flag, so m_Mmap must keep matching the configuration.
    int Read(void* data, unsigned frames) override
    {
        const snd_pcm_sframes_t n =
            m_Mmap ? snd_pcm_mmap_readi(m_Handle, data, frames) : snd_pcm_readi(m_Handle, data, frames);
        return Done(n);
    }
    int Write(const void* data, unsigned frames) override
    {
        const snd_pcm_sframes_t n =
            m_Mmap ? snd_pcm_mmap_writei(m_Handle, data, frames) : snd_pcm_writei(m_Handle, data, frames);
        return Done(n);
    }

private:
    // An overrun or underrun is reported once and the PCM prepared again.
    int Done(snd_pcm_sframes_t n)
    {
        // The caller still gets the original error, not the outcome of the recovery, so it knows
        // that frames were lost and that it must transfer again. Other errors, such as -EAGAIN,
        // pass through untouched. The last argument, 1, keeps alsa-lib from printing a message.
        if (n == -EPIPE || n == -ESTRPIPE) snd_pcm_recover(m_Handle, static_cast<int>(n), 1);
        return static_cast<int>(n);
    }

    snd_pcm_t* m_Handle;
    bool m_Mmap;
    // The size the device granted, which can differ from periodSize * periodCount.
    unsigned m_BufferFrames;
};

// Owns the control handle and the element ids, and frees both. m_Ids and m_Infos run in parallel:
// a control number is an index into both, so they must have the same length and order. They are
// filled once, at opening, and a control added to the card later does not appear.
class AlsaMixer : public MixerDevice {
public:
    AlsaMixer(snd_ctl_t* ctl, std::string name, std::vector<snd_ctl_elem_id_t*> ids, std::vector<ControlInfo> infos)
        : m_Ctl(ctl), m_Name(std::move(name)), m_Ids(std::move(ids)), m_Infos(std::move(infos))
    {
    }
    ~AlsaMixer() override
    {
        for (snd_ctl_elem_id_t* id : m_Ids) snd_ctl_elem_id_free(id);
        snd_ctl_close(m_Ctl);
    }
    std::string Name() const override { return m_Name; }
    std::vector<ControlInfo> Controls() const override { return m_Infos; }
    // ALSA reads an element as a whole; index then picks one of its values, such as 1 for the
    // second channel of a stereo volume. On an error, value is left as it was.
    int Get(unsigned control, unsigned index, long& value) const override
    {
        if (control >= m_Ids.size() || index >= m_Infos[control].count) return -EINVAL;
        snd_ctl_elem_value_t* v = nullptr;
        snd_ctl_elem_value_alloca(&v);
        snd_ctl_elem_value_set_id(v, m_Ids[control]);
        const int r = snd_ctl_elem_read(m_Ctl, v);
        if (r < 0) return r;
        switch (m_Infos[control].type) {
        case ControlType::Bool: value = snd_ctl_elem_value_get_boolean(v, index); break;
        case ControlType::Enum: value = snd_ctl_elem_value_get_enumerated(v, index); break;
        default: value = snd_ctl_elem_value_get_integer(v, index); break;
        }
        return 0;
    }
    // Changes one value by reading the element, replacing that value and writing the whole back:
    // setting index 1 to 60 in an element that holds 40, 50 writes 40, 60. The value is not
    // checked against min and max here; mixer_ctl_set_value does that before it calls.
    int Set(unsigned control, unsigned index, long value) override
    {
        if (control >= m_Ids.size() || index >= m_Infos[control].count) return -EINVAL;
        snd_ctl_elem_value_t* v = nullptr;
        snd_ctl_elem_value_alloca(&v);
        snd_ctl_elem_value_set_id(v, m_Ids[control]);
        // The other values of the element are written back unchanged.
        int r = snd_ctl_elem_read(m_Ctl, v);
        if (r < 0) return r;
        switch (m_Infos[control].type) {
        case ControlType::Bool: snd_ctl_elem_value_set_boolean(v, index, value); break;
        case ControlType::Enum: snd_ctl_elem_value_set_enumerated(v, index, static_cast<unsigned>(value)); break;
        default: snd_ctl_elem_value_set_integer(v, index, value); break;
        }
        r = snd_ctl_elem_write(m_Ctl, v);
        // alsa-lib returns a positive number when the write changed the element, so success is
        // folded to 0 for callers.
        return r < 0 ? r : 0;
    }
    int Subscribe(bool subscribe) override { return snd_ctl_subscribe_events(m_Ctl, subscribe ? 1 : 0); }
    int Wait(int timeoutMs) override { return snd_ctl_wait(m_Ctl, timeoutMs); }
    int Read(ControlEvent& event) override
    {
        snd_ctl_event_t* e = nullptr;
        snd_ctl_event_alloca(&e);
        const int r = snd_ctl_read(m_Ctl, e);
        if (r < 0) return r;
        // alsa-lib gives 0 when no event was read; callers expect -EAGAIN for that.
        if (r == 0) return -EAGAIN;
        event.type = static_cast<int>(snd_ctl_event_get_type(e));
        // The element getters apply to this event type only. For another type just event.type is
        // set, and the other fields keep what the caller had in them.
        if (snd_ctl_event_get_type(e) == SND_CTL_EVENT_ELEM) {
            event.mask = snd_ctl_event_elem_get_mask(e);
            event.numid = snd_ctl_event_elem_get_numid(e);
            event.iface = static_cast<int>(snd_ctl_event_elem_get_interface(e));
            event.device = snd_ctl_event_elem_get_device(e);
            event.subdevice = snd_ctl_event_elem_get_subdevice(e);
            event.index = snd_ctl_event_elem_get_index(e);
            event.name = snd_ctl_event_elem_get_name(e);
        }
        return 0;
    }

private:
    snd_ctl_t* m_Ctl;
    std::string m_Name;
    std::vector<snd_ctl_elem_id_t*> m_Ids;
    std::vector<ControlInfo> m_Infos;
};

// Narrows the device's possible configurations one parameter at a time and then installs the
// result. The first failing step skips the rest through r, and its text goes to error. buffer is
// filled only after the configuration is installed, because the size is not settled before.
int SetHardware(snd_pcm_t* h, const PcmParams& p, snd_pcm_uframes_t& buffer, std::string& error)
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = p.periodSize;
    unsigned periods = p.periodCount;
    int r = snd_pcm_hw_params_any(h, hw);
    if (r >= 0)
        r = snd_pcm_hw_params_set_access(h, hw, p.mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED
                                                                      : SND_PCM_ACCESS_RW_INTERLEAVED);
    if (r >= 0) r = snd_pcm_hw_params_set_format(h, hw, AlsaFormat(p.bits, p.sampleBytes));
    if (r >= 0) r = snd_pcm_hw_params_set_channels(h, hw, p.channels);
    // The last argument, 0, asks for exactly this rate; a device that cannot run at it fails here.
    if (r >= 0) r = snd_pcm_hw_params_set_rate(h, hw, p.rate, 0);
    // Period size and count take the nearest values the device offers. If 1024 frames by 4 were
    // asked and 960 by 4 granted, the buffer would be 3840 frames instead of 4096, which is why it
    // is read back below.
    if (r >= 0) r = snd_pcm_hw_params_set_period_size_near(h, hw, &period, nullptr);
    if (r >= 0) r = snd_pcm_hw_params_set_periods_near(h, hw, &periods, nullptr);
    if (r >= 0) r = snd_pcm_hw_params(h, hw);
    if (r >= 0) r = snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (r < 0) error = std::string("cannot set hw params: ") + snd_strerror(r);
    return r;
}

// Starts from the current software parameters, so those not named here keep their values. It must
// run after SetHardware, since alsa-lib needs an installed hardware configuration first.
int SetSoftware(snd_pcm_t* h, const PcmParams& p, std::string& error)
{
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    int r = snd_pcm_sw_params_current(h, sw);
    if (r >= 0) r = snd_pcm_sw_params_set_start_threshold(h, sw, p.startThreshold);
    if (r >= 0) r = snd_pcm_sw_params_set_stop_threshold(h, sw, p.stopThreshold);
    if (r >= 0) r = snd_pcm_sw_params_set_silence_threshold(h, sw, p.silenceThreshold);
    if (r >= 0) r = snd_pcm_sw_params_set_silence_size(h, sw, p.silenceSize);
    if (r >= 0) r = snd_pcm_sw_params_set_avail_min(h, sw, p.availMin);
    if (r >= 0) r = snd_pcm_sw_params(h, sw);
    if (r < 0) error = std::string("cannot set sw params: ") + snd_strerror(r);
    return r;
}

} // namespace

// Card 1, device 0 opens "hw:1,0", the device without alsa-lib's converting plugins, so the
// format, channels and rate must be ones the hardware takes.
std::unique_ptr<PcmDevice> OpenAlsaPcm(const PcmParams& params, std::string& error)
{
    char name[32];
    std::snprintf(name, sizeof name, "hw:%u,%u", params.card, params.device);
    snd_pcm_t* h = nullptr;
    int r = snd_pcm_open(&h, name, params.capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                         params.nonblock ? SND_PCM_NONBLOCK : 0);
    if (r < 0) {
        error = snd_strerror(r);
        return nullptr;
    }
    snd_pcm_uframes_t buffer = 0;
    // The || keeps the software step from running after a failed hardware step and leaves the
    // first error text in place. No AlsaPcm owns the handle yet, so it is closed here.
    if (SetHardware(h, params, buffer, error) < 0 || SetSoftware(h, params, error) < 0) {
        snd_pcm_close(h);
        return nullptr;
    }
    return std::make_unique<AlsaPcm>(h, params.mmap, static_cast<unsigned>(buffer));
}

// Returns null only when the control device cannot be opened. Later failures give a mixer with an
// empty name, with fewer controls or with none.
std::unique_ptr<MixerDevice> OpenAlsaMixer(unsigned card)
{
    char name[16];
    std::snprintf(name, sizeof name, "hw:%u", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, name, 0) < 0) return nullptr;
    snd_ctl_card_info_t* cardInfo = nullptr;
    snd_ctl_card_info_alloca(&cardInfo);
    std::string mixerName;
    if (snd_ctl_card_info(ctl, cardInfo) >= 0) mixerName = snd_ctl_card_info_get_mixername(cardInfo);

    snd_ctl_elem_list_t* list = nullptr;
    snd_ctl_elem_list_alloca(&list);
    std::vector<snd_ctl_elem_id_t*> ids;
    std::vector<ControlInfo> infos;
    // The list is fetched twice: the first call, with no space for ids, only tells the count; the
    // second fills the space allocated for that many. The loop goes by the used number, which says
    // how many ids were really filled in.
    if (snd_ctl_elem_list(ctl, list) >= 0) {
        const unsigned count = snd_ctl_elem_list_get_count(list);
        if (snd_ctl_elem_list_alloc_space(list, count) >= 0 && snd_ctl_elem_list(ctl, list) >= 0) {
            for (unsigned i = 0; i < snd_ctl_elem_list_get_used(list); ++i) {
                snd_ctl_elem_id_t* id = nullptr;
                if (snd_ctl_elem_id_malloc(&id) < 0) break;
                snd_ctl_elem_list_get_id(list, i, id);
                snd_ctl_elem_info_t* info = nullptr;
                snd_ctl_elem_info_alloca(&info);
                snd_ctl_elem_info_set_id(info, id);
                ControlInfo c;
                c.name = snd_ctl_elem_id_get_name(id);
                // A control whose details cannot be read is still added, as Unknown with one
                // value, so its name can be found.
                if (snd_ctl_elem_info(ctl, info) >= 0) {
                    c.count = snd_ctl_elem_info_get_count(info);
                    switch (snd_ctl_elem_info_get_type(info)) {
                    // The range 0 to 1 is set by hand because mixer_ctl_set_value checks Boolean
                    // values against it too.
                    case SND_CTL_ELEM_TYPE_BOOLEAN: c.type = ControlType::Bool; c.max = 1; break;
                    case SND_CTL_ELEM_TYPE_INTEGER:
                        c.type = ControlType::Int;
                        c.min = snd_ctl_elem_info_get_min(info);
                        c.max = snd_ctl_elem_info_get_max(info);
                        break;
                    case SND_CTL_ELEM_TYPE_ENUMERATED:
                        c.type = ControlType::Enum;
                        // Items are numbered from 0, so an enumeration with 5 items has the
                        // maximum 4.
                        c.max = static_cast<long>(snd_ctl_elem_info_get_items(info)) - 1;
                        break;
                    case SND_CTL_ELEM_TYPE_BYTES: c.type = ControlType::Byte; break;
                    case SND_CTL_ELEM_TYPE_IEC958: c.type = ControlType::Iec958; break;
                    case SND_CTL_ELEM_TYPE_INTEGER64: c.type = ControlType::Int64; break;
                    default: break;
                    }
                }
                // Both vectors grow together, after the steps that can leave the loop, which keeps
                // them the same length. The id passes to AlsaMixer, which frees it.
                ids.push_back(id);
                infos.push_back(c);
            }
        }
        // The ids kept above are copies, so freeing the list's space does not touch them.
        snd_ctl_elem_list_free_space(list);
    }
    return std::make_unique<AlsaMixer>(ctl, mixerName, std::move(ids), std::move(infos));
}

} // namespace TinyAlsa
