#pragma once
// The FPGA's preview writer, as a device model on the FPGA window: at each
// request (1, then 0 written to 0x9a12c) it writes the picture its source
// gives into the buffer at the address of 0x9a120 (low) and 0x9a124 (high),
// scaled to the geometry of 0x9a128 (the line stride in bits 15-0, the
// lines in bits 31-16; a line holds the whole groups of 4 pixels of 12
// bytes that fit in the stride), each pixel its Y, Cb and Cr bytes; without
// a picture it writes black. The status register
// (0x9a130) reads not busy. The write is done before the request returns
// (under the window's lock, on the requesting thread).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PlanarPicture.h"

#include <functional>

namespace SimBoard {

class PreviewCaptureModel {
public:
    static constexpr unsigned BUFFER_LOW = 0x9a120;
    static constexpr unsigned BUFFER_HIGH = 0x9a124;
    static constexpr unsigned GEOMETRY = 0x9a128;
    static constexpr unsigned REQUEST = 0x9a12c;
    static constexpr unsigned STATUS = 0x9a130;
    static constexpr unsigned BYTES_PER_PIXEL = 3;
    static constexpr unsigned PIXELS_PER_GROUP = 4;

    // What the writer sees (the picture shown at the output on a receiver,
    // the source's picture on a transmitter), asked for at the size the
    // writer wants; a picture of another size is scaled.
    using Source = std::function<PlanarPicture(unsigned width, unsigned height)>;

    PreviewCaptureModel(FpgaWindowModel& window, Source source);
    ~PreviewCaptureModel();
    PreviewCaptureModel(const PreviewCaptureModel&) = delete;
    PreviewCaptureModel& operator=(const PreviewCaptureModel&) = delete;

    unsigned Captures() const { return m_Captures; }

private:
    void Capture();

    FpgaWindowModel& m_Window;
    const Source m_Source;
    unsigned m_Request = 0;
    unsigned m_Captures = 0; // under the window's lock
};

} // namespace SimBoard
