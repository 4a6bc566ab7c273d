// The node's general configuration for the NMOS library, the network
// interfaces it registers on, the carrier check, the mDNS receive filter of
// the FPGA and the debounced re-registration.

#include "nmos/NmosSubsystemController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "hal/IpFpgaHal.h"
#include "sys/Root.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <fstream>
#include <regex>

namespace {

const TRM::COid ZERO(0);
const TRM::COid ONE(1);

// Each column becomes a pattern such as "networkadapterName.%", which asks for all rows. The order
// is of no importance, as the results are looked up by column name.
const char* const ADAPTER_COLUMNS[] = {"networkadapterName", "networkadapterAlias", "networkadapterIpAddress",
                                       "networkadapterMacAddress"};

constexpr unsigned MDNS_CPU_ENTRY = 6;
constexpr unsigned MDNS_CHANNEL = 6;
// The IPv4 multicast group and UDP port that the mDNS standard fixes. They are not settings of
// this product.
const char* const MDNS_GROUP = "224.0.0.251";
constexpr unsigned short MDNS_PORT = 5353;

// The pattern is compiled once, on first use. Used with regex_match it must cover the whole name,
// so "eth10" gives the index "10" and "veth1" does not match.
const std::regex& EthName()
{
    static const std::regex pattern("eth(\\d+)$", std::regex::ECMAScript);
    return pattern;
}

} // namespace

// Builds the configuration in a local copy and stores it under the lock, then settles the names
// and the primary interface and hands the result to the library. The lock is never held across
// SetVar or HandleNicUpdate, and the latter takes it itself.
void NmosSubsystemController::InitConfig(unsigned long inst)
{
    const TRM::COid own(inst);
    Nmos::GeneralConfig_t c;
    c.auxMode = "auto";
    c.ptpDomain = static_cast<uint8_t>(ReadNumber("ptpDomain", ONE));
    c.httpPort = static_cast<uint16_t>(ReadNumber("nmosPort", own));
    c.multicastDns = ReadNumber("nmosMulticastDns", own) == 1;
    c.unicastDns = ReadNumber("nmosUnicastDns", own) == 1;
    c.unicastDomain = ReadText("nmosUnicastDomain", own);

    std::string name = ReadText("nmosName", own);
    const bool unnamed = name.empty();
    // A node without a name is called after its model and serial number, joined by a hyphen. The
    // variable itself is written further down.
    if (unnamed)
        name = ReadText("unitModel", ZERO) + "-" + ReadText("unitSerialNumber", ZERO);
    // An empty group name gets a default by unit mode, "IP IN" for mode 1 and "IP OUT" for any
    // other.
    if (ReadText("nmosGroupName", own).empty())
        SetVar("nmosGroupName", own, ReadNumber("unitMode", ZERO) == 1 ? "IP IN" : "IP OUT");
    c.hostName = c.nodeName = name;

    c.registrationMode = Translate(static_cast<RegistrationMode_e>(ReadNumber("nmosRegistrationMode", own))) ? 1 : 0;
    c.registryAddress = ReadText("nmosManualAddress", own);
    c.registryPort = static_cast<uint16_t>(ReadNumber("nmosManualPort", own));
    c.auxFlag = false;

    std::vector<std::string> patterns;
    for (const char* column : ADAPTER_COLUMNS)
        patterns.push_back(std::string(column) + ".%");
    const TRM::CParam table = m_DataEngine.GetVars(DB_AUTH_USER, patterns).GetValue();
    // The name column decides which adapters exist. A value absent from another column is read
    // with an empty default.
    const TRM::CParam& names = table["networkadapterName"];
    unsigned position = 0;
    for (const std::string& row : names.GetMemberNames()) {
        // Only the alias and the address are followed for changes. The pairs are kept in
        // m_AdapterFollows as a record of what was subscribed.
        for (const char* label : {"networkadapterAlias", "networkadapterIpAddress"}) {
            m_DataEngine.Subscribe(label, this, row);
            m_AdapterFollows.emplace_back(label, row);
        }
        Nmos::GeneralConfig_t::EthNic_t nic;
        nic.name = names[row].ToString("");
        nic.alias = table["networkadapterAlias"][row].ToString("");
        nic.ip = ZQ::CIpAddress(table["networkadapterIpAddress"][row].ToString(""));
        nic.mac = ZQ::CMacAddress(table["networkadapterMacAddress"][row].ToString(""));
        c.nics.push_back(nic);
        // The index is the position in the row list, starting at 0, and not the number in the
        // interface name.
        m_IpFpgaHal.SetMdnsLocalIp(position++, nic.ip);
    }
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        m_GeneralConfig = c;
    }
    // The default name is written once the node holds it: the notification
    // of the write, whenever the engine delivers it, is then no change.
    if (unnamed)
        SetVar("nmosName", own, name);
    EnableMdnsNetworkFilter();

    // The first adapter is the primary one to begin with. HandleNicUpdate then compares the
    // configured choice against it.
    if (!c.nics.empty())
        c.primaryInterface = c.nics.front().name;
    {
        // Only this field is written, so whatever else changed in the shared configuration since
        // the first store is kept.
        std::lock_guard<std::mutex> g(m_ConfigLock);
        m_GeneralConfig.primaryInterface = c.primaryInterface;
    }
    const std::string chosen =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadNumber("nmosNic", own)));
    if (chosen != c.primaryInterface)
        HandleNicUpdate(c.primaryInterface, chosen);

    // The clocks are appended to the shared configuration only. Storing the local copy above
    // replaced the list, so a second run does not double them.
    std::lock_guard<std::mutex> g(m_ConfigLock);
    m_GeneralConfig.clocks.push_back({"clk0", 1});
    m_GeneralConfig.clocks.push_back({"clk1", 0});
    m_Configurator.SetGeneralConfig(m_GeneralConfig);
}

