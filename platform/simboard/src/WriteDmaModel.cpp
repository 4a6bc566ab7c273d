/*
 * Simulates a DMA that writes video frames into memory, driven by the registers the host sets in
 * the FPGA window. Write hooks turn register writes into model state, and a frame then runs from
 * BeginLocked through slices of lines to EndLocked, which reports it in the wrapper's registers.
 * Step and AdvanceLines move it by hand, while RunClock starts a thread that calls Tick. The
 * window's lock guards the frame state, and methods ending in Locked expect the caller to hold it.
 * The clock draws its lines without that lock.
 */
#include "simboard/WriteDmaModel.h"

#include "simboard/FrameBufferCore.h"
#include "simboard/TestPicture.h"
#include "zq/Time.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace SimBoard {

namespace {

using Hold = std::lock_guard<FpgaWindowModel>;

// Core registers (offsets from the core).
using FrameBufferCore::CTRL;
using FrameBufferCore::CTRL_START;
constexpr unsigned WIDTH = 0x10, HEIGHT = 0x18, STRIDE = 0x20, FORMAT = 0x28, PLANE0 = 0x30,
                   PLANE1 = 0x3C;
// Wrapper registers (offsets from the wrapper).
constexpr unsigned RESET = 0x10, ENABLE = 0x18, BUF0 = 0x20, BUF1 = 0x28, SAFE0 = 0x30, SAFE1 = 0x38, READY = 0x40,
                   LATCH = 0x50, NOW = 0x80, BEGIN = 0x88, END = 0x90, LINES = 0xA0, DONE = 0xB0, CLEAR_DONE = 0xB4;

// Memory formats whose chroma has half the lines (Y_UV8_420, Y_UV10_420).
bool Is420(unsigned format)
{
    return format == 19 || format == 23;
}

uint64_t HardwareNowUs()
{
    return ZQ::Time::GetTicks1M() + WriteDmaModel::HW_CLOCK_OFFSET_US;
}

} // namespace

WriteDmaModel::WriteDmaModel(FpgaWindowModel& window) : m_Window(window)
{
    Hold hold(m_Window);
    m_Window.Preset(CORE + CTRL, FrameBufferCore::CTRL_IDLE);
    // The start bit is one of the conditions in RunningLocked, so clearing it abandons the frame
    // in progress, and the notification makes a waiting Tick look again.
    m_Window.OnWrite(CORE + CTRL, [this](unsigned v) {
        m_Window.Preset(CORE + CTRL, FrameBufferCore::ControlAfterWrite(v));
        if (!(v & CTRL_START))
            m_InFrame = false;
        m_Changed.notify_all();
    });
    m_Window.OnWrite(WRAPPER + ENABLE, [this](unsigned v) {
        if (v != 1)
            m_InFrame = false;
        m_Changed.notify_all();
    });
    // A reset drops the latched buffers and the open frame without reporting it done; if the DMA
    // still runs, the next advance begins a new frame.
    m_Window.OnWrite(WRAPPER + RESET, [this](unsigned v) {
        if (v == 1) {
            m_HasPending = false;
            m_InFrame = false;
        }
    });
    // The addresses are copied at the moment of the latch, so later writes to BUF0 or BUF1 have no
    // effect until the next one. Of two latches before a frame begins, the second wins, though
    // both are counted.
    m_Window.OnWrite(WRAPPER + LATCH, [this](unsigned v) {
        if (v == 1) {
            m_Pending = {Address(WRAPPER + BUF0), Address(WRAPPER + BUF1)};
            m_HasPending = true;
            ++m_Latches;
        }
    });
    m_Window.OnWrite(WRAPPER + CLEAR_DONE, [this](unsigned v) {
        if (v == 1)
            m_Window.Preset(WRAPPER + DONE, 0);
    });
}

WriteDmaModel::~WriteDmaModel()
{
    // The clock goes first, with the window unlocked, because its thread needs that lock to finish
    // a tick. The hooks capture this and so must be gone before the model is.
    StopClock();
    Hold hold(m_Window);
    for (unsigned offset : {CORE + CTRL, WRAPPER + ENABLE, WRAPPER + RESET, WRAPPER + LATCH, WRAPPER + CLEAR_DONE})
        m_Window.OnWrite(offset, nullptr);
}

