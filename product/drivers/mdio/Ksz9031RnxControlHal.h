#pragma once
// The Microchip KSZ9031RNX Ethernet PHY over MDIO: register and MMD access,
// reset, auto-negotiation and LED mode. Its two MDIO buses are those of the
// MAC controllers at 0xff0b0000 ("eth0") and 0xff0e0000 ("eth1"). Results are
// those of MdioCommunicator (-1 also for an EthType_e beyond eth1).

#include "mdio/MdioCommunicator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace log4cpp { class Category; }

class CKSZ9031RnxControlHal {
public:
    enum EthType_e : uint32_t { ETH_TYPE_ETH0 = 0, ETH_TYPE_ETH1 = 1 };

    static constexpr unsigned MAC_BLOCK_SIZE = 4096;
    static constexpr unsigned REG_BASIC_CONTROL = 0x00;
    static constexpr unsigned REG_PHY_ID_HIGH = 0x02;
    static constexpr unsigned REG_PHY_ID_LOW = 0x03;
    static constexpr unsigned REG_MMD_CONTROL = 0x0D;
    static constexpr unsigned REG_MMD_DATA = 0x0E;
    static constexpr unsigned short BASIC_CONTROL_RESET = 0x8000;
    static constexpr unsigned short BASIC_CONTROL_AUTO_NEGOTIATION = 0x1200;
    static constexpr unsigned short MMD_DATA_NO_INCREMENT = 0x4000;
    static constexpr unsigned short MMD_LED_DEVICE = 2;
    static constexpr unsigned MMD_LED_REGISTER = 0;
    static constexpr unsigned short LED_MODE = 0x10;

    CKSZ9031RnxControlHal();
    ~CKSZ9031RnxControlHal();

    // "eth0", "eth1"; "" for any other value.
    std::string GetEthTypeName(EthType_e ethType) const;

    int PhyRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value) const;
    int PhyRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value);
    // Registers 0x02 << 16 | 0x03, a failed read counting 0.
    unsigned GetPhyId(EthType_e ethType, unsigned index) const;

    // Register 0 read back with bit 15 set, or with 0x1200 ORed in.
    int PhyRegisterReset(EthType_e ethType, unsigned index);
    int PhyAutoNegotiation(EthType_e ethType, unsigned index);
    // 0x0D = device, 0x0E = register, 0x0D = device | 0x4000, then 0x0E is
    // read or written.
    int PhyMmdRegisterRead(EthType_e ethType, unsigned index, unsigned short device, unsigned reg,
                           unsigned short* value);
    int PhyMmdRegisterWrite(EthType_e ethType, unsigned index, unsigned short device, unsigned reg,
                            unsigned short value);
    // MMD device 2 register 0 read back with the mode bits ORed in.
    int SetPhyLedMode(EthType_e ethType, unsigned index, unsigned short mode);
    // Reset, LED mode 0x10, auto-negotiation, reset again, each step run
    // whatever the previous one returned; the OR of the four results.
    int SetPhyEth(EthType_e ethType, unsigned index);

private:
    const MdioCommunicator* Bus(EthType_e ethType) const;
    MdioCommunicator* Bus(EthType_e ethType);
    int OrIntoBasicControl(const char* operation, EthType_e ethType, unsigned index, unsigned short bits);
    int SelectMmd(const char* operation, EthType_e ethType, unsigned index, unsigned short device, unsigned reg,
                  bool write, unsigned short value);

    std::vector<MdioCommunicator> m_Mdio;
    log4cpp::Category& m_Logger;
};
