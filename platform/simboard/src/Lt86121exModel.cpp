/*
 * Models a Lontium chip with a command mailbox. The host writes 1 to HOST_FLAG and waits for 1 in
 * CHIP_FLAG, fills the frame registers, then writes 2; AfterWrite records the frame, puts the
 * prepared response in place and answers 2.
 */
#include "simboard/Lt86121exModel.h"

#include <cstdio>

namespace SimBoard {

Lt86121exModel::Lt86121exModel()
    : LontiumChip("LT86121EX", DEFAULT_PAGE, 0xE1, {0x19, 0x01, 0xE2}, DEFAULT_PAGE)
{
}

void Lt86121exModel::SetFirmwareVersion(uint8_t major, uint8_t minor)
{
    Set(DEFAULT_PAGE, 0x83, major);
    Set(DEFAULT_PAGE, 0x84, minor);
}

void Lt86121exModel::StallMailbox(bool begin, bool end)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // A stalled phase leaves CHIP_FLAG unchanged, so a polling host sees no answer to that step.
    m_StallBegin = begin;
    m_StallEnd = end;
}

void Lt86121exModel::SetResponse(const std::vector<uint8_t>& response)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Padded with zeros or cut to RESPONSE_LENGTH, since AfterWrite copies that many bytes without
    // a check.
    m_Response.assign(RESPONSE_LENGTH, 0);
    for (size_t i = 0; i < response.size() && i < RESPONSE_LENGTH; ++i)
        m_Response[i] = response[i];
}

std::vector<std::vector<uint8_t>> Lt86121exModel::Commands() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Commands.Entries();
}

void Lt86121exModel::AfterWrite(uint8_t page, uint8_t reg, uint8_t value)
{
    LontiumChip::AfterWrite(page, reg, value);
    if (page == DEFAULT_PAGE && reg >= FRAME_FIRST && reg <= FRAME_LAST && Reg(DEFAULT_PAGE, HOST_FLAG) != 1) {
        char text[80];
        std::snprintf(text, sizeof(text), "mailbox register 0x%02X written without the mailbox", reg);
        Fault(text);
    }
    if (page != DEFAULT_PAGE || reg != HOST_FLAG)
        return;
    if (value == 1 && !m_StallBegin) {
        Reg(DEFAULT_PAGE, CHIP_FLAG) = 1;
    } else if (value == 2 && !m_StallEnd) {
        std::vector<uint8_t> frame;
        for (unsigned r = FRAME_FIRST; r <= FRAME_LAST; ++r)
            frame.push_back(Reg(DEFAULT_PAGE, static_cast<uint8_t>(r)));
        m_Commands.Add(frame);
        for (size_t i = 0; i < RESPONSE_LENGTH; ++i)
            Reg(DEFAULT_PAGE, static_cast<uint8_t>(RESPONSE_FIRST + i)) = m_Response[i];
        // Set last, once the response is complete.
        Reg(DEFAULT_PAGE, CHIP_FLAG) = 2;
    }
}

void Lt86121exModel::OnRestart()
{
    // Cleared, so an answer from before the restart is not taken for a new one.
    Reg(DEFAULT_PAGE, HOST_FLAG) = 0;
    Reg(DEFAULT_PAGE, CHIP_FLAG) = 0;
}

} // namespace SimBoard
