#pragma once
// The FPGA's PCM capture (the transmitter's audio input into DDR), as a
// device model on the FPGA window: block after block of a test signal, a
// sine of known level and of a frequency of its own on each channel (so
// that a swapped or repeated channel shows), is written as
// interleaved little-endian signed 32-bit samples into the capture ring (the
// first 32 KiB of the PCM area at physical 0xA0000000, from offset 0 on,
// wrapping at its end); after each block the fill level (bits 31-16 of
// register 0x90890) is set and the UIO interrupt "/dev/uio4" raised. The
// FPGA's other users of the captured audio (the packetiser of the PCM
// streams) take each block from a tap.
//
// Blocks are stepped by a test (Step) or come on the model's own clock
// (RunClock), one every block's duration while something takes them: a
// reader waits for the interrupt (has enabled it) or the tap's consumer
// wants blocks. Otherwise the clock sleeps until a reader enables the
// interrupt or Wake is called (or, while the tap's consumer may want blocks
// unannounced, for a second), so an idle unit's capture costs nothing; a
// clock that waited more than a block begins afresh instead of catching
// up. One model's clock at a time in a process (it takes the interrupt's
// UioDev::OnArmed). Thread-safe: a block's registers change under the
// window model's lock.

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"
#include "zq/Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace SimBoard {

class PcmCaptureModel {
public:
    static constexpr uint64_t PCM_BASE = 0xA0000000ull;
    static constexpr uint32_t RING_BYTES = 0x8000;
    static constexpr unsigned FILL_REG = 0x90890;
    static constexpr const char* UIO_PATH = "/dev/uio4";
    // The fill level beyond a block that the FPGA reports by default.
    static constexpr unsigned FILL_MARGIN = 32;

    struct Signal_t {
        uint32_t sampleRate = 48000;
        uint32_t channels = 2;
        uint32_t blockSamples = 1024;
        // Channel c carries frequency + c × channelStep.
        double frequency = 1000.0;
        double channelStep = 500.0;
        // Peak level in dB below full scale.
        double levelDb = -6.0;
    };

    // A block as captured: frames of channels interleaved samples at rate
    // Hz; called inside the window model's lock.
    using Tap = std::function<void(const int32_t* samples, size_t frames, unsigned channels, unsigned rate)>;
    // Whether the tap's consumer takes blocks now (YES); NOT_YET when it may
    // come to take them without a Wake (a stream whose destination has no
    // route yet); NO until a Wake. Asked inside the window model's lock.
    enum class Want { NO, NOT_YET, YES };
    using Wanted = std::function<Want()>;

    explicit PcmCaptureModel(FpgaWindowModel& window);
    PcmCaptureModel(FpgaWindowModel& window, const Signal_t& signal);
    ~PcmCaptureModel();
    PcmCaptureModel(const PcmCaptureModel&) = delete;
    PcmCaptureModel& operator=(const PcmCaptureModel&) = delete;

    // Writes the next block, sets the fill level and raises the interrupt;
    // false when the PCM area is not mapped or a block does not fit in the
    // ring.
    bool Step();
    // A block every block's duration on a thread of the model; StopClock
    // ends it.
    void RunClock();
    void StopClock();
    // The fill level reported after each block (default: the block's
    // samples plus FILL_MARGIN).
    void SetFillLevel(unsigned samples);
    // One tap; an empty one removes it. Without wanted the tap takes every
    // block (and keeps the clock going).
    void OnBlock(Tap tap, Wanted wanted = nullptr);
    // What the tap's consumer wants may have changed: a clock waiting for a
    // consumer looks again. Does not block (callable inside the window
    // model's lock).
    void Wake();

    // Blocks written so far, and the ring offset of the next one.
    uint64_t Blocks() const;
    uint32_t NextOffset() const;
    // The frequency of a channel's sine.
    static double Frequency(const Signal_t& signal, uint32_t channel);
    // Sample n (counting from 0) of the signal on a channel.
    static int32_t Sample(const Signal_t& signal, uint64_t n, uint32_t channel);

private:
    bool Tick();
    // Whether a reader waits for the interrupt or the tap's consumer takes
    // blocks (YES), may come to take them unannounced (NOT_YET), or neither.
    Want HasConsumer() const;
    uint64_t Wakes() const;
    int32_t BlockSample(uint64_t n, uint32_t channel) const;

    FpgaWindowModel& m_Window;
    const Signal_t m_Signal;
    PhysicalMemory m_Area;
    uint64_t m_Blocks = 0;      // under the window model's lock
    uint32_t m_Offset = 0;      // under the window model's lock
    unsigned m_FillLevel;       // under the window model's lock
    Tap m_Tap;                  // under the window model's lock
    Wanted m_Wanted;            // under the window model's lock
    std::unique_ptr<ZQ::CThread> m_Clock;
    uint64_t m_NextDueUs = 0;   // the clock thread's
    // Counts Wake calls and interrupt enables, for the clock's wait; a leaf
    // lock (held around nothing else).
    mutable std::mutex m_WakeLock;
    std::condition_variable m_Woken;
    uint64_t m_Wakes = 0;       // under m_WakeLock
    // One period of each channel's sine (Sample 0 to its period), so that a
    // block copies its samples instead of computing them; empty for a
    // channel whose frequency is not a whole number of Hz.
    std::vector<std::vector<int32_t>> m_Periods;
    std::vector<int32_t> m_Block; // under the window model's lock
};

} // namespace SimBoard
