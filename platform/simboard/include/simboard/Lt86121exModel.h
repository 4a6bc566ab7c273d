#pragma once
// The HDMI transmitter (address 0x4D on "/dev/i2c-0"): default page 0xE0,
// identity 0x19 0x01 0xE2 on page 0xE1, firmware version on page 0xE0
// registers 0x83 (major) and 0x84 (minor), flash controller on page 0xE0
// (firmware from 0, CRC byte at 0xFFFF).
// The command mailbox on page 0xE0: the host writes its flag (1 begin,
// 2 end) to 0xDE and the chip echoes it in 0xAE; on the end flag the chip
// takes the frame in 0xB0 to 0xD1 and puts its response in 0x85 to 0xA6.
// Either handshake can be stalled (the echo never comes). A frame register
// written while the host does not hold the mailbox (0xDE is not 1) is a
// fault. A restart clears both flags.

#include "simboard/LontiumChip.h"

namespace SimBoard {

class Lt86121exModel : public LontiumChip {
public:
    static constexpr uint8_t DEFAULT_PAGE = 0xE0;
    static constexpr uint8_t HOST_FLAG = 0xDE;
    static constexpr uint8_t CHIP_FLAG = 0xAE;
    static constexpr uint8_t FRAME_FIRST = 0xB0;
    static constexpr uint8_t FRAME_LAST = 0xD1;
    static constexpr uint8_t RESPONSE_FIRST = 0x85;
    static constexpr size_t RESPONSE_LENGTH = 34;

    Lt86121exModel();

    void SetFirmwareVersion(uint8_t major, uint8_t minor);

    // The chip stops echoing the begin flag, the end flag, or both.
    void StallMailbox(bool begin, bool end);
    // What the chip answers to the next commands (34 bytes; shorter is padded with 0).
    void SetResponse(const std::vector<uint8_t>& response);
    // The frames (0xB0 to 0xD1, 34 bytes) the chip took, oldest first.
    std::vector<std::vector<uint8_t>> Commands() const;

protected:
    void AfterWrite(uint8_t page, uint8_t reg, uint8_t value) override;
    void OnRestart() override;

private:
    bool m_StallBegin = false;
    bool m_StallEnd = false;
    std::vector<uint8_t> m_Response = std::vector<uint8_t>(RESPONSE_LENGTH, 0);
    Sys::Journal<std::vector<uint8_t>> m_Commands;
};

} // namespace SimBoard