// A 64-bit address lies in two registers, the low word at the given offset and the high word 4
// above it.
uint64_t WriteDmaModel::Address(unsigned lowOffset)
{
    return uint64_t{m_Window.Peek(lowOffset + 4)} << 32 | m_Window.Peek(lowOffset);
}

// Splits microseconds into a nanosecond register and a seconds register 4 above it: 2500000
// becomes 500000000 and 2.
void WriteDmaModel::WriteTime(unsigned nanosecondsOffset, uint64_t us)
{
    m_Window.Preset(WRAPPER + nanosecondsOffset, static_cast<unsigned>(us % 1000000 * 1000));
    m_Window.Preset(WRAPPER + nanosecondsOffset + 4, static_cast<unsigned>(us / 1000000));
}

bool WriteDmaModel::RunningLocked()
{
    return !m_Stalled && m_Window.Peek(WRAPPER + ENABLE) == 1 && (m_Window.Peek(CORE + CTRL) & CTRL_START);
}

void WriteDmaModel::BeginLocked()
{
    // Latched buffers are used for one frame. Without a new latch the safe buffers are taken if
    // the fallback is on; otherwise the plane registers keep their values and the same memory is
    // written again.
    if (m_HasPending || m_SafeFallback) {
        const Planes next = m_HasPending ? m_Pending : Planes{Address(WRAPPER + SAFE0), Address(WRAPPER + SAFE1)};
        m_Window.Preset(CORE + PLANE0, static_cast<unsigned>(next.plane0));
        m_Window.Preset(CORE + PLANE0 + 4, static_cast<unsigned>(next.plane0 >> 32));
        m_Window.Preset(CORE + PLANE1, static_cast<unsigned>(next.plane1));
        m_Window.Preset(CORE + PLANE1 + 4, static_cast<unsigned>(next.plane1 >> 32));
        m_HasPending = false;
    }
    m_Target = {Address(CORE + PLANE0), Address(CORE + PLANE1)};
    // The geometry is read once here, so register writes during a frame count only from the next
    // one.
    m_Width = m_Window.Peek(CORE + WIDTH);
    m_Height = m_Window.Peek(CORE + HEIGHT);
    m_Stride = m_Window.Peek(CORE + STRIDE);
    m_Format = m_Window.Peek(CORE + FORMAT);
    // Dropping the mappings makes TakeLocked map the new planes. The new serial lets
    // AdvanceUnlocked notice that its slice belongs to an earlier frame.
    m_Luma.reset();
    m_Chroma.reset();
    m_Line = 0;
    ++m_Serial;
    m_InFrame = true;
    m_BeginUs = ZQ::Time::GetTicks1M();
    const uint64_t now = m_BeginUs + HW_CLOCK_OFFSET_US;
    WriteTime(BEGIN, now);
    WriteTime(NOW, now);
    m_Window.Preset(WRAPPER + LINES, 0);
}

// Claims the next lines and advances m_Line before they are drawn, so no later call in this frame
// takes them again. The slice carries copies of what Draw needs, which lets Draw run without the
// lock. Its frame number is m_Frames + 1 because m_Frames counts finished frames.
WriteDmaModel::Slice WriteDmaModel::TakeLocked(unsigned lines)
{
    Slice slice;
    slice.first = m_Line;
    slice.last = std::min(m_Height, m_Line + lines);
    slice.serial = m_Serial;
    slice.frame = m_Frames + 1;
    slice.width = m_Width;
    slice.height = m_Height;
    slice.stride = m_Stride;
    slice.format = m_Format;
    slice.planes = m_HasRedirect ? m_Redirect : m_Target;
    const unsigned chromaLines = Is420(m_Format) ? m_Height / 2 : m_Height;
    if (!m_Luma && m_Stride && m_Height) {
        m_Luma = m_Maps.Map(slice.planes.plane0, size_t{m_Stride} * m_Height);
        m_Chroma = m_Maps.Map(slice.planes.plane1, size_t{m_Stride} * chromaLines);
    }
    slice.luma = m_Luma;
    slice.chroma = m_Chroma;
    slice.code = TestPicture::Code{m_Frames + 1, m_BeginUs};
    // The picture is used only if its line fits the stride; otherwise Draw fills the lines with
    // plain bytes, which cannot run past the line.
    slice.picture = m_TestPicture && TestPicture::LineBytes(m_Format, m_Width) <= m_Stride;
    m_Line = slice.last;
    return slice;
}

