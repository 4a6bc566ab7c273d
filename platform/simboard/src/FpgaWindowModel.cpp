/*
 * Stands in for a window of FPGA registers and keeps a journal of the accesses made through Read
 * and Write. A read is answered by a script, else by a hook, else by the stored register; a write
 * is stored and then handed to its hook. The mutex is recursive, so a hook may use the window
 * again from its own thread.
 */
#include "simboard/FpgaWindowModel.h"

namespace SimBoard {

using Guard = std::lock_guard<std::recursive_mutex>;

FpgaWindowModel::FpgaWindowModel(Registers& registers) : m_Registers(registers) {}

void FpgaWindowModel::lock()
{
    m_Lock.lock();
    // Only the outermost lock() starts a new hold, so nested calls share its number. The depth is
    // touched only while the mutex is held, which is why unlock() lowers it first.
    if (m_Depth++ == 0)
        ++m_Holds;
}

void FpgaWindowModel::unlock()
{
    --m_Depth;
    m_Lock.unlock();
}

void FpgaWindowModel::Record(bool write, unsigned offset, unsigned value)
{
    // Accesses made outside lock()/unlock() are marked with hold 0; the guards inside the methods
    // do not count as holds.
    m_Journal.Add({write, offset, value, m_Depth ? m_Holds : 0});
}

unsigned FpgaWindowModel::Read(unsigned offset)
{
    Guard g(m_Lock);
    unsigned value = m_Registers.Load(offset);
    auto script = m_Scripts.find(offset);
    auto hook = m_ReadHooks.find(offset);
    // A script goes before a hook, which is not called until the script has run out.
    if (script == m_Scripts.end() && hook != m_ReadHooks.end()) {
        ++m_Running;
        value = (*hook->second)(value);
        Ran();
    } else if (script != m_Scripts.end()) {
        // After Script(offset, {1, 2}) two reads give 1 and 2, and the third falls back to the
        // hook or register. Used-up queues are erased, so front() always has an element.
        value = script->second.front();
        script->second.pop_front();
        if (script->second.empty())
            m_Scripts.erase(script);
    }
    Record(false, offset, value);
    return value;
}

void FpgaWindowModel::Write(unsigned offset, unsigned value)
{
    Guard g(m_Lock);
    m_Registers.Store(offset, value);
    // Journalled before the hook runs, so accesses made by the hook follow the write that caused
    // them. In Read they come before it.
    Record(true, offset, value);
    auto hook = m_Hooks.find(offset);
    if (hook != m_Hooks.end()) {
        ++m_Running;
        (*hook->second)(value);
        Ran();
    }
}

unsigned FpgaWindowModel::Peek(unsigned offset) const
{
    Guard g(m_Lock);
    return m_Registers.Load(offset);
}

void FpgaWindowModel::Preset(unsigned offset, unsigned value)
{
    Guard g(m_Lock);
    m_Registers.Store(offset, value);
}

void FpgaWindowModel::Script(unsigned offset, std::vector<unsigned> answers)
{
    Guard g(m_Lock);
    if (answers.empty())
        m_Scripts.erase(offset);
    else
        m_Scripts[offset].assign(answers.begin(), answers.end());
}

void FpgaWindowModel::Ran()
{
    // Hooks can nest through further accesses, so replaced ones are freed only when the outermost
    // has returned.
    if (--m_Running == 0)
        m_Retired.clear();
}

template <typename Hook>
void FpgaWindowModel::Install(std::map<unsigned, std::shared_ptr<const Hook>>& hooks, unsigned offset, Hook hook)
{
    auto old = hooks.find(offset);
    if (old != hooks.end()) {
        // A hook may replace or remove itself (or another) while it runs: the
        // one replaced lives on until no hook runs.
        if (m_Running)
            m_Retired.push_back(std::move(old->second));
        // The old entry has to go first, because emplace leaves an existing key untouched. An
        // empty hook therefore just removes.
        hooks.erase(old);
    }
    if (hook)
        hooks.emplace(offset, std::make_shared<const Hook>(std::move(hook)));
}

void FpgaWindowModel::OnWrite(unsigned offset, WriteHook hook)
{
    Guard g(m_Lock);
    Install(m_Hooks, offset, std::move(hook));
}

void FpgaWindowModel::OnRead(unsigned offset, ReadHook hook)
{
    Guard g(m_Lock);
    Install(m_ReadHooks, offset, std::move(hook));
}

std::vector<FpgaWindowModel::Access> FpgaWindowModel::Journal() const
{
    Guard g(m_Lock);
    return m_Journal.Entries();
}

std::vector<std::pair<unsigned, unsigned>> FpgaWindowModel::Writes() const
{
    Guard g(m_Lock);
    std::vector<std::pair<unsigned, unsigned>> writes;
    for (const Access& a : m_Journal)
        if (a.write)
            writes.emplace_back(a.offset, a.value);
    return writes;
}

std::vector<unsigned> FpgaWindowModel::WritesTo(unsigned offset) const
{
    Guard g(m_Lock);
    std::vector<unsigned> values;
    for (const Access& a : m_Journal)
        if (a.write && a.offset == offset)
            values.push_back(a.value);
    return values;
}

size_t FpgaWindowModel::ReadCount(unsigned offset) const
{
    Guard g(m_Lock);
    size_t n = 0;
    for (const Access& a : m_Journal)
        if (!a.write && a.offset == offset)
            ++n;
    return n;
}

void FpgaWindowModel::ClearJournal()
{
    Guard g(m_Lock);
    m_Journal.Clear();
}

} // namespace SimBoard
