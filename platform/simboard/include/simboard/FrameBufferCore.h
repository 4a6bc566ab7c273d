#pragma once
// What the frame-buffer DMA cores' models share: the control register as
// the driver polls it.

namespace SimBoard::FrameBufferCore {

constexpr unsigned CTRL = 0x00;
constexpr unsigned CTRL_START = 0x01, CTRL_IDLE = 0x04, CTRL_FLUSH = 0x20, CTRL_FLUSH_DONE = 0x40;

// The control register after the driver wrote value: idle while the core is
// not started, flush-done once a flush was asked.
inline unsigned ControlAfterWrite(unsigned value)
{
    const unsigned status = (value & CTRL_START ? 0 : CTRL_IDLE) | (value & CTRL_FLUSH ? CTRL_FLUSH_DONE : 0);
    return (value & ~(CTRL_IDLE | CTRL_FLUSH_DONE)) | status;
}

} // namespace SimBoard::FrameBufferCore
