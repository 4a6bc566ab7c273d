/*
 * Drives the block around a DMA core and, through its own FrmBuf, the core itself. Addresses take
 * two routes: SetBufAddress hands the next buffer to the block and latches it, while Start writes
 * the remembered safe planes straight into the core. Progress is polled through the done flag, the
 * ready address and the time stamps. The control and latch inputs that work as pulses are written
 * back to 0 after the 1.
 */
#include "codecs/FrmBufWrapper.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/IMemAdapter.h"
#include "zq/Thread.h"

namespace {

constexpr unsigned REG_RESET = 0x10;
constexpr unsigned REG_OPTIONS = 0x14;
constexpr unsigned REG_ENABLE = 0x18;
// Addresses: the low word, the high word at the next register.
constexpr unsigned REG_BUF_PLANE0 = 0x20;
constexpr unsigned REG_BUF_PLANE1 = 0x28;
constexpr unsigned REG_SAFE_PLANE0 = 0x30;
constexpr unsigned REG_SAFE_PLANE1 = 0x38;
constexpr unsigned REG_READY_FRAME = 0x40;
constexpr unsigned REG_LATCH = 0x50;
constexpr unsigned REG_OUTPUT_ENABLE = 0x54;
constexpr unsigned REG_OUTPUT_DELAY1 = 0x60;
constexpr unsigned REG_OUTPUT_DELAY2 = 0x64;
constexpr unsigned REG_FIFO_DEPTH = 0x6c;
constexpr unsigned REG_TIMER_ENABLE = 0x70;
constexpr unsigned REG_TIMER_PERIOD = 0x74;
constexpr unsigned REG_TIMER_LOAD = 0x78;
constexpr unsigned REG_TIME_NOW = 0x80;         // nanoseconds; seconds at +4
constexpr unsigned REG_TIME_FRAME_BEGIN = 0x88; // nanoseconds; seconds at +4
constexpr unsigned REG_TIME_FRAME_END = 0x90;   // nanoseconds; seconds at +4
constexpr unsigned REG_LINE_COUNT = 0xa0;
constexpr unsigned REG_FRAME_DONE = 0xb0;
constexpr unsigned REG_CLEAR_FRAME_DONE = 0xb4;

constexpr unsigned OPTION_CONVERT_420_BIT = 4;
constexpr unsigned TIMER_PERIOD = 300;

} // namespace

FrmBufWrapper::FrmBufWrapper(bool read) : FrmBufWrapper(read, FpgaMemAdapter::Instance()) {}

FrmBufWrapper::FrmBufWrapper(bool read, IMemAdapter& mem)
    : m_Mem(mem)
    , m_FrmBuf(read, mem)
    , m_Read(read)
    , m_Base(FrmBuf::WindowOffset(read ? RD_WRAPPER_BASE : WR_WRAPPER_BASE))
{
    // Done at construction, so the time stamps have a configured timer before the first frame.
    ConfigureTimer();
}

unsigned FrmBufWrapper::Read(unsigned offset)
{
    return m_Mem.Read(m_Base + offset);
}

void FrmBufWrapper::Write(unsigned offset, unsigned value)
{
    m_Mem.Write(m_Base + offset, value);
}

void FrmBufWrapper::ConfigureTimer()
{
    IMemAdapter::Hold hold(m_Mem);
    Write(REG_TIMER_ENABLE, 1);
    Write(REG_TIMER_PERIOD, TIMER_PERIOD);
    // The load bit is pulsed after the period is written; the leading 0 makes sure there is a
    // rising step even if the bit was left at 1.
    Write(REG_TIMER_LOAD, 0);
    Write(REG_TIMER_LOAD, 1);
    Write(REG_TIMER_LOAD, 0);
}

void FrmBufWrapper::Start()
{
    IMemAdapter::Hold hold(m_Mem);
    Write(REG_ENABLE, 1);
    // SetSafeAddress must have been called before, since both planes are 0 until then. FrmBuf
    // takes its own hold inside this one.
    m_FrmBuf.SetBufAddress(m_SafePlane0, m_SafePlane1);
    m_FrmBuf.Start();
}

void FrmBufWrapper::Stop()
{
    Write(REG_ENABLE, 0);
}

// The pause keeps the reset asserted for at least a millisecond before it is released.
void FrmBufWrapper::Reset()
{
    Write(REG_RESET, 1);
    ZQ::CThread::Sleep(RESET_PAUSE_MS);
    Write(REG_RESET, 0);
}

