/*
 * Drives the PHY registers in layers, each built on the one below. Plain register calls pick the
 * bus of the MAC controller, extended calls put an address write before a data access, and the LDS
 * and SerDes calls wrap either kind between an opening and a closing write. The checker, counter,
 * identifier and link functions are short sequences of these calls. The selected extended address
 * and the open window are state inside the PHY that outlasts a call, so the order of steps within
 * a sequence matters.
 */
#include "mdio/Yt8521SControlHal.h"

#include <log4cpp/Category.hh>

namespace {

// The position in both tables is the EthType_e value, so a new port needs its entry at the same
// index in each.
const unsigned MAC_BASES[] = {0xff0b0000, 0xff0c0000, 0xff0d0000};
const char* const ETH_NAMES[] = {"eth0", "eth1", "eth2"};

constexpr unsigned short LDS_OPEN = 5, LDS_CLOSE = 7;
constexpr unsigned short SDS_SELECT = 2, UTP_SELECT = 0;
constexpr unsigned short CHECKER_OPEN_BIT = 1u << 15;
constexpr unsigned short CHECKER_CLOSE_BIT = 1u << 14;

} // namespace

CYt8521SControlHal::CYt8521SControlHal() : m_Logger(log4cpp::Category::getInstance("quorlin.yt8521s"))
{
    // Buses are added in table order, which is what lets Bus() use the EthType_e value directly as
    // an index.
    for (unsigned base : MAC_BASES)
        m_Mdio.emplace_back(base, MAC_BLOCK_SIZE);
}

CYt8521SControlHal::~CYt8521SControlHal() = default;

const MdioCommunicator* CYt8521SControlHal::Bus(EthType_e ethType) const
{
    // With three buses the values 0 to 2 pass; a larger one gives a null pointer, which the
    // register calls turn into MDIO_REFUSED.
    if (ethType < m_Mdio.size())
        return &m_Mdio[ethType];
    m_Logger.error("CYt8521SControlHal:: invalid EthType %u refused", static_cast<unsigned>(ethType));
    return nullptr;
}

MdioCommunicator* CYt8521SControlHal::Bus(EthType_e ethType)
{
    // Reuses the const lookup with its check and log message. Casting the const away is valid
    // because this overload is chosen only for a non-const object, whose buses are not const
    // either.
    return const_cast<MdioCommunicator*>(static_cast<const CYt8521SControlHal*>(this)->Bus(ethType));
}

std::string CYt8521SControlHal::GetEthTypeName(EthType_e ethType) const
{
    if (ethType <= ETH_TYPE_ETH2)
        return ETH_NAMES[ethType];
    m_Logger.error("%s(%u) Invalid EthType: %u", __func__, static_cast<unsigned>(__LINE__),
                   static_cast<unsigned>(ethType));
    return "";
}

EthType_e CYt8521SControlHal::GetEthTypeByName(const std::string& name) const
{
    for (unsigned i = 0; i <= ETH_TYPE_ETH2; ++i)
        if (name == ETH_NAMES[i])
            return static_cast<EthType_e>(i);
    // An unknown name cannot be told from "eth0" by the result, so a caller that cares has to
    // check the text first.
    return ETH_TYPE_ETH0;
}

int CYt8521SControlHal::PhyRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value) const
{
    const MdioCommunicator* bus = Bus(ethType);
    // Without a bus no frame is sent, and the refusal is logged below like a failed access, with
    // an empty port name.
    const int result = bus ? bus->XEmacPsPhyRead(index, reg, value) : MdioCommunicator::MDIO_REFUSED;
    if (result != 0)
        m_Logger.error("CYt8521SControlHal::%s %s registerAddr[0x%x] failed", __func__,
                       GetEthTypeName(ethType).c_str(), reg);
    return result;
}

int CYt8521SControlHal::PhyRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value)
{
    MdioCommunicator* bus = Bus(ethType);
    const int result = bus ? bus->XEmacPsPhyWrite(index, reg, value) : MdioCommunicator::MDIO_REFUSED;
    if (result != 0)
        m_Logger.error("CYt8521SControlHal::%s %s registerAddr[0x%x] registerVal[0x%x] failed", __func__,
                       GetEthTypeName(ethType).c_str(), reg, value);
    return result;
}

