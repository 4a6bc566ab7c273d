/*
 * Routes register accesses and holds of the FPGA window to the mapped memory or, while one is
 * attached, to the window model. The same mutex guards the accesses, the model pointer and the
 * shared switch flags.
 */
#include "hal/FpgaMemAdapter.h"

FpgaMemAdapter& FpgaMemAdapter::Instance()
{
    static FpgaMemAdapter instance;
    return instance;
}

FpgaMemAdapter::FpgaMemAdapter() : MemAdapter(FPGA_BASE, FPGA_SIZE) {}

// Single accesses take the window's mutex only: the model counts the holds
// callers take, not the accesses inside them.
unsigned FpgaMemAdapter::Read(unsigned offset)
{
    ZQ::CAutoLock g(m_Mutex);
    // The offset is checked before the model sees it; a refused one reads as 0.
    if (m_Model)
        return Register(offset, "Read") ? m_Model->Read(offset) : 0;
    return MemAdapter::Read(offset);
}

void FpgaMemAdapter::Write(unsigned offset, unsigned value)
{
    ZQ::CAutoLock g(m_Mutex);
    if (!m_Model)
        MemAdapter::Write(offset, value);
    else if (Register(offset, "Write"))
        m_Model->Write(offset, value);
}

void FpgaMemAdapter::lock()
{
    m_Mutex.lock();
    // The model is locked after the mutex, which guards the pointer, and unlocked before it.
    if (m_Model)
        m_Model->lock();
}

void FpgaMemAdapter::unlock()
{
    if (m_Model)
        m_Model->unlock();
    m_Mutex.unlock();
}

SimBoard::FpgaWindowModel* FpgaMemAdapter::AttachModel(SimBoard::FpgaWindowModel* model)
{
    ZQ::CAutoLock g(m_Mutex);
    // Swapping inside a hold would make unlock() release a model that was never locked.
    SimBoard::FpgaWindowModel* previous = m_Model;
    m_Model = model;
    return previous;
}

bool FpgaMemAdapter::IsValid() const
{
    return MemAdapter::IsValid();
}

void FpgaMemAdapter::WriteBitField(unsigned offset, unsigned bit, bool value)
{
    WriteRegisterBit(*this, offset, bit, value);
}

void FpgaMemAdapter::RegisterCommonSwitchReg(unsigned offset, const std::string& owner, bool defaultValue)
{
    Hold hold(*this);
    m_Switches.Register(offset, owner, defaultValue);
}

void FpgaMemAdapter::WriteCommonSwitchReg(unsigned offset, const std::string& owner, bool flag)
{
    Hold hold(*this);
    // The hold spans update and write, so the register cannot end up with an older combination of
    // flags.
    if (auto value = m_Switches.Update(offset, owner, flag))
        Write(offset, *value ? 1u : 0u);
}
