/*
 * Programs one frame-buffer DMA core through its registers, with the read or write core picked
 * once at construction through the base offset. Configure waits for idle, sets the geometry and
 * leaves the core stopped; plane addresses and Start follow. Completion is seen by polling the
 * interrupt status, which the user then clears. Register sequences take a hold of the window,
 * while the waits poll without one.
 */
#include "codecs/FrmBuf.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/IMemAdapter.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <iterator>

namespace {

constexpr unsigned REG_CONTROL = 0x00;
constexpr unsigned REG_GLOBAL_IRQ_ENABLE = 0x04;
constexpr unsigned REG_IRQ_ENABLE = 0x08;
constexpr unsigned REG_IRQ_STATUS = 0x0c;
constexpr unsigned REG_WIDTH = 0x10;
constexpr unsigned REG_HEIGHT = 0x18;
constexpr unsigned REG_STRIDE = 0x20;
constexpr unsigned REG_FORMAT = 0x28;
constexpr unsigned REG_PLANE0 = 0x30; // low word; high word at 0x34
constexpr unsigned REG_PLANE1 = 0x3c; // low word; high word at 0x40

constexpr unsigned CONTROL_START = 1u << 0;
constexpr unsigned CONTROL_IDLE = 1u << 2;
constexpr unsigned CONTROL_FLUSH = 1u << 5;
constexpr unsigned CONTROL_FLUSH_DONE = 1u << 6;
constexpr unsigned CONTROL_AUTO_RESTART = 1u << 7;
constexpr unsigned IRQ_FRAME_DONE = 1u << 0;

// Bytes per pixel of the memory formats FIRST_FORMAT to 39, as fractions.
struct BytesPerPixel {
    unsigned numerator, denominator;
};
// Index 0 of the table stands for this format, so entries must stay in format order without gaps;
// its 28 entries cover 12 to 39.
constexpr unsigned FIRST_FORMAT = 12;
constexpr BytesPerPixel BYTES_PER_PIXEL[] = {
    {2, 1},                                 // 12
    {4, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}, // 13-17
    {1, 1}, {1, 1},                         // 18-19
    {3, 1}, {3, 1},                         // 20-21
    {4, 3}, {4, 3},                         // 22-23
    {1, 1},                                 // 24
    {4, 3},                                 // 25
    {4, 1}, {4, 1},                         // 26-27
    {2, 1},                                 // 28
    {3, 1},                                 // 29
    {5, 1}, {5, 1},                         // 30-31
    {3, 2}, {3, 2}, {3, 2},                 // 32-34
    {6, 1}, {6, 1},                         // 35-36
    {2, 1}, {2, 1}, {2, 1},                 // 37-39
};
constexpr BytesPerPixel OTHER_FORMAT = {4, 1};

BytesPerPixel GetBytesPerPixel(unsigned format)
{
    // One comparison thus covers both ends: format 10 wraps to 4294967294 and format 40 gives 28,
    // and both fall to OTHER_FORMAT.
    const unsigned index = format - FIRST_FORMAT; // wraps below the first
    return index < std::size(BYTES_PER_PIXEL) ? BYTES_PER_PIXEL[index] : OTHER_FORMAT;
}

} // namespace

FrmBuf::FrmBuf(bool read) : FrmBuf(read, FpgaMemAdapter::Instance()) {}

FrmBuf::FrmBuf(bool read, IMemAdapter& mem)
    : m_Mem(mem)
    , m_Read(read)
    , m_Base(WindowOffset(read ? RD_CORE_BASE : WR_CORE_BASE))
    , m_Logger(log4cpp::Category::getInstance("qrl.vcufrmbuf"))
{
}

unsigned FrmBuf::WindowOffset(unsigned physical)
{
    return physical - FpgaMemAdapter::FPGA_BASE;
}

// Takes a window offset that already includes the core's base. Callers may hold the window
// already, so Hold has to allow nesting. Address 0x123456780 is written as 0x23456780, then 0x1.
void FrmBuf::WriteAddress(IMemAdapter& mem, unsigned offset, uint64_t address)
{
    IMemAdapter::Hold hold(mem);
    mem.Write(offset, static_cast<uint32_t>(address));
    mem.Write(offset + 4, static_cast<uint32_t>(address >> 32));
}

unsigned FrmBuf::Read(unsigned offset)
{
    return m_Mem.Read(m_Base + offset);
}

void FrmBuf::Write(unsigned offset, unsigned value)
{
    m_Mem.Write(m_Base + offset, value);
}