int CYt8521SControlHal::PhyExtRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value)
{
    // The address has to be selected first, and the data register is left alone if that fails: it
    // would otherwise give the content of whichever extended register was selected before.
    int result = PhyRegisterWrite(ethType, index, REG_EXT_ADDRESS, static_cast<unsigned short>(reg));
    if (result == 0)
        result = PhyRegisterRead(ethType, index, REG_EXT_DATA, value);
    if (result != 0)
        m_Logger.error("CYt8521SControlHal::%s %s registerAddr[0x%x] failed", __func__,
                       GetEthTypeName(ethType).c_str(), reg);
    return result;
}

int CYt8521SControlHal::PhyExtRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value)
{
    // Same order as for the read. Here going on after a failed address write would change a
    // different extended register.
    int result = PhyRegisterWrite(ethType, index, REG_EXT_ADDRESS, static_cast<unsigned short>(reg));
    if (result == 0)
        result = PhyRegisterWrite(ethType, index, REG_EXT_DATA, value);
    if (result != 0)
        m_Logger.error("CYt8521SControlHal::%s %s registerAddr[0x%x] failed", __func__,
                       GetEthTypeName(ethType).c_str(), reg);
    return result;
}

namespace {

// Opens a window (extended register = open value), runs the access, closes
// the window; stops at the first failing step.
template <typename Access>
int InWindow(CYt8521SControlHal& phy, EthType_e ethType, unsigned index, unsigned windowReg, unsigned short open,
             unsigned short close, Access access)
{
    // For an LDS read this gives five frames: 0x1E = 0x100, 0x1F = 5, the read itself, 0x1E =
    // 0x100, 0x1F = 7. If the closing write fails, its code is returned although the access has
    // taken place, so a read may have filled its output even with a non-zero result.
    int result = phy.PhyExtRegisterWrite(ethType, index, windowReg, open);
    if (result == 0)
        result = access();
    if (result == 0)
        result = phy.PhyExtRegisterWrite(ethType, index, windowReg, close);
    return result;
}

} // namespace

int CYt8521SControlHal::PhyLdsMiiRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value)
{
    return InWindow(*this, ethType, index, EXT_LDS_WINDOW, LDS_OPEN, LDS_CLOSE,
                    [&] { return PhyRegisterRead(ethType, index, reg, value); });
}

int CYt8521SControlHal::PhyLdsMiiRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value)
{
    return InWindow(*this, ethType, index, EXT_LDS_WINDOW, LDS_OPEN, LDS_CLOSE,
                    [&] { return PhyRegisterWrite(ethType, index, reg, value); });
}

int CYt8521SControlHal::PhySdsMiiRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value)
{
    return InWindow(*this, ethType, index, EXT_SDS_SELECT, SDS_SELECT, UTP_SELECT,
                    [&] { return PhyRegisterRead(ethType, index, reg, value); });
}

int CYt8521SControlHal::PhySdsMiiRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value)
{
    return InWindow(*this, ethType, index, EXT_SDS_SELECT, SDS_SELECT, UTP_SELECT,
                    [&] { return PhyRegisterWrite(ethType, index, reg, value); });
}

int CYt8521SControlHal::PhySdsExtRegisterRead(EthType_e ethType, unsigned index, unsigned reg, unsigned short* value)
{
    // The access itself moves the extended address in 0x1E away from the window register. Closing
    // still reaches 0xA000 because PhyExtRegisterWrite selects the address anew each time.
    return InWindow(*this, ethType, index, EXT_SDS_SELECT, SDS_SELECT, UTP_SELECT,
                    [&] { return PhyExtRegisterRead(ethType, index, reg, value); });
}

int CYt8521SControlHal::PhySdsExtRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value)
{
    return InWindow(*this, ethType, index, EXT_SDS_SELECT, SDS_SELECT, UTP_SELECT,
                    [&] { return PhyExtRegisterWrite(ethType, index, reg, value); });
}

