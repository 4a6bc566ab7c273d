#pragma once
// The HDMI / USB-C receiver bridge (address 0x43 on "/dev/i2c-1"): default
// page 0xE0, identity 0x19 0x01 on page 0xE1, firmware version on page 0xE0
// registers 0x82 (major) and 0x83 (minor), flash controller on page 0xE0
// (firmware from 0, CRC byte at 0xFFFF, EDID area from 0x70000).
// The InfoFrame window: writing a type to page 0xF0 register 0x0E places the
// InfoFrame of that type last set by SetInfoFrame (nothing: zeros) at page
// 0xF0 registers 0xC2 onward. Every other status register is a plain
// register that tests set (Set, QueueReads).

#include "simboard/LontiumChip.h"

#include <map>

namespace SimBoard {

class Lt8668sxModel : public LontiumChip {
public:
    static constexpr uint8_t DEFAULT_PAGE = 0xE0;
    static constexpr uint8_t INFOFRAME_PAGE = 0xF0;
    static constexpr uint8_t INFOFRAME_SELECT = 0x0E;
    static constexpr uint8_t INFOFRAME_DATA = 0xC2;

    Lt8668sxModel();

    void SetFirmwareVersion(uint8_t major, uint8_t minor);
    // The bytes (header, checksum, payload) the chip holds for an InfoFrame type.
    void SetInfoFrame(uint8_t type, const std::vector<uint8_t>& bytes);

protected:
    void AfterWrite(uint8_t page, uint8_t reg, uint8_t value) override;

private:
    std::map<uint8_t, std::vector<uint8_t>> m_InfoFrames;
};

} // namespace SimBoard
