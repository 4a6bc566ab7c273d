/*
 * Simulates an adjustable epoch clock and several tick timers driven by one reference, computing
 * everything from the host clock on demand. The epoch is a straight line over host time, m_E0 + (h
 * - m_H0) * m_Rate, and a rate change first rebases it to the present so that its value does not
 * jump. Timers keep their last and next tick, and At brings them up to a given instant. Register
 * strobes and phase writes drive the changes, the window's lock guards the state, and past epoch
 * lines are remembered for EpochAtNs.
 */
#include "simboard/PtpTimerModel.h"

#include <cmath>
#include <iterator>
#include <ctime>
#include <mutex>

namespace SimBoard {

namespace {
constexpr long double NS_PER_S = 1e9L;
}

int64_t PtpTimerModel::RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

PtpTimerModel::PtpTimerModel(FpgaWindowModel& window, unsigned base, HostClock clock)
    : m_Window(window), m_Base(base), m_Clock(std::move(clock))
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const long double now = Host();
    m_E0 = 0;
    m_H0 = now;
    // Epoch nanoseconds per host nanosecond: ticks per second times the increment of each. Ticks
    // at 125 MHz worth 8 ns each, for instance, would give exactly 1.
    m_Rate = ReferenceHz() * m_Num / m_Den * EPOCH_INCREMENT_NS / NS_PER_S;
    Remember(now);

    OnRisingEdge(SET_STROBE, [this](long double h) {
        // A set replaces both ends of the line, so no Rebase is needed first.
        m_E0 = static_cast<long double>(m_Window.Peek(Reg(SET_SECONDS))) * NS_PER_S + m_Window.Peek(Reg(SET_NANOSECONDS));
        m_H0 = h;
        Remember(h);
    });
    OnRisingEdge(STEP_STROBE, [this](long double h) {
        Rebase(h);
        // Both registers hold signed values: 0xFFFFFFFF seconds with 0 nanoseconds steps back by
        // one second.
        const auto seconds = static_cast<int32_t>(m_Window.Peek(Reg(STEP_SECONDS)));
        const auto nanoseconds = static_cast<int32_t>(m_Window.Peek(Reg(STEP_NANOSECONDS)));
        // The step takes the place of one tick's increment.
        m_E0 += static_cast<long double>(seconds) * NS_PER_S + nanoseconds - EPOCH_INCREMENT_NS;
        Remember(h);
    });
    OnRisingEdge(FREQ_STROBE, [this](long double h) {
        // Time up to now has to be counted at the old rate, so this comes before m_Rate changes.
        Rebase(h);
        m_Num = m_Window.Peek(Reg(FREQ_NUM));
        m_Den = m_Window.Peek(Reg(FREQ_DEN));
        // A zero denominator stops the epoch instead of dividing by zero.
        m_Rate = m_Den == 0 ? 0 : ReferenceHz() * m_Num / m_Den * EPOCH_INCREMENT_NS / NS_PER_S;
        Remember(h);
    });
    m_Window.OnRead(Reg(SECONDS), [this](unsigned) { return static_cast<unsigned>(EpochSeconds(Host())); });
    m_Window.OnRead(Reg(SECONDS_HIGH), [this](unsigned) {
        return static_cast<unsigned>(static_cast<uint64_t>(EpochSeconds(Host())) >> 32);
    });

    for (unsigned i = 0; i < TIMERS; ++i) {
        const TimerRegisters& r = TIMER[i];
        OnRisingEdge(r.freqStrobe, [this, i](long double h) { SetTimerFrequency(i, h); });
        OnRisingEdge(r.latch, [this, i](long double h) { Latch(i, h); });
        OnRisingEdge(r.slewStrobe, [this, i](long double h) { Slew(i, h); });
        // Not edge-triggered: each write with PHASE_LOAD set loads the phase, the remaining bits
        // being the number of clocks.
        m_Window.OnWrite(Reg(r.phase), [this, i](unsigned value) {
            if (value & PHASE_LOAD)
                LoadPhase(i, value & ~PHASE_LOAD, Host());
        });
        m_Window.Preset(Reg(r.slewStatus), 0);
    }
}

PtpTimerModel::~PtpTimerModel()
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    for (unsigned offset : {SET_STROBE, STEP_STROBE, FREQ_STROBE})
        m_Window.OnWrite(Reg(offset), nullptr);
    m_Window.OnRead(Reg(SECONDS), nullptr);
    m_Window.OnRead(Reg(SECONDS_HIGH), nullptr);
    for (const TimerRegisters& r : TIMER)
        for (unsigned offset : {r.freqStrobe, r.latch, r.slewStrobe, r.phase})
            m_Window.OnWrite(Reg(offset), nullptr);
}

