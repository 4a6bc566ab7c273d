/*
 * Models a Lontium chip that shows infoframes through a window: a type written to INFOFRAME_SELECT
 * brings the stored frame into the data registers.
 */
#include "simboard/Lt8668sxModel.h"

#include <algorithm>

namespace SimBoard {

namespace {
// Room from INFOFRAME_DATA to the end of the page; this limit keeps the register number from
// wrapping.
constexpr size_t INFOFRAME_MAX = 0x100 - Lt8668sxModel::INFOFRAME_DATA;
}

Lt8668sxModel::Lt8668sxModel() : LontiumChip("LT8668SX", DEFAULT_PAGE, 0xE1, {0x19, 0x01}, DEFAULT_PAGE) {}

void Lt8668sxModel::SetFirmwareVersion(uint8_t major, uint8_t minor)
{
    Set(DEFAULT_PAGE, 0x82, major);
    Set(DEFAULT_PAGE, 0x83, minor);
}

void Lt8668sxModel::SetInfoFrame(uint8_t type, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::vector<uint8_t> frame(bytes.begin(), bytes.begin() + std::min(bytes.size(), INFOFRAME_MAX));
    // The window is not refreshed; the host sees the new frame after its next select.
    m_InfoFrames[type] = frame;
}

void Lt8668sxModel::AfterWrite(uint8_t page, uint8_t reg, uint8_t value)
{
    LontiumChip::AfterWrite(page, reg, value);
    if (page != INFOFRAME_PAGE || reg != INFOFRAME_SELECT)
        return;
    auto it = m_InfoFrames.find(value);
    for (size_t i = 0; i < INFOFRAME_MAX; ++i) {
        // Zeros fill the rest, so nothing of a longer frame shown earlier remains.
        uint8_t byte = (it != m_InfoFrames.end() && i < it->second.size()) ? it->second[i] : 0;
        Reg(INFOFRAME_PAGE, static_cast<uint8_t>(INFOFRAME_DATA + i)) = byte;
    }
}

} // namespace SimBoard
