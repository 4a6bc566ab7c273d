#include "simboard/PreviewCaptureModel.h"

#include "simboard/PhysicalMemory.h"

#include <mutex>
#include <utility>

namespace SimBoard {

PreviewCaptureModel::PreviewCaptureModel(FpgaWindowModel& window, Source source)
    : m_Window(window), m_Source(std::move(source))
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    m_Window.OnWrite(REQUEST_REG, [this](unsigned value) {
        if (value == 1)
            Capture();
    });
}

PreviewCaptureModel::~PreviewCaptureModel()
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    m_Window.OnWrite(REQUEST_REG, nullptr);
}

void PreviewCaptureModel::Capture()
{
    const unsigned geometry = m_Window.Peek(GEOMETRY_REG);
    const unsigned stride = geometry & 0xffff;
    const unsigned height = geometry >> 16;
    const unsigned width = stride / 12 * 4;
    const uint64_t base = uint64_t{m_Window.Peek(BUFFER_HIGH_REG)} << 32 | m_Window.Peek(BUFFER_LOW_REG);
    m_Window.Preset(STATUS_REG, 0);
    if (!width || !height)
        return;
    PhysicalMemory buffer(base, size_t{stride} * height);
    uint8_t* bytes = buffer.At(base, size_t{stride} * height);
    if (!bytes)
        return;
    const TestPicture::Code code = m_Source();
    for (unsigned y = 0; y < height; ++y) {
        uint8_t* line = bytes + size_t{y} * stride;
        for (unsigned x = 0; x < width; ++x) {
            const TestPicture::Yuv p = TestPicture::Pixel(code, width, height, x, y);
            line[3 * x] = p.y;
            line[3 * x + 1] = p.u;
            line[3 * x + 2] = p.v;
        }
    }
}

} // namespace SimBoard
