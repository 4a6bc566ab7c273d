#pragma once
// The board and unit description "/tmp/systemconfig.json": the identity of
// every board fitted in the unit, the port MAC addresses and the unit's own
// data. Read once, at construction; queries answer from that copy.

#include "trm/Param.h"
#include "zq/MacAddress.h"

#include <string>

namespace log4cpp { class Category; }

class SystemConfig {
public:
    static const char* const SYSTEM_CONFIG_FILE;
    static const char* const BOARDS_NODE;

    enum Location_e : int { LOCATION_MAIN = 1, LOCATION_DAUGHTER = 2 };

    struct Hardware_t {
        std::string assembly, bcs, board, pi, rev, run, serial, location;
    };
    struct MacAddresses_t {
        ZQ::CMacAddress port1, port2;
    };

    SystemConfig();

    unsigned GetBoardCount() const;
    bool GetHwInfoAtIndex(unsigned index, Hardware_t& hw) const;
    TRM::CParam GetHwInfo() const;
    bool GetUnitData(const std::string& key, TRM::CParam& out) const;
    bool GetProductId(std::string& id) const;
    bool GetUnitSerial(std::string& serial) const;
    bool GetUndetectableOptions(TRM::CParam& options) const;
    bool GetMacAddresses(MacAddresses_t& macs) const;
    static std::string GetLocationName(Location_e location);
    bool Initialize();

private:
    TRM::CParam m_Config;
    log4cpp::Category& m_Logger;
    bool m_Loaded = false;
};
