#pragma once
// What the three HDMI bridge chips of the board have in common: paged
// registers behind an access window (register 0xEE of the default page), the
// chip identity from register 0x00 of the identity page, and the flash
// controller on the flash page (registers 0x58 to 0x5F, see FlashController).

#include "simboard/FlashController.h"
#include "simboard/RegisterChip.h"

#include <atomic>
#include <vector>

namespace SimBoard {

class LontiumChip : public RegisterChip {
public:
    static constexpr uint8_t WINDOW_REGISTER = 0xEE;

    LontiumChip(const std::string& name, uint8_t defaultPage, uint8_t identityPage,
                const std::vector<uint8_t>& identity, uint8_t flashPage);

    // Identity registers from register 0x00 of the identity page on (a wrong
    // identity for tests).
    void SetChipId(const std::vector<uint8_t>& identity);
    std::vector<uint8_t> ChipId() const;

    FlashController& Flash() { return m_Flash; }
    const FlashController& Flash() const { return m_Flash; }

protected:
    void AfterWrite(uint8_t page, uint8_t reg, uint8_t value) override;
    bool IsPort(uint8_t page, uint8_t reg) const override;
    uint8_t ReadPort(uint8_t page, uint8_t reg) override;

private:
    const uint8_t m_IdentityPage;
    const uint8_t m_FlashPage;
    std::atomic<size_t> m_IdentityLength;
    FlashController m_Flash;
};

} // namespace SimBoard
