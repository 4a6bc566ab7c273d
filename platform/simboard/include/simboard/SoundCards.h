#pragma once
// The simulated board's ALSA sound cards: numbered cards, each with a name
// (its mixer name), an id, PCM devices with a capture or playback stream
// and mixer controls whose changes raise events. Each card is published to
// SimBoard::Udev under "sound" as the kernel does: the card ("cardN",
// attribute "id"), its control node and one node per stream
// ("/dev/snd/pcmCNDMc" or "...p"), below the device the card belongs to.
//
// A capture stream gives what a test fed it, or, for a tone stream, a 1 kHz
// tone paced by its rate (never more than one buffer ahead of the reader:
// the source waits for a reader that falls behind, so nothing is lost). A
// playback stream takes every frame written at once and keeps it for the
// test (the last PLAYED_LIMIT bytes). A PCM opens only with the stream's
// channel count, rate and sample resolution, once at a time (else EBUSY);
// the handles of a removed card answer ENODEV. A control change raises an
// event at every mixer subscribed to the card, only when the value changed.
//
// The cards the other models make: the UAC1 gadget card ("UAC1_Gadget",
// id "UAC1Gadget") while a gadget with a UAC1 function is bound
// (GadgetConfigfs), and the card of a plugged USB audio device (UsbHost).
// Thread-safe.

#include "simboard/UsbHost.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SimBoard {

struct SoundPcmSpec {
    unsigned device = 0;
    bool capture = false;
    unsigned channels = 2;
    unsigned rate = 48000;
    unsigned bits = 16; // sample resolution: 8, 16, 24 or 32
    bool tone = false;  // capture: the paced tone instead of fed frames
};

struct SoundControlSpec {
    std::string name;
    bool boolean = false;
    long min = 0;
    long max = 1;
    std::vector<long> values; // the initial value of each channel
};

struct SoundCardSpec {
    std::string id;     // "UAC1Gadget"
    std::string name;   // the mixer name, "UAC1_Gadget"
    std::string parent; // board sysfs path of the card's device; "" a virtual card
    std::vector<SoundPcmSpec> pcms;
    std::vector<SoundControlSpec> controls;
};

class SoundCards {
public:
    static constexpr const char* GADGET_NAME = "UAC1_Gadget";
    static constexpr const char* GADGET_ID = "UAC1Gadget";
    static constexpr size_t PLAYED_LIMIT = 16u << 20;
    static constexpr int MAX_CARDS = 32;

    static SoundCards& Instance();

    // The board side. Add gives the card the lowest free number (-1 when
    // all are taken) and publishes it.
    int Add(const SoundCardSpec& spec);
    void Remove(int card);
    // Removes the cards whose device lies at or below the sysfs path.
    void RemoveBelow(const std::string& syspath);
    void Reset();
    // The number of the card with the id, or -1.
    int Find(const std::string& id) const;
    std::vector<int> Cards() const;

    // The UAC1 gadget card of the function's attributes (a direction with
    // channel mask 0 is absent): playback gets the p_ values (to the host),
    // capture the c_ values (from the host), each with its volume and switch.
    static SoundCardSpec GadgetCard(int p_chmask, int p_srate, int p_ssize, int c_chmask, int c_srate, int c_ssize,
                                    const std::string& parent);
    // The card of a USB audio device: a tone capture stream for its
    // microphone and a playback stream for its speaker (the last Type I
    // format of each direction), with "Mic Capture ..." and
    // "Speaker Playback ..." controls; none when it has no audio streams.
    static bool UsbAudioCard(const UsbDeviceSpec& spec, const std::string& parent, SoundCardSpec& card);
    // Bytes of the tone from a frame on, in containers of frameBytes / channels.
    static std::vector<uint8_t> Tone(const SoundPcmSpec& stream, unsigned frameBytes, uint64_t firstFrame,
                                     unsigned frames);

    // The test side: frames the far end sends into a capture stream, what
    // a playback stream played, controls changed as the far end does.
    bool Feed(int card, unsigned device, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Played(int card, unsigned device) const;
    bool SetControl(int card, const std::string& name, unsigned index, long value);
    bool GetControl(int card, const std::string& name, unsigned index, long& value) const;
    // PCM and mixer waits so far, on every card (a loop that spins shows).
    uint64_t Waits() const;

    // The back end's side (platform/tinyalsa). Handles are positive;
    // errors negative errno values.
    int PcmOpen(int card, unsigned device, bool capture, unsigned channels, unsigned rate, unsigned bits,
                unsigned frameBytes, unsigned bufferFrames, unsigned periodFrames);
    int PcmPrepare(int handle);
    int PcmWait(int handle, int timeoutMs);
    int PcmRead(int handle, void* data, unsigned frames);
    int PcmWrite(int handle, const void* data, unsigned frames);
    void PcmClose(int handle);

    int MixerOpen(int card);
    void MixerClose(int handle);
    std::string MixerName(int handle) const;
    // The card's controls as they are now (names, kinds, ranges, values).
    std::vector<SoundControlSpec> MixerControls(int handle) const;
    int ControlGet(int handle, unsigned control, unsigned index, long& value) const;
    int ControlSet(int handle, unsigned control, unsigned index, long value);
    int MixerSubscribe(int handle, bool subscribe);
    int MixerWait(int handle, int timeoutMs);
    // The next event: the control's name and number (index + 1).
    int MixerRead(int handle, std::string& name, unsigned& numid);

    struct State;

private:
    SoundCards();
    State* m_State;
};

} // namespace SimBoard
