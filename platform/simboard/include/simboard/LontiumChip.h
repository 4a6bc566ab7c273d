#pragma once
// What the three HDMI bridge chips of the board have in common: paged
// registers behind an access window (register 0xEE of the default page), the
// chip identity from register 0x00 of the identity page, and the flash
// controller on the flash page (registers 0x58 to 0x5F, see FlashController).
//
// The reset line (active low, high at power-up): while it is low the chip is
// held in reset and acknowledges no transfer. When it rises after at least
// MIN_RESET_MS low the chip restarts: the default page is selected, the
// access window is closed and the model's firmware state starts afresh
// (OnRestart); registers the firmware reports (identity, version, status set
// by tests) and the flash are kept. A shorter low glitch does not restart it.

#include "simboard/FlashController.h"
#include "simboard/RegisterChip.h"

#include <atomic>
#include <chrono>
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

    static constexpr unsigned MIN_RESET_MS = 10;

    // The level of the reset line (true: high, the chip runs).
    void SetResetLine(bool high);
    bool HeldInReset() const;
    // Restarts after a reset pulse so far.
    unsigned RestartCount() const;

    bool OnWrite(const uint8_t* data, size_t length) override;
    bool OnRead(uint8_t* data, size_t length) override;

protected:
    void AfterWrite(uint8_t page, uint8_t reg, uint8_t value) override;
    bool IsPort(uint8_t page, uint8_t reg) const override;
    uint8_t ReadPort(uint8_t page, uint8_t reg) override;
    // What the chip's firmware sets up when it starts after a reset (m_Lock held).
    virtual void OnRestart();

private:
    const uint8_t m_IdentityPage;
    const uint8_t m_FlashPage;
    std::atomic<size_t> m_IdentityLength;
    FlashController m_Flash;
    std::atomic<bool> m_InReset{false};
    std::chrono::steady_clock::time_point m_ResetSince;
    unsigned m_Restarts = 0;
};

} // namespace SimBoard
