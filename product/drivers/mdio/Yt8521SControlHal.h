#pragma once
// The Motorcomm YT8521S Ethernet PHY over MDIO: standard registers, extended
// registers (address in 0x1E, data in 0x1F), registers in the LDS and SerDes
// windows, the link state, and the CRC checker with its error counters.
//
// One MDIO bus per MAC controller, indexed by EthType_e (0xff0b0000,
// 0xff0c0000, 0xff0d0000). Results are those of MdioCommunicator: 0 success,
// -1 a refused argument (also an EthType_e beyond eth2), 1004 busy, 1005 no
// completion; a sequence returns the code of its first failing step.

#include "common/MediaTypes.h"
#include "mdio/MdioCommunicator.h"
#include "mdio/PhyControlHal.h"

#include <string>
#include <vector>

namespace log4cpp { class Category; }

class CYt8521SControlHal : public PhyControlHal {
public:
    static constexpr unsigned MAC_BLOCK_SIZE = 4096;
    static constexpr unsigned REG_PHY_ID_HIGH = 0x02;
    static constexpr unsigned REG_PHY_ID_LOW = 0x03;
    static constexpr unsigned REG_SPECIFIC_STATUS = 0x11;
    static constexpr unsigned REG_EXT_ADDRESS = 0x1E;
    static constexpr unsigned REG_EXT_DATA = 0x1F;
    static constexpr unsigned EXT_LDS_WINDOW = 0x100;
    static constexpr unsigned EXT_SDS_SELECT = 0xA000;
    static constexpr unsigned EXT_CHECKER_CONTROL = 0xA0;
    static constexpr unsigned EXT_RX_CRC_LOW = 0xA9;
    static constexpr unsigned EXT_RX_CRC_HIGH = 0xAA;
    static constexpr unsigned EXT_TX_CRC_LOW = 0xB3;
    static constexpr unsigned EXT_TX_CRC_HIGH = 0xB4;

    CYt8521SControlHal();
    ~CYt8521SControlHal() override;

    // Register 0x11 decoded: duplex bit 13, link bit 10, speed bits 15:14.
    // A failed read leaves the state not determined: speed 0, link 0,
    // duplex 0.
    void GetLinkStatus(EthType_e ethType, unsigned index, LinkSpeed_e& speed, LinkStatus_e& status,
                       Duplex_e& duplex) override;

    // "eth0".."eth2"; "" for any other value.
    std::string GetEthTypeName(EthType_e ethType) const;
    // 0 to 2 for "eth0".."eth2", 0 for any other text.
    EthType_e GetEthTypeByName(const std::string& name) const;

    int PhyRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value) const;
    int PhyRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value);
    int PhyExtRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value);
    int PhyExtRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value);

    // A standard register inside the LDS window, a standard and an extended
    // register inside the SerDes window; the window is opened before and
    // closed after the access (left open when a step fails).
    int PhyLdsMiiRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value);
    int PhyLdsMiiRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value);
    int PhySdsMiiRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value);
    int PhySdsMiiRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value);
    int PhySdsExtRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value);
    int PhySdsExtRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value);

    // Packet checker control 0xA0: bit 15 set to open, bit 14 set to close.
    int OpenCrcCheck(EthType_e ethType, unsigned index);
    int CloseCrcCheck(EthType_e ethType, unsigned index);
    // The sum of the two 16-bit counters (0xA9 + 0xAA, 0xB3 + 0xB4; a failed
    // read counts 0); the result is the OR of the two reads' results.
    int GetRxCrcErrorCount(EthType_e ethType, unsigned index, unsigned* count);
    int GetTxCrcErrorCount(EthType_e ethType, unsigned index, unsigned* count);

    // Registers 0x02 << 16 | 0x03, a failed read counting 0.
    unsigned GetPhyId(EthType_e ethType, unsigned index) const;

private:
    const MdioCommunicator* Bus(EthType_e ethType) const;
    MdioCommunicator* Bus(EthType_e ethType);
    int SetCheckerBit(const char* operation, EthType_e ethType, unsigned index, unsigned short bit);
    int CrcCount(EthType_e ethType, unsigned index, unsigned low, unsigned high, unsigned* count);

    std::vector<MdioCommunicator> m_Mdio;
    log4cpp::Category& m_Logger;
};
