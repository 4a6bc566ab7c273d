/*
 * Simulates a picture capture engine: a falling edge on the request register latches buffer
 * address and geometry, reports busy and wakes a worker thread, which draws the source picture
 * into mapped memory and then clears the status. The worker holds the window's lock except while
 * it draws, so registers stay usable meanwhile. Drawing is skipped when buffer, geometry and
 * version all match the last picture drawn.
 */
#include "simboard/PreviewCaptureModel.h"

#include "simboard/PhysicalMemory.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace SimBoard {

namespace {
// Black in limited-range YUV.
constexpr uint8_t BLACK[3] = {16, 128, 128};
}

PreviewCaptureModel::PreviewCaptureModel(FpgaWindowModel& window, Source source, Version version)
    : m_Window(window), m_Source(std::move(source)), m_Version(std::move(version))
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    // Starts from the present level, so a request already at 1 fires on the next write of 0.
    m_Request = m_Window.Peek(REQUEST);
    m_Window.Preset(STATUS, 0);
    m_Window.OnWrite(REQUEST, [this](unsigned value) {
        const bool falling = m_Request == 1 && value == 0;
        m_Request = value;
        if (!falling)
            return;
        // Latched at the edge: later writes to these registers do not disturb the capture under
        // way.
        m_Base = uint64_t{m_Window.Peek(BUFFER_HIGH)} << 32 | m_Window.Peek(BUFFER_LOW);
        m_Geometry = m_Window.Peek(GEOMETRY);
        m_Pending = true;
        m_Window.Preset(STATUS, STATUS_BUSY);
        m_Wake.notify_all();
    });
    m_Thread = std::thread([this] { Run(); });
}

PreviewCaptureModel::~PreviewCaptureModel()
{
    {
        std::lock_guard<FpgaWindowModel> g(m_Window);
        m_Window.OnWrite(REQUEST, nullptr);
        m_Stop = true;
        m_Wake.notify_all();
    }
    // Joined after the lock is released, because Run needs that lock to see m_Stop.
    m_Thread.join();
}

void PreviewCaptureModel::Run()
{
    std::unique_lock<FpgaWindowModel> hold(m_Window);
    for (;;) {
        m_Wake.wait(hold, [this] { return m_Stop || m_Pending; });
        if (m_Stop)
            return;
        // Cleared before the lock is let go, so a request that arrives during drawing sets it
        // again. Several such requests merge into one capture with the latest values.
        m_Pending = false;
        const uint64_t base = m_Base;
        const unsigned geometry = m_Geometry;
        hold.unlock();
        const bool wrote = Capture(base, geometry);
        hold.lock();
        if (wrote)
            ++m_Captures;
        // Status stays busy when another request is already waiting.
        if (!m_Pending)
            m_Window.Preset(STATUS, 0);
    }
}

bool PreviewCaptureModel::Capture(uint64_t base, unsigned geometry)
{
    const unsigned stride = geometry & 0xffff;
    const unsigned lines = geometry >> 16;
    // Only whole pixel groups count; stride bytes beyond them are left untouched.
    const unsigned width = stride / (PIXELS_PER_GROUP * BYTES_PER_PIXEL) * PIXELS_PER_GROUP;
    if (width == 0 || lines == 0)
        return false;
    const std::shared_ptr<PhysicalMemory> buffer = m_Maps.Map(base, size_t{stride} * lines);
    uint8_t* out = buffer->At(base, size_t{stride} * lines);
    if (!out)
        return false;
    // Read before the picture: a picture newer than its version is drawn
    // again next time, never an older one kept.
    const uint64_t version = m_Version ? m_Version() : 0;
    // Without a version function nothing is known about changes, so every request is drawn.
    if (m_Version && m_Held && base == m_HeldBase && geometry == m_HeldGeometry && version == m_HeldVersion)
        return true;
    // While the buffer is being redrawn it matches no held picture.
    m_Held = false;
    const std::vector<uint8_t> planes = m_Source ? m_Source(width, lines).Convert(PlanarPicture::YUV444_PLANES, width, lines)
                                                 : std::vector<uint8_t>();
    const size_t plane = size_t{width} * lines;
    const uint8_t* const yuv = planes.empty() ? nullptr : planes.data();
    for (size_t row = 0; row < lines; ++row) {
        uint8_t* pixel = out + row * stride;
        for (size_t x = 0; x < width; ++x, pixel += BYTES_PER_PIXEL) {
            // A missing source or a failed conversion paints black, and the capture still
            // succeeds.
            if (!yuv) {
                std::memcpy(pixel, BLACK, BYTES_PER_PIXEL);
                continue;
            }
            const size_t at = row * width + x;
            pixel[0] = yuv[at];
            pixel[1] = yuv[plane + at];
            pixel[2] = yuv[2 * plane + at];
        }
    }
    m_Held = true;
    m_HeldBase = base;
    m_HeldGeometry = geometry;
    m_HeldVersion = version;
    return true;
}

} // namespace SimBoard
