/*
 * Answers MDIO register accesses the way one of several PHY chips would, from sparse maps in which
 * an entry never written reads as 0. The YT8521S path chooses between register sets by two
 * extended registers and reaches extended registers through an address and data pair; the path for
 * the other chips adds MMD access and a reset that restores defaults. Get, Set and their Ext and
 * Mmd forms bypass this and touch the stored values directly. One mutex guards the state, and
 * Locked methods expect it to be held once the object is shared.
 */
#include "simboard/PhyModel.h"

namespace SimBoard {

namespace {
constexpr uint16_t BASIC_CONTROL_RESET_BIT = 0x8000;
constexpr uint16_t BASIC_CONTROL_RESTART_AN = 0x0200;
constexpr uint16_t LDS_OPEN = 5;
constexpr uint16_t SDS_SELECTED = 2;

template <typename Map, typename Key>
uint16_t ValueOf(const Map& map, const Key& key)
{
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}
} // namespace

PhyModel::PhyModel(Chip_e chip) : m_Chip(chip)
{
    ResetStandardLocked();
}

void PhyModel::ResetStandardLocked()
{
    // Only the standard registers go back to defaults; extended and MMD values and the MMD
    // addresses survive.
    m_Standard.clear();
    m_Standard[{SET_UTP, 0x00}] = KSZ_BASIC_CONTROL_RESET;
    if (m_Chip == CHIP_KSZ9031RNX) {
        m_Standard[{SET_UTP, 0x01}] = 0x7949;
        m_Standard[{SET_UTP, 0x02}] = 0x0022;
        m_Standard[{SET_UTP, 0x03}] = 0x1622;
    } else {
        m_Standard[{SET_UTP, 0x02}] = 0x0000;
        m_Standard[{SET_UTP, 0x03}] = 0x011A;
    }
}

PhyModel::Set_e PhyModel::StandardSetLocked() const
{
    if (m_Chip != CHIP_YT8521S)
        return SET_UTP;
    // Tested first, so an open LDS window wins even while SDS is selected.
    if (ValueOf(m_Extended, Key{SET_UTP, YT_EXT_LDS_WINDOW}) == LDS_OPEN)
        return SET_LDS;
    return ValueOf(m_Extended, Key{SET_UTP, YT_EXT_SDS_SELECT}) == SDS_SELECTED ? SET_SDS : SET_UTP;
}

PhyModel::Set_e PhyModel::ExtSetLocked(unsigned reg) const
{
    // The two selectors live in the UTP set whatever is selected. If they moved with the
    // selection, a write meant to switch back would land in the SDS set and have no effect.
    if (reg == YT_EXT_SDS_SELECT || reg == YT_EXT_LDS_WINDOW)
        return SET_UTP;
    return ValueOf(m_Extended, Key{SET_UTP, YT_EXT_SDS_SELECT}) == SDS_SELECTED ? SET_SDS : SET_UTP;
}

uint16_t PhyModel::ExtReadLocked(unsigned reg) const
{
    return ValueOf(m_Extended, Key{ExtSetLocked(reg), reg});
}

void PhyModel::ExtWriteLocked(unsigned reg, uint16_t value)
{
    m_Extended[{ExtSetLocked(reg), reg}] = value;
}

uint16_t PhyModel::MmdAccessLocked(bool write, uint16_t value)
{
    const uint16_t control = ValueOf(m_Standard, Key{SET_UTP, KSZ_MMD_CONTROL});
    // The top two bits choose the function and the low five the device: 0x4002 is function 1 on
    // device 2.
    const unsigned function = control >> 14;
    const unsigned device = control & 0x1F;
    uint16_t& address = m_MmdAddress[device];
    // Function 0 makes the data register hold the device's address; the other functions access the
    // register at that address.
    if (function == 0) {
        if (write)
            address = value;
        return address;
    }
    uint16_t& data = m_Mmd[{static_cast<int>(device), address}];
    if (write)
        data = value;
    // Function 2 moves the address on after reads and writes, function 3 after writes only.
    // Starting at address 4, two reads with function 2 return registers 4 and 5.
    const uint16_t result = data;
    if (function == 2 || (function == 3 && write))
        ++address;
    return result;
}

uint16_t PhyModel::MdioRead(unsigned reg)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Chip == CHIP_YT8521S) {
        if (reg == YT_EXT_ADDRESS)
            return ValueOf(m_Standard, Key{SET_UTP, YT_EXT_ADDRESS});
        // The address written earlier is kept in the UTP set, so it stays valid when the selected
        // set changes.
        if (reg == YT_EXT_DATA)
            return ExtReadLocked(ValueOf(m_Standard, Key{SET_UTP, YT_EXT_ADDRESS}));
        return ValueOf(m_Standard, Key{StandardSetLocked(), reg});
    }
    if (reg == KSZ_MMD_DATA)
        return MmdAccessLocked(false, 0);
    return ValueOf(m_Standard, Key{SET_UTP, reg});
}

void PhyModel::MdioWrite(unsigned reg, uint16_t value)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Chip == CHIP_YT8521S) {
        if (reg == YT_EXT_ADDRESS)
            m_Standard[{SET_UTP, YT_EXT_ADDRESS}] = value;
        else if (reg == YT_EXT_DATA)
            ExtWriteLocked(ValueOf(m_Standard, Key{SET_UTP, YT_EXT_ADDRESS}), value);
        else
            m_Standard[{StandardSetLocked(), reg}] = value;
        return;
    }
    if (reg == KSZ_BASIC_CONTROL && (value & BASIC_CONTROL_RESET_BIT)) {
        // The reset completes within this write: the written value is dropped and the defaults
        // take its place.
        ResetStandardLocked();
        ++m_Resets;
    } else if (reg == KSZ_BASIC_CONTROL) {
        // The restart bit is not stored, so it reads back as 0 at once.
        m_Standard[{SET_UTP, reg}] = value & ~BASIC_CONTROL_RESTART_AN;
    } else if (reg == KSZ_MMD_DATA) {
        MmdAccessLocked(true, value);
    } else {
        m_Standard[{SET_UTP, reg}] = value;
    }
}

void PhyModel::SetLink(bool up, unsigned mbps, bool fullDuplex)
{
    // Any other speed is encoded as 3. A link up at 1000 Mbit/s full duplex gives 0xA400.
    const unsigned speed = mbps == 1000 ? 2 : mbps == 100 ? 1 : mbps == 10 ? 0 : 3;
    Set(YT_SPECIFIC_STATUS,
        static_cast<uint16_t>(speed << 14 | (fullDuplex ? 1u : 0u) << 13 | (up ? 1u : 0u) << 10));
}

uint16_t PhyModel::Get(unsigned reg, Set_e set) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return ValueOf(m_Standard, Key{set, reg});
}

void PhyModel::Set(unsigned reg, uint16_t value, Set_e set)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Standard[{set, reg}] = value;
}

uint16_t PhyModel::GetExt(unsigned reg, Set_e set) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return ValueOf(m_Extended, Key{set, reg});
}

void PhyModel::SetExt(unsigned reg, uint16_t value, Set_e set)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Extended[{set, reg}] = value;
}

uint16_t PhyModel::GetMmd(unsigned device, unsigned reg) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return ValueOf(m_Mmd, Key{static_cast<int>(device), reg});
}

void PhyModel::SetMmd(unsigned device, unsigned reg, uint16_t value)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Mmd[{static_cast<int>(device), reg}] = value;
}

unsigned PhyModel::ResetCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Resets;
}

} // namespace SimBoard