void PtpTimerModel::OnRisingEdge(unsigned offset, std::function<void(long double)> action)
{
    // The handler keeps a reference to this entry, so the elements of m_StrobeLevel must not move.
    // It starts at the register's present value: a strobe that is already high must go to 0 before
    // it can fire, and going from 1 to 2 is no edge.
    unsigned& level = m_StrobeLevel[offset / 4];
    level = m_Window.Peek(Reg(offset));
    m_Window.OnWrite(Reg(offset), [this, &level, action = std::move(action)](unsigned value) {
        const bool edge = level == 0 && value != 0;
        level = value;
        if (edge)
            action(Host());
    });
}

long double PtpTimerModel::Host() const
{
    return static_cast<long double>(m_Clock());
}

long double PtpTimerModel::ReferenceHz() const
{
    // At 1000 ppb a 100 MHz reference would run 100 Hz fast.
    return static_cast<long double>(REFERENCE_HZ) * (1.0L + static_cast<long double>(m_ErrorPpb) * 1e-9L);
}

long double PtpTimerModel::TimerPeriodNs(uint32_t num, uint32_t den) const
{
    // The timer runs at num/den of the reference, so both must be non-zero; SetTimerFrequency
    // marks a timer as running only then.
    return NS_PER_S * den / (static_cast<long double>(num) * ReferenceHz());
}

long double PtpTimerModel::Epoch(long double h) const
{
    return m_E0 + (h - m_H0) * m_Rate;
}

int64_t PtpTimerModel::EpochSeconds(long double h) const
{
    // floor and not truncation: an epoch of -0.5 s lies in second -1.
    return static_cast<int64_t>(std::floor(Epoch(h) / NS_PER_S));
}

void PtpTimerModel::Rebase(long double h)
{
    // Epoch still uses the old m_H0 here, so the order of these two lines matters.
    m_E0 = Epoch(h);
    m_H0 = h;
}

void PtpTimerModel::Remember(long double h)
{
    // Keeps the start times strictly ascending, which the search in EpochAtNs relies on.
    while (!m_Mappings.empty() && m_Mappings.back().from >= h)
        m_Mappings.pop_back();   // replaced at the same instant
    m_Mappings.push_back({h, m_E0, m_H0, m_Rate});
    if (m_Mappings.size() > MAPPINGS)
        m_Mappings.pop_front();
}

int64_t PtpTimerModel::EpochAtNs(int64_t hostNs) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const auto h = static_cast<long double>(hostNs);
    // Searches from the newest line back. A time before the oldest one kept is extrapolated from
    // that one, and the constructor has ensured that there is at least one.
    auto m = m_Mappings.rbegin();
    while (std::next(m) != m_Mappings.rend() && m->from > h)
        ++m;
    return static_cast<int64_t>(std::floor(m->e0 + (h - m->h0) * m->rate));
}

PtpTimerModel::Timer PtpTimerModel::At(const Timer& t, long double h) const
{
    if (!t.running || h < t.nextTick)
        return t;
    Timer now = t;
    const long double period = TimerPeriodNs(t.num, t.den);
    // With the next tick at 100, a period of 10 and h at 125, more is 2: three ticks (100, 110,
    // 120) are added and the next is due at 130.
    const long double more = std::floor((h - t.nextTick) / period);
    now.ticks = t.ticks + static_cast<uint32_t>(static_cast<uint64_t>(more) + 1);
    now.lastTick = t.nextTick + more * period;
    now.nextTick = now.lastTick + period;
    return now;
}

uint32_t PtpTimerModel::Count(unsigned timer, long double h) const
{
    // The sum is unsigned 32-bit and wraps, so an offset can also act as a negative one.
    return At(m_Timers[timer], h).ticks + m_Window.Peek(Reg(TIMER[timer].countOffset));
}

void PtpTimerModel::SetTimerFrequency(unsigned timer, long double h)
{
    Timer& t = m_Timers[timer];
    t = At(t, h);
    const uint32_t num = m_Window.Peek(Reg(TIMER[timer].freqNum));
    const uint32_t den = m_Window.Peek(Reg(TIMER[timer].freqDen));
    // The timer stops but keeps its tick count, from which a later start goes on.
    if (num == 0 || den == 0) {
        t.running = false;
        return;
    }
    const long double period = TimerPeriodNs(num, den);
    // A fresh start puts the first tick one full period away. For a running timer with 4 of 10 ns
    // left, a new period of 20 ns leaves 8 ns.
    if (!t.running) {
        t.running = true;
        t.lastTick = h;
        t.nextTick = h + period;
    } else {
        // The fraction of the period already run stays.
        t.nextTick = h + (t.nextTick - h) / TimerPeriodNs(t.num, t.den) * period;
    }
    // A latch taken at the old frequency must no longer serve as the starting point in LoadPhase.
    t.latched = false;
    // Stored last, because the rescaling above still needs the old ratio.
    t.num = num;
    t.den = den;
}