// True only if the kernel reports a link on the interface that nmosNic selects. ReRegister uses it
// to wait for the cable.
bool NmosSubsystemController::CheckNicStatus()
{
    const std::string nic =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadNumber("nmosNic", ZERO)));
    std::ifstream file(Sys::Path("/sys/class/net/" + nic + "/carrier"));
    if (!file) {
        m_Logger.error("%s()%d: Unable to open %s carrier file.", "CheckNicStatus", __LINE__, nic.c_str());
        return false;
    }
    unsigned carrier = 0;
    // Linux refuses to read the carrier of an interface that is administratively down, so the
    // extraction can fail although the file was opened.
    if (!(file >> carrier) || carrier > 0xffff) {
        m_Logger.error("%s()%d: Failed to get %s carrier value.", "CheckNicStatus", __LINE__, nic.c_str());
        return false;
    }
    if (carrier == 0) {
        m_Logger.debug("%s()%d: Nic %s is down", "CheckNicStatus", __LINE__, nic.c_str());
        return false;
    }
    return true;
}

// Puts the chosen adapter at the front of the list. Returns true only if that changed the order,
// so false means it was first already or is unknown.
bool NmosSubsystemController::HandleNicUpdate(const std::string& oldName, const std::string& newName)
{
    m_Logger.debug("HandleNicUpdate %s to %s", oldName.c_str(), newName.c_str());
    bool empty = false;
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        auto& nics = m_GeneralConfig.nics;
        auto it = std::find_if(nics.begin(), nics.end(), [&](const auto& n) { return n.name == newName; });
        if (it != nics.end()) {
            const bool moved = it != nics.begin();
            // The adapters in front of the chosen one move back by one place and keep their order:
            // eth0, eth1, eth2 with eth2 chosen becomes eth2, eth0, eth1.
            std::rotate(nics.begin(), it, it + 1);
            return moved;
        }
        empty = nics.empty();
    }
    m_Logger.debug("new nmosNic is not correct %s ,keep old value", newName.c_str());
    // An unknown name is answered by writing the old interface back to nmosNic. With no adapters
    // there is nothing to judge the name by, so the variable is left alone. The lock is already
    // released here.
    if (!empty)
        SetVar("nmosNic", ZERO, TRM::NumberToText(CommonInterface::GetTranslateIfaceName(oldName)));
    return false;
}

// Without a link it calls itself again after NIC_RETRY_MS. With one it replaces the pending event,
// so a burst of requests ends in a single run, REREGISTER_DELAY_MS after the last request.
void NmosSubsystemController::ReRegister()
{
    if (!CheckNicStatus()) {
        AfterDelay(&NmosSubsystemController::ReRegister, NIC_RETRY_MS);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_ReRegisterLock);
        // Checked under the same lock that guards the event, so the check and the scheduling
        // cannot be separated by another holder of the lock.
        if (m_Stopping)
            return;
        m_ReRegisterEvent.Cancel();
        m_ReRegisterEvent = m_Schedule.AddEvent(
            ZQ::CSchedule::Task(this, &NmosSubsystemController::InsertNmosReRegisterEvent), REREGISTER_DELAY_MS,
            false);
    }
    // Stays false until ExecuteReRegister has finished.
    m_Started.store(false, std::memory_order_release);
}

