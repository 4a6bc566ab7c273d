/*
 * Adds to RegisterChip what the Lontium models share: an identity in registers, a reset line, and
 * a flash behind registers of one page. Derived chips override the hooks AfterWrite, IsPort,
 * ReadPort and OnRestart and pass on to this class what it handles. The hooks use Reg without
 * locking, so they must run with m_Lock held.
 */
#include "simboard/LontiumChip.h"

namespace SimBoard {

namespace {
constexpr uint8_t FLASH_TRANSFER_MODE = 0x5E;
constexpr uint8_t FLASH_COMMAND = 0x5A;
constexpr uint8_t FLASH_ADDRESS_HIGH = 0x5B;
constexpr uint8_t FLASH_ADDRESS_MID = 0x5C;
constexpr uint8_t FLASH_ADDRESS_LOW = 0x5D;
constexpr uint8_t FLASH_WRITE_PORT = 0x59;
constexpr uint8_t FLASH_READ_PORT = 0x5F;
} // namespace

LontiumChip::LontiumChip(const std::string& name, uint8_t defaultPage, uint8_t identityPage,
                         const std::vector<uint8_t>& identity, uint8_t flashPage)
    : RegisterChip(name, defaultPage)
    , m_IdentityPage(identityPage)
    , m_FlashPage(flashPage)
    , m_IdentityLength(identity.size())
{
    SetAccessWindow(WINDOW_REGISTER);
    SetChipId(identity);
}

void LontiumChip::SetChipId(const std::vector<uint8_t>& identity)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // A shorter identity leaves old bytes behind it in the registers; ChipId stops at this length
    // and does not return them.
    m_IdentityLength = identity.size();
    for (size_t i = 0; i < identity.size(); ++i)
        Reg(m_IdentityPage, static_cast<uint8_t>(i)) = identity[i];
}

std::vector<uint8_t> LontiumChip::ChipId() const
{
    std::vector<uint8_t> id;
    for (size_t i = 0; i < m_IdentityLength; ++i)
        id.push_back(Get(m_IdentityPage, static_cast<uint8_t>(i)));
    return id;
}

void LontiumChip::SetResetLine(bool high)
{
    std::lock_guard<std::mutex> g(m_Lock);
    const auto now = std::chrono::steady_clock::now();
    if (!high) {
        // Only the change to low starts the clock; setting low again does not shorten the measured
        // time.
        if (!m_InReset)
            m_ResetSince = now;
        m_InReset = true;
        return;
    }
    if (!m_InReset)
        return;
    m_InReset = false;
    // A pulse that is too short wakes the chip again but does not restart it, and RestartCount
    // stays the same.
    if (now - m_ResetSince < std::chrono::milliseconds(MIN_RESET_MS))
        return;
    ++m_Restarts;
    RestartLocked();
    // Runs after RestartLocked, so the values a derived chip sets here are the ones that stand.
    OnRestart();
}

bool LontiumChip::HeldInReset() const
{
    return m_InReset;
}

unsigned LontiumChip::RestartCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Restarts;
}

bool LontiumChip::OnWrite(const uint8_t* data, size_t length)
{
    // Refused while in reset; I2cBus turns the false into -ENXIO, as for an absent device.
    return !m_InReset && RegisterChip::OnWrite(data, length);
}

bool LontiumChip::OnRead(uint8_t* data, size_t length)
{
    return !m_InReset && RegisterChip::OnRead(data, length);
}

void LontiumChip::OnRestart() {}

void LontiumChip::AfterWrite(uint8_t page, uint8_t reg, uint8_t value)
{
    if (page != m_FlashPage)
        return;
    auto fault = [this](const std::string& text) { Fault(text); };
    if (reg == FLASH_WRITE_PORT) {
        m_Flash.PushData(value, fault);
    } else if (reg == FLASH_COMMAND) {
        // The write to FLASH_COMMAND sets off the command, so the address and mode must be in
        // their registers by then. Bytes 01, 23, 45 make 0x012345.
        const uint32_t address = static_cast<uint32_t>(Reg(page, FLASH_ADDRESS_HIGH)) << 16 |
                                 static_cast<uint32_t>(Reg(page, FLASH_ADDRESS_MID)) << 8 |
                                 Reg(page, FLASH_ADDRESS_LOW);
        m_Flash.Command(value, Reg(page, FLASH_TRANSFER_MODE), address, fault);
    }
}

bool LontiumChip::IsPort(uint8_t page, uint8_t reg) const
{
    return page == m_FlashPage && (reg == FLASH_WRITE_PORT || reg == FLASH_READ_PORT);
}

uint8_t LontiumChip::ReadPort(uint8_t page, uint8_t reg)
{
    // Each read takes a byte out of the flash model, so reading has a side effect here.
    if (page == m_FlashPage && reg == FLASH_READ_PORT)
        return m_Flash.PopData([this](const std::string& text) { Fault(text); });
    return Reg(page, reg);
}

} // namespace SimBoard
