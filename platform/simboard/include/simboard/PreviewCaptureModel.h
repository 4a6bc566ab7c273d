#pragma once
// The FPGA's preview writer, as a device model on the FPGA window: at each
// request (1, then 0 written to 0x9a12c) it writes the picture its source
// gives into the buffer at the address of 0x9a120 (low) and 0x9a124 (high),
// scaled to the geometry of 0x9a128 (the line stride in bits 15-0, the
// lines in bits 31-16; a line holds the whole groups of 4 pixels of 12
// bytes that fit in the stride), each pixel its Y, Cb and Cr bytes; without
// a picture it writes black. The status register
// (0x9a130) reads busy (bit 0) from the request until the picture is in
// the buffer: the model writes it on a thread of its own with the window
// free, so that a full-size picture does not hold every other device of the
// window up meanwhile. A request while busy is served once the writer is
// done, with the registers as they were at that request. With a version of
// the source's picture, a request for the picture the buffer already holds
// (the same version, buffer and geometry as the last one written) leaves
// the buffer as it is: an idle source's still picture is not drawn again
// every few seconds.

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/PlanarPicture.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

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
    static constexpr unsigned STATUS_BUSY = 0x1;

    // What the writer sees (the picture shown at the output on a receiver,
    // the source's picture on a transmitter), asked for at the size the
    // writer wants; a picture of another size is scaled.
    using Source = std::function<PlanarPicture(unsigned width, unsigned height)>;
    // A number that changes whenever the source's picture may have.
    using Version = std::function<uint64_t()>;

    PreviewCaptureModel(FpgaWindowModel& window, Source source, Version version = nullptr);
    ~PreviewCaptureModel();
    PreviewCaptureModel(const PreviewCaptureModel&) = delete;
    PreviewCaptureModel& operator=(const PreviewCaptureModel&) = delete;

    // The requests served with the picture in the buffer (counted before
    // the status reads not busy).
    unsigned Captures() const { return m_Captures; }

private:
    void Run();
    // Writes the source's picture into the buffer; false when there is no
    // buffer to write.
    bool Capture(uint64_t base, unsigned geometry);

    FpgaWindowModel& m_Window;
    const Source m_Source;
    const Version m_Version;
    // Under the window's lock.
    unsigned m_Request = 0;
    bool m_Pending = false; // a request not yet served
    bool m_Stop = false;
    uint64_t m_Base = 0;     // the buffer and geometry of that request
    unsigned m_Geometry = 0;
    std::condition_variable_any m_Wake; // with the window's lock
    std::atomic<unsigned> m_Captures{0};
    // The writer's own: the buffer's mapping, kept across requests, and what
    // was last drawn into it.
    PhysicalMemoryCache m_Maps{1};
    bool m_Held = false;
    uint64_t m_HeldBase = 0;
    unsigned m_HeldGeometry = 0;
    uint64_t m_HeldVersion = 0;
    std::thread m_Thread;
};

} // namespace SimBoard
