// The tinyalsa calls on the simulated board's sound cards.
#include "Backend.h"
#include "simboard/SoundCards.h"

#include <cstring>
#include <sound/asound.h>

namespace TinyAlsa {

namespace {

// Both device classes and both open functions go through this one instance, so the objects
// themselves need to keep little more than a handle.
SimBoard::SoundCards& Cards() { return SimBoard::SoundCards::Instance(); }

// Owns an open PCM handle and closes it on destruction, so each handle must belong to a single
// object. The buffer size is remembered from opening rather than asked for again.
class SimPcm : public PcmDevice {
public:
    SimPcm(int handle, unsigned bufferFrames) : m_Handle(handle), m_BufferFrames(bufferFrames) {}
    ~SimPcm() override { Cards().PcmClose(m_Handle); }
    unsigned BufferFrames() const override { return m_BufferFrames; }
    int Prepare() override { return Cards().PcmPrepare(m_Handle); }
    int Wait(int timeoutMs) override { return Cards().PcmWait(m_Handle, timeoutMs); }
    int Read(void* data, unsigned frames) override { return Cards().PcmRead(m_Handle, data, frames); }
    int Write(const void* data, unsigned frames) override { return Cards().PcmWrite(m_Handle, data, frames); }

private:
    int m_Handle;
    unsigned m_BufferFrames;
};

// Owns a mixer handle in the same way: the destructor closes it, and the other calls are passed on
// with it.
class SimMixer : public MixerDevice {
public:
    explicit SimMixer(int handle) : m_Handle(handle) {}
    ~SimMixer() override { Cards().MixerClose(m_Handle); }
    std::string Name() const override { return Cards().MixerName(m_Handle); }
    std::vector<ControlInfo> Controls() const override
    {
        std::vector<ControlInfo> controls;
        // A control is either boolean or integer here, and its value count is the number of values
        // the board holds for it.
        for (const SimBoard::SoundControlSpec& c : Cards().MixerControls(m_Handle))
            controls.push_back({c.name, c.boolean ? ControlType::Bool : ControlType::Int, c.min, c.max,
                                static_cast<unsigned>(c.values.size())});
        return controls;
    }
    int Get(unsigned control, unsigned index, long& value) const override
    {
        return Cards().ControlGet(m_Handle, control, index, value);
    }
    int Set(unsigned control, unsigned index, long value) override
    {
        return Cards().ControlSet(m_Handle, control, index, value);
    }
    int Subscribe(bool subscribe) override { return Cards().MixerSubscribe(m_Handle, subscribe); }
    int Wait(int timeoutMs) override { return Cards().MixerWait(m_Handle, timeoutMs); }
    int Read(ControlEvent& event) override
    {
        // The board fills in the name and numid directly. On a negative result the remaining
        // fields are left untouched; any other result becomes 0.
        const int r = Cards().MixerRead(m_Handle, event.name, event.numid);
        if (r < 0) return r;
        // The board's read supplies no event kind, so each event is presented as a value change of
        // a mixer element, using the kernel header's constants.
        event.type = SNDRV_CTL_EVENT_ELEM;
        event.mask = SNDRV_CTL_EVENT_MASK_VALUE;
        event.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
        return 0;
    }

private:
    int m_Handle;
};

} // namespace

std::unique_ptr<PcmDevice> OpenSimPcm(const PcmParams& params, std::string& error)
{
    // Counted in frames: 4 periods of 1024 give 4096. The frame size passed below is in bytes, so
    // two channels of 2-byte samples make 4.
    const unsigned buffer = params.periodSize * params.periodCount;
    const int handle = Cards().PcmOpen(static_cast<int>(params.card), params.device, params.capture, params.channels,
                                       params.rate, params.bits, params.sampleBytes * params.channels, buffer,
                                       params.periodSize);
    // A negative handle is a negated errno, hence the sign change for `strerror`. Zero counts as a
    // valid handle.
    if (handle < 0) {
        error = std::strerror(-handle);
        return nullptr;
    }
    return std::make_unique<SimPcm>(handle, buffer);
}

std::unique_ptr<MixerDevice> OpenSimMixer(unsigned card)
{
    const int handle = Cards().MixerOpen(static_cast<int>(card));
    // Failure is reported by the null pointer alone, as this call has no error text to fill.
    return handle < 0 ? nullptr : std::make_unique<SimMixer>(handle);
}

} // namespace TinyAlsa
