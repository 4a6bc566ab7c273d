/*
 * Simulates sound cards in memory, with PCM streams and mixer controls that are used through
 * integer handles. Add() registers a card and its udev records; PcmOpen() and MixerOpen() then
 * give handles that name the card by number. Removing a card marks its handles gone, so their
 * calls report -ENODEV until they are closed. Captured data comes from Feed() or from a tone paced
 * by the clock, and written data is kept for Played(). One mutex guards all of it, and one
 * condition variable wakes both kinds of wait.
 */
#include "simboard/SoundCards.h"

#include "simboard/Udev.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace SimBoard {

namespace {

using Clock = std::chrono::steady_clock;

// Belongs to the card, not to a handle: fed and played bytes outlast PcmClose() and are there for
// the next open.
struct Stream {
    SoundPcmSpec spec;
    std::deque<uint8_t> fed;     // capture: what the far end sent
    std::vector<uint8_t> played; // playback: what was played
    bool open = false;
};

struct Card {
    SoundCardSpec spec;
    std::string syspath;
    std::vector<Stream> streams;
};

// Refers to its stream by card number and index rather than by pointer, so it cannot dangle when
// the card goes. The gone flag is needed because a later card may get the same number.
struct Pcm {
    int card;
    size_t stream;
    unsigned frameBytes;
    unsigned bufferFrames;
    unsigned periodFrames;
    bool gone = false;
    // Tone capture: frames read so far and the time the tone's frame 0 was due.
    uint64_t read = 0;
    Clock::time_point start;
};

struct Mixer {
    int card;
    bool subscribed = false;
    bool gone = false;
    // Control name and numid of each change, oldest first. The numid is the control's position in
    // the card's list plus one.
    std::deque<std::pair<std::string, unsigned>> events;
};

std::string CardPath(const Card& c, int number)
{
    return (c.spec.parent.empty() ? std::string("/sys/devices/virtual") : c.spec.parent) + "/sound/card" +
           std::to_string(number);
}

// Add() registers these and RemoveLocked() builds them again to take them away, so the card's
// spec, path and streams must stay the same in between. The card comes first, then its nodes. Card
// 1 with capture device 0 yields /dev/snd/pcmC1D0c.
std::vector<UdevRecord> Records(const Card& c, int number)
{
    const std::string n = std::to_string(number);
    UdevRecord card;
    card.syspath = c.syspath;
    card.subsystem = "sound";
    card.attributes = {{"id", c.spec.id}, {"number", n}};
    UdevRecord control;
    control.syspath = c.syspath + "/controlC" + n;
    control.subsystem = "sound";
    control.devnode = "/dev/snd/controlC" + n;
    std::vector<UdevRecord> records{card, control};
    for (const Stream& s : c.streams) {
        UdevRecord r;
        const std::string name = "pcmC" + n + "D" + std::to_string(s.spec.device) + (s.spec.capture ? "c" : "p");
        r.syspath = c.syspath + "/" + name;
        r.subsystem = "sound";
        r.devnode = "/dev/snd/" + name;
        records.push_back(r);
    }
    return records;
}

// Channels in a mask: 0x3 gives 2.
int Popcount(int mask) { return static_cast<int>(std::bitset<32>(static_cast<uint32_t>(mask)).count()); }

// Starts at the maximum. Zero channels still give one value, so index 0 exists.
SoundControlSpec Volume(const std::string& name, long min, long max, unsigned channels)
{
    return {name, false, min, max, std::vector<long>(channels ? channels : 1, max)};
}

SoundControlSpec Switch(const std::string& name, unsigned channels)
{
    return {name, true, 0, 1, std::vector<long>(channels ? channels : 1, 1)};
}

// Reads n bytes, at most four, as a little-endian number: 80 BB 00 gives 48000. The caller must
// have checked that they lie inside b.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

} // namespace

