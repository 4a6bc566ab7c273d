/*
 * Resolves an interface to its PHY and forwards link queries to the driver for that PHY's type.
 * The interface list and the driver map are filled together: a name leads to a bus and address,
 * these to a type, and the type to a driver. When a step finds nothing, the outputs keep the
 * values the caller set beforehand.
 */
#include "core/PhyAdapter.h"

#include "mdio/Yt8521SControlHal.h"
#include "trm/Oid.h"

#include <log4cpp/Category.hh>

#include <memory>

PhyAdapter::PhyAdapter(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule)
    : m_DataEngine(engine)
    , m_Schedule(schedule)
    , m_Logger(log4cpp::Category::getInstance("qrl.phyadapter"))
{
    m_Logger.debug("PhyAdapter:: %s", "PhyAdapter");
    Initialize({
        {"eth0", ETH_TYPE_ETH0, 3, PHY_TYPE_YT8521S},
        {"eth1", ETH_TYPE_ETH0, 5, PHY_TYPE_YT8521S},
        {"eth2", ETH_TYPE_ETH0, 1, PHY_TYPE_YT8521S},
    });
}

PhyAdapter::~PhyAdapter() = default;

// Storing and looking up drivers both go through this key, so they must keep using the same form.
std::string PhyAdapter::DriverKey(uint32_t phyType)
{
    return TRM::COid(phyType, phyType).OidStr();
}

void PhyAdapter::Initialize(const std::vector<PhyInfo_t>& list)
{
    if (list.empty())
        return;
    m_PhyList.clear();
    // Drivers are shared by type: "eth0" creates the YT8521S driver, and "eth1" and "eth2" find it
    // already there. Earlier drivers survive a new list. An entry of another type is listed but
    // gets no driver.
    for (const PhyInfo_t& info : list) {
        if (info.phyType == PHY_TYPE_YT8521S) {
            ZQ::CPtrRef<PhyControlHal>& driver = m_Drivers[DriverKey(info.phyType)];
            if (!driver)
                driver = std::make_shared<CYt8521SControlHal>();
        }
        m_PhyList.push_back(info);
    }
}

void PhyAdapter::GetLinkStatus(EthType_e ethType, unsigned index, LinkSpeed_e& speed, LinkStatus_e& status,
                               Duplex_e& duplex)
{
    // An unlisted bus and address gives PHY_TYPE_NONE, for which Initialize stores no driver, so
    // the search fails and nothing is written.
    auto driver = m_Drivers.find(DriverKey(GetPhyType(ethType, index)));
    if (driver != m_Drivers.end())
        driver->second->GetLinkStatus(ethType, index, speed, status, duplex);
}

void PhyAdapter::GetLinkStatus(const std::string& name, LinkSpeed_e& speed, LinkStatus_e& status, Duplex_e& duplex)
{
    for (const PhyInfo_t& info : m_PhyList) {
        if (info.name == name) {
            // For "eth1" this passes address 5 on the first controller's bus.
            GetLinkStatus(info.ethType, info.index, speed, status, duplex);
            return;
        }
    }
}

uint32_t PhyAdapter::GetPhyType(EthType_e ethType, unsigned index) const
{
    for (const PhyInfo_t& info : m_PhyList)
        if (info.ethType == ethType && info.index == index)
            return info.phyType;
    return PHY_TYPE_NONE;
}

void PhyAdapter::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                             const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
}
