#include "RegisterModel.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "sys/Root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace TestSupport {

RegisterModel::RegisterModel(unsigned size) : m_Size(size) {}

void RegisterModel::lock()
{
    m_Lock.lock();
    if (m_Depth++ == 0)
        ++m_Holds;
}

void RegisterModel::unlock()
{
    --m_Depth;
    m_Lock.unlock();
}

bool RegisterModel::Check(unsigned offset)
{
    if (offset % 4 == 0 && uint64_t{offset} + 4 <= m_Size)
        return true;
    ++m_Faults;
    return false;
}

unsigned RegisterModel::Read(unsigned offset)
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (!Check(offset))
        return 0;
    unsigned value = m_Registers[offset];
    auto script = m_Scripts.find(offset);
    if (script != m_Scripts.end() && !script->second.empty()) {
        value = script->second.front();
        script->second.pop_front();
    }
    m_Log.push_back({false, offset, value, m_Depth ? m_Holds : 0});
    return value;
}

void RegisterModel::Write(unsigned offset, unsigned value)
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (!Check(offset))
        return;
    m_Registers[offset] = value;
    m_Log.push_back({true, offset, value, m_Depth ? m_Holds : 0});
    auto hook = m_Hooks.find(offset);
    if (hook != m_Hooks.end())
        hook->second(value);
}

void RegisterModel::Preset(unsigned offset, unsigned value)
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    m_Registers[offset] = value;
}

unsigned RegisterModel::Peek(unsigned offset) const
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Registers.find(offset);
    return it == m_Registers.end() ? 0 : it->second;
}

void RegisterModel::Script(unsigned offset, std::vector<unsigned> answers)
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    m_Scripts[offset].assign(answers.begin(), answers.end());
}

void RegisterModel::OnWrite(unsigned offset, std::function<void(unsigned)> hook)
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    m_Hooks[offset] = std::move(hook);
}

std::vector<RegisterModel::Access> RegisterModel::Log() const
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    return m_Log;
}

std::vector<std::pair<unsigned, unsigned>> RegisterModel::Writes() const
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    std::vector<std::pair<unsigned, unsigned>> writes;
    for (const Access& a : m_Log)
        if (a.write)
            writes.emplace_back(a.offset, a.value);
    return writes;
}

std::vector<unsigned> RegisterModel::WritesTo(unsigned offset) const
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    std::vector<unsigned> values;
    for (const Access& a : m_Log)
        if (a.write && a.offset == offset)
            values.push_back(a.value);
    return values;
}

size_t RegisterModel::ReadCount(unsigned offset) const
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    size_t n = 0;
    for (const Access& a : m_Log)
        if (!a.write && a.offset == offset)
            ++n;
    return n;
}

size_t RegisterModel::Faults() const
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    return m_Faults;
}

void RegisterModel::ClearLog()
{
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    m_Log.clear();
}

::FpgaMemAdapter& SimFpgaWindow()
{
    static ::FpgaMemAdapter& window = [] () -> ::FpgaMemAdapter& {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "qrl-simmem-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        const std::string previous = Sys::Root::Get();
        Sys::Root::Set(pattern);
        const bool made = MemDevice::CreateSim();
        ::FpgaMemAdapter& w = ::FpgaMemAdapter::Instance();
        Sys::Root::Set(previous);
        std::error_code ec;
        fs::remove_all(pattern, ec);
        if (!made || !w.IsValid())
            throw std::runtime_error("the simulated FPGA window could not be mapped");
        return w;
    }();
    return window;
}

} // namespace TestSupport
