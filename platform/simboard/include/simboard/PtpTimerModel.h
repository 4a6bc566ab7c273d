#pragma once
// The FPGA's PTP time base at 0x90a00, as a device model on the FPGA
// window: the epoch counter and the two media timers (RTP 90 kHz, timer 0,
// and RTP 48 kHz, timer 1). The only clock that moves is the model's own;
// nothing here touches a clock of the machine.
//
// Epoch counter: a software clock E(h) = E0 + (h - h0) x rate over host
// time h (nanoseconds of the host clock, CLOCK_REALTIME unless replaced).
// The counter adds 10 ns per tick of a fractional divider num/den (0x30,
// 0x34) of the 200 MHz reference, so rate = 200 MHz x num/den x 10 ns; the
// reference runs off nominal by a settable error in ppb (0 unless set).
// A 0 -> 1 write of the set strobe (0x28) loads seconds (0x20) and
// nanoseconds (0x24); of the step strobe (0x48) adds the signed seconds
// (0x40) and nanoseconds (0x44) in place of one tick's 10 ns (so a step
// moves the epoch by the amount less 10 ns); of the frequency strobe (0x38)
// takes the
// new ratio, re-basing E0 and h0 at that instant. Reads of 0x50 answer the
// running seconds (low 32 bits), of 0x54 the seconds above them. A divider
// of 0 stops the counter. Until programmed the ratio is the nominal 1/2.
//
// Media timers: each counts ticks of its own divider num/den of the same
// reference (registers per timer in TimerRegisters; stopped until a ratio
// is strobed, the strobe counting as its first tick). What the timer reads is its tick count plus the count offset
// register, as written. A write of 1 to the latch control captures, at the
// timer's latest tick, the epoch seconds and nanoseconds of that tick and
// the count it produced (so that two latches within one period read
// alike). A phase write with bit 31 set restarts the divider from the tick
// the last latch captured (the latest tick without a latch): the next tick
// comes PHASE_LATENCY + phase reference clocks after that tick, the count
// going on from what it was there; then the timer runs on its period again.
// A slew (its ratio, period count and strobe) is applied at once: the next
// tick moves by the period count x (slewed period - period), and the status
// bit reads 0. A ratio change keeps the fraction of the period already run.
//
// Nothing ties the timers to the epoch except the ratios programmed.
// Thread-safe: the hooks run under the window model's lock, and every
// method takes it.

#include "simboard/FpgaWindowModel.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace SimBoard {

class PtpTimerModel {
public:
    static constexpr unsigned BASE = 0x90a00;
    // Epoch counter registers, offsets from the base.
    static constexpr unsigned SET_SECONDS = 0x20;
    static constexpr unsigned SET_NANOSECONDS = 0x24;
    static constexpr unsigned SET_STROBE = 0x28;
    static constexpr unsigned FREQ_NUM = 0x30;
    static constexpr unsigned FREQ_DEN = 0x34;
    static constexpr unsigned FREQ_STROBE = 0x38;
    static constexpr unsigned STEP_SECONDS = 0x40;
    static constexpr unsigned STEP_NANOSECONDS = 0x44;
    static constexpr unsigned STEP_STROBE = 0x48;
    static constexpr unsigned SECONDS = 0x50;
    static constexpr unsigned SECONDS_HIGH = 0x54;

    struct TimerRegisters {
        unsigned freqNum, freqDen, freqStrobe;
        unsigned countOffset, phase;
        unsigned latch, latchedSeconds, latchedNanoseconds, latchedCount;
        unsigned slewNum, slewDen, slewStrobe, slewPeriods, slewStatus;
    };
    static constexpr unsigned TIMERS = 2;
    static constexpr TimerRegisters TIMER[TIMERS] = {
        {0x90, 0x94, 0x98, 0x9c, 0xa4, 0x8c, 0x84, 0x88, 0xa0, 0xb0, 0xb4, 0xb8, 0xbc, 0xac},
        {0xd0, 0xd4, 0xd8, 0xdc, 0xe4, 0xcc, 0xc4, 0xc8, 0xe0, 0xf0, 0xf4, 0xf8, 0xfc, 0xec},
    };
    static constexpr unsigned PHASE_LOAD = 0x80000000u;
    // Reference clocks from the latched tick to a loaded phase's start.
    static constexpr unsigned PHASE_LATENCY = 1389;

