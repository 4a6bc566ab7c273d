#pragma once
// An Ethernet PHY as its clause-22 MDIO registers show it, reached through a
// simulated MAC's management interface (MacMdioModel). Two chips:
//
// YT8521S: identifier 0x0000 / 0x011A (registers 2 and 3); register 0x11 is
// the PHY-specific status (bits 15:14 speed: 00 10, 01 100, 10 1000 Mbit/s,
// 11 reserved; bit 13 full duplex; bit 10 real-time link), set by SetLink.
// Extended registers are reached through 0x1E (address) and 0x1F (data).
// Extended 0xA000 = 2 selects the SerDes set of the standard and extended
// registers, any other value the copper (UTP) set; extended 0x100 = 5 opens
// the LDS set of the standard registers, 7 closes it. Extended 0xA0 is the
// packet checker control, 0xA9/0xAA and 0xB3/0xB4 the receive and transmit
// CRC error counters (plain registers, set by the test or the board).
//
// KSZ9031RNX: identifier 0x0022 / 0x1622; register 0 basic control (reset
// value 0x1140): writing bit 15 resets the standard registers to their reset
// values (the bit clears itself), bit 9 (restart auto-negotiation) clears
// itself. MMD registers through 0x0D (bits 15:14 function: 0 address, 1 data,
// 2 and 3 data with post-increment; bits 4:0 device) and 0x0E.
//
// Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace SimBoard {

class PhyModel {
public:
    enum Chip_e { CHIP_YT8521S, CHIP_KSZ9031RNX };
    // Register sets of the YT8521S (the KSZ9031RNX has only the first).
    enum Set_e { SET_UTP, SET_SDS, SET_LDS };

    static constexpr unsigned YT_SPECIFIC_STATUS = 0x11;
    static constexpr unsigned YT_EXT_ADDRESS = 0x1E;
    static constexpr unsigned YT_EXT_DATA = 0x1F;
    static constexpr unsigned YT_EXT_LDS_WINDOW = 0x100;
    static constexpr unsigned YT_EXT_SDS_SELECT = 0xA000;
    static constexpr unsigned KSZ_BASIC_CONTROL = 0x00;
    static constexpr unsigned KSZ_MMD_CONTROL = 0x0D;
    static constexpr unsigned KSZ_MMD_DATA = 0x0E;
    static constexpr uint16_t KSZ_BASIC_CONTROL_RESET = 0x1140;

    explicit PhyModel(Chip_e chip);
    PhyModel(const PhyModel&) = delete;
    PhyModel& operator=(const PhyModel&) = delete;

    Chip_e Chip() const { return m_Chip; }

    // One access as an MDIO frame makes it (register 0 to 31).
    uint16_t MdioRead(unsigned reg);
    void MdioWrite(unsigned reg, uint16_t value);

    // The link the YT8521S reports in register 0x11 of its copper set:
    // 1000, 100 or 10 Mbit/s (any other value: the reserved speed code).
    void SetLink(bool up, unsigned mbps, bool fullDuplex);

    // Registers without side effects (the state a test sets or checks).
    uint16_t Get(unsigned reg, Set_e set = SET_UTP) const;
    void Set(unsigned reg, uint16_t value, Set_e set = SET_UTP);
    // YT8521S extended registers (0xA000 and 0x100 are shared by the sets).
    uint16_t GetExt(unsigned reg, Set_e set = SET_UTP) const;
    void SetExt(unsigned reg, uint16_t value, Set_e set = SET_UTP);
    // KSZ9031RNX MMD registers.
    uint16_t GetMmd(unsigned device, unsigned reg) const;
    void SetMmd(unsigned device, unsigned reg, uint16_t value);
    // KSZ9031RNX resets through register 0 bit 15.
    unsigned ResetCount() const;

private:
    using Key = std::pair<int, unsigned>;

    void ResetStandardLocked();
    Set_e StandardSetLocked() const;
    Set_e ExtSetLocked(unsigned reg) const;
    uint16_t ExtReadLocked(unsigned reg) const;
    void ExtWriteLocked(unsigned reg, uint16_t value);
    uint16_t MmdAccessLocked(bool write, uint16_t value);

    const Chip_e m_Chip;
    mutable std::mutex m_Lock;
    std::map<Key, uint16_t> m_Standard;
    std::map<Key, uint16_t> m_Extended;
    std::map<Key, uint16_t> m_Mmd;
    std::map<unsigned, uint16_t> m_MmdAddress; // per device
    unsigned m_Resets = 0;
};

} // namespace SimBoard