// The methods here take no lock; callers must already hold mutex.
struct SoundCards::State {
    mutable std::mutex mutex;
    // Shared by all waiters, so a wake-up says only that something changed and each one checks its
    // own condition again.
    std::condition_variable changed;
    std::map<int, Card> cards;
    std::map<int, Pcm> pcms;
    std::map<int, Mixer> mixers;
    // PCM and mixer handles come from the same counter, so a number does not stand for both.
    int nextHandle = 1;
    // Counts calls to PcmWait() and MixerWait(), not the wake-ups inside them.
    uint64_t waits = 0;

    Card* CardOf(int card)
    {
        auto it = cards.find(card);
        return it == cards.end() ? nullptr : &it->second;
    }
    Stream* StreamOf(const Pcm& p)
    {
        Card* c = CardOf(p.card);
        // Checks gone before using the card, which may be a newer one with the old number.
        return !p.gone && c ? &c->streams[p.stream] : nullptr;
    }
    // Frames a capture PCM can give now.
    uint64_t Available(Pcm& p, Stream& s)
    {
        // Whole frames only, up to the buffer size: 1002 bytes of 4-byte frames give 250, and the
        // 2 odd bytes wait for more.
        if (!s.spec.tone) return std::min<uint64_t>(s.fed.size() / p.frameBytes, p.bufferFrames);
        const Clock::time_point now = Clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.start).count();
        // Ten milliseconds at 48000 Hz make 480 frames. The product needs 128 bits: at that rate
        // it would pass 64 bits after about four and a half days.
        uint64_t due = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * s.spec.rate / 1000000000u);
        if (due > p.read + p.bufferFrames) {
            // The source waits for its reader: frame read + buffer is due now.
            due = p.read + p.bufferFrames;
            // Moves the tone's start so the cap holds from now on. With 1000 frames read, a buffer
            // of 480 and 5000 due, due becomes 1480 and the reader gets 480. The tone goes on from
            // frame 1000, so the late reader hears no gap.
            p.start = now - std::chrono::nanoseconds(static_cast<int64_t>(
                                static_cast<unsigned __int128>(due) * 1000000000u / s.spec.rate));
        }
        return due - p.read;
    }
    // Reaches each subscribed mixer of the card, including the one that made the change.
    void Notify(int card, const std::string& name, unsigned numid)
    {
        for (auto& [h, m] : mixers)
            if (m.card == card && m.subscribed && !m.gone) m.events.emplace_back(name, numid);
        changed.notify_all();
    }
    void RemoveLocked(int number)
    {
        auto it = cards.find(number);
        if (it == cards.end()) return;
        // Built before the erase, which destroys the card they are made from.
        const std::vector<UdevRecord> records = Records(it->second, number);
        cards.erase(it);
        // Handles are marked, not erased, so their owners get -ENODEV and can still close them.
        for (auto& [h, p] : pcms)
            if (p.card == number) p.gone = true;
        for (auto& [h, m] : mixers)
            if (m.card == number) m.gone = true;
        // The nodes go before the card.
        for (auto r = records.rbegin(); r != records.rend(); ++r) Udev::Instance().Remove(r->syspath);
        changed.notify_all();
    }
};

SoundCards& SoundCards::Instance()
{
    static SoundCards cards;
    return cards;
}

SoundCards::SoundCards() : m_State(new State) {}

// Takes the lowest free number, so numbers are reused: with cards 0 and 2 present the new one is
// 1. Returns -1 when MAX_CARDS numbers are taken.
int SoundCards::Add(const SoundCardSpec& spec)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    int number = 0;
    while (m_State->cards.count(number)) ++number;
    if (number >= MAX_CARDS) return -1;
    Card& c = m_State->cards[number];
    c.spec = spec;
    // The path and the streams must be set before Records() is called, as it reads both.
    c.syspath = CardPath(c, number);
    for (const SoundPcmSpec& p : spec.pcms) c.streams.push_back({p, {}, {}, false});
    for (const UdevRecord& r : Records(c, number)) Udev::Instance().Add(r);
    return number;
}

void SoundCards::Remove(int card)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->RemoveLocked(card);
}