    static constexpr double REFERENCE_HZ = 200000000.0;
    static constexpr unsigned EPOCH_INCREMENT_NS = 10;

    // Host nanoseconds.
    using HostClock = std::function<int64_t()>;
    static int64_t RealtimeNs();

    // The clock is read under the window model's lock.
    explicit PtpTimerModel(FpgaWindowModel& window, unsigned base = BASE, HostClock clock = RealtimeNs);
    ~PtpTimerModel();
    PtpTimerModel(const PtpTimerModel&) = delete;
    PtpTimerModel& operator=(const PtpTimerModel&) = delete;

    // The reference's error from nominal (the drift a servo must remove);
    // re-bases the epoch and the timers at this instant.
    void SetReferenceErrorPpb(double ppb);

    // One instant: host time, epoch E(h) (ns, rounded down) and what the two
    // timers read.
    struct Snapshot {
        int64_t hostNs;
        int64_t epochNs;
        uint32_t count[TIMERS];
    };
    Snapshot Now() const;
    int64_t EpochNs() const { return Now().epochNs; }
    // E at a host instant of the recent past (a packet's kernel time stamp),
    // with the mapping that was in force then: the last MAPPINGS changes of
    // E0, h0 or the rate are kept; an instant before them all takes the
    // oldest kept.
    static constexpr size_t MAPPINGS = 16;
    int64_t EpochAtNs(int64_t hostNs) const;
    // E(h) - h: how far the epoch is from the host clock.
    int64_t OffsetNs() const;
    // Epoch nanoseconds per host nanosecond.
    double EpochRate() const;
    // Timer ticks per host second (0 while stopped).
    double TimerHz(unsigned timer) const;

private:
    struct Timer {
        uint32_t num = 0, den = 0;
        uint32_t ticks = 0;           // ticks counted up to lastTick
        long double lastTick = 0;     // host ns of the latest tick counted
        long double nextTick = 0;     // host ns of the next tick
        bool running = false;
        bool latched = false;         // a latch since the last ratio change or slew
        uint32_t latchTicks = 0;      // the tick the last latch captured
        long double latchTick = 0;
    };

    unsigned Reg(unsigned offset) const { return m_Base + offset; }
    // Runs the action on every write of a non-zero value after a zero.
    void OnRisingEdge(unsigned offset, std::function<void(long double host)> action);
    long double Host() const;
    long double ReferenceHz() const;
    long double TimerPeriodNs(uint32_t num, uint32_t den) const;
    long double Epoch(long double h) const;
    int64_t EpochSeconds(long double h) const;
    void Rebase(long double h);
    // Keeps the mapping that holds from host time h on.
    void Remember(long double h);
    // The timer as it stands at host time h (ticks up to h counted).
    Timer At(const Timer& t, long double h) const;
    uint32_t Count(unsigned timer, long double h) const;
    void SetTimerFrequency(unsigned timer, long double h);
    void Latch(unsigned timer, long double h);
    void LoadPhase(unsigned timer, unsigned clocks, long double h);
    void Slew(unsigned timer, long double h);

    FpgaWindowModel& m_Window;
    const unsigned m_Base;
    const HostClock m_Clock;
    double m_ErrorPpb = 0;
    // E(h) = m_E0 + (h - m_H0) x m_Rate
    long double m_E0 = 0;
    long double m_H0 = 0;
    long double m_Rate = 0;
    uint32_t m_Num = 1, m_Den = 2;
    struct Mapping {
        long double from, e0, h0, rate;
    };
    std::deque<Mapping> m_Mappings;   // oldest first; the last is in force
    Timer m_Timers[TIMERS];
    unsigned m_StrobeLevel[0x100 / 4] = {};
};

} // namespace SimBoard
