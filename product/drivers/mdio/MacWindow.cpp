/*
 * Gives register access to a MAC block as an IMemAdapter, so callers need not know whether a
 * simulated model or physical memory is behind it. Open decides this on each call.
 */
#include "mdio/MacWindow.h"

#include "hal/MemAdapter.h"
#include "simboard/MacBlocks.h"
#include "sys/Backend.h"

#include <log4cpp/Category.hh>

#include <memory>

namespace MacWindow {

namespace {

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("quorlin.macwindow");
}

// A simulated MAC block seen through a window of the requested size.
class SimMacWindow : public IMemAdapter {
public:
    // Capping the size at the model's block keeps each accepted offset inside the model. The model
    // is held by reference and must outlive the window.
    SimMacWindow(SimBoard::MacMdioModel& model, unsigned base, unsigned size)
        : m_Model(model), m_Base(base), m_Size(size < SimBoard::MacMdioModel::BLOCK_SIZE
                                                   ? size : SimBoard::MacMdioModel::BLOCK_SIZE) {}

    using IMemAdapter::Read;
    using IMemAdapter::Write;
    // A refused read returns 0, and a refused write is dropped; both are logged.
    unsigned Read(unsigned offset) override
    {
        return Check(offset, "Read") ? m_Model.Read(offset) : 0;
    }
    void Write(unsigned offset, unsigned value) override
    {
        if (Check(offset, "Write"))
            m_Model.Write(offset, value);
    }
    bool IsValid() const override { return true; }

private:
    bool Check(unsigned offset, const char* what) const
    {
        // Testing for at least 4 bytes first keeps the subtraction from wrapping. With 4096 bytes,
        // offset 4092 is the last one accepted.
        if (offset % 4 == 0 && m_Size >= 4 && offset <= m_Size - 4)
            return true;
        Logger().error("%s offset 0x%x refused: outside the window of 0x%x bytes at 0x%x or not aligned", what,
                       offset, m_Size, m_Base);
        return false;
    }

    SimBoard::MacMdioModel& m_Model;
    const unsigned m_Base;
    const unsigned m_Size;
};

} // namespace

ZQ::CPtrRef<IMemAdapter> Open(unsigned physicalBase, unsigned size)
{
    if (Sys::IsSimulated()) {
        if (SimBoard::MacMdioModel* model = SimBoard::MacBlocks::Find(physicalBase))
            return std::make_shared<SimMacWindow>(*model, physicalBase, size);
        Logger().error("%s() no simulated MAC block at 0x%x", __func__, physicalBase);
    }
    return std::make_shared<MemAdapter>(physicalBase, size);
}

} // namespace MacWindow