// Tears the node down and builds it again in mirrored order. The callbacks are detached before the
// stop and attached again just before the start, so the steps between run without them.
void NmosSubsystemController::ExecuteReRegister()
{
    m_Configurator.UnsubscribeInfo(
        Nmos::NmosConfigurator::InfoFunctor(this, &NmosSubsystemController::InsertResourceStatusEvent));
    m_Configurator.UnsubscribeP2pUpdate(
        Nmos::NmosConfigurator::P2pFunctor(this, &NmosSubsystemController::InsertReceiveP2pInfoEvent));
    m_Configurator.StopNmos();
    // Must come before DeviceConfig, because the removal is published from m_Device and the tables
    // as they were registered.
    RemoveDevice();
    ClearPeers();
    {
        // These lists only grow through AddOnce, so keys of receivers that no longer exist would
        // stay in them after the rebuild.
        std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
        m_AudioReceiverTagBindings.clear();
    }
    DeviceConfig();
    m_Configurator.SetGeneralConfig(GetGeneralConfig());
    AddDevice();
    m_Configurator.SubscribeInfo(
        Nmos::NmosConfigurator::InfoFunctor(this, &NmosSubsystemController::InsertResourceStatusEvent));
    m_Configurator.SubscribeP2pUpdate(
        Nmos::NmosConfigurator::P2pFunctor(this, &NmosSubsystemController::InsertReceiveP2pInfoEvent));
    m_Configurator.StartNmos();
    PublishPtpStatus(ReadText("ptpState", ONE));
    // Set last, with release order, so a thread that reads it with acquire order and sees true
    // also sees the rebuilt state.
    m_Started.store(true, std::memory_order_release);
}

// Sets the same filter on all three connectors. A change of nmosNic therefore needs no new filter.
void NmosSubsystemController::EnableMdnsNetworkFilter()
{
    for (NetworkConnector_e nic : {NETWORK_CONNECTOR_ETH0, NETWORK_CONNECTOR_ETH1, NETWORK_CONNECTOR_ETH2})
        m_IpFpgaHal.SetRxDestinationIpAndPort(nic, ENABLE_ON, MDNS_CPU_ENTRY, MDNS_CHANNEL, 1, 0,
                                              ZQ::CIpAddress(MDNS_GROUP), MDNS_PORT, 1);
}

// Orders adapters by the number in their name, not by text. A name without a number compares as
// equal to everything, which is no valid order for std::sort among mixed names, so
// SortNetworkAdapters checks all names first.
bool NmosSubsystemController::CompareNetworkAdapters(const AdapterRow& a, const AdapterRow& b)
{
    const std::string nameA = a.second["networkadapterName"].ToString("");
    const std::string nameB = b.second["networkadapterName"].ToString("");
    std::smatch ma, mb;
    if (!std::regex_match(nameA, ma, EthName()) || !std::regex_match(nameB, mb, EthName()))
        return false;
    std::string na = ma[1].str(), nb = mb[1].str();
    if (na.empty() || nb.empty())
        return false;
    // Decimal comparison of digit strings of any length.
    na.erase(0, std::min(na.find_first_not_of('0'), na.size() - 1));
    // Leading zeros are dropped but the last digit stays: for "000" the search finds nothing and
    // the limit of size minus one leaves "0".
    nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size() - 1));
    // Without leading zeros the longer number is the larger, so "9" comes before "10". At equal
    // length the text order is the numeric order.
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
}

// All or nothing: a single name that is not of the eth form leaves the rows in the order they came
// in.
void NmosSubsystemController::SortNetworkAdapters(std::vector<AdapterRow>& rows)
{
    for (const auto& row : rows) {
        const std::string name = row.second["networkadapterName"].ToString("");
        if (!std::regex_match(name, EthName())) {
            m_Logger.debug("%s", ("Failed to get eth index " + name).c_str());
            return;
        }
    }
    std::sort(rows.begin(), rows.end(), CompareNetworkAdapters);
}
