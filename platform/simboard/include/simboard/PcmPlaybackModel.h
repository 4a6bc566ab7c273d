#pragma once
// The FPGA's PCM playback (the receiver's audio output from DDR), as a
// device model on the FPGA window: on each block-ready strobe (register
// 0x90850 written 0, then 1) it copies one block of interleaved signed
// 32-bit samples (channels × samples as the test says) from offset 0 of the
// PCM area (physical 0xA0000000) and appends it to what it has collected.
// It keeps the writes of the output master-clock registers (0x9087C,
// 0x90870, 0x90874, 0x90878) in order and reports the FIFO level a test
// sets in register 0x90890. The FPGA also plays the received IPMX PCM audio
// (Play, from the depacketiser).
//
// What it plays goes either to memory (Samples) or, in a running unit, to a
// WAV file (WAV_FILE below the system root; signed 32-bit samples at the
// rate played, 48 kHz for the strobed blocks). Thread-safe (everything runs
// under the window model's lock).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/WavFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace SimBoard {

class PcmPlaybackModel {
public:
    static constexpr uint64_t PCM_BASE = 0xA0000000ull;
    static constexpr uint32_t PCM_BYTES = 0x40000;
    static constexpr unsigned STROBE_REG = 0x90850;
    static constexpr unsigned FIFO_LEVEL_REG = 0x90890;
    static constexpr unsigned CLOCK_REGS[] = {0x9087C, 0x90870, 0x90874, 0x90878};

    static constexpr const char* WAV_FILE = "/sim/audio-output/output.wav";
    static constexpr unsigned BLOCK_RATE = 48000;

    // wav: the WAV file what is played goes to; empty: kept in memory.
    PcmPlaybackModel(FpgaWindowModel& window, unsigned channels, unsigned samples, const std::string& wav = "");
    ~PcmPlaybackModel();
    PcmPlaybackModel(const PcmPlaybackModel&) = delete;
    PcmPlaybackModel& operator=(const PcmPlaybackModel&) = delete;

    void SetFifoLevel(unsigned level);
    // Plays frames of channels interleaved samples at rate Hz.
    void Play(const int32_t* samples, size_t frames, unsigned channels, unsigned rate);
    // Blocks strobed, the samples collected (interleaved) and the
    // master-clock writes as (register, value), in order.
    uint64_t Blocks() const;
    std::vector<int32_t> Samples() const;
    std::vector<std::pair<unsigned, unsigned>> ClockWrites() const;

private:
    void OnStrobe(unsigned value);

    FpgaWindowModel& m_Window;
    const unsigned m_Channels;
    const unsigned m_Samples;
    PhysicalMemory m_Area;
    bool m_Armed = false;
    uint64_t m_Blocks = 0;
    std::vector<int32_t> m_Collected;
    std::unique_ptr<WavFile> m_Wav;
    std::vector<std::pair<unsigned, unsigned>> m_Clock;
};

} // namespace SimBoard
