/*
 * Answers questions about the unit from a JSON tree that the constructor loads once. The queries
 * test m_Loaded first and then walk the tree, so a failed load shows up as false, 0 or the
 * unfilled tree and not as an exception raised here. Results go to the caller's object, with a
 * bool telling whether they may be used. Product id, serial and options share GetUnitData, while
 * the board queries read the boards node directly.
 */
#include "core/SystemConfig.h"

#include "trm/Convert.h"

#include <log4cpp/Category.hh>

#include <iostream>

const char* const SystemConfig::SYSTEM_CONFIG_FILE = "/tmp/systemconfig.json";
const char* const SystemConfig::BOARDS_NODE = "Boards";

SystemConfig::SystemConfig()
    : m_Logger(log4cpp::Category::getInstance("qrl.SystemConfig"))
{
    // There is no second attempt: a file that appears or changes later is not seen by this object.
    m_Loaded = m_Config.DeserializeFile(SYSTEM_CONFIG_FILE);
}

unsigned SystemConfig::GetBoardCount() const
{
    if (!m_Loaded)
        return 0;
    return static_cast<unsigned>(m_Config[BOARDS_NODE].Length());
}

// Boards are members of an object, not array elements: index picks the member, and the member's
// name is the board's location number. On false, hw is left untouched.
bool SystemConfig::GetHwInfoAtIndex(unsigned index, Hardware_t& hw) const
{
    m_Logger.debug("%s", "GetHwInfoAtIndex");
    if (!m_Loaded) {
        m_Logger.debug("Deserialize config file failed");
        return false;
    }
    // The node is tested before its length is taken, and an index equal to the length is already
    // out of range.
    if (!m_Config.HasMember(BOARDS_NODE) || index >= m_Config[BOARDS_NODE].Length()) {
        m_Logger.debug("Either index:%u out of range or no boards in SYSTEM_CONFIG_FILE.", index);
        return false;
    }
    const TRM::CParam& boards = m_Config[BOARDS_NODE];
    const std::string locationText = boards.GetMemberName(index);
    const TRM::CParam& info = boards[locationText]["BoardInfo"];
    hw.assembly = info["Assembly"].ToString("");
    hw.bcs = info["BCS"].ToString("");
    hw.board = info["Board"].ToString("");
    hw.pi = info["PI"].ToString("");
    hw.rev = info["Rev"].ToString("");
    hw.run = info["Run"].ToString("");
    hw.serial = info["Serial"].ToString("");
    // A member named "2" becomes LOCATION_DAUGHTER and so "Daughter Board". The fallback 0 is not
    // a Location_e value and ends as "Unknown".
    hw.location = GetLocationName(static_cast<Location_e>(TRM::TextToNumber<int>(locationText, 0)));
    m_Logger.debug("%s done.", "GetHwInfoAtIndex");
    return true;
}

// Returns a copy. Without a loaded file it is the tree as the failed load left it, so the caller
// gets no separate sign of failure.
TRM::CParam SystemConfig::GetHwInfo() const
{
    if (!m_Loaded)
        return m_Config;
    return m_Config[BOARDS_NODE];
}

// The common path to the unit node. out is written on success only; a missing node or key is
// logged as an error, while a failed load is logged at debug level.
bool SystemConfig::GetUnitData(const std::string& key, TRM::CParam& out) const
{
    m_Logger.debug("%s", "GetUnitData");
    if (!m_Loaded) {
        m_Logger.debug("Deserialize config file failed");
        return false;
    }
    if (!m_Config.HasMember("Unit")) {
        m_Logger.error("%s: unit node missing from SYSTEM_CONFIG_FILE.", "GetUnitData");
        return false;
    }
    const TRM::CParam& unit = m_Config["Unit"];
    if (!unit.HasMember(key)) {
        m_Logger.error("%s: %s missing from unit node. Validate SYSTEM_CONFIG_FILE.", "GetUnitData", key.c_str());
        return false;
    }
    out = unit[key];
    return true;
}

bool SystemConfig::GetProductId(std::string& id) const
{
    m_Logger.debug("%s", "GetProductId");
    // Read into a local first, so id keeps its old content when the lookup fails.
    TRM::CParam value;
    if (!GetUnitData("ProductID", value))
        return false;
    id = value.ToString("");
    return true;
}