// Removes cards whose parent is syspath or lies under it. The added slash keeps a path ending in
// usb1 from matching one ending in usb10.
void SoundCards::RemoveBelow(const std::string& syspath)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    // Numbers are collected first because RemoveLocked() erases from the map this loop walks.
    std::vector<int> gone;
    for (const auto& [n, c] : m_State->cards)
        if (c.spec.parent == syspath || c.spec.parent.compare(0, syspath.size() + 1, syspath + "/") == 0)
            gone.push_back(n);
    for (int n : gone) m_State->RemoveLocked(n);
}

// Cards go through RemoveLocked() so that their udev records go too. The handles are then dropped,
// so old ones give -EBADF; nextHandle runs on, which keeps them from matching new ones.
void SoundCards::Reset()
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    while (!m_State->cards.empty()) m_State->RemoveLocked(m_State->cards.begin()->first);
    m_State->pcms.clear();
    m_State->mixers.clear();
}

// If several cards share the id, the lowest number wins; -1 if there is none.
int SoundCards::Find(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    for (const auto& [n, c] : m_State->cards)
        if (c.spec.id == id) return n;
    return -1;
}

std::vector<int> SoundCards::Cards() const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    std::vector<int> numbers;
    for (const auto& [n, c] : m_State->cards) numbers.push_back(n);
    return numbers;
}

// Each direction takes a channel mask, a rate and a sample size in bytes; a zero mask leaves that
// direction out. A mask of 3 with size 2 gives two channels of 16 bits. The order of the controls
// fixes their numids: with both directions, playback gets 1 and 2, capture 3 and 4.
SoundCardSpec SoundCards::GadgetCard(int p_chmask, int p_srate, int p_ssize, int c_chmask, int c_srate, int c_ssize,
                                     const std::string& parent)
{
    SoundCardSpec card;
    card.id = GADGET_ID;
    card.name = GADGET_NAME;
    card.parent = parent;
    if (p_chmask) {
        const unsigned channels = static_cast<unsigned>(Popcount(p_chmask));
        card.pcms.push_back({0, false, channels, static_cast<unsigned>(p_srate), static_cast<unsigned>(p_ssize * 8),
                             false});
        card.controls.push_back(Switch("PCM Playback Switch", 1));
        card.controls.push_back(Volume("PCM Playback Volume", -25600, 0, 1));
    }
    if (c_chmask) {
        const unsigned channels = static_cast<unsigned>(Popcount(c_chmask));
        card.pcms.push_back({0, true, channels, static_cast<unsigned>(c_srate), static_cast<unsigned>(c_ssize * 8),
                             false});
        card.controls.push_back(Switch("PCM Capture Switch", 1));
        card.controls.push_back(Volume("PCM Capture Volume", -25600, 0, 1));
    }
    return card;
}

