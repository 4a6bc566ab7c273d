#pragma once
// Driver of one of the FPGA's two frame-buffer DMA cores (the Xilinx video
// frame-buffer type): the write core stores the captured video as frames in
// DDR (the encoder's capture path), the read core plays frames from DDR out
// to the video pipeline (the decoder's display path).
//
// Registers are reached by physical address on the FPGA register window.
// Multi-register sequences run under one hold of the window; a side has one
// user (the capture thread or the display path) at a time.

#include "xilinx/xvidc.h"
#include "zq/Uncopyable.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class FrmBuf : private ZQ::CUncopyable {
public:
    // Physical bases of the cores.
    static constexpr unsigned RD_CORE_BASE = 0x80097000;
    static constexpr unsigned WR_CORE_BASE = 0x80098000;
    // Stride alignment of the read side (decoded pictures of the codec
    // unit) and of the write side (pictures the codec unit encodes).
    static constexpr unsigned VCU_DEC_OUT_ALIGN_BYTES = 256;
    static constexpr unsigned VCU_ENC_IN_ALIGN_BYTES = 32;
    // Waits for the core: a read at once, then up to this many, 2 ms apart.
    static constexpr unsigned WAIT_POLLS = 25;
    static constexpr unsigned WAIT_POLL_MS = 2;

    // read: the read core, else the write core; on the FPGA window
    // (FpgaMemAdapter::Instance()) or the given one.
    explicit FrmBuf(bool read);
    FrmBuf(bool read, IMemAdapter& mem);

    // The window offset of a physical register address.
    static unsigned WindowOffset(unsigned physical);
    // A 64-bit DMA address: the low word at the window offset, the high word
    // at the next register.
    static void WriteAddress(IMemAdapter& mem, unsigned offset, uint64_t address);

    // Starts the core, keeping its auto-restart bit.
    void Start();
    // Asks the core to flush and stop; false when it never reports the
    // flush done.
    bool Stop();
    // False when the core never reports idle.
    bool WaitForIdle();
    void EnableInterrupt();
    void SetFormat(XVidC_ColorFormat format, unsigned stride, unsigned width, unsigned height);
    void SetBufAddress(uint64_t plane0, uint64_t plane1);
    // Plane 0 address (low 32 bits) the core works on.
    unsigned GetFrameAddress();
    // Waits for the core to be idle (only warns when it is not), programs
    // the format with the side's stride of the width (or the given stride)
    // and enables the interrupt. Always true.
    bool Configure(XVidC_ColorFormat format, unsigned width, unsigned height);
    bool Configure(XVidC_ColorFormat format, unsigned stride, unsigned width, unsigned height);
    // The frame-done bit of the interrupt status, and its clearing.
    bool IsTransactionDone();
    void ClearInterruptStatus();

    // Bytes of a line of width pixels of a memory format (numbers outside
    // 12 to 39 count 4 bytes a pixel), aligned up to the alignment.
    static unsigned CalculateStride(XVidC_ColorFormat format, unsigned width, unsigned alignment);

private:
    unsigned Read(unsigned offset);
    void Write(unsigned offset, unsigned value);
    // Polls the control register for a bit.
    bool WaitForControl(unsigned bit);

    IMemAdapter& m_Mem;
    const bool m_Read;
    const unsigned m_Base; // window offset of the core
    log4cpp::Category& m_Logger;
};
