/*
 * Models a Lontium chip that sends CEC frames, takes video timings and gives out a downstream
 * EDID. Writes to two trigger registers make AfterWrite collect the bytes the host has already
 * placed in other registers and record them for the accessors. EDID bytes come through ReadPort,
 * chosen by an index register; flash access stays with LontiumChip.
 */
#include "simboard/Lt9611uxcModel.h"

namespace SimBoard {

namespace {
constexpr uint8_t EDID_MODE = 0x0B;
constexpr uint8_t EDID_INDEX = 0x0A;
constexpr uint8_t EDID_DATA = 0xB0;
constexpr uint8_t CEC_SEND = 0x24;
constexpr uint8_t CEC_LENGTH = 0x41;
constexpr uint8_t CEC_DATA = 0x42;
constexpr uint8_t TIMING_APPLY = 0x28;
} // namespace

Lt9611uxcModel::Lt9611uxcModel()
    : LontiumChip("LT9611UXC", DEFAULT_PAGE, 0x81, {0x17, 0x04, 0x93}, DEFAULT_PAGE)
{
}

void Lt9611uxcModel::SetFirmwareVersion(uint8_t major, uint8_t minor, uint8_t patch)
{
    // Major goes in the high four bits, minor in the low four: 2 and 5 give 0x25.
    Set(VIDEO_PAGE, 0x21, static_cast<uint8_t>(major << 4 | (minor & 0x0F)));
    Set(VIDEO_PAGE, 0x20, patch);
}

void Lt9611uxcModel::SetDownstreamEdid(const std::vector<uint8_t>& edid)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Cleared first, so a shorter EDID leaves no old bytes; bytes beyond the array are dropped.
    m_Edid.fill(0);
    for (size_t i = 0; i < edid.size() && i < m_Edid.size(); ++i)
        m_Edid[i] = edid[i];
}

std::vector<std::vector<uint8_t>> Lt9611uxcModel::CecFrames() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_CecFrames.Entries();
}

std::vector<uint8_t> Lt9611uxcModel::Timing() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Timing;
}

std::vector<std::vector<uint8_t>> Lt9611uxcModel::TimingsTaken() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Timings.Entries();
}

void Lt9611uxcModel::AfterWrite(uint8_t page, uint8_t reg, uint8_t value)
{
    LontiumChip::AfterWrite(page, reg, value);
    if (page == VIDEO_PAGE && reg == CEC_SEND && value == 0x40) {
        std::vector<uint8_t> frame;
        const unsigned length = Reg(VIDEO_PAGE, CEC_LENGTH);
        // The length is whatever the host wrote, so the loop also ends at register 0xFF, after at
        // most 190 bytes.
        for (unsigned i = 0; i < length && CEC_DATA + i <= 0xFF; ++i)
            frame.push_back(Reg(VIDEO_PAGE, static_cast<uint8_t>(CEC_DATA + i)));
        m_CecFrames.Add(frame);
    }
    if (page == VIDEO_PAGE && reg == TIMING_APPLY && value == 0x80) {
        std::vector<uint8_t> timing;
        for (size_t i = 0; i < TIMING_LENGTH; ++i)
            timing.push_back(Reg(TIMING_PAGE, static_cast<uint8_t>(TIMING_FIRST + i)));
        // A copy from the moment of the trigger: later writes to the timing registers count only
        // when applied again.
        m_Timing = timing;
        m_Timings.Add(timing);
    }
}

void Lt9611uxcModel::OnRestart()
{
    for (size_t i = 0; i < TIMING_LENGTH; ++i)
        Reg(TIMING_PAGE, static_cast<uint8_t>(TIMING_FIRST + i)) = 0;
    // Only the current timing is forgotten; the records of timings and CEC frames outlive a
    // restart.
    m_Timing.clear();
}

bool Lt9611uxcModel::IsPort(uint8_t page, uint8_t reg) const
{
    return LontiumChip::IsPort(page, reg) || (page == VIDEO_PAGE && reg == EDID_DATA);
}

uint8_t Lt9611uxcModel::ReadPort(uint8_t page, uint8_t reg)
{
    if (page == VIDEO_PAGE && reg == EDID_DATA) {
        // Outside this mode the port reads as a plain register.
        if (Reg(VIDEO_PAGE, EDID_MODE) != 0x10)
            return Reg(page, reg);
        // The index is a whole byte, so m_Edid needs 256 entries to cover its range. This read
        // does not move the index on.
        return m_Edid[Reg(VIDEO_PAGE, EDID_INDEX)];
    }
    return LontiumChip::ReadPort(page, reg);
}

} // namespace SimBoard