void WriteDmaModel::Draw(const Slice& s)
{
    for (unsigned line = s.first; line < s.last; ++line) {
        const bool chroma = !Is420(s.format) || line % 2 == 1;
        const unsigned c = Is420(s.format) ? line / 2 : line;
        uint8_t* luma = s.luma ? s.luma->At(s.planes.plane0 + uint64_t{line} * s.stride, s.stride) : nullptr;
        uint8_t* chromaLine =
            chroma && s.chroma ? s.chroma->At(s.planes.plane1 + uint64_t{c} * s.stride, s.stride) : nullptr;
        if (s.picture) {
            if (luma)
                TestPicture::DrawLuma(s.code, s.format, s.width, s.height, line, luma);
            if (chromaLine)
                TestPicture::DrawChroma(s.code, s.format, s.width, s.height, c, chromaLine);
            continue;
        }
        if (luma)
            std::memset(luma, LumaByte(s.frame, line), s.stride);
        if (chromaLine)
            std::memset(chromaLine, ChromaByte(s.frame, c), s.stride);
    }
}

void WriteDmaModel::AdvanceLocked(unsigned lines)
{
    Draw(TakeLocked(lines));
    m_Window.Preset(WRAPPER + LINES, m_Line);
    WriteTime(NOW, HardwareNowUs());
}

// As AdvanceLines, the lines drawn with the window free; the line counter
// rises once they are there, and a frame that ended or began afresh
// meanwhile (a reset, a test's Step) keeps its own count.
bool WriteDmaModel::AdvanceUnlocked(unsigned lines)
{
    Slice slice;
    {
        Hold hold(m_Window);
        if (!RunningLocked())
            return false;
        if (!m_InFrame)
            BeginLocked();
        slice = TakeLocked(lines);
    }
    Draw(slice);
    Hold hold(m_Window);
    if (!m_InFrame || m_Serial != slice.serial)
        return true;
    m_Window.Preset(WRAPPER + LINES, slice.last);
    WriteTime(NOW, HardwareNowUs());
    // Running is checked again because a stall may have been set during the drawing. The frame
    // then stays open with its lines drawn, and the first call after the stall takes an empty
    // slice and ends it here.
    if (slice.last >= m_Height && RunningLocked()) {
        EndLocked();
        BeginLocked();
    }
    return true;
}

void WriteDmaModel::EndLocked()
{
    // Draws what is left of the frame; TakeLocked caps the count at the height, so asking for
    // m_Height is enough even midway.
    AdvanceLocked(m_Height);
    const Planes planes = m_HasRedirect ? m_Redirect : m_Target;
    // A redirect serves one completed frame. It is cleared only after planes is chosen, so READY
    // names the memory really written.
    m_HasRedirect = false;
    const uint64_t now = HardwareNowUs();
    WriteTime(END, now);
    WriteTime(NOW, now);
    m_Window.Preset(WRAPPER + READY, static_cast<unsigned>(planes.plane0));
    m_Window.Preset(WRAPPER + DONE, 1);
    ++m_Frames;
    m_InFrame = false;
}

// Finishes the frame in progress, or a whole new one if none is open, and leaves the next frame
// begun.
bool WriteDmaModel::Step()
{
    Hold hold(m_Window);
    if (!RunningLocked())
        return false;
    if (!m_InFrame)
        BeginLocked();
    EndLocked();
    BeginLocked();
    return true;
}

// Stops at the last line without ending the frame; that is left to Step or the clock.
bool WriteDmaModel::AdvanceLines(unsigned lines)
{
    Hold hold(m_Window);
    if (!RunningLocked())
        return false;
    if (!m_InFrame)
        BeginLocked();
    AdvanceLocked(lines);
    return true;
}