// Reads the first configuration's descriptors for USB audio streams and describes a matching card.
// Returns false, leaving card as it was, if no isochronous endpoint with a known format is found.
bool SoundCards::UsbAudioCard(const UsbDeviceSpec& spec, const std::string& parent, SoundCardSpec& card)
{
    if (spec.configurations.empty()) return false;
    const std::vector<uint8_t>& b = spec.configurations.front();
    bool streaming = false; // inside an AudioStreaming alternate setting
    SoundPcmSpec format;
    bool haveFormat = false;
    SoundPcmSpec mic, speaker;
    bool haveMic = false, haveSpeaker = false;
    // Each descriptor begins with its length and type. A length below 2 or past the end stops the
    // walk, so it moves forward on each pass and stays inside b.
    for (size_t at = 0; at + 2 <= b.size() && b[at] >= 2 && at + b[at] <= b.size(); at += b[at]) {
        const uint8_t length = b[at], type = b[at + 1];
        if (type == 0x04 && length >= 9) {
            // Class 1, subclass 2 is AudioStreaming. Each new interface setting also forgets the
            // format, so an endpoint is paired only with a format from its own setting.
            streaming = b[at + 5] == 1 && b[at + 6] == 2;
            haveFormat = false;
        } else if (streaming && type == 0x24 && length >= 8 && b[at + 2] == 2 && b[at + 3] == 1) {
            format = SoundPcmSpec();
            format.channels = b[at + 4];
            format.bits = b[at + 6];
            const uint8_t rates = b[at + 7];
            // Zero rates means a continuous range, whose upper bound at offset 11 is taken.
            // Otherwise the last listed rate is used: with two, it is also at 8 + 3 = 11.
            if (rates == 0 && length >= 14)
                format.rate = Le(b, at + 11, 3);
            else if (rates > 0 && length >= 8u + 3u * rates)
                format.rate = Le(b, at + 8 + 3u * (rates - 1u), 3);
            haveFormat = true;
        } else if (streaming && type == 0x05 && length >= 7 && (b[at + 3] & 3) == 1 && haveFormat) {
            // The top bit marks an endpoint that sends to the host, hence a microphone. When
            // several settings qualify for a direction, the last one wins.
            if (b[at + 2] & 0x80) {
                mic = format;
                haveMic = true;
            } else {
                speaker = format;
                haveSpeaker = true;
            }
        }
    }
    if (!haveMic && !haveSpeaker) return false;
    card = SoundCardSpec();
    // Byte 15 of the device descriptor is the index of the product string.
    auto product = spec.strings.find(spec.device.size() > 15 ? spec.device[15] : 0);
    card.name = "USB Mixer";
    card.id = product != spec.strings.end() && !product->second.empty() ? product->second : "Audio";
    card.id.erase(std::remove_if(card.id.begin(), card.id.end(), [](char c) { return !std::isalnum(
                                                                     static_cast<unsigned char>(c)); }),
                  card.id.end());
    // ALSA card ids hold at most 15 characters: "USB Audio 2.0 Headset" becomes "USBAudio20Heads".
    card.id = card.id.substr(0, 15);
    card.parent = parent;
    if (haveSpeaker) {
        speaker.capture = false;
        card.pcms.push_back(speaker);
        card.controls.push_back(Switch("Speaker Playback Switch", 1));
        card.controls.push_back(Volume("Speaker Playback Volume", 0, 30, speaker.channels));
    }
    if (haveMic) {
        mic.capture = true;
        // The microphone makes its own tone, so reading it needs no Feed().
        mic.tone = true;
        card.pcms.push_back(mic);
        card.controls.push_back(Switch("Mic Capture Switch", 1));
        card.controls.push_back(Volume("Mic Capture Volume", 0, 30, mic.channels));
    }
    return true;
}

// Makes a 1 kHz sine, the same in each channel. The samples depend only on the frame number, so
// successive reads join without a break.
std::vector<uint8_t> SoundCards::Tone(const SoundPcmSpec& stream, unsigned frameBytes, uint64_t firstFrame,
                                      unsigned frames)
{
    const unsigned channels = stream.channels ? stream.channels : 1;
    const unsigned sampleBytes = frameBytes / channels;
    // A quarter of full scale: 16-bit samples peak at 8192.
    const double amplitude = std::ldexp(1.0, static_cast<int>(std::min(stream.bits, 32u)) - 3);
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * frameBytes);
    uint8_t* out = bytes.data();
    for (unsigned f = 0; f < frames; ++f) {
        // A whole number of periods per second keeps the tone exact for ever.
        const uint64_t phase = (firstFrame + f) * 1000 % stream.rate;
        // At 48000 Hz a period is 48 frames; frame 12 has phase 12000, a quarter turn, and so the
        // peak. Taking the remainder in integers keeps the sine's argument small however long the
        // tone runs.
        const auto v = static_cast<int64_t>(std::lround(amplitude * std::sin(2 * M_PI * phase / stream.rate)));
        // Writes little-endian bytes from a sign-extended value, so a sample stored in more bytes
        // than its bits need is still correct.
        for (unsigned c = 0; c < channels; ++c)
            for (unsigned i = 0; i < sampleBytes; ++i) *out++ = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    }
    return bytes;
}

