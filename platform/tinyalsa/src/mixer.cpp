/*
 * Implements the mixer calls on top of a MixerDevice, which mixer_open takes from the simulated or
 * the ALSA back end. The controls are listed once at opening, and callers get pointers into that
 * list. Reading or setting a control goes from the control through its mixer to the device, so
 * control pointers must not be used after mixer_close. Names, types and ranges come from the
 * stored list, while values are fetched from the device at each call.
 */
#include "Backend.h"
#include "tinyalsa/asoundlib.h"
#include "sys/Backend.h"

#include <cerrno>
#include <cstring>

// One control as callers see it. id is its position in the device's list and is what Get and Set
// expect; mixer points back to the owner and does not own it.
struct mixer_ctl {
    struct mixer* mixer = nullptr;
    unsigned id = 0;
    TinyAlsa::ControlInfo info;
    mixer_ctl_type type = MIXER_CTL_TYPE_UNKNOWN;
};

namespace {

mixer_ctl_type TypeOf(TinyAlsa::ControlType type)
{
    using T = TinyAlsa::ControlType;
    switch (type) {
    case T::Bool: return MIXER_CTL_TYPE_BOOL;
    case T::Int: return MIXER_CTL_TYPE_INT;
    case T::Enum: return MIXER_CTL_TYPE_ENUM;
    case T::Byte: return MIXER_CTL_TYPE_BYTE;
    case T::Iec958: return MIXER_CTL_TYPE_IEC958;
    case T::Int64: return MIXER_CTL_TYPE_INT64;
    default: return MIXER_CTL_TYPE_UNKNOWN;
    }
}

} // namespace

struct mixer {
    std::string name;
    std::unique_ptr<TinyAlsa::MixerDevice> device;
    // Not resized after mixer_open, since callers hold pointers to the elements.
    std::vector<mixer_ctl> ctls;
};

struct mixer* mixer_open(unsigned int card)
{
    std::unique_ptr<TinyAlsa::MixerDevice> device =
        Sys::IsSimulated() ? TinyAlsa::OpenSimMixer(card) : TinyAlsa::OpenAlsaMixer(card);
    if (!device) return nullptr;
    // The mixer is created before its controls are filled in because each of them stores its
    // address.
    auto* m = new mixer;
    m->name = device->Name();
    const std::vector<TinyAlsa::ControlInfo> controls = device->Controls();
    m->ctls.resize(controls.size());
    for (size_t i = 0; i < controls.size(); ++i) m->ctls[i] = {m, static_cast<unsigned>(i), controls[i], TypeOf(controls[i].type)};
    m->device = std::move(device);
    return m;
}

void mixer_close(struct mixer* mixer) { delete mixer; }

const char* mixer_get_name(const struct mixer* mixer) { return mixer ? mixer->name.c_str() : nullptr; }

unsigned int mixer_get_num_ctls(const struct mixer* mixer)
{
    return mixer ? static_cast<unsigned>(mixer->ctls.size()) : 0;
}

struct mixer_ctl* mixer_get_ctl(struct mixer* mixer, unsigned int id)
{
    return mixer && id < mixer->ctls.size() ? &mixer->ctls[id] : nullptr;
}

// Names need not be unique on a card; the first match in the device's order is returned.
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name)
{
    if (!mixer || !name) return nullptr;
    for (mixer_ctl& c : mixer->ctls)
        if (c.info.name == name) return &c;
    return nullptr;
}

const char* mixer_ctl_get_name(const struct mixer_ctl* ctl) { return ctl ? ctl->info.name.c_str() : nullptr; }

enum mixer_ctl_type mixer_ctl_get_type(const struct mixer_ctl* ctl)
{
    return ctl ? ctl->type : MIXER_CTL_TYPE_UNKNOWN;
}

unsigned int mixer_ctl_get_num_values(const struct mixer_ctl* ctl) { return ctl ? ctl->info.count : 0; }

// Boolean and enumerated controls give -EINVAL here, although their stored bounds are used by
// mixer_ctl_set_value.
int mixer_ctl_get_range_min(const struct mixer_ctl* ctl)
{
    return ctl && ctl->type == MIXER_CTL_TYPE_INT ? static_cast<int>(ctl->info.min) : -EINVAL;
}

