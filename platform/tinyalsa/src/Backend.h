#pragma once
// What lies below the tinyalsa calls: one PCM or one card's controls on
// alsa-lib (board) or on SimBoard::SoundCards (simulated board). Free of
// the kernel's sound header, which alsa-lib's own headers clash with.

#include <memory>
#include <string>
#include <vector>

namespace TinyAlsa {

struct PcmParams {
    unsigned card = 0;
    unsigned device = 0;
    bool capture = false;
    bool mmap = false;
    bool nonblock = false;
    unsigned channels = 2;
    unsigned rate = 48000;
    unsigned periodSize = 1024;
    unsigned periodCount = 4;
    unsigned bits = 16;       // sample resolution of the format
    unsigned sampleBytes = 2; // bytes a sample takes in memory
    // Frames, already defaulted.
    unsigned startThreshold = 0;
    unsigned stopThreshold = 0;
    unsigned silenceThreshold = 0;
    unsigned silenceSize = 0;
    unsigned availMin = 1;
};

class PcmDevice {
public:
    virtual ~PcmDevice() = default;
    virtual unsigned BufferFrames() const = 0;
    virtual int Prepare() = 0;
    virtual int Wait(int timeoutMs) = 0;
    virtual int Read(void* data, unsigned frames) = 0;
    virtual int Write(const void* data, unsigned frames) = 0;
};

enum class ControlType { Bool, Int, Enum, Byte, Iec958, Int64, Unknown };

struct ControlInfo {
    std::string name;
    ControlType type = ControlType::Unknown;
    long min = 0;
    long max = 0;
    unsigned count = 1;
};

// One change event of a control element (ALSA's event type 0).
struct ControlEvent {
    int type = 0;
    unsigned mask = 0;
    unsigned numid = 0;
    int iface = 0;
    unsigned device = 0;
    unsigned subdevice = 0;
    unsigned index = 0;
    std::string name;
};

class MixerDevice {
public:
    virtual ~MixerDevice() = default;
    virtual std::string Name() const = 0;
    virtual std::vector<ControlInfo> Controls() const = 0;
    virtual int Get(unsigned control, unsigned index, long& value) const = 0;
    virtual int Set(unsigned control, unsigned index, long value) = 0;
    virtual int Subscribe(bool subscribe) = 0;
    virtual int Wait(int timeoutMs) = 0;
    virtual int Read(ControlEvent& event) = 0;
};

// Null with the error text when the PCM cannot be opened as asked.
std::unique_ptr<PcmDevice> OpenSimPcm(const PcmParams& params, std::string& error);
std::unique_ptr<PcmDevice> OpenAlsaPcm(const PcmParams& params, std::string& error);
std::unique_ptr<MixerDevice> OpenSimMixer(unsigned card);
std::unique_ptr<MixerDevice> OpenAlsaMixer(unsigned card);

} // namespace TinyAlsa
