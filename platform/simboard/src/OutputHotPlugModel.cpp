/*
 * Keeps an event count in the low byte of a window register: Count adds to it, and writing 1 to
 * CLEAR zeroes it, both leaving the upper bits alone.
 */
#include "simboard/OutputHotPlugModel.h"

#include <mutex>

namespace SimBoard {

namespace {
constexpr unsigned COUNT_MASK = 0xFF;
}

OutputHotPlugModel::OutputHotPlugModel(FpgaWindowModel& window) : m_Window(window)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(CLEAR, [this](unsigned value) {
        if (value == 1)
            m_Window.Preset(COUNT, m_Window.Peek(COUNT) & ~COUNT_MASK);
    });
}

OutputHotPlugModel::~OutputHotPlugModel()
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(CLEAR, nullptr);
}

void OutputHotPlugModel::Count(unsigned events)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const unsigned reg = m_Window.Peek(COUNT);
    // The byte wraps without a carry into the upper bits: 0xFE plus 3 events gives 0x01.
    m_Window.Preset(COUNT, (reg & ~COUNT_MASK) | ((reg + events) & COUNT_MASK));
}

unsigned OutputHotPlugModel::Value() const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return m_Window.Peek(COUNT) & COUNT_MASK;
}

} // namespace SimBoard