int mixer_ctl_get_range_max(const struct mixer_ctl* ctl)
{
    return ctl && ctl->type == MIXER_CTL_TYPE_INT ? static_cast<int>(ctl->info.max) : -EINVAL;
}

int mixer_ctl_get_percent(const struct mixer_ctl* ctl, unsigned int id)
{
    if (!ctl || ctl->type != MIXER_CTL_TYPE_INT) return -EINVAL;
    const long long range = static_cast<long long>(ctl->info.max) - ctl->info.min;
    long value = 0;
    const int r = ctl->mixer->device->Get(ctl->id, id, value);
    if (r < 0) return r;
    // The division drops the fraction: 31 in a range of 0 to 63 gives 3100 / 63 = 49. A control
    // whose min equals its max reads as 0 instead of dividing by zero.
    return range > 0 ? static_cast<int>((value - ctl->info.min) * 100 / range) : 0;
}

int mixer_ctl_set_percent(struct mixer_ctl* ctl, unsigned int id, int percent)
{
    if (!ctl || ctl->type != MIXER_CTL_TYPE_INT || percent < 0 || percent > 100) return -EINVAL;
    const long long range = static_cast<long long>(ctl->info.max) - ctl->info.min;
    // Also rounds down, so a percentage may not read back the same: 50 on a range of 0 to 63 sets
    // 31, which reads as 49. The product is formed in long long, so a wide range does not overflow
    // where long has 32 bits.
    return ctl->mixer->device->Set(ctl->id, id, static_cast<long>(ctl->info.min + range * percent / 100));
}

int mixer_ctl_get_value(const struct mixer_ctl* ctl, unsigned int id)
{
    if (!ctl) return -EINVAL;
    switch (ctl->type) {
    case MIXER_CTL_TYPE_BOOL:
    case MIXER_CTL_TYPE_INT:
    case MIXER_CTL_TYPE_ENUM: break;
    default: return -EINVAL;
    }
    long value = 0;
    const int r = ctl->mixer->device->Get(ctl->id, id, value);
    return r < 0 ? r : static_cast<int>(value);
}

int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value)
{
    if (!ctl || id >= ctl->info.count) return -EINVAL;
    switch (ctl->type) {
    case MIXER_CTL_TYPE_BOOL:
    case MIXER_CTL_TYPE_INT:
    case MIXER_CTL_TYPE_ENUM:
        // One check serves the three types because the back end describes Booleans as 0 to 1 and
        // enumerations as 0 to the last item.
        if (value < ctl->info.min || value > ctl->info.max) return -EINVAL;
        return ctl->mixer->device->Set(ctl->id, id, value);
    default: return -EINVAL;
    }
}

int mixer_subscribe_events(struct mixer* mixer, int subscribe)
{
    return mixer ? mixer->device->Subscribe(subscribe != 0) : -EINVAL;
}

int mixer_wait_event(struct mixer* mixer, int timeout) { return mixer ? mixer->device->Wait(timeout) : -EINVAL; }

int mixer_read_event(struct mixer* mixer, struct snd_ctl_event* event)
{
    if (!mixer || !event) return -EINVAL;
    // Clearing first makes fields that are not set below read as zero, and it ends the name:
    // strncpy fills at most all but the last byte, so a longer name is cut but still terminated.
    // When the read fails, the caller's event is left zeroed.
    std::memset(event, 0, sizeof *event);
    TinyAlsa::ControlEvent e;
    const int r = mixer->device->Read(e);
    if (r < 0) return r;
    event->type = e.type;
    event->data.elem.mask = e.mask;
    event->data.elem.id.numid = e.numid;
    event->data.elem.id.iface = e.iface;
    event->data.elem.id.device = e.device;
    event->data.elem.id.subdevice = e.subdevice;
    event->data.elem.id.index = e.index;
    std::strncpy(reinterpret_cast<char*>(event->data.elem.id.name), e.name.c_str(),
                 sizeof event->data.elem.id.name - 1);
    return 0;
}
