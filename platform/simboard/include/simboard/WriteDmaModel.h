#pragma once
// The FPGA's frame-buffer write DMA (the capture path's "camera"), as a
// device model on the FPGA window: the write core (window offset 0x98000)
// and the wrapper block around it (0x98100).
//
// Once the wrapper is enabled and the core started, video arrives frame
// after frame, each frame beginning as the previous one ends. A frame goes
// into the planes latched (a 0, 1, 0 pulse of the latch register) before
// it began, else into the planes the core already has (the safe planes
// after a start, then the last latched ones). While it runs the line
// counter rises; at its end the model has written a known pattern (or the
// moving test picture) in the configured format and stride into those planes of the simulated DDR, and
// sets the ready address (plane 0, low 32 bits), the frame's begin and end
// times, the current time (seconds and nanoseconds of a hardware clock that
// runs HW_CLOCK_OFFSET_US ahead of ZQ::Time::GetTicks1M) and the done flag.
// The core's control register answers idle and flush-done as the driver
// polls them; the wrapper's reset forgets a pending latch.
//
// Frames are stepped by a test (Step, AdvanceLines) or come on the model's
// own clock (RunClock). A stalled DMA writes nothing and never finishes a
// frame; CompleteInto makes the frame in progress end up in a buffer
// nobody latched. With SetSafeFallback the model is an FPGA that falls back
// to the safe planes (the wrapper's registers 0x30 and 0x38): a frame that
// begins with nothing latched goes there instead. Thread-safe: the
// registers and the frame's state change under the window model's lock, so
// between the driver's sequences; the clock draws a frame's lines into the
// simulated DDR with the window free, so that the other devices' registers
// stay reachable meanwhile.

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/TestPicture.h"
#include "zq/Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

namespace SimBoard {

class WriteDmaModel {
public:
    static constexpr unsigned CORE = 0x98000;
    static constexpr unsigned WRAPPER = 0x98100;
    static constexpr uint64_t HW_CLOCK_OFFSET_US = 1000000000ull;

    explicit WriteDmaModel(FpgaWindowModel& window);
    ~WriteDmaModel();
    WriteDmaModel(const WriteDmaModel&) = delete;
    WriteDmaModel& operator=(const WriteDmaModel&) = delete;

    // Ends the frame in progress (beginning one first when none is) and
    // begins the next; false when the DMA is not running or is stalled.
    bool Step();
    // Writes the next lines of the frame in progress (beginning one when
    // none is), at most up to its last line; the frame stays in progress.
    bool AdvanceLines(unsigned lines);
    // A frame every periodMs on a thread of the model, its lines rising in
    // eighths of the period, while the DMA runs (the clock sleeps while it
    // is stopped, disabled or stalled); StopClock ends it.
    void RunClock(unsigned periodMs);
    void StopClock();
    // The clock's frame period from now on (a source switched to another
    // frame rate); the ticks keep to it on average.
    void SetPeriodUs(unsigned periodUs);
    void SetStalled(bool stalled);
    void SetSafeFallback(bool fallback);
    // Frames carry the moving test picture (simboard/TestPicture.h, frame n
    // coded as n, its begin as the capture time) instead of the pattern.
    void UseTestPicture(bool on);
    // The frame in progress (or the next one) completes into these planes.
    void CompleteInto(uint64_t plane0, uint64_t plane1);

    // Frames completed so far, and latch pulses seen.
    unsigned FramesDone() const;
    // The test picture's code of the frame being captured (or the next).
    TestPicture::Code Current() const;
    unsigned Latches() const;
    // The pattern: every byte of luma line y of frame n (counting completed
    // frames from 1) and of chroma line y.
    static uint8_t LumaByte(unsigned frame, unsigned line) { return static_cast<uint8_t>(16 + (frame * 3 + line) % 220); }
    static uint8_t ChromaByte(unsigned frame, unsigned line) { return static_cast<uint8_t>(64 + (frame + line) % 128); }

private:
    struct Planes {
        uint64_t plane0 = 0;
        uint64_t plane1 = 0;
    };

    // Lines [first, last) of a frame, with what drawing them needs; the
    // mappings stay alive with the slice.
    struct Slice {
        unsigned first = 0, last = 0;
        unsigned serial = 0; // of the frame (BeginLocked counts)
        unsigned frame = 0;
        unsigned width = 0, height = 0, stride = 0, format = 0;
        Planes planes;
        bool picture = false;
        TestPicture::Code code{};
        std::shared_ptr<PhysicalMemory> luma, chroma;
    };

    bool RunningLocked();
    void BeginLocked();
    Slice TakeLocked(unsigned lines);
    static void Draw(const Slice& slice);
    void AdvanceLocked(unsigned lines);
    bool AdvanceUnlocked(unsigned lines);
    void EndLocked();
    uint64_t Address(unsigned lowOffset);
    void WriteTime(unsigned nanosecondsOffset, uint64_t us);
    bool Tick();

    FpgaWindowModel& m_Window;
    bool m_InFrame = false;
    bool m_Stalled = false;
    bool m_SafeFallback = false;
    bool m_TestPicture = false;
    uint64_t m_BeginUs = 0;
    bool m_HasPending = false;
    Planes m_Pending;
    bool m_HasRedirect = false;
    Planes m_Redirect;
    Planes m_Target;
    unsigned m_Line = 0; // the next line to draw
    unsigned m_Serial = 0;
    unsigned m_Width = 0, m_Height = 0, m_Stride = 0, m_Format = 0;
    std::shared_ptr<PhysicalMemory> m_Luma;
    std::shared_ptr<PhysicalMemory> m_Chroma;
    PhysicalMemoryCache m_Maps{16}; // the planes of the last frames
    unsigned m_Frames = 0;
    unsigned m_Latches = 0;
    std::atomic<unsigned> m_PeriodUs{0};
    uint64_t m_NextTickUs = 0; // the clock's thread only
    std::condition_variable_any m_Changed; // with the window's lock: the DMA may have started, or the clock ends
    std::unique_ptr<ZQ::CThread> m_Clock;
};

} // namespace SimBoard