bool FrmBufWrapper::Configure(XVidC_ColorFormat format, unsigned width, unsigned height)
{
    // The core is asked to flush before the block around it is reset, and only then is the new
    // format programmed.
    m_FrmBuf.Stop();
    Reset();
    return m_FrmBuf.Configure(format, width, height);
}

bool FrmBufWrapper::Configure(XVidC_ColorFormat format, unsigned stride, unsigned width, unsigned height)
{
    m_FrmBuf.Stop();
    Reset();
    return m_FrmBuf.Configure(format, stride, width, height);
}

void FrmBufWrapper::SetBufAddress(uint64_t plane0, uint64_t plane1)
{
    IMemAdapter::Hold hold(m_Mem);
    FrmBuf::WriteAddress(m_Mem, m_Base + REG_BUF_PLANE0, plane0);
    FrmBuf::WriteAddress(m_Mem, m_Base + REG_BUF_PLANE1, plane1);
    // Both planes are fully written before this pulse, so the latch picks up a matching pair of
    // addresses and not half of an old one.
    Write(REG_LATCH, 0);
    Write(REG_LATCH, 1);
    Write(REG_LATCH, 0);
}

void FrmBufWrapper::SetSafeAddress(uint64_t plane0, uint64_t plane1)
{
    {
        IMemAdapter::Hold hold(m_Mem);
        FrmBuf::WriteAddress(m_Mem, m_Base + REG_SAFE_PLANE0, plane0);
        FrmBuf::WriteAddress(m_Mem, m_Base + REG_SAFE_PLANE1, plane1);
    }
    // Kept as well as written, because Start has to load the same planes into the core's own
    // registers.
    m_SafePlane0 = plane0;
    m_SafePlane1 = plane1;
}

void FrmBufWrapper::SetColorFormatConvert(bool convert)
{
    // Changes a single option bit through the helper, in contrast to the whole-word writes
    // elsewhere in this class.
    WriteRegisterBit(m_Mem, m_Base + REG_OPTIONS, OPTION_CONVERT_420_BIT, convert);
}

unsigned FrmBufWrapper::GetCurrenFrameAddress()
{
    return m_FrmBuf.GetFrameAddress();
}

unsigned FrmBufWrapper::GetReadyFrameAddress()
{
    return Read(REG_READY_FRAME);
}

bool FrmBufWrapper::IsReadDone()
{
    return Read(REG_FRAME_DONE) != 0;
}

void FrmBufWrapper::ClearReadDone()
{
    IMemAdapter::Hold hold(m_Mem);
    Write(REG_CLEAR_FRAME_DONE, 1);
    Write(REG_CLEAR_FRAME_DONE, 0);
}

unsigned FrmBufWrapper::GetLineCnt()
{
    return Read(REG_LINE_COUNT);
}

// Expects the seconds in the register after the nanoseconds and reads both under one hold. With 2
// s and 500500 ns the result is 2000000 + 500 = 2000500; the remainder below a microsecond is cut
// off.
uint64_t FrmBufWrapper::ReadTimeUs(unsigned nanosecondsOffset)
{
    IMemAdapter::Hold hold(m_Mem);
    const uint64_t nanoseconds = Read(nanosecondsOffset);
    const uint64_t seconds = Read(nanosecondsOffset + 4);
    return seconds * 1000000 + nanoseconds / 1000;
}

uint64_t FrmBufWrapper::GetTimeUsTicks()
{
    return ReadTimeUs(REG_TIME_NOW);
}

uint64_t FrmBufWrapper::GetFrameBeginTimeStamp()
{
    return ReadTimeUs(REG_TIME_FRAME_BEGIN);
}

uint64_t FrmBufWrapper::GetFrameEndTimeStamp()
{
    return ReadTimeUs(REG_TIME_FRAME_END);
}

void FrmBufWrapper::ConfigureRdDelay(unsigned first, unsigned second)
{
    // On the write side the call returns without touching a register, so shared code may call it
    // for either side.
    if (!m_Read)
        return;
    IMemAdapter::Hold hold(m_Mem);
    Write(REG_OUTPUT_DELAY1, first);
    Write(REG_OUTPUT_DELAY2, second);
}

void FrmBufWrapper::ConfigureFifoDepth(unsigned first, unsigned second)
{
    if (!m_Read)
        return;
    // Two depths share one word, 8 bits each: 0x10 and 0x20 give 0x2010. Larger values lose their
    // upper bits, so 300 would arrive as 44.
    Write(REG_FIFO_DEPTH, (first & 0xff) | (second & 0xff) << 8);
}

void FrmBufWrapper::EnableRdOuput(bool enable)
{
    if (!m_Read)
        return;
    Write(REG_OUTPUT_ENABLE, enable ? 1 : 0);
}