// The stream need not be open: bytes fed earlier wait for the reader. False means the card has no
// such capture device.
bool SoundCards::Feed(int card, unsigned device, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Card* c = m_State->CardOf(card);
    if (!c) return false;
    for (Stream& s : c->streams)
        if (s.spec.capture && s.spec.device == device) {
            s.fed.insert(s.fed.end(), bytes.begin(), bytes.end());
            m_State->changed.notify_all();
            return true;
        }
    return false;
}

std::vector<uint8_t> SoundCards::Played(int card, unsigned device) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Card* c = m_State->CardOf(card);
    if (c)
        for (const Stream& s : c->streams)
            if (!s.spec.capture && s.spec.device == device) return s.played;
    return {};
}

// Finds the control by name. A wrong index or a value out of range counts as no match, so it ends
// in false with nothing changed.
bool SoundCards::SetControl(int card, const std::string& name, unsigned index, long value)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Card* c = m_State->CardOf(card);
    if (!c) return false;
    for (size_t i = 0; i < c->spec.controls.size(); ++i) {
        SoundControlSpec& k = c->spec.controls[i];
        if (k.name != name || index >= k.values.size() || value < k.min || value > k.max) continue;
        // Setting the value it already has succeeds but sends no event.
        if (k.values[index] != value) {
            k.values[index] = value;
            m_State->Notify(card, k.name, static_cast<unsigned>(i + 1));
        }
        return true;
    }
    return false;
}

// On false, value is left as it was.
bool SoundCards::GetControl(int card, const std::string& name, unsigned index, long& value) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Card* c = m_State->CardOf(card);
    if (c)
        for (const SoundControlSpec& k : c->spec.controls)
            if (k.name == name && index < k.values.size()) {
                value = k.values[index];
                return true;
            }
    return false;
}

uint64_t SoundCards::Waits() const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->waits;
}

// Allows one open handle per stream. The format must match the stream exactly, as nothing is
// converted. Returns a positive handle, or -ENODEV for no card, -ENOENT for no such stream, -EBUSY
// or -EINVAL.
int SoundCards::PcmOpen(int card, unsigned device, bool capture, unsigned channels, unsigned rate, unsigned bits,
                        unsigned frameBytes, unsigned bufferFrames, unsigned periodFrames)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Card* c = m_State->CardOf(card);
    if (!c) return -ENODEV;
    for (size_t i = 0; i < c->streams.size(); ++i) {
        Stream& s = c->streams[i];
        if (s.spec.device != device || s.spec.capture != capture) continue;
        if (s.open) return -EBUSY;
        // A zero frameBytes must be refused here because Available() divides by it.
        if (s.spec.channels != channels || s.spec.rate != rate || s.spec.bits != bits || !frameBytes ||
            !bufferFrames)
            return -EINVAL;
        s.open = true;
        const int handle = m_State->nextHandle++;
        Pcm p{card, i, frameBytes, bufferFrames, periodFrames ? periodFrames : 1, false, 0, Clock::now()};
        p.start = Clock::now();
        m_State->pcms[handle] = p;
        return handle;
    }
    return -ENOENT;
}

int SoundCards::PcmPrepare(int handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->pcms.find(handle);
    if (it == m_State->pcms.end()) return -EBADF;
    if (!m_State->StreamOf(it->second)) return -ENODEV;
    // Sets the clock so that the next unread frame is due about now, and time spent before this
    // call does not count. With 480 frames read at 48000 Hz, the start lies 10 ms back.
    it->second.start = Clock::now() - std::chrono::nanoseconds(static_cast<int64_t>(
                                          static_cast<unsigned __int128>(it->second.read) * 1000000000u /
                                          m_State->StreamOf(it->second)->spec.rate));
    return 0;
}

