/*
 * Checks each access to a test's register window and passes the good ones to the device model,
 * which keeps its values here through Load and Store. It also builds, on first use, the process's
 * one simulated FPGA window, and hands out that window and its attached model from the same
 * object.
 */
#include "RegisterModel.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "sys/Root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace TestSupport {

// m_Model is declared last, so the map it reaches through this object exists before it and
// outlives it.
RegisterModel::RegisterModel(unsigned size) : m_Size(size), m_Model(*this) {}

bool RegisterModel::Check(unsigned offset)
{
    // The sum is made in 64 bits: in 32 bits, 0xFFFFFFFC + 4 would wrap to 0 and pass.
    if (offset % 4 == 0 && uint64_t{offset} + 4 <= m_Size)
        return true;
    ++m_Faults;
    return false;
}

unsigned RegisterModel::Read(unsigned offset)
{
    return Check(offset) ? m_Model.Read(offset) : 0;
}

void RegisterModel::Write(unsigned offset, unsigned value)
{
    if (Check(offset))
        m_Model.Write(offset, value);
}

unsigned RegisterModel::Load(unsigned offset) const
{
    auto it = m_Registers.find(offset);
    return it == m_Registers.end() ? 0 : it->second;
}

void RegisterModel::Store(unsigned offset, unsigned value)
{
    m_Registers[offset] = value;
}

namespace {

struct SimWindow {
    ::FpgaMemAdapter& window;
    SimBoard::FpgaWindowModel model;

    explicit SimWindow(::FpgaMemAdapter& w) : window(w), model(w.MappedRegisters())
    {
        window.AttachModel(&model);
    }
};

SimWindow& TheSimWindow()
{
    // Never destroyed: the process window outlives every static.
    static SimWindow* sim = [] {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "qrl-simmem-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        const std::string previous = Sys::Root::Get();
        Sys::Root::Set(pattern);
        const bool made = MemDevice::CreateSim();
        ::FpgaMemAdapter& w = ::FpgaMemAdapter::Instance();
        // Restored before the check below, so a throw does not leave the root on the removed
        // directory.
        Sys::Root::Set(previous);
        std::error_code ec;
        fs::remove_all(pattern, ec);
        if (!made || !w.IsValid())
            throw std::runtime_error("the simulated FPGA window could not be mapped");
        return new SimWindow(w);
    }();
    return *sim;
}

} // namespace

::FpgaMemAdapter& SimFpgaWindow()
{
    return TheSimWindow().window;
}

SimBoard::FpgaWindowModel& SimFpgaWindowModel()
{
    return TheSimWindow().model;
}

} // namespace TestSupport
