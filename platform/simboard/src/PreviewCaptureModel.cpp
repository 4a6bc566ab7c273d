#include "simboard/PreviewCaptureModel.h"

#include "simboard/PhysicalMemory.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace SimBoard {

namespace {
constexpr uint8_t BLACK[3] = {16, 128, 128};
}

PreviewCaptureModel::PreviewCaptureModel(FpgaWindowModel& window, Source source)
    : m_Window(window), m_Source(std::move(source))
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Request = m_Window.Peek(REQUEST);
    m_Window.Preset(STATUS, 0);
    m_Window.OnWrite(REQUEST, [this](unsigned value) {
        const bool falling = m_Request == 1 && value == 0;
        m_Request = value;
        if (falling)
            Capture();
    });
}

PreviewCaptureModel::~PreviewCaptureModel()
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(REQUEST, nullptr);
}

// Called with the window held.
void PreviewCaptureModel::Capture()
{
    const uint64_t base = uint64_t{m_Window.Peek(BUFFER_HIGH)} << 32 | m_Window.Peek(BUFFER_LOW);
    const unsigned geometry = m_Window.Peek(GEOMETRY);
    const unsigned stride = geometry & 0xffff;
    const unsigned lines = geometry >> 16;
    const unsigned width = stride / (PIXELS_PER_GROUP * BYTES_PER_PIXEL) * PIXELS_PER_GROUP;
    if (width == 0 || lines == 0)
        return;
    PhysicalMemory buffer(base, size_t{stride} * lines);
    uint8_t* out = buffer.At(base, size_t{stride} * lines);
    if (!out)
        return;
    ++m_Captures;
    const std::vector<uint8_t> planes = m_Source ? m_Source(width, lines).Convert(PlanarPicture::YUV444_PLANES, width, lines)
                                                 : std::vector<uint8_t>();
    const size_t plane = size_t{width} * lines;
    const uint8_t* const yuv = planes.empty() ? nullptr : planes.data();
    for (size_t row = 0; row < lines; ++row) {
        uint8_t* pixel = out + row * stride;
        for (size_t x = 0; x < width; ++x, pixel += BYTES_PER_PIXEL) {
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
}

} // namespace SimBoard