void FrmBuf::Start()
{
    IMemAdapter::Hold hold(m_Mem);
    // Masking with the auto-restart bit also drops a flush request left by Stop.
    Write(REG_CONTROL, (Read(REG_CONTROL) & CONTROL_AUTO_RESTART) | CONTROL_START);
}

bool FrmBuf::Stop()
{
    {
        IMemAdapter::Hold hold(m_Mem);
        // Clears start and auto-restart before the flush is requested. The hold ends before the
        // wait, so the window is not blocked while polling.
        Write(REG_CONTROL, 0);
        Write(REG_CONTROL, CONTROL_FLUSH);
    }
    return WaitForControl(CONTROL_FLUSH_DONE);
}

bool FrmBuf::WaitForIdle()
{
    return WaitForControl(CONTROL_IDLE);
}

// Reads up to 26 times, sleeping before each read but the first, so a failure takes at least 50
// ms.
bool FrmBuf::WaitForControl(unsigned bit)
{
    if (Read(REG_CONTROL) & bit)
        return true;
    for (unsigned poll = 0; poll < WAIT_POLLS; ++poll) {
        ZQ::CThread::Sleep(WAIT_POLL_MS);
        if (Read(REG_CONTROL) & bit)
            return true;
    }
    return false;
}

void FrmBuf::EnableInterrupt()
{
    IMemAdapter::Hold hold(m_Mem);
    Write(REG_IRQ_ENABLE, 1);
    Write(REG_GLOBAL_IRQ_ENABLE, 1);
    // Clears all control bits, auto-restart included, so the core needs Start after this.
    Write(REG_CONTROL, 0);
}

void FrmBuf::SetFormat(XVidC_ColorFormat format, unsigned stride, unsigned width, unsigned height)
{
    m_Logger.debug("set format: format %d, stride %u, width %u, height %u", static_cast<int>(format), stride, width,
        height);
    IMemAdapter::Hold hold(m_Mem);
    Write(REG_WIDTH, width);
    Write(REG_HEIGHT, height);
    Write(REG_STRIDE, stride);
    Write(REG_FORMAT, static_cast<unsigned>(format));
}

void FrmBuf::SetBufAddress(uint64_t plane0, uint64_t plane1)
{
    IMemAdapter::Hold hold(m_Mem);
    WriteAddress(m_Mem, m_Base + REG_PLANE0, plane0);
    WriteAddress(m_Mem, m_Base + REG_PLANE1, plane1);
}

unsigned FrmBuf::GetFrameAddress()
{
    return Read(REG_PLANE0);
}

bool FrmBuf::Configure(XVidC_ColorFormat format, unsigned width, unsigned height)
{
    // The default stride depends on the side: the same width can give a longer line on the read
    // core than on the write core.
    const unsigned alignment = m_Read ? VCU_DEC_OUT_ALIGN_BYTES : VCU_ENC_IN_ALIGN_BYTES;
    return Configure(format, CalculateStride(format, width, alignment), width, height);
}

bool FrmBuf::Configure(XVidC_ColorFormat format, unsigned stride, unsigned width, unsigned height)
{
    if (!WaitForIdle())
        m_Logger.warn("%s WaitForIdle failed\n", __func__);
    SetFormat(format, stride, width, height);
    EnableInterrupt();
    return true;
}

bool FrmBuf::IsTransactionDone()
{
    return (Read(REG_IRQ_STATUS) & IRQ_FRAME_DONE) != 0;
}

void FrmBuf::ClearInterruptStatus()
{
    // The done bit is acknowledged by writing 1 to it, not 0.
    Write(REG_IRQ_STATUS, IRQ_FRAME_DONE);
}

unsigned FrmBuf::CalculateStride(XVidC_ColorFormat format, unsigned width, unsigned alignment)
{
    const BytesPerPixel bytes = GetBytesPerPixel(static_cast<unsigned>(format));
    // 64-bit and multiplied before dividing, so large widths do not overflow and fractions lose
    // less: 1000 pixels at 4/3 give 1333 bytes.
    const uint64_t line = uint64_t{width} * bytes.numerator / bytes.denominator;
    if (alignment == 0)
        return static_cast<unsigned>(line);
    // Rounds up to a multiple: 1920 pixels at 3 bytes are 5760, which becomes 5888 for alignment
    // 256 and stays 5760 for 32.
    return static_cast<unsigned>((line + alignment - 1) / alignment * alignment);
}
