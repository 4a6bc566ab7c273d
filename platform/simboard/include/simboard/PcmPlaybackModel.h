#pragma once
// The FPGA's PCM playback (the receiver's audio output from DDR), as a
// device model on the FPGA window: on each block-ready strobe (register
// 0x90850 written 0, then 1) it copies one block of interleaved signed
// 32-bit samples (channels × samples as the test says) from offset 0 of the
// PCM area (physical 0xA0000000) and appends it to what it has collected.
// It keeps the writes of the output master-clock registers (0x9087C,
// 0x90870, 0x90874, 0x90878) in order and reports the FIFO level a test
// sets in register 0x90890. Thread-safe (everything runs under the window
// model's lock).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"

#include <cstdint>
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

    PcmPlaybackModel(FpgaWindowModel& window, unsigned channels, unsigned samples);
    ~PcmPlaybackModel();
    PcmPlaybackModel(const PcmPlaybackModel&) = delete;
    PcmPlaybackModel& operator=(const PcmPlaybackModel&) = delete;

    void SetFifoLevel(unsigned level);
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
    std::vector<std::pair<unsigned, unsigned>> m_Clock;
};

} // namespace SimBoard
