#pragma once
// The FPGA's preview writer, as a device model on the FPGA window: on a
// request (a 1 written to 0x9a12c) it writes one still of the input, the
// moving test picture of the frame the source shows at that moment, into
// the DDR buffer named by 0x9a120/0x9a124 in the geometry of 0x9a128
// (stride in bits 15-0, lines in bits 31-16; the width is the stride's
// whole groups of 4 pixels in 12 bytes), pixel x of line r at bytes
// r * stride + 3x .. 3x + 2 as Y, Cb, Cr, and its busy bits (0x9a130)
// read 0 once it is written. Thread-safe: the request runs under the
// window model's lock.

#include "simboard/FpgaWindowModel.h"
#include "simboard/TestPicture.h"

#include <functional>

namespace SimBoard {

class PreviewCaptureModel {
public:
    static constexpr unsigned BUFFER_LOW_REG = 0x9a120;
    static constexpr unsigned BUFFER_HIGH_REG = 0x9a124;
    static constexpr unsigned GEOMETRY_REG = 0x9a128;
    static constexpr unsigned REQUEST_REG = 0x9a12c;
    static constexpr unsigned STATUS_REG = 0x9a130;

    // The code of the frame the input shows now.
    using Source = std::function<TestPicture::Code()>;

    PreviewCaptureModel(FpgaWindowModel& window, Source source);
    ~PreviewCaptureModel();
    PreviewCaptureModel(const PreviewCaptureModel&) = delete;
    PreviewCaptureModel& operator=(const PreviewCaptureModel&) = delete;

private:
    void Capture();

    FpgaWindowModel& m_Window;
    const Source m_Source;
};

} // namespace SimBoard
