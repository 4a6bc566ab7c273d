/*
 * Builds the port status list, prepares adapter aliases and the default host name, then refreshes
 * the list from a periodic task. Each pass walks the adapter rows, maps the interface name to a
 * port index, asks the PHY adapter for the link and the FPGA for byte rates, and writes the
 * results as text into the row of the same instance. The data engine holds all published state;
 * the object itself keeps no copy of the last values. The list must exist before the task is
 * scheduled, because a pass updates rows and does not insert them.
 */
#include "core/NetworkConnectStatus.h"

#include "common/DbAuthUser.h"
#include "hal/IMemAdapter.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/NetworkSettings.h"
#include "trm/Op.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <vector>

namespace {

const char* const LIST_NAME = "NetworkConnectStatus";
const char* const SAVED_SETTINGS_FILE = "/var/config/save/NetworkSettings.0";
const char* const PROTECTED_SETTINGS_FILE = "/var/config/protected/NetworkSettings.0";
const TRM::COid GROUP_INST(0);

// The position in this table is also the port number written to the FPGA select registers, so the
// order matters: "eth2" is entry 2 and selects port 2. PortIndex loops over exactly these three
// entries, so a new entry needs its bound changed too.
const struct {
    const char* name;
    const char* alias;
} ALIASES[] = {{"eth0", "ETH1/POE+"}, {"eth1", "ETH2"}, {"eth2", "SFP"}};

TRM::CParam TextValue()
{
    return TRM::CParam(TRM::CParam::TYPE_STRING);
}

// The port index of an interface name: 0 to 2 for "eth0" to "eth2", -1 for
// any other name.
int PortIndex(const std::string& name)
{
    for (int i = 0; i < 3; ++i)
        if (name == ALIASES[i].name)
            return i;
    return -1;
}

} // namespace

NetworkConnectStatus::NetworkConnectStatus(TRM::CNetworkSettings& networkSettings, TRM::CServerDataEngine& engine,
                                           ZQ::CSchedule& schedule, IMemAdapter& mem, PhyAdapter& phyAdapter)
    : m_NetworkSettings(networkSettings)
    , m_DataEngine(engine)
    , m_ListInst(0)
    , m_Schedule(schedule)
    , m_Mem(mem)
    , m_PhyAdapter(phyAdapter)
    , m_Logger(log4cpp::Category::getInstance("qrl.networkconnectStatus"))
{
    // The rows and names are set up first, and only then is the repeating pass registered.
    SetupDG();
    InitNetworkName();
    m_MonitorEvent = m_Schedule.AddEvent(
        ZQ::CSchedule::Task(this, &NetworkConnectStatus::NetworkConnectStatusMonitor), MONITOR_PERIOD_MS, true);
}

NetworkConnectStatus::~NetworkConnectStatus()
{
    // No pass may run on a destroyed component, whoever runs the schedule.
    m_MonitorEvent.Cancel();
    // CreateList was given this object as handler, so the engine has to let go of it before it is
    // gone.
    m_DataEngine.UnregHandler(this);
}

void NetworkConnectStatus::SetupDG()
{
    m_Logger.debug("%s", "SetupDG");
    m_DataEngine.CreateList(LIST_NAME, m_ListInst, this, nullptr);
    const TRM::CParam names =
        m_DataEngine.GetVars(DB_AUTH_USER, {"networkadapterName"}).GetValue()["networkadapterName"];
    // Rows start with "0" in the rate, speed and link columns, so a client reading before the
    // first pass sees "not determined" and no missing values.
    for (const std::string& inst : names.GetMemberNames()) {
        TRM::CParam row;
        row["networkconnectName"] = names[inst].ToString("");
        row["networkconnectTotalTxBitrate"] = "0";
        row["networkconnectTotalRxBitrate"] = "0";
        row["networkconnectLinkSpeedStatus"] = "0";
        row["networkconnectLinkStatus"] = "0";
        m_DataEngine.InsertRow(LIST_NAME, m_ListInst, TRM::COid(inst), row);
    }
}