// Returns 1 when frames can be moved, 0 on timeout, or a negative errno value. A negative timeout
// is taken as zero: it checks once and does not wait for ever.
int SoundCards::PcmWait(int handle, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_State->mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    ++m_State->waits;
    for (;;) {
        // Looked up again on each pass, as waiting releases the mutex and the handle may be closed
        // meanwhile.
        auto it = m_State->pcms.find(handle);
        if (it == m_State->pcms.end()) return -EBADF;
        Pcm& p = it->second;
        Stream* s = m_State->StreamOf(p);
        if (!s) return -ENODEV;
        if (!s->spec.capture) return 1;
        // Like the period interrupt: a tone wakes its reader a period at a time.
        const uint64_t want = s->spec.tone ? std::min(p.periodFrames, p.bufferFrames) : 1;
        // Available() gives at most bufferFrames, which is why want is limited to it too: a longer
        // period could not be reached.
        const uint64_t have = m_State->Available(p, *s);
        if (have >= want) return 1;
        Clock::time_point until = deadline;
        // Nobody signals when a tone frame falls due, so the sleep is worked out from the missing
        // frames: 480 at 48000 Hz take 10 ms. The extra nanosecond makes up for the division
        // rounding down.
        if (s->spec.tone)
            until = std::min(until, Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(
                                                       (want - have) * 1000000000u / s->spec.rate + 1)));
        // Tested after the frames, so a zero timeout still reports those that are ready.
        if (Clock::now() >= deadline) return 0;
        m_State->changed.wait_until(lock, until);
    }
}

// Does not block: it gives the frames there are, perhaps fewer than asked, or -EAGAIN for none.
// The buffer at data must have room for the frames asked for.
int SoundCards::PcmRead(int handle, void* data, unsigned frames)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->pcms.find(handle);
    if (it == m_State->pcms.end()) return -EBADF;
    Pcm& p = it->second;
    Stream* s = m_State->StreamOf(p);
    if (!s) return -ENODEV;
    if (!s->spec.capture) return -EINVAL;
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(frames, m_State->Available(p, *s)));
    if (n == 0) return -EAGAIN;
    const size_t bytes = static_cast<size_t>(n) * p.frameBytes;
    if (s->spec.tone) {
        const std::vector<uint8_t> tone = Tone(s->spec, p.frameBytes, p.read, n);
        std::memcpy(data, tone.data(), bytes);
    } else {
        std::copy(s->fed.begin(), s->fed.begin() + static_cast<std::ptrdiff_t>(bytes), static_cast<uint8_t*>(data));
        s->fed.erase(s->fed.begin(), s->fed.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    // Moves the tone's position on and makes room in the simulated buffer.
    p.read += n;
    return static_cast<int>(n);
}

// Accepts all frames at once with no pacing, which is why PcmWait() reports playback as ready
// straight away.
int SoundCards::PcmWrite(int handle, const void* data, unsigned frames)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->pcms.find(handle);
    if (it == m_State->pcms.end()) return -EBADF;
    Pcm& p = it->second;
    Stream* s = m_State->StreamOf(p);
    if (!s) return -ENODEV;
    if (s->spec.capture) return -EINVAL;
    const auto* bytes = static_cast<const uint8_t*>(data);
    s->played.insert(s->played.end(), bytes, bytes + static_cast<size_t>(frames) * p.frameBytes);
    // Only the latest PLAYED_LIMIT bytes are kept; the oldest go first.
    if (s->played.size() > PLAYED_LIMIT)
        s->played.erase(s->played.begin(),
                        s->played.begin() + static_cast<std::ptrdiff_t>(s->played.size() - PLAYED_LIMIT));
    return static_cast<int>(frames);
}

void SoundCards::PcmClose(int handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->pcms.find(handle);
    if (it == m_State->pcms.end()) return;
    // For a removed card StreamOf() gives null, so a new card with the same number keeps its
    // stream's open flag.
    if (Stream* s = m_State->StreamOf(it->second)) s->open = false;
    m_State->pcms.erase(it);
}

int SoundCards::MixerOpen(int card)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (!m_State->CardOf(card)) return -ENODEV;
    const int handle = m_State->nextHandle++;
    // Starts unsubscribed, so no events gather until MixerSubscribe() is called.
    m_State->mixers[handle] = Mixer{card, false, false, {}};
    return handle;
}