bool WriteDmaModel::Tick()
{
    {
        // While the DMA does not run the clock has nothing to do: it waits
        // for a start (and for its own end) and then begins afresh.
        std::unique_lock<FpgaWindowModel> hold(m_Window);
        if (!RunningLocked()) {
            m_Changed.wait(hold, [this] { return RunningLocked() || ZQ::CThread::StopRequested(); });
            m_NextTickUs = 0;
            return true;
        }
    }
    // Eight ticks a frame, each due a step after the one before; a clock
    // more than a frame late starts afresh instead of catching up.
    const uint64_t step = std::max(1u, m_PeriodUs.load() / 8);
    uint64_t now = ZQ::Time::GetTicks1M();
    if (m_NextTickUs == 0 || now > m_NextTickUs + 8 * step)
        m_NextTickUs = now;
    m_NextTickUs += step;
    // Rounded up so that the sleep does not end early: 1500 microseconds left give 2. The due time
    // advances by whole steps, so the rounding does not add up.
    if (m_NextTickUs > now)
        ZQ::CThread::Sleep(static_cast<unsigned>((m_NextTickUs - now + 999) / 1000));
    unsigned height = 0;
    {
        Hold hold(m_Window);
        height = m_InFrame ? m_Height : m_Window.Peek(CORE + HEIGHT);
    }
    // Rounded up so that eight ticks cover the frame: 1080 lines give 135 a tick, 1082 give 136
    // with a shorter last slice.
    AdvanceUnlocked((height + 7) / 8);
    return true;
}

void WriteDmaModel::RunClock(unsigned periodMs)
{
    StopClock();
    m_PeriodUs = std::max(1u, periodMs) * 1000;
    m_NextTickUs = 0;
    m_Clock = std::make_unique<ZQ::CThread>("QRL-SimCamera", ZQ::CThread::Body(this, &WriteDmaModel::Tick));
    // Taking the lock before notifying keeps the wake-up from falling between Tick's check of its
    // condition and its wait, where it would be lost.
    m_Clock->SetWaker(ZQ::CFunctor<void()>([this] {
        Hold hold(m_Window);
        m_Changed.notify_all();
    }));
    m_Clock->Run();
}

void WriteDmaModel::StopClock()
{
    if (m_Clock) {
        m_Clock->Cancel();
        m_Clock.reset();
    }
}

void WriteDmaModel::SetPeriodUs(unsigned periodUs)
{
    // At least 8, so that an eighth of the period is never zero. A running clock picks the value
    // up at its next tick.
    m_PeriodUs = std::max(8u, periodUs);
}

// Leaves the registers and the open frame untouched, so drawing resumes at the same line once the
// stall is lifted.
void WriteDmaModel::SetStalled(bool stalled)
{
    Hold hold(m_Window);
    m_Stalled = stalled;
    m_Changed.notify_all();
}

void WriteDmaModel::UseTestPicture(bool on)
{
    Hold hold(m_Window);
    m_TestPicture = on;
}

void WriteDmaModel::SetSafeFallback(bool fallback)
{
    Hold hold(m_Window);
    m_SafeFallback = fallback;
}

// Takes effect in the open frame, or in the next if none is open. Dropping the mappings sends the
// remaining lines to the new planes; lines already drawn stay where they are.
void WriteDmaModel::CompleteInto(uint64_t plane0, uint64_t plane1)
{
    Hold hold(m_Window);
    m_Redirect = {plane0, plane1};
    m_HasRedirect = true;
    m_Luma.reset();
    m_Chroma.reset();
}

unsigned WriteDmaModel::FramesDone() const
{
    Hold hold(m_Window);
    return m_Frames;
}

} // namespace SimBoard

namespace SimBoard {

// Gives the same number and begin time that TakeLocked puts into the test picture, so a picture
// can be matched to the frame in progress.
TestPicture::Code WriteDmaModel::Current() const
{
    Hold hold(m_Window);
    return {m_Frames + 1, m_BeginUs};
}

unsigned WriteDmaModel::Latches() const
{
    Hold hold(m_Window);
    return m_Latches;
}

} // namespace SimBoard
