/*
 * Keeps the network settings in the data engine and turns them into system commands on request.
 * The constructor creates the group and its lists first, then adds rows for the named interfaces
 * the system has; an adapter and its interface entry share one row number. A "1" written to
 * networksettingsApplyNew reaches ExecuteOp, which hands Apply to the schedule. Apply reads the
 * stored rows back from the engine, runs the commands and resets the trigger to "0". The
 * CNetworkInterface functions read sysfs directly.
 */
#include "trm/NetworkSettings.h"

#include "sys/CommandRunner.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "zq/File.h"
#include "zq/Fs.h"
#include "zq/MacAddress.h"
#include "zq/Schedule.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace TRM {

namespace {

const char* const SYS_CLASS_NET = "/sys/class/net/";
const char* const USER = "trm.server";
const COid GROUP_INST(0);

// Values of `networkadapterMode`.
enum AdapterMode_e { MODE_DHCP = 1, MODE_STATIC = 2 };
// `networkinterfaceType` of an adapter row (2 is a VLAN row).
enum InterfaceType_e { INTERFACE_ADAPTER = 1 };

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.networksettings");
}

CParam TextValue()
{
    return CParam(CParam::TYPE_STRING);
}

// The text up to the first line end, without trailing blanks. A file that cannot be read gives "",
// so callers see a missing file and an empty one alike.
std::string ReadFirstLine(const std::string& path)
{
    ZQ::CFile file;
    std::string content;
    if (!file.Open(path, ZQ::CFile::MODE_READ) || !file.ReadAll(content))
        return "";
    const size_t end = content.find_first_of("\r\n");
    content = content.substr(0, end);
    while (!content.empty() && (content.back() == ' ' || content.back() == '\t'))
        content.pop_back();
    return content;
}

// The prefix length of a dotted mask (its leading one bits).
unsigned PrefixBits(const ZQ::CIpAddress& mask)
{
    unsigned bits = 0;
    for (uint32_t v = mask.GetValue(); v & 0x80000000u; v <<= 1)
        ++bits;
    return bits;
}

} // namespace

CNetworkSettings::CNetworkSettings(CTrmServer& server, ZQ::CSchedule& schedule, const ZQ::CIpAddress& defaultAddress,
                                   const std::vector<std::string>& interfaces,
                                   const std::vector<std::string>& excluded)
    : m_Server(server), m_Schedule(schedule), m_DefaultAddress(defaultAddress)
{
    std::vector<std::string> names = interfaces;
    if (names.empty())
        names = {"eth0", "eth1", "eth2"};
    // The exclusion also works on the built-in names. It comes before the rows are numbered, so
    // with eth0 excluded eth1 becomes the first entry and takes row 1 and the default address.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) {
                                   return std::find(excluded.begin(), excluded.end(), n) != excluded.end();
                               }),
                names.end());
    CServerDataEngine& engine = m_Server.GetDataEngine();
    engine.CreateGroup("NetworkSettings", GROUP_INST, this);
    engine.CreateList("NetworkAdapter", GROUP_INST, this);
    engine.CreateList("NetworkAdapterVlan", GROUP_INST, this);
    engine.CreateList("NetworkInterface", GROUP_INST, this);
    BuildAdapters(names);
}

CNetworkSettings::~CNetworkSettings()
{
    // The engine was given this object as handler and has to drop it before the object goes.
    m_Server.GetDataEngine().UnregHandler(this);
}

void CNetworkSettings::BuildAdapters(const std::vector<std::string>& interfaces)
{
    CServerDataEngine& engine = m_Server.GetDataEngine();
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const std::string& name = interfaces[i];
        if (!ZQ::CFs::FsNodeExists(SYS_CLASS_NET + name)) {
            Log().info("no interface %s; no adapter row for it", name.c_str());
            continue;
        }
        // Row numbers follow the place in the list, not the count of rows made: if eth1 is
        // missing, eth0 and eth2 get rows 1 and 3 with indexes 0 and 2.
        const COid row(static_cast<uint32_t>(i + 1));
        CParam values;
        values["networkadapterName"] = name;
        values["networkadapterIndex"] = std::to_string(i);
        values["networkadapterMacAddress"] = CNetworkInterface::GetInterfaceMacAddress(name);
        // The settings' defaults; settings stored for the row replace them
        // when it is inserted.
        values["networkadapterAlias"] = name;
        values["networkadapterMode"] = std::to_string(MODE_STATIC);
        values["networkadapterIpAddress"] = i == 0 ? m_DefaultAddress.GetIp() : std::string("0.0.0.0");
        values["networkadapterSubnetMask"] = i == 0 ? "255.255.255.0" : "0.0.0.0";
        values["networkadapterGateway"] = "0.0.0.0";
        engine.InsertRow("NetworkAdapter", GROUP_INST, row, values);
        // Its entry in the list of interfaces: an adapter (type 1) and where its row is.
        CParam entry;
        entry["networkinterfaceType"] = std::to_string(INTERFACE_ADAPTER);
        entry["networkinterfaceRefInst"] = row.OidStr();
        engine.InsertRow("NetworkInterface", GROUP_INST, row, entry);
    }
}

