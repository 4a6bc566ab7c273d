#pragma once
// The last stage of the receiver's compressed-audio path: each decoded block
// of planar float PCM is converted to signed 32-bit integers and written
// interleaved (word i × C + j holds sample i of channel j) from offset 0 of
// the PCM area (physical 0xA0000000, 256 KiB, mapped through "/dev/mem");
// then the block-ready strobe 0x90850 is written 0, then 1. Whenever the
// decoded sample rate changes the output master clock is programmed first.
//
// The output owns the send-done flag that paces the ring reader: set after
// every block (also after a block that could not be written), cleared by the
// reader when it hands on the next frame. A block larger than the area, or
// any block while the area is not mapped, is not written and not strobed
// (an error line). While "/dev/shm/audio_record_output" exists the blocks
// are also dumped into "/dev/shm/audio_record_output.pcm" (100 MiB at most).
//
// ReceiveSound runs on the decode chain's delivery thread, the flag
// functions on the reader's thread, Start and Stop on the owner's.

#include "audio/AudioDumpFile.h"
#include "dlv/Sound.h"
#include "zq/File.h"
#include "zq/MappedMem.h"

#include <atomic>
#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class AudioSoundOutput {
public:
    static constexpr uint64_t AUDIO_PCM_DDR_BASE = 0xA0000000ull;
    static constexpr uint32_t AUDIO_PCM_DDR_SIZE = 0x40000;
    static constexpr unsigned PCM_SETUP_REG = 0x90858;
    static constexpr unsigned PCM_SETUP_VALUE = 8192;
    static constexpr unsigned BLOCK_READY_REG = 0x90850;
    static constexpr unsigned MCLK_RESET_REG = 0x9087C;
    static constexpr unsigned MCLK_FREQUENCY_REG = 0x90870;
    static constexpr unsigned MCLK_REFERENCE_REG = 0x90874;
    static constexpr unsigned MCLK_LOAD_REG = 0x90878;
    static constexpr unsigned MCLK_PER_SAMPLE = 512;
    static constexpr unsigned MCLK_REFERENCE_HZ = 148500000;
    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_output";
    static constexpr const char* DUMP_FILE = "/dev/shm/audio_record_output.pcm";
    static constexpr uint64_t DUMP_MAX_BYTES = 104857600;

    // Maps the area (a failure is logged) on the FPGA window or the given
    // one and writes the PCM set-up register.
    AudioSoundOutput();
    explicit AudioSoundOutput(IMemAdapter& mem);
    ~AudioSoundOutput();
    AudioSoundOutput(const AudioSoundOutput&) = delete;
    AudioSoundOutput& operator=(const AudioSoundOutput&) = delete;

    void Start();
    void Stop();

    // One decoded block (ignored while stopped).
    void ReceiveSound(const Dlv::Sound& sound);
    // Writes one integer block and strobes; false when nothing was written.
    bool OutputSound(const Dlv::Sound& sound);
    // The master-clock sequence for a sample rate in Hz.
    void SetOutputMclk(unsigned sampleRate);

    bool GetSendDoneFlag();
    void SetSendDoneFlag(const bool& done);

    // The block as signed 32-bit integers; invalid when the block is invalid
    // or the converter cannot be set up (one error line until a conversion
    // succeeds again).
    Dlv::Sound ConvertFloatToInt32(const Dlv::Sound& sound);
    void WritePcmFile(const Dlv::Sound& sound);

private:
    IMemAdapter& m_Mem;
    ZQ::CFile m_MemFile;
    ZQ::CMappedMem m_Map;
    uint8_t* m_Area = nullptr;
    std::atomic<bool> m_Running{false};
    unsigned m_SampleRate = 0; // the delivery thread's
    std::atomic<bool> m_SendDone{true};
    AudioDumpFile m_Dump;
    log4cpp::Category& m_Logger;
};
