#include "hal/FpgaMemAdapter.h"

FpgaMemAdapter& FpgaMemAdapter::Instance()
{
    static FpgaMemAdapter instance;
    return instance;
}

FpgaMemAdapter::FpgaMemAdapter() : MemAdapter(FPGA_BASE, FPGA_SIZE) {}

unsigned FpgaMemAdapter::Read(unsigned offset)
{
    Hold hold(*this);
    return MemAdapter::Read(offset);
}

void FpgaMemAdapter::Write(unsigned offset, unsigned value)
{
    Hold hold(*this);
    MemAdapter::Write(offset, value);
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
    if (auto value = m_Switches.Update(offset, owner, flag))
        Write(offset, *value ? 1u : 0u);
}
