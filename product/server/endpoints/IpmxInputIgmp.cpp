// The IGMP side of an IPMX input: the membership socket, joins and leaves
// with their source filters, the source-filter rows of the list
// "IpmxInputIgmp" and the kernel's forced IGMP version.

#include "endpoints/IpmxInputSource.h"

#include "endpoints/IpmxInputSourceValidator.h"

#include "sys/LinkGate.h"
#include "trm/DataEngine.h"
#include "zq/File.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Lies under conf/all and so concerns the whole network namespace, not one interface. That is why
// just the input with index 0 follows igmpVersion and writes it at start-up.
const char* const IpmxInputSource::FORCE_IGMP_VERSION_FILE = "/proc/sys/net/ipv4/conf/all/force_igmp_version";

namespace {

const char* const IGMP_LIST = "IpmxInputIgmp";

// The rows' validator, here so that every program with the inputs has it.
const TRM::CConcreteValidatorCreator<IpmxInputSourceValidator> s_ValidatorCreator("quorlin.ipRowStatus");

// GetValue is in host byte order, the socket structures want network order. The result is a
// sockaddr_storage because group_req and setsourcefilter take that type.
sockaddr_storage Ipv4Storage(const ZQ::CIpAddress& ip)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = 0;
    in->sin_addr.s_addr = htonl(ip.GetValue());
    return storage;
}

} // namespace

// The socket serves to hold the group memberships. The kernel ties them to it, so it must stay
// open as long as the input is to receive multicast.
bool IpmxInputSource::CreateSocket()
{
    m_Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0) {
        m_Logger.error("Socket creation failed! %s", strerror(errno));
        return false;
    }
    return true;
}

// Resetting the descriptor to -1 makes a second call harmless; closing also ends memberships that
// are still held.
void IpmxInputSource::DestroySocket()
{
    if (m_Socket >= 0)
        close(m_Socket);
    m_Socket = -1;
}

// Joins or leaves by the value of request. Returns 0 on success, otherwise -1 with the reason in
// errno, also when the link gate refuses and setsockopt is not reached.
int IpmxInputSource::SendIgmpRequest(int request, IpConfig_t& cfg)
{
    m_Logger.debug("%s(): eth:%s request:%u ip:%s", "SendIgmpRequest", cfg.interfaceName.c_str(),
                   static_cast<unsigned>(request), cfg.ipAddress.ToString().c_str());
    group_req req{};
    req.gr_interface = if_nametoindex(cfg.interfaceName.c_str());
    req.gr_group = Ipv4Storage(cfg.ipAddress);
    ZQ::CThread::Sleep(10);
    if (!Sys::LinkGate::Allow("IGMP membership", cfg.interfaceName)) {
        // Set by hand because no system call failed here, yet the callers print errno.
        errno = EPERM;
        return -1;
    }
    return setsockopt(m_Socket, IPPROTO_IP, request, &req, sizeof(req));
}

void IpmxInputSource::SendIgmpJoin(IpConfig_t& cfg)
{
    if (!cfg.ipAddress.IsMulticast())
        return;
    if (SendIgmpRequest(MCAST_JOIN_GROUP, cfg) != 0) {
        // Behind a closed link gate (the simulated board outside a test's
        // namespace) nothing was meant to be sent.
        const int error = errno;
        // The gate query and the logger may change errno, hence the copy taken before them.
        if (Sys::LinkGate::IsOpen())
            m_Logger.error("Failed to join group: %s", strerror(error));
        else
            m_Logger.warn("Failed to join group: %s", strerror(error));
        return;
    }
    // Set after the kernel has accepted the join, since SendIgmpLeaveReport leaves on the strength
    // of this flag. The filter follows because it applies to an existing membership.
    cfg.joined = true;
    SetIgmpFilterList(cfg);
}

// A failed leave keeps joined set, so the next leave report tries again.
void IpmxInputSource::SendIgmpLeave(IpConfig_t& cfg)
{
    if (!cfg.ipAddress.IsMulticast())
        return;
    if (SendIgmpRequest(MCAST_LEAVE_GROUP, cfg) != 0) {
        // Behind a closed link gate (the simulated board outside a test's
        // namespace) nothing was meant to be sent.
        const int error = errno;
        if (Sys::LinkGate::IsOpen())
            m_Logger.error("Failed to leave group: %s", strerror(error));
        else
            m_Logger.warn("Failed to leave group: %s", strerror(error));
        return;
    }
    cfg.joined = false;
}

// Hands over the complete list in one call, which replaces the earlier filter; there is no adding
// or removing of single sources.
void IpmxInputSource::SetIgmpFilterList(IpConfig_t& cfg)
{
    const sockaddr_storage group = Ipv4Storage(cfg.ipAddress);
    std::vector<sockaddr_storage> sources;
    for (const ZQ::CIpAddress& source : cfg.sourceList)
        sources.push_back(Ipv4Storage(source));
    if (!Sys::LinkGate::Allow("IGMP source filter", cfg.interfaceName))
        return;
    // The configured modes are one above the kernel's: 1 becomes MCAST_EXCLUDE (0) and 2 becomes
    // MCAST_INCLUDE (1). Excluding an empty list accepts any source.
    const int ret = setsourcefilter(m_Socket, if_nametoindex(cfg.interfaceName.c_str()),
                                    reinterpret_cast<const sockaddr*>(&group), sizeof(sockaddr_in),
                                    cfg.igmpFilterMode - 1, static_cast<uint32_t>(sources.size()),
                                    sources.empty() ? nullptr : sources.data());
    if (ret != 0) {
        m_Logger.error("setsourcefilter failed: %s", strerror(errno));
        return;
    }
    // Including no source leaves the group.
    if (sources.empty() && cfg.igmpFilterMode == 2)
        cfg.joined = false;
}

