/*
 * Controls an Ethernet PHY on either of two MDIO buses, one per MAC controller. Each access passes
 * through PhyRegisterRead or PhyRegisterWrite, which get the communicator from Bus; the MMD
 * methods build one access out of four such transfers. A failure is logged at each level it
 * passes, so one fault can give several messages. No lock is taken here, so callers must keep
 * other accesses to the same PHY from falling between the steps of an MMD access.
 */
#include "mdio/Ksz9031RnxControlHal.h"

#include <log4cpp/Category.hh>

#include <utility>

namespace {
// Both arrays are indexed by EthType_e, so their order must match the enum; GetEthTypeName has its
// own upper bound to adapt when an entry is added.
const unsigned MAC_BASES[] = {0xff0b0000, 0xff0e0000};
const char* const ETH_NAMES[] = {"eth0", "eth1"};
} // namespace

CKSZ9031RnxControlHal::CKSZ9031RnxControlHal() : m_Logger(log4cpp::Category::getInstance("quorlin.ksz9031rnx"))
{
    for (unsigned base : MAC_BASES)
        m_Mdio.emplace_back(base, MAC_BLOCK_SIZE);
    m_Logger.debug("CKSZ9031RnxControlHal:: %s", "CKSZ9031RnxControlHal");
}

CKSZ9031RnxControlHal::~CKSZ9031RnxControlHal()
{
    m_Logger.debug("CKSZ9031RnxControlHal:: %s", "~CKSZ9031RnxControlHal");
}

// The enum is unsigned, so this one comparison also catches a negative number cast to it.
const MdioCommunicator* CKSZ9031RnxControlHal::Bus(EthType_e ethType) const
{
    if (ethType < m_Mdio.size())
        return &m_Mdio[ethType];
    m_Logger.error("CKSZ9031RnxControlHal:: invalid EthType %u refused", static_cast<unsigned>(ethType));
    return nullptr;
}

MdioCommunicator* CKSZ9031RnxControlHal::Bus(EthType_e ethType)
{
    // Reuses the range check of the const overload; casting const away is valid because this
    // object is not const here.
    return const_cast<MdioCommunicator*>(static_cast<const CKSZ9031RnxControlHal*>(this)->Bus(ethType));
}

std::string CKSZ9031RnxControlHal::GetEthTypeName(EthType_e ethType) const
{
    if (ethType <= ETH_TYPE_ETH1)
        return ETH_NAMES[ethType];
    m_Logger.error("%s(%u) Invalid EthType: %u", __func__, static_cast<unsigned>(__LINE__),
                   static_cast<unsigned>(ethType));
    return "";
}

int CKSZ9031RnxControlHal::PhyRegisterRead(EthType_e ethType, unsigned index, unsigned reg,
                                           unsigned short* value) const
{
    const MdioCommunicator* bus = Bus(ethType);
    // An invalid ethType becomes MDIO_REFUSED without touching a bus, and value stays as it was.
    const int result = bus ? bus->XEmacPsPhyRead(index, reg, value) : MdioCommunicator::MDIO_REFUSED;
    if (result != 0)
        m_Logger.error("CKSZ9031RnxControlHal:: %s XEmacPs_PhyRead %s registerAddr[0x%x] failed", __func__,
                       GetEthTypeName(ethType).c_str(), reg);
    return result;
}

int CKSZ9031RnxControlHal::PhyRegisterWrite(EthType_e ethType, unsigned index, unsigned reg, unsigned short value)
{
    MdioCommunicator* bus = Bus(ethType);
    const int result = bus ? bus->XEmacPsPhyWrite(index, reg, value) : MdioCommunicator::MDIO_REFUSED;
    if (result != 0)
        m_Logger.error("CKSZ9031RnxControlHal:: %s XEmacPs_PhyWrite %s registerAddr[0x%x] registerVal[0x%x] failed",
                       __func__, GetEthTypeName(ethType).c_str(), reg, value);
    return result;
}

unsigned CKSZ9031RnxControlHal::GetPhyId(EthType_e ethType, unsigned index) const
{
    // The zeros are what a refused read leaves behind. Halves 0x0022 and 0x1620 give 0x00221620;
    // the cast before the shift keeps a high half of 0x8000 or more out of signed overflow.
    unsigned short high = 0, low = 0;
    PhyRegisterRead(ethType, index, REG_PHY_ID_HIGH, &high);
    PhyRegisterRead(ethType, index, REG_PHY_ID_LOW, &low);
    return static_cast<unsigned>(high) << 16 | low;
}

// Read-modify-write that can set bits but not clear them: 0x1140 with the reset bit becomes
// 0x9140. After a failed read nothing is written, as the other bits would be unknown. The
// operation is the caller's name, for the log.
int CKSZ9031RnxControlHal::OrIntoBasicControl(const char* operation, EthType_e ethType, unsigned index,
                                              unsigned short bits)
{
    unsigned short control = 0;
    int result = PhyRegisterRead(ethType, index, REG_BASIC_CONTROL, &control);
    if (result != 0) {
        m_Logger.error("CKSZ9031RnxControlHal:: %s PhyRegisterRead %s failed", operation,
                       GetEthTypeName(ethType).c_str());
        return result;
    }
    result = PhyRegisterWrite(ethType, index, REG_BASIC_CONTROL, static_cast<unsigned short>(control | bits));
    if (result != 0)
        m_Logger.error("CKSZ9031RnxControlHal:: %s PhyRegisterWrite %s failed", operation,
                       GetEthTypeName(ethType).c_str());
    return result;
}