void SoundCards::MixerClose(int handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->mixers.erase(handle);
    // Wakes a MixerWait() on this handle, which then finds it missing and returns -EBADF.
    m_State->changed.notify_all();
}

// An empty name stands for an unknown handle as well as a removed card.
std::string SoundCards::MixerName(int handle) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->mixers.find(handle);
    Card* c = it == m_State->mixers.end() || it->second.gone ? nullptr : m_State->CardOf(it->second.card);
    return c ? c->spec.name : std::string();
}

// Gives a copy, so later changes do not show in it. A control's position in the list is the number
// ControlGet() and ControlSet() take.
std::vector<SoundControlSpec> SoundCards::MixerControls(int handle) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->mixers.find(handle);
    Card* c = it == m_State->mixers.end() || it->second.gone ? nullptr : m_State->CardOf(it->second.card);
    return c ? c->spec.controls : std::vector<SoundControlSpec>();
}

int SoundCards::ControlGet(int handle, unsigned control, unsigned index, long& value) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->mixers.find(handle);
    if (it == m_State->mixers.end()) return -EBADF;
    Card* c = it->second.gone ? nullptr : m_State->CardOf(it->second.card);
    if (!c) return -ENODEV;
    if (control >= c->spec.controls.size() || index >= c->spec.controls[control].values.size()) return -EINVAL;
    value = c->spec.controls[control].values[index];
    return 0;
}

// Here control counts from zero, while the event sent carries control + 1. Unlike SetControl(), it
// tells a bad position, index or value (-EINVAL) from a missing card (-ENODEV).
int SoundCards::ControlSet(int handle, unsigned control, unsigned index, long value)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->mixers.find(handle);
    if (it == m_State->mixers.end()) return -EBADF;
    Card* c = it->second.gone ? nullptr : m_State->CardOf(it->second.card);
    if (!c) return -ENODEV;
    if (control >= c->spec.controls.size()) return -EINVAL;
    SoundControlSpec& k = c->spec.controls[control];
    if (index >= k.values.size() || value < k.min || value > k.max) return -EINVAL;
    if (k.values[index] != value) {
        k.values[index] = value;
        m_State->Notify(it->second.card, k.name, control + 1);
    }
    return 0;
}

int SoundCards::MixerSubscribe(int handle, bool subscribe)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->mixers.find(handle);
    if (it == m_State->mixers.end()) return -EBADF;
    if (it->second.gone) return -ENODEV;
    it->second.subscribed = subscribe;
    // Unread events are dropped, so a later subscription starts with an empty queue.
    if (!subscribe) it->second.events.clear();
    return 0;
}

// Returns 1 when an event can be read, 0 on timeout, or a negative errno value. The event stays
// queued for MixerRead().
int SoundCards::MixerWait(int handle, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_State->mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    ++m_State->waits;
    for (;;) {
        auto it = m_State->mixers.find(handle);
        if (it == m_State->mixers.end()) return -EBADF;
        Mixer& m = it->second;
        Card* c = m.gone ? nullptr : m_State->CardOf(m.card);
        if (!c) return -ENODEV;
        if (!m.events.empty()) return 1;
        if (m_State->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An event may arrive just as the time runs out, so the queue is checked once more.
            // The handle is found afresh because m may have been erased during the wait.
            auto again = m_State->mixers.find(handle);
            return again != m_State->mixers.end() && !again->second.events.empty() ? 1 : 0;
        }
    }
}

// Takes one event, the oldest, per call. Once the card is gone it returns -ENODEV even if events
// are left.
int SoundCards::MixerRead(int handle, std::string& name, unsigned& numid)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->mixers.find(handle);
    if (it == m_State->mixers.end()) return -EBADF;
    if (it->second.gone) return -ENODEV;
    if (it->second.events.empty()) return -EAGAIN;
    name = it->second.events.front().first;
    numid = it->second.events.front().second;
    it->second.events.pop_front();
    return 0;
}

} // namespace SimBoard