// Called with the applied configuration, as the membership was made with its address and
// interface. An entry that was not on has nothing to take back.
void IpmxInputSource::SendIgmpLeaveReport(IpConfig_t& cfg)
{
    if (cfg.state != ENABLE_ON)
        return;
    if (cfg.joined)
        SendIgmpLeave(cfg);
    UnsubscribeAll();
}

// Stream mode 1 is the one that joins a group. Another mode skips the join but still starts the
// ARP announcements.
void IpmxInputSource::SendIgmpJoinReport(IpConfig_t& cfg)
{
    if (cfg.state != ENABLE_ON)
        return;
    if (cfg.ipAddress.IsMulticast() && cfg.streamMode == 1)
        SendIgmpJoin(cfg);
    SubscribeAll();
}

// A refused value leaves the file as it was. 0 lets the kernel choose the version itself; a short
// write counts as a failure.
void IpmxInputSource::SetIgmpVersion(uint32_t version) const
{
    if (version != IGMP_VERSION_AUTO && version != IGMP_VERSION_2 && version != IGMP_VERSION_3) {
        m_Logger.error("%s()%d: IGMP version %u is not 0, 2 or 3; not written", "SetIgmpVersion", __LINE__,
                       version);
        return;
    }
    const std::string text = std::to_string(version) + "\n";
    m_Logger.debug("%s()%d: %s := %u", "SetIgmpVersion", __LINE__, FORCE_IGMP_VERSION_FILE, version);
    ZQ::CFile file;
    if (!file.Open(FORCE_IGMP_VERSION_FILE, ZQ::CFile::MODE_WRITE_TRUNCATE) ||
        file.Write(text.data(), text.size()) != static_cast<long>(text.size()))
        m_Logger.error("%s()%d: Failed to write %s.", "SetIgmpVersion", __LINE__, FORCE_IGMP_VERSION_FILE);
}

// Takes the last four digits of the row instance as the address, the first of them as the highest
// byte: 1, 2, 3, 4 give 0x01020304. Fewer than four digits or one above 255 give an empty address.
ZQ::CIpAddress IpmxInputSource::InstToIp(const TRM::COid& inst)
{
    const size_t n = inst.GetDigitCount();
    if (n < 4)
        return ZQ::CIpAddress();
    uint32_t value = 0;
    for (size_t i = n - 4; i < n; ++i) {
        const uint32_t digit = inst.GetDigitL(i);
        if (digit > 255)
            return ZQ::CIpAddress();
        value = value << 8 | digit;
    }
    return ZQ::CIpAddress(value);
}

void IpmxInputSource::RecordRowCreate(TRM::CRowS& row, TRM::CTxnS&, TRM::CServerDataEngine& engine)
{
    // Just the two creating states insert a row; with another status the row is left unmarked.
    const int32_t status = row.GetRowStatus();
    if (status != TRM::ROW_CREATE_AND_GO && status != TRM::ROW_CREATE_AND_WAIT)
        return;
    TRM::CParam data(TRM::CParam::TYPE_OBJECT);
    data[TRM::CModel::RowStatusLabel(IGMP_LIST)] = std::to_string(status);
    engine.InsertRow(IGMP_LIST, m_ListInstance, row.GetInst(), data);
    row.MarkRecorded();
}

// The result tells whether the row belongs to this group, not whether the list changed. Inputs of
// one list instance register for the same rows, so each must pass over those of the others.
bool IpmxInputSource::EditSourceList(
    const TRM::COid& inst, const std::function<bool(std::vector<ZQ::CIpAddress>&, const ZQ::CIpAddress&)>& edit)
{
    if (inst.GetDigitL(0) != m_GroupInstance.GetDigitL(0))
        return false; // the other group's row
    const ZQ::CIpAddress address = InstToIp(inst);
    ZQ::CAutoLock g(m_Mutex);
    auto found = m_StreamConfig.find(ChannelIdOf(inst));
    // An edit marks the entry just when it reports a change. It touches the pending list alone;
    // the kernel's filter follows in UpdateRx after the commit.
    if (found != m_StreamConfig.end() && edit(found->second.pending.sourceList, address)) {
        found->second.changed = true;
        m_Changed = true;
    }
    return true;
}

void IpmxInputSource::ExecuteRowCreate(TRM::CRowS& row, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const bool own = EditSourceList(row.GetInst(), [](std::vector<ZQ::CIpAddress>& sources,
                                                      const ZQ::CIpAddress& address) {
        sources.push_back(address);
        return true;
    });
    if (own)
        row.MarkExecuted();
}

void IpmxInputSource::RecordRowDestroy(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine& engine)
{
    engine.RemoveRow(IGMP_LIST, m_ListInstance, op.GetInst(), false);
    op.MarkRecorded();
}

// Removing an address that is not in the list changes nothing and causes no new programming, but
// the row still counts as executed because it is the group's own.
void IpmxInputSource::ExecuteRowDestroy(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const bool own = EditSourceList(op.GetInst(), [](std::vector<ZQ::CIpAddress>& sources,
                                                     const ZQ::CIpAddress& address) {
        const auto it = std::find(sources.begin(), sources.end(), address);
        if (it == sources.end())
            return false;
        sources.erase(it);
        return true;
    });
    if (own)
        op.MarkExecuted();
}
