/*
 * Plays the consumer of a byte ring in physical memory. Register writes enable it or announce a
 * new write position; it then hands the bytes between the two positions to a file or callback and
 * publishes its new read position, which Step also does on demand. The window serves as the lock
 * for all state, and its write hooks take no lock themselves, so whoever fires them must hold it.
 */
#include "simboard/StreamRingReaderModel.h"

#include <log4cpp/Category.hh>

#include <mutex>
#include <utility>

namespace SimBoard {

using Hold = std::lock_guard<FpgaWindowModel>;

StreamRingReaderModel::StreamRingReaderModel(FpgaWindowModel& window, const std::string& sink) : m_Window(window)
{
    if (!m_Sink.Open(sink, ZQ::CFile::MODE_WRITE_TRUNCATE))
        log4cpp::Category::getInstance("qrl.simboard.ring").error("cannot open the ring sink %s", sink.c_str());
    Attach();
}

StreamRingReaderModel::StreamRingReaderModel(FpgaWindowModel& window, Sink sink)
    : m_Window(window), m_SinkFunction(std::move(sink))
{
    Attach();
}

void StreamRingReaderModel::Attach()
{
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, [this](unsigned value) { OnEnable(value); });
    m_Window.OnWrite(WRITE_POS_REG, [this](unsigned) { ReadLocked(); });
    // The register may have been set before the hooks existed, and then no write would report it.
    if (m_Window.Peek(ENABLE_REG) == 1)
        OnEnable(1);
}

StreamRingReaderModel::~StreamRingReaderModel()
{
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, nullptr);
    m_Window.OnWrite(WRITE_POS_REG, nullptr);
}

void StreamRingReaderModel::OnEnable(unsigned value)
{
    m_Enabled = value == 1;
    if (!m_Enabled) {
        m_Window.Preset(READ_POS_REG, 0);
        return;
    }
    const uint64_t base = uint64_t{m_Window.Peek(BASE_HIGH_REG)} << 32 | m_Window.Peek(BASE_LOW_REG);
    const size_t size = m_Window.Peek(SIZE_REG);
    // The mapping outlives a disable and is rebuilt only when base or size changed; size zero
    // leaves no ring, so ReadLocked never divides by zero.
    if (!m_Ring || m_Ring->Base() != base || m_Ring->Size() != size)
        m_Ring = size ? std::make_unique<PhysicalMemory>(base, size) : nullptr;
}

bool StreamRingReaderModel::Step()
{
    Hold hold(m_Window);
    return ReadLocked();
}

bool StreamRingReaderModel::ReadLocked()
{
    if (!m_Enabled || m_Stalled || !m_Ring || !m_Ring->IsMapped())
        return false;
    const uint64_t size = m_Ring->Size();
    const uint64_t r = m_Window.Peek(READ_POS_REG) % size;
    const uint64_t w = m_Window.Peek(WRITE_POS_REG) % size;
    // Equal positions mean empty, so the producer must keep at least one byte free.
    if (r == w)
        return false;
    const uint8_t* ring = m_Ring->At(m_Ring->Base(), size);
    // With size 100, r = 90 and w = 10, ten bytes come from offset 90 and ten from the start, and
    // the count grows by (10 + 100 - 90) % 100 = 20.
    if (w > r) {
        Write(ring + r, w - r);
    } else {
        Write(ring + r, size - r);
        Write(ring, w);
    }
    m_BytesRead += (w + size - r) % size;
    m_Window.Preset(READ_POS_REG, static_cast<unsigned>(w));
    return true;
}

void StreamRingReaderModel::Write(const uint8_t* data, size_t size)
{
    if (m_SinkFunction)
        m_SinkFunction(data, size);
    else
        m_Sink.Write(data, size);
}

void StreamRingReaderModel::SetStalled(bool stalled)
{
    Hold hold(m_Window);
    m_Stalled = stalled;
}

uint64_t StreamRingReaderModel::BytesRead() const
{
    Hold hold(m_Window);
    return m_BytesRead;
}

} // namespace SimBoard
