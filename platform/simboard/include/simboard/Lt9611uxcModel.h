#pragma once
// The DSI-to-HDMI bridge (address 0x2B on "/dev/i2c-0"): default page 0x80,
// identity 0x17 0x04 0x93 on page 0x81, firmware version on page 0xB0
// (register 0x21 = major << 4 | minor, register 0x20 = patch), flash
// controller on page 0x80 (firmware from 0, no CRC).
// Downstream EDID: after page 0xB0 register 0x0B = 0x10, a read of register
// 0xB0 answers the byte of the display's EDID at the index in register 0x0A.
// CEC: page 0xB0 register 0x24 = 0x40 sends the frame of register 0x41 bytes
// from register 0x42; the chip keeps the frames sent.
// Output timing: page 0xB0 register 0x28 = 0x80 makes the chip take the 15
// timing registers of page 0xD0 from 0x0D; a restart loses the timing (the
// registers are cleared and the chip runs with none until it takes one).

#include "simboard/LontiumChip.h"

#include <array>

namespace SimBoard {

class Lt9611uxcModel : public LontiumChip {
public:
    static constexpr uint8_t DEFAULT_PAGE = 0x80;
    static constexpr uint8_t VIDEO_PAGE = 0xB0;
    static constexpr uint8_t TIMING_PAGE = 0xD0;

    Lt9611uxcModel();

    void SetFirmwareVersion(uint8_t major, uint8_t minor, uint8_t patch);
    // The EDID of the display behind the chip (256 bytes; shorter is padded with 0).
    void SetDownstreamEdid(const std::vector<uint8_t>& edid);
    std::vector<std::vector<uint8_t>> CecFrames() const;
    // The timing the chip runs with (empty: none since its last restart).
    std::vector<uint8_t> Timing() const;
    // Every timing the chip took, oldest first.
    std::vector<std::vector<uint8_t>> TimingsTaken() const;

    static constexpr uint8_t TIMING_FIRST = 0x0D;
    static constexpr size_t TIMING_LENGTH = 15;

protected:
    void AfterWrite(uint8_t page, uint8_t reg, uint8_t value) override;
    bool IsPort(uint8_t page, uint8_t reg) const override;
    uint8_t ReadPort(uint8_t page, uint8_t reg) override;
    void OnRestart() override;

private:
    std::array<uint8_t, 256> m_Edid{};
    Sys::Journal<std::vector<uint8_t>> m_CecFrames;
    std::vector<uint8_t> m_Timing;
    Sys::Journal<std::vector<uint8_t>> m_Timings;
};

} // namespace SimBoard