int CYt8521SControlHal::SetCheckerBit(const char* operation, EthType_e ethType, unsigned index, unsigned short bit)
{
    unsigned short control = 0;
    // The register is read first so that its other bits survive: 0x0003 with the open bit becomes
    // 0x8003. After a failed read nothing is written, as the zero in control is then not the
    // register's content.
    int result = PhyExtRegisterRead(ethType, index, EXT_CHECKER_CONTROL, &control);
    if (result == 0)
        result = PhyExtRegisterWrite(ethType, index, EXT_CHECKER_CONTROL, static_cast<unsigned short>(control | bit));
    if (result != 0)
        m_Logger.error("CYt8521SControlHal::%s %s failed", operation, GetEthTypeName(ethType).c_str());
    return result;
}

int CYt8521SControlHal::OpenCrcCheck(EthType_e ethType, unsigned index)
{
    return SetCheckerBit(__func__, ethType, index, CHECKER_OPEN_BIT);
}

int CYt8521SControlHal::CloseCrcCheck(EthType_e ethType, unsigned index)
{
    return SetCheckerBit(__func__, ethType, index, CHECKER_CLOSE_BIT);
}

int CYt8521SControlHal::CrcCount(EthType_e ethType, unsigned index, unsigned low, unsigned high, unsigned* count)
{
    unsigned short first = 0, second = 0;
    int result = PhyExtRegisterRead(ethType, index, low, &first);
    // The second read runs even when the first has failed. Combined codes are good for a test
    // against 0 only: 1004 | 1005 gives 1005, for instance, which hides the busy bus.
    result |= PhyExtRegisterRead(ethType, index, high, &second);
    // A null count is accepted; both reads take place and their result is still returned.
    if (count)
        *count = static_cast<unsigned>(first) + second;
    return result;
}

int CYt8521SControlHal::GetRxCrcErrorCount(EthType_e ethType, unsigned index, unsigned* count)
{
    return CrcCount(ethType, index, EXT_RX_CRC_LOW, EXT_RX_CRC_HIGH, count);
}

int CYt8521SControlHal::GetTxCrcErrorCount(EthType_e ethType, unsigned index, unsigned* count)
{
    return CrcCount(ethType, index, EXT_TX_CRC_LOW, EXT_TX_CRC_HIGH, count);
}

unsigned CYt8521SControlHal::GetPhyId(EthType_e ethType, unsigned index) const
{
    // The zeros stand in for a half that cannot be read, since the read results are not looked at
    // here. Halves of 0x1234 and 0x5678 give 0x12345678; two failed reads give 0.
    unsigned short high = 0, low = 0;
    PhyRegisterRead(ethType, index, REG_PHY_ID_HIGH, &high);
    PhyRegisterRead(ethType, index, REG_PHY_ID_LOW, &low);
    const unsigned id = static_cast<unsigned>(high) << 16 | low;
    m_Logger.debug("%s phy id = 0x%x", GetEthTypeName(ethType).c_str(), id);
    return id;
}

void CYt8521SControlHal::GetLinkStatus(EthType_e ethType, unsigned index, LinkSpeed_e& speed, LinkStatus_e& status,
                                       Duplex_e& duplex)
{
    unsigned short value = 0;
    // All three outputs are set on failure too, so the caller does not keep values from an earlier
    // call.
    if (PhyRegisterRead(ethType, index, REG_SPECIFIC_STATUS, &value) != 0) {
        speed = LINK_SPEED_UNKNOWN;
        status = LINK_STATUS_NONE;
        duplex = DUPLEX_NONE;
        return;
    }
    // Duplex is decoded first because the 10 and 100 speeds have separate full and half values.
    const bool full = value & (1u << 13);
    duplex = full ? DUPLEX_FULL : DUPLEX_HALF;
    status = (value & (1u << 10)) ? LINK_STATUS_UP : LINK_STATUS_DOWN;
    // The shift leaves bits 15:14 as 0 to 3. A value of 0xA400 has bits 15, 13 and 10 set: speed
    // code 2, full duplex, link up, so LINK_SPEED_1000. The speed is decoded whether or not the
    // link is up.
    switch (value >> 14) {
    case 0:
        speed = full ? LINK_SPEED_10_FULL : LINK_SPEED_10_HALF;
        break;
    case 1:
        speed = full ? LINK_SPEED_100_FULL : LINK_SPEED_100_HALF;
        break;
    case 2:
        speed = LINK_SPEED_1000;
        break;
    // Reached by speed code 3 alone.
    default:
        speed = LINK_SPEED_UNKNOWN;
        break;
    }
}