bool SystemConfig::GetUnitSerial(std::string& serial) const
{
    m_Logger.debug("%s", "GetUnitSerial");
    TRM::CParam value;
    if (!GetUnitData("UnitSerial", value))
        return false;
    serial = value.ToString("");
    return true;
}

bool SystemConfig::GetUndetectableOptions(TRM::CParam& options) const
{
    m_Logger.debug("%s", "GetUndetectableOptions");
    // Handed over unconverted; the caller must interpret the parameter's structure.
    return GetUnitData("Options", options);
}

// Both ports come from the first board's configuration; further boards are not searched. Both
// addresses must be valid for a true result.
bool SystemConfig::GetMacAddresses(MacAddresses_t& macs) const
{
    m_Logger.debug("%s", "GetMacAddresses");
    if (!m_Loaded) {
        m_Logger.debug("Deserialize config file failed");
        return false;
    }
    if (!m_Config.HasMember(BOARDS_NODE)) {
        m_Logger.debug("%s Key %s dosn't exsit.", "GetMacAddresses", BOARDS_NODE);
        return false;
    }
    const TRM::CParam& boards = m_Config[BOARDS_NODE];
    if (boards.Length() == 0) {
        m_Logger.debug("%s Key %s length should not be zero.", "GetMacAddresses", BOARDS_NODE);
        return false;
    }
    // The cast selects access by position: a bare 0 is also a null pointer constant and could
    // match the lookup by name.
    const TRM::CParam& board = boards[static_cast<size_t>(0)];
    if (!board.HasMember("Configuration")) {
        m_Logger.debug("Cannot find MAC configurations in SYSTEM_CONFIG_FILE.");
        return false;
    }
    const TRM::CParam& config = board["Configuration"];
    ZQ::CMacAddress port1(config["MAC"].ToString(""));
    if (!port1.IsValid()) {
        m_Logger.debug("Invalid MAC address for Port 1.");
        return false;
    }
    // Stored before port 2 is checked, so after a false return port1 may already be replaced. Use
    // macs only on true.
    macs.port1 = port1;
    ZQ::CMacAddress port2(config["MAC1"].ToString(""));
    if (!port2.IsValid()) {
        m_Logger.debug("Invalid MAC address for Port 2.");
        return false;
    }
    macs.port2 = port2;
    m_Logger.debug("%s done.", "GetMacAddresses");
    return true;
}

std::string SystemConfig::GetLocationName(Location_e location)
{
    switch (location) {
    case LOCATION_MAIN:
        return "Main Board";
    case LOCATION_DAUGHTER:
        return "Daughter Board";
    }
    // Reached by any number other than 1 and 2. The enum has a fixed int base, so casting such a
    // number to it is well defined.
    return "Unknown";
}

// Loads nothing and changes no member: it checks that the boards node exists and logs the boards.
// The queries do not depend on it, and a node with no boards still returns true.
bool SystemConfig::Initialize()
{
    if (!m_Loaded) {
        m_Logger.debug("Deserialize config file failed");
        return false;
    }
    if (!m_Config.HasMember(BOARDS_NODE)) {
        std::cerr << "Config file failed" << std::endl;
        m_Logger.debug("Config file failed");
        return false;
    }
    const TRM::CParam& boards = m_Config[BOARDS_NODE];
    m_Logger.debug("m_Config[BOARDS_NODE].Length() %zu", boards.Length());
    for (size_t i = 0; i < boards.Length(); ++i) {
        const std::string location = boards.GetMemberName(i);
        const TRM::CParam& info = boards[location]["BoardInfo"];
        const std::string name = info["Board"].ToString("");
        const std::string assembly = info["Assembly"].ToString("");
        // Cast because %i expects an int and i is a size_t.
        m_Logger.debug("boardIndex %i", static_cast<int>(i));
        m_Logger.debug("locStr %s", location.c_str());
        m_Logger.debug("boardname %s", name.c_str());
        m_Logger.debug("assembly %s", assembly.c_str());
        m_Logger.debug("boardName %s assembly %s  rev %s pi %s", name.c_str(), assembly.c_str(),
                       info["Rev"].ToString("").c_str(), info["PI"].ToString("").c_str());
    }
    m_Logger.debug("%s done", "Initialize");
    return true;
}