// Renames first, then decides whether to apply: with no stored settings the host name is set and
// one apply covers it and the aliases; with stored settings only a changed alias triggers an
// apply, and the host name is left alone.
void NetworkConnectStatus::InitNetworkName()
{
    const TRM::CParam table =
        m_DataEngine.GetVars(DB_AUTH_USER, {"networkadapterAlias", "networkadapterIndex", "networkadapterMacAddress"})
            .GetValue();
    const TRM::CParam& aliases = table["networkadapterAlias"];
    const TRM::CParam& indexes = table["networkadapterIndex"];
    const TRM::CParam& macs = table["networkadapterMacAddress"];

    // The adapter rows, in the order the read gives them.
    std::vector<std::string> rows;
    // A row may have a value in just one of the three columns, so the instances of all three are
    // merged. The search keeps an instance from being listed twice.
    for (const TRM::CParam* column : {&aliases, &indexes, &macs})
        for (const std::string& inst : column->GetMemberNames())
            if (std::find(rows.begin(), rows.end(), inst) == rows.end())
                rows.push_back(inst);

    std::string hostMac;
    bool aliasChanged = false;
    for (const std::string& inst : rows) {
        const std::string alias = aliases[inst].ToString("");
        // If several rows have index 0, the last one supplies the address.
        if (TRM::TextToNumber<uint32_t>(indexes[inst].ToString(""), 0) == 0)
            hostMac = macs[inst].ToString("");
        for (const auto& a : ALIASES) {
            // Only an exact interface name is replaced. Once "eth0" has become "ETH1/POE+" it no
            // longer matches, so a later start leaves it, like an alias chosen by the user,
            // unchanged.
            if (alias == a.name) {
                m_DataEngine.UpdateVar("networkadapterAlias", TRM::COid(inst), a.alias, false, TextValue(), true);
                aliasChanged = true;
            }
        }
    }

    const std::string model = m_DataEngine.GetVar(DB_AUTH_USER, "unitModel", GROUP_INST).GetValue().ToString("");
    const bool saved = ZQ::CFs::FsNodeExists(SAVED_SETTINGS_FILE);
    const bool protectedSaved = ZQ::CFs::FsNodeExists(PROTECTED_SETTINGS_FILE);
    // Either file alone is enough to count as stored settings; the default host name is for a unit
    // that has neither.
    if (!saved && !protectedSaved) {
        m_Logger.debug("%s(%u): The %s and %s files are not exist.", "InitNetworkName",
                       static_cast<unsigned>(__LINE__), SAVED_SETTINGS_FILE, PROTECTED_SETTINGS_FILE);
        const std::string hostName = model + "_" + hostMac;
        m_DataEngine.UpdateVar("networksettingsHostnameNew", GROUP_INST, hostName, false, TextValue(), true);
        ApplyNetworkSettings();
    } else if (aliasChanged) {
        ApplyNetworkSettings();
    }
}

void NetworkConnectStatus::ApplyNetworkSettings()
{
    // The apply is an operation on instance 0 with value "1", handed directly to the network
    // settings service together with its own transaction.
    TRM::COpS op(TRM::COp("networksettingsApplyNew", GROUP_INST, "1"));
    TRM::CTxnS txn;
    m_NetworkSettings.ExecuteOp(op, txn, m_DataEngine);
}

uint32_t NetworkConnectStatus::ReadByteRate(unsigned selectReg, unsigned rateReg, uint32_t port)
{
    // Select and read must not be separated: if another user of the window wrote the select
    // register in between, the rate returned would belong to a different port.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(selectReg, port);
    return m_Mem.Read(rateReg);
}

void NetworkConnectStatus::NetworkConnectStatusMonitor()
{
    const TRM::CParam names =
        m_DataEngine.GetVars(DB_AUTH_USER, {"networkadapterName"}).GetValue()["networkadapterName"];
    for (const std::string& instText : names.GetMemberNames()) {
        const std::string name = names[instText].ToString("");
        const int port = PortIndex(name);
        // Rows of other interfaces have no FPGA port, so the pass leaves them untouched.
        if (port < 0)
            continue;
        // Each port starts not determined: a PHY that cannot be read must
        // not publish the state of the port before it.
        LinkSpeed_e speed = LINK_SPEED_UNKNOWN;
        LinkStatus_e status = LINK_STATUS_NONE;
        Duplex_e duplex = DUPLEX_NONE;
        m_PhyAdapter.GetLinkStatus(name, speed, status, duplex);

        const uint32_t rx = ReadByteRate(RX_PORT_SELECT, RX_BYTE_RATE, static_cast<uint32_t>(port));
        const uint32_t tx = ReadByteRate(TX_PORT_SELECT, TX_BYTE_RATE, static_cast<uint32_t>(port));
        uint32_t rxBits = 0, txBits = 0;
        if (status == LINK_STATUS_UP) {
            // Bytes to bits: 125000 bytes per second become 1000000 bits per second. The rates
            // stay 0 in any state other than up, whatever the counters returned.
            rxBits = rx << 3;
            txBits = tx << 3;
        } else if (status == LINK_STATUS_DOWN) {
            // Replaces whatever speed the PHY reported, so a port that is down cannot show a stale
            // speed. An undetermined port does not come here and keeps the speed unknown.
            speed = LINK_SPEED_NO_LINK;
        }

        const TRM::COid inst(instText);
        auto publish = [&](const char* label, const std::string& text) {
            m_DataEngine.UpdateVar(label, inst, text, false, TextValue(), true);
        };
        publish("networkconnectName", name);
        publish("networkconnectTotalTxBitrate", TRM::NumberToText(txBits));
        publish("networkconnectTotalRxBitrate", TRM::NumberToText(rxBits));
        publish("networkconnectLinkSpeedStatus", TRM::NumberToText(speed));
        publish("networkconnectLinkStatus", TRM::NumberToText(status));
    }
}

void NetworkConnectStatus::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                       const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
}