void CNetworkSettings::ExecuteOp(COpS& op, CTxnS&, CServerDataEngine&)
{
    if (op.GetLabel() == "networksettingsApplyNew") {
        // Other values are marked executed without effect. The "0" that Apply writes back is one
        // of them, so the reset cannot ask for another run.
        if (op.GetValueText() == "1")
            m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &CNetworkSettings::Apply), 0, false);
        op.MarkExecuted();
    }
}

// Makes the stored settings the system's. Everything goes through the
// command runner, which on the simulated board only records the commands.
void CNetworkSettings::Apply()
{
    CServerDataEngine& engine = m_Server.GetDataEngine();
    // An empty new name leaves both the system's host name and the published one as they are.
    const std::string host = engine.GetVar(USER, "networksettingsHostnameNew", GROUP_INST).GetValue().ToString("");
    if (!host.empty()) {
        Sys::CommandRunner::Run({"hostname", host});
        engine.UpdateVar("networksettingsHostname", GROUP_INST, host, false, TextValue(), true);
    }
    CRet rows = engine.GetVars(USER, {"networkadapterName", "networkadapterMode", "networkadapterIpAddress",
                                      "networkadapterSubnetMask", "networkadapterGateway"});
    const CParam& table = rows.GetValue();
    const CParam& names = table["networkadapterName"];
    for (const auto& inst : names.GetMemberNames()) {
        const std::string name = names[inst].ToString("");
        const unsigned mode = table["networkadapterMode"][inst].ToUInt32(MODE_STATIC);
        const ZQ::CIpAddress address(table["networkadapterIpAddress"][inst].ToString(""));
        const ZQ::CIpAddress mask(table["networkadapterSubnetMask"][inst].ToString(""));
        const ZQ::CIpAddress gateway(table["networkadapterGateway"][inst].ToString(""));
        if (mode == MODE_DHCP) {
            // The DHCP client sets the address itself, so the static steps below are skipped. With
            // -b it goes to the background when no lease comes at once, instead of holding up the
            // other rows.
            Sys::CommandRunner::Run({"udhcpc", "-b", "-i", name});
            continue;
        }
        // The old addresses go first, since "addr add" would leave them beside the new one. The
        // route comes last because the gateway has to be reachable through the new address.
        Sys::CommandRunner::Run({"ip", "addr", "flush", "dev", name});
        if (!address.IsEmpty())
            Sys::CommandRunner::Run(
                {"ip", "addr", "add", address.GetIp() + "/" + std::to_string(PrefixBits(mask)), "dev", name});
        if (!gateway.IsEmpty())
            Sys::CommandRunner::Run({"ip", "route", "replace", "default", "via", gateway.GetIp(), "dev", name});
        // Followers of the interface list re-read its address.
        const COid row(inst);
        // The count goes up by one so that the value differs from the last; a missing one counts
        // as 0 and becomes 1. The adapter's instance also finds the interface entry, as both were
        // inserted under the same row number.
        const uint32_t changes =
            engine.GetVar(USER, "networkinterfaceChangeIndicator", row).GetValue().ToUInt32(0);
        engine.UpdateVar("networkinterfaceChangeIndicator", row, std::to_string(changes + 1), false, TextValue(),
                         true);
    }
    ++m_ApplyCount;
    Log().info("network settings applied");
    engine.UpdateVar("networksettingsApplyNew", GROUP_INST, "0", false, TextValue(), true);
}

unsigned CNetworkInterface::GetInterfaceLinkStatus(const std::string& name)
{
    // Only "up" gives 2; any other state, or a state file that cannot be read, gives 1.
    const std::string state = ReadFirstLine(SYS_CLASS_NET + name + "/operstate");
    return state == "up" ? 2 : 1;
}

std::string CNetworkInterface::GetInterfaceMacAddress(const std::string& name)
{
    const ZQ::CMacAddress mac(ReadFirstLine(SYS_CLASS_NET + name + "/address"));
    return mac.IsValid() ? mac.ToString() : "";
}

} // namespace TRM
