#pragma once
// Driver of the FPGA block around one frame-buffer DMA core: double
// buffering by address latching, a safe fallback area, frame time stamps,
// the line counter, the frame-done flag, 4:2:2-to-4:2:0 conversion (write
// side) and output delay, FIFO depth and output enable (read side). Owns
// the FrmBuf of its side.
//
// Frame hand-over: configure the format, set the safe addresses, set the
// first buffer's addresses, clear the done flag and start (Start leaves the
// safe planes in the core). Per frame, latch the next buffer's addresses
// while the current frame is in progress, wait for the done flag, read the
// ready address (the buffer that completed) and clear the flag. Latched
// addresses take effect with the next frame that begins after the latch.
//
// One user per side (the capture thread or the display path); sequences run
// under one hold of the window.

#include "codecs/FrmBuf.h"
#include "xilinx/xvidc.h"
#include "zq/Uncopyable.h"

#include <cstdint>

class IMemAdapter;

class FrmBufWrapper : private ZQ::CUncopyable {
public:
    // Physical bases of the wrapper blocks.
    static constexpr unsigned RD_WRAPPER_BASE = 0x80097100;
    static constexpr unsigned WR_WRAPPER_BASE = 0x80098100;
    static constexpr unsigned RESET_PAUSE_MS = 1;

    // read: the read side, else the write side; on the FPGA window
    // (FpgaMemAdapter::Instance()) or the given one. Sets up the time-stamp
    // timer.
    explicit FrmBufWrapper(bool read);
    FrmBufWrapper(bool read, IMemAdapter& mem);

    // Enables the block, loads the safe planes into the core and starts it.
    void Start();
    // Disables the block; the core keeps its state.
    void Stop();
    // Stops the core, resets the block and configures the core (FrmBuf).
    bool Configure(XVidC_ColorFormat format, unsigned width, unsigned height);
    bool Configure(XVidC_ColorFormat format, unsigned stride, unsigned width, unsigned height);
    // The buffer of the next frame, latched into the core.
    void SetBufAddress(uint64_t plane0, uint64_t plane1);
    // The fallback area, remembered for Start.
    void SetSafeAddress(uint64_t plane0, uint64_t plane1);
    // Write side: convert 4:2:2 input to 4:2:0.
    void SetColorFormatConvert(bool convert);
    // Plane 0 address of the frame in progress, and of the last completed one.
    unsigned GetCurrenFrameAddress();
    unsigned GetReadyFrameAddress();
    bool IsReadDone();
    void ClearReadDone();
    unsigned GetLineCnt();
    // The block's clock, the beginning of the current frame and the end of
    // the last one, in microseconds.
    uint64_t GetTimeUsTicks();
    uint64_t GetFrameBeginTimeStamp();
    uint64_t GetFrameEndTimeStamp();
    // Read side only; the write side writes nothing.
    void ConfigureRdDelay(unsigned first, unsigned second);
    void ConfigureFifoDepth(unsigned first, unsigned second);
    void EnableRdOuput(bool enable);

private:
    void ConfigureTimer();
    void Reset();
    // A time as nanoseconds within the second and seconds, in microseconds.
    uint64_t ReadTimeUs(unsigned nanosecondsOffset);
    unsigned Read(unsigned offset);
    void Write(unsigned offset, unsigned value);

    IMemAdapter& m_Mem;
    FrmBuf m_FrmBuf;
    const bool m_Read;
    const unsigned m_Base; // window offset of the block
    uint64_t m_SafePlane0 = 0;
    uint64_t m_SafePlane1 = 0;
};