int CKSZ9031RnxControlHal::PhyRegisterReset(EthType_e ethType, unsigned index)
{
    return OrIntoBasicControl(__func__, ethType, index, BASIC_CONTROL_RESET);
}

int CKSZ9031RnxControlHal::PhyAutoNegotiation(EthType_e ethType, unsigned index)
{
    // These are bits 12 and 9, which enable and restart auto-negotiation in the standard MII
    // control register.
    return OrIntoBasicControl(__func__, ethType, index, BASIC_CONTROL_AUTO_NEGOTIATION);
}

// The three selecting writes of an MMD access; logs the failing write.
int CKSZ9031RnxControlHal::SelectMmd(const char* operation, EthType_e ethType, unsigned index, unsigned short device,
                                     unsigned reg, bool write, unsigned short value)
{
    // The order matters: register 0x0E takes the register number while 0x0D holds the bare device,
    // and becomes the data port once 0x4000 is added. Device 2, register 0 gives 0x0002, 0x0000,
    // 0x4002.
    const std::pair<unsigned, unsigned short> steps[] = {
        {REG_MMD_CONTROL, device},
        {REG_MMD_DATA, static_cast<unsigned short>(reg)},
        {REG_MMD_CONTROL, static_cast<unsigned short>(device | MMD_DATA_NO_INCREMENT)},
    };
    for (const auto& step : steps) {
        const int result = PhyRegisterWrite(ethType, index, step.first, step.second);
        if (result == 0)
            continue;
        // The write flag and value only shape the message; the data itself is written by
        // PhyMmdRegisterWrite.
        if (write)
            m_Logger.error("CKSZ9031RnxControlHal:: %s PhyRegisterWrite %s devAddr[0x%x] registerAddr[0x%x] "
                           "registerVal[0x%x] failed",
                           operation, GetEthTypeName(ethType).c_str(), device, reg, value);
        else
            m_Logger.error("CKSZ9031RnxControlHal:: %s PhyRegisterWrite %s devAddr[0x%x] registerAddr[0x%x] failed",
                           operation, GetEthTypeName(ethType).c_str(), device, reg);
        return result;
    }
    return 0;
}

int CKSZ9031RnxControlHal::PhyMmdRegisterRead(EthType_e ethType, unsigned index, unsigned short device, unsigned reg,
                                              unsigned short* value)
{
    // If selecting fails, 0x0E is not read, since it might still refer to another register.
    int result = SelectMmd(__func__, ethType, index, device, reg, false, 0);
    if (result != 0)
        return result;
    result = PhyRegisterRead(ethType, index, REG_MMD_DATA, value);
    if (result != 0)
        m_Logger.error("CKSZ9031RnxControlHal:: %s PhyRegisterRead %s devAddr[0x%x] registerAddr[0x%x] failed",
                       __func__, GetEthTypeName(ethType).c_str(), device, reg);
    return result;
}

int CKSZ9031RnxControlHal::PhyMmdRegisterWrite(EthType_e ethType, unsigned index, unsigned short device, unsigned reg,
                                               unsigned short value)
{
    int result = SelectMmd(__func__, ethType, index, device, reg, true, value);
    if (result != 0)
        return result;
    result = PhyRegisterWrite(ethType, index, REG_MMD_DATA, value);
    if (result != 0)
        m_Logger.error("CKSZ9031RnxControlHal:: %s PhyRegisterWrite %s devAddr[0x%x] registerAddr[0x%x] "
                       "registerVal[0x%x] failed",
                       __func__, GetEthTypeName(ethType).c_str(), device, reg, value);
    return result;
}

int CKSZ9031RnxControlHal::SetPhyLedMode(EthType_e ethType, unsigned index, unsigned short mode)
{
    // ORs the mode into the present value, so bits set earlier remain. The read and the write each
    // select the register anew, which makes eight MDIO transfers in all.
    unsigned short led = 0;
    int result = PhyMmdRegisterRead(ethType, index, MMD_LED_DEVICE, MMD_LED_REGISTER, &led);
    if (result != 0) {
        m_Logger.error("CKSZ9031RnxControlHal:: %s PhyMmdRegisterRead %s failed", __func__,
                       GetEthTypeName(ethType).c_str());
        return result;
    }
    result = PhyMmdRegisterWrite(ethType, index, MMD_LED_DEVICE, MMD_LED_REGISTER,
                                 static_cast<unsigned short>(led | mode));
    if (result != 0)
        m_Logger.error("CKSZ9031RnxControlHal:: %s PhyMmdRegisterWrite %s failed", __func__,
                       GetEthTypeName(ethType).c_str());
    return result;
}

int CKSZ9031RnxControlHal::SetPhyEth(EthType_e ethType, unsigned index)
{
    // GetPhyId is evaluated as an argument, so the ID registers are read even when debug output is
    // off.
    m_Logger.debug("CKSZ9031RnxControlHal:: %s %s phyId[0x%x]", __func__, GetEthTypeName(ethType).c_str(),
                   GetPhyId(ethType, index));
    int result = PhyRegisterReset(ethType, index);
    // Using |= keeps every step running. Zero means all succeeded; different error codes may
    // merge, so test the result only against zero.
    result |= SetPhyLedMode(ethType, index, LED_MODE);
    result |= PhyAutoNegotiation(ethType, index);
    result |= PhyRegisterReset(ethType, index);
    return result;
}