void PtpTimerModel::Latch(unsigned timer, long double h)
{
    const TimerRegisters& r = TIMER[timer];
    Timer& t = m_Timers[timer];
    t = At(t, h);
    // A stopped timer latches the instant itself.
    const long double at = t.running ? t.lastTick : h;
    t.latched = true;
    t.latchTick = at;
    t.latchTicks = t.ticks;
    // Both values are floored, so the nanoseconds stay between 0 and 999999999: an epoch of
    // 2500000000 ns gives 2 s and 500000000 ns.
    const auto epoch = static_cast<int64_t>(std::floor(Epoch(at)));
    const int64_t seconds = EpochSeconds(at);
    m_Window.Preset(Reg(r.latchedSeconds), static_cast<unsigned>(seconds));
    m_Window.Preset(Reg(r.latchedNanoseconds), static_cast<unsigned>(epoch - seconds * 1000000000));
    m_Window.Preset(Reg(r.latchedCount), t.ticks + m_Window.Peek(Reg(r.countOffset)));
}

void PtpTimerModel::LoadPhase(unsigned timer, unsigned clocks, long double h)
{
    Timer& t = m_Timers[timer];
    if (!t.running)
        return;
    t = At(t, h);
    // Goes back to the latched tick and its count, so the new phase is measured from the instant
    // the registers reported. The latch stays set, and a further load starts from the same tick.
    if (t.latched) {
        t.lastTick = t.latchTick;
        t.ticks = t.latchTicks;
    }
    t.nextTick = t.lastTick + (static_cast<long double>(clocks) + PHASE_LATENCY) * NS_PER_S / ReferenceHz();
    // Ticks that fell due since are counted when the timer is next read.
}

void PtpTimerModel::Slew(unsigned timer, long double h)
{
    const TimerRegisters& r = TIMER[timer];
    Timer& t = m_Timers[timer];
    t = At(t, h);
    const uint32_t num = m_Window.Peek(Reg(r.slewNum));
    const uint32_t den = m_Window.Peek(Reg(r.slewDen));
    if (t.running && num != 0 && den != 0) {
        // The slewed periods run at once: ticks that fall due meanwhile are
        // counted when the timer is next read.
        const long double periods = m_Window.Peek(Reg(r.slewPeriods));
        // Moves the next tick by the total difference: 100 periods of 11 ns in place of 10 ns
        // delay it by 100 ns.
        t.nextTick += periods * (TimerPeriodNs(num, den) - TimerPeriodNs(t.num, t.den));
        t.latched = false;
    }
    // Reports completion even when the request was ignored.
    m_Window.Preset(Reg(r.slewStatus), 0);
}

void PtpTimerModel::SetReferenceErrorPpb(double ppb)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const long double h = Host();
    Rebase(h);
    // Timers are brought up to date while the old error still applies, since At derives their
    // period from it.
    for (Timer& t : m_Timers)
        t = At(t, h);
    const long double before = ReferenceHz();
    m_ErrorPpb = ppb;
    const long double after = ReferenceHz();
    // Scaling keeps the ratio set by the registers, and a stopped epoch stays at 0.
    m_Rate = m_Rate * after / before;
    Remember(h);
    // A faster reference shortens the wait for the next tick in proportion.
    for (Timer& t : m_Timers)
        if (t.running)
            t.nextTick = h + (t.nextTick - h) * before / after;
}

PtpTimerModel::Snapshot PtpTimerModel::Now() const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    // One instant serves for the epoch and all counts, so the snapshot is consistent in itself.
    const long double h = Host();
    Snapshot s{};
    s.hostNs = static_cast<int64_t>(h);
    s.epochNs = static_cast<int64_t>(std::floor(Epoch(h)));
    for (unsigned i = 0; i < TIMERS; ++i)
        s.count[i] = Count(i, h);
    return s;
}

int64_t PtpTimerModel::OffsetNs() const
{
    const Snapshot s = Now();
    return s.epochNs - s.hostNs;
}

double PtpTimerModel::EpochRate() const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return static_cast<double>(m_Rate);
}

double PtpTimerModel::TimerHz(unsigned timer) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const Timer& t = m_Timers[timer];
    return t.running ? static_cast<double>(NS_PER_S / TimerPeriodNs(t.num, t.den)) : 0.0;
}

} // namespace SimBoard
