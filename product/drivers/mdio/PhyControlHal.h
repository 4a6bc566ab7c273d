#pragma once
// The link-state interface of an Ethernet PHY driver, also implemented by the
// PHY adapter that serves every port through one object.

#include "common/MediaTypes.h"

class PhyControlHal {
public:
    virtual ~PhyControlHal() = default;
    // The link state of the PHY at an MDIO address (index) on the bus of the
    // MAC controller ethType, into the three outputs.
    virtual void GetLinkStatus(EthType_e ethType, unsigned index, LinkSpeed_e& speed, LinkStatus_e& status,
                               Duplex_e& duplex) = 0;
};
