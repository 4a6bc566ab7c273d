#include "simboard/PtpTimestampModel.h"

#include <mutex>

namespace SimBoard {

PtpTimestampModel::PtpTimestampModel(FpgaWindowModel& window, unsigned base) : m_Window(window), m_Base(base)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    for (Fifo fifo : {Fifo::Tx, Fifo::Rx}) {
        Queue& q = Of(fifo);
        q.popLevel = m_Window.Peek(Reg(fifo, POP));
        m_Window.OnWrite(Reg(fifo, POP), [this, fifo, &q](unsigned value) {
            const bool edge = q.popLevel == 0 && value != 0;
            q.popLevel = value;
            if (edge)
                Pop(fifo);
        });
        m_Window.OnRead(Reg(fifo, STATUS), [&q](unsigned) {
            const auto level = static_cast<unsigned>(q.records.size());
            return (q.overflow ? STATUS_OVERFLOW : 0) | (level == 0 ? STATUS_EMPTY : 0) | (level << 8);
        });
    }
}

PtpTimestampModel::~PtpTimestampModel()
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    for (Fifo fifo : {Fifo::Tx, Fifo::Rx}) {
        m_Window.OnWrite(Reg(fifo, POP), nullptr);
        m_Window.OnRead(Reg(fifo, STATUS), nullptr);
    }
}

void PtpTimestampModel::Pop(Fifo fifo)
{
    Queue& q = Of(fifo);
    if (!q.records.empty()) {
        const Record r = q.records.front();
        q.records.pop_front();
        const auto& id = r.clockIdentity;
        auto word = [&id](unsigned first) {
            return unsigned{id[first]} << 24 | unsigned{id[first + 1]} << 16 | unsigned{id[first + 2]} << 8 |
                   unsigned{id[first + 3]};
        };
        m_Window.Preset(Reg(fifo, IDENTITY_HIGH), word(0));
        m_Window.Preset(Reg(fifo, IDENTITY_MIDDLE), word(4));
        m_Window.Preset(Reg(fifo, PORT_NUMBER), r.portNumber);
        m_Window.Preset(Reg(fifo, SEQUENCE_ID), r.sequenceId);
        m_Window.Preset(Reg(fifo, MESSAGE_TYPE), r.messageType);
        m_Window.Preset(Reg(fifo, SECONDS), r.seconds);
        m_Window.Preset(Reg(fifo, NANOSECONDS), r.nanoseconds);
    }
    if (q.records.empty())
        q.overflow = false;
}

bool PtpTimestampModel::Push(Fifo fifo, const Record& record)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    if (!(m_Window.Peek(Reg(fifo, CONTROL)) & 1))
        return false;
    Queue& q = Of(fifo);
    if (q.records.size() >= DEPTH) {
        q.overflow = true;
        return false;
    }
    q.records.push_back(record);
    return true;
}

size_t PtpTimestampModel::Level(Fifo fifo) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return Of(fifo).records.size();
}

bool PtpTimestampModel::Overflow(Fifo fifo) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return Of(fifo).overflow;
}

} // namespace SimBoard
