#pragma once
// Which Ethernet PHY serves which network interface of the unit: a table of
// interfaces, each with the MAC controller whose MDIO bus reaches its PHY,
// the PHY's MDIO address and the PHY type. It creates one driver per PHY type
// it meets and answers link-state queries by interface name or by bus and
// address; as a PhyControlHal it stands for every port's PHY.
//
// The unit's table: "eth0" at MDIO address 3, "eth1" at 5, "eth2" at 1, all
// YT8521S chips on the bus of the first MAC controller.
//
// Copies share the drivers (the network port status keeps a copy); the
// drivers go with the last copy. No lock: queries come from the shared
// schedule only.

#include "common/MediaTypes.h"
#include "mdio/PhyControlHal.h"
#include "trm/Handler.h"
#include "zq/PtrRef.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace log4cpp { class Category; }
namespace TRM { class CServerDataEngine; }
namespace ZQ { class CSchedule; }

class PhyAdapter : public TRM::IManagedEventSink, public PhyControlHal {
public:
    // The PHY models; 0: none.
    enum PhyType_e : uint32_t { PHY_TYPE_NONE = 0, PHY_TYPE_YT8521S = 1 };

    struct PhyInfo_t {
        std::string name;  // "eth0", "eth1", "eth2"
        EthType_e ethType; // the MAC whose MDIO bus reaches the PHY
        uint32_t index;    // the PHY's MDIO address on that bus
        uint32_t phyType;  // PhyType_e
    };

    PhyAdapter(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule);
    PhyAdapter(const PhyAdapter&) = default;
    PhyAdapter& operator=(const PhyAdapter&) = delete;
    ~PhyAdapter() override;

    // Installs a new interface list (an empty one changes nothing) and
    // creates the driver of each PHY type not met before.
    void Initialize(const std::vector<PhyInfo_t>& list);

    // The link state of the first listed PHY with this bus and address,
    // through its type's driver; outputs untouched when there is none.
    void GetLinkStatus(EthType_e ethType, unsigned index, LinkSpeed_e& speed, LinkStatus_e& status,
                       Duplex_e& duplex) override;
    // The same by interface name (exact, case-sensitive).
    void GetLinkStatus(const std::string& name, LinkSpeed_e& speed, LinkStatus_e& status, Duplex_e& duplex);
    // The PHY type of the first listed entry with this bus and address; 0
    // when there is none.
    uint32_t GetPhyType(EthType_e ethType, unsigned index) const;

    // The adapter follows no variable; a change is only logged.
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

private:
    static std::string DriverKey(uint32_t phyType);

    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    std::map<std::string, ZQ::CPtrRef<PhyControlHal>> m_Drivers;
    std::vector<PhyInfo_t> m_PhyList;
    log4cpp::Category& m_Logger;
};
