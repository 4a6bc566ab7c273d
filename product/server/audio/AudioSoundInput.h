#pragma once
// The transmitter's source of PCM for the compressed-audio encoder. The
// FPGA captures the selected audio input as interleaved signed 32-bit
// samples into the first 32 KiB of the PCM area (physical 0xA0000000,
// mapped through "/dev/mem"), publishes its fill level in bits 31-16 of
// register 0x90890 and raises the UIO interrupt "/dev/uio4". On each
// interrupt the thread "SoundReceive" copies one block out of the area once
// the fill level reaches the block plus 32 samples, splits it into
// channels, stamps block k with k × block × 1 000 000 ÷ rate µs (less the
// converter's delay), converts it to planar float and hands it to the
// subscribers. While "/dev/shm/audio_record_input" exists the blocks as read
// are also dumped into "/dev/shm/audio_record_input.pcm" (100 MiB at most).
//
// Start, Stop, Configure and the subscriptions come from the owner's
// thread; Configure takes effect at the next Start. The wait for the
// interrupt is bounded, so Stop returns even when no interrupt comes.
// Subscribers run on the capture thread.

#include "audio/AudioDumpFile.h"
#include "dlv/Sound.h"
#include "uio/UioDevice.h"
#include "zq/Delegate.h"
#include "zq/File.h"
#include "zq/MappedMem.h"
#include "zq/Slice.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class IMemAdapter;
namespace log4cpp { class Category; }

class AudioSoundInput {
public:
    static constexpr uint64_t AUDIO_PCM_DDR_BASE = 0xA0000000ull;
    static constexpr uint32_t AUDIO_PCM_DDR_SIZE = 0x40000;
    static constexpr uint32_t CAPTURE_RING_SIZE = 0x8000;
    static constexpr uint32_t ONE_WORD_BYTES = 4;
    static constexpr unsigned FILL_LEVEL_REG = 0x90890;
    static constexpr unsigned FILL_LEVEL_MARGIN = 32;
    static constexpr const char* UIO_DEVICE = "/dev/uio4";
    static constexpr unsigned INTERRUPT_WAIT_MS = 100;
    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_input";
    static constexpr const char* DUMP_FILE = "/dev/shm/audio_record_input.pcm";
    static constexpr uint64_t DUMP_MAX_BYTES = 104857600;

    struct Config_t {
        uint32_t sampleRate = 48000; // Hz
        uint32_t channels = 2;
        uint32_t samplesPerBlock = 1024; // per channel
    };

    using SoundFunctor = ZQ::CFunctor<void(const Dlv::Sound&)>;

    // On the FPGA window, or the given one.
    AudioSoundInput();
    explicit AudioSoundInput(IMemAdapter& mem);
    ~AudioSoundInput();
    AudioSoundInput(const AudioSoundInput&) = delete;
    AudioSoundInput& operator=(const AudioSoundInput&) = delete;

    // Starts a pass: ring offset, sample counter and time stamps from 0.
    void Start();
    // Returns once the pass has ended (at the latest after the interrupt
    // wait in progress).
    void Stop();
    // A rate of 0, no channels, no samples or a block larger than the
    // capture ring is refused: an error line, and nothing is captured until
    // a valid configuration is given.
    bool Configure(const Config_t& config);
    Config_t GetConfig() const;

    void SubscribeSound(const SoundFunctor& f) { m_Sounds.Subscribe(f); }
    void UnsubscribeSound(const SoundFunctor& f) { m_Sounds.Unsubscribe(f); }

private:
    bool ReceiveThread();
    // Copies words 32-bit words from the capture ring at offset (wrapping at
    // its end); false when the area is not mapped.
    bool CopyBlock(uint32_t offset, int32_t* words, size_t count) const;
    void WritePcmFile(const ZQ::CSlice<int32_t>& block);
    Dlv::Sound ConvertInt32ToFloat(const Dlv::Sound& sound);

    ZQ::CThread m_Thread;
    IMemAdapter& m_Mem;
    ZQ::CFile m_MemFile;
    ZQ::CMappedMem m_Map;
    const uint8_t* m_Area = nullptr;
    ZQ::CDelegate<void(const Dlv::Sound&)> m_Sounds;
    AudioDumpFile m_Dump;
    std::atomic<bool> m_Running{false};
    UioDevice m_Uio;
    mutable std::mutex m_ConfigLock;
    Config_t m_Config; // under m_ConfigLock
    bool m_ConfigValid = true; // under m_ConfigLock
    log4cpp::Category& m_Logger;
    bool m_MapErrorLogged = false; // the capture thread's
};
