// Connection results the library reports for the unit's own senders and
// receivers (an IS-05 activation): the enable state and the transport legs
// become client operations on the IPMX rows and the input selection, the
// records keep step, the peer stream at the other end is marked connected
// and, for an H.26x peer sender, the peer is asked for a new group of
// pictures. Runs on the worker, which is attached to the data engine.

#include "nmos/NmosSubsystemController.h"

#include "nmos/NmosClient.h"
#include "nmos/NmosStreams.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

namespace {

using DeviceInfo = Nmos::NmosBroadcaster::DeviceInfo_t;
using StreamInfo = Nmos::NmosBroadcaster::StreamInfo_t;
using Leg = Nmos::NmosBroadcaster::Leg_t;
using ResourceStatus = Nmos::NmosBroadcaster::ResourceStatus_t;

const TRM::COid ZERO(0);
const char* const STREAM_INST = "streamInst";

// An IPMX row instance .g.p.t.1 and the key of its sender or receiver.
struct Inst_t {
    uint32_t group;
    uint32_t path;
    IpmxCommon::IpmxType_e type;
    std::string key;
};

Inst_t Decode(const TRM::COid& inst)
{
    const uint32_t g = inst.GetDigitL(0);
    const uint32_t t = inst.GetDigitL(2);
    return Inst_t{g, inst.GetDigitL(1), static_cast<IpmxCommon::IpmxType_e>(t), TRM::COid(g, t).OidStr()};
}

bool IsStreamType(IpmxCommon::IpmxType_e type)
{
    return type == IpmxCommon::IPMX_TYPE_VIDEO || type == IpmxCommon::IPMX_TYPE_AUDIO ||
           type == IpmxCommon::IPMX_TYPE_DATA;
}

// The mirrored peer stream whose identifier is id: devices in key order,
// within a device its senders (or receivers) in list order.
struct PeerMatch_t {
    const std::string* key = nullptr;
    const DeviceInfo* device = nullptr;
    const StreamInfo* stream = nullptr;
};

PeerMatch_t FindPeerStream(const std::map<std::string, DeviceInfo>& devices, const std::string& id, bool senders)
{
    for (const auto& entry : devices) {
        for (const StreamInfo& stream : senders ? entry.second.senders : entry.second.receivers)
            if (stream.id == id)
                return PeerMatch_t{&entry.first, &entry.second, &stream};
    }
    return PeerMatch_t{};
}

// Leg `path` of the record from the result's legs: path 1 from the first
// entry (its address written every time, its port when changed), path 2
// only when there are exactly two entries, each value when changed. A leg
// that an active result switches off is switched off in its row (state 2)
// and keeps its destination; one switched on again gets its destination
// first, then state 1. state reads the row's state.
template <typename Table, typename ReadState>
void ApplyLegs(Table& table, const Inst_t& at, const std::string& inst, const ResourceStatus& status,
               const std::vector<Leg>& legs, const NmosStreams::RowLabels_t& labels, ReadState state)
{
    const auto it = table.find(at.key);
    if (it == table.end() || legs.empty())
        return;
    Nmos::ConnectionConfig_t* connection = it->second.connection;
    NmosClient client;
    const bool first = at.path == 1;
    if (!first && legs.size() != 2)
        return;
    const Leg& leg = first ? legs[0] : legs[1];
    Nmos::ConnectionConfig_t& mine = connection[first ? 0 : 1];
    const uint32_t wanted = leg.enabled || !status.enabled ? ENABLE_ON : ENABLE_OFF;
    const bool setState = status.enabled && state() != wanted;
    if (status.enabled)
        mine.enable = leg.enabled;
    if (wanted != ENABLE_ON) {
        if (setState)
            client.Send(labels.state, inst, TRM::NumberToText(wanted));
        return;
    }
    const ZQ::CIpAddress address(leg.address);
    if (first || mine.address != address) {
        mine.address = address;
        client.Send(labels.address, inst, leg.address);
    }
    if (mine.port != leg.port) {
        mine.port = leg.port;
        client.Send(labels.port, inst, TRM::NumberToText(leg.port));
    }
    if (setState)
        client.Send(labels.state, inst, TRM::NumberToText(wanted));
}

} // namespace

void NmosSubsystemController::ReceiveResourceStatus(const ResourceStatus_t& status)
{
    UpdateEnabledStatus(status);
    UpdateConnectionInfo(status);
}

void NmosSubsystemController::UpdateEnabledStatus(const ResourceStatus_t& status)
{
    for (const auto& entry : m_SenderLabels)
        if (entry.second == status.id)
            UpdateSenderEnabledStatus(TRM::COid(entry.first), status);
    for (const auto& entry : m_ReceiverLabels)
        if (entry.second == status.id)
            UpdateReceiverEnabledStatus(TRM::COid(entry.first), status);
}

void NmosSubsystemController::UpdateConnectionInfo(const ResourceStatus_t& status)
{
    // A matching resource without legs ends the handling of the result.
    using Apply = void (NmosSubsystemController::*)(const TRM::COid&, const ResourceStatus_t&);
    auto dispatch = [&](const std::map<std::string, std::string>& labels, const std::vector<Leg>& legs,
                        const char* kind, Apply apply) {
        bool first = true;
        for (const auto& entry : labels) {
            if (entry.second != status.id)
                continue;
            if (first && legs.empty()) {
                m_Logger.warn("%s()%d: no %s connection info from nmos operater", "UpdateConnectionInfo", __LINE__,
                              kind);
                return false;
            }
            first = false;
            (this->*apply)(TRM::COid(entry.first), status);
        }
        return true;
    };
    if (dispatch(m_SenderLabels, status.senderLegs, "sender", &NmosSubsystemController::UpdateSenderConnection))
        dispatch(m_ReceiverLabels, status.receiverLegs, "receiver", &NmosSubsystemController::UpdateReceiverConnection);
}

void NmosSubsystemController::UpdateSenderEnabledStatus(const TRM::COid& inst, const ResourceStatus_t& status)
{
    const Inst_t at = Decode(inst);
    if (at.type == IpmxCommon::IPMX_TYPE_VIDEO && at.path == 1)
        UpdateLastConnection(status, false);
    UpdateEnableFlags(inst, status.enabled, true);
}

void NmosSubsystemController::UpdateReceiverEnabledStatus(const TRM::COid& inst, const ResourceStatus_t& status)
{
    const Inst_t at = Decode(inst);
    if (at.type == IpmxCommon::IPMX_TYPE_VIDEO && at.path == 1)
        UpdateLastConnection(status, true);
    else if (at.type == IpmxCommon::IPMX_TYPE_AUDIO && at.path == 1 && status.enabled)
        UpdateAudioIpGroup(status);
    UpdateEnableFlags(inst, status.enabled, false);
}

void NmosSubsystemController::UpdateEnableFlags(const TRM::COid& inst, bool enabled, bool sender)
{
    const Inst_t at = Decode(inst);
    // Both legs change on the first visit: the path-2 row of the resource
    // then finds nothing to do.
    bool changed = !IsStreamType(at.type);
    auto flip = [&](auto& table) {
        const auto it = table.find(at.key);
        if (it == table.end() || it->second.connection[0].enable == enabled)
            return;
        it->second.connection[0].enable = enabled;
        it->second.connection[1].enable = enabled;
        changed = true;
    };
    if (sender)
        NmosStreams::ForType(at.type, m_VideoSenders, m_AudioSenders, m_AncSenders, flip);
    else
        NmosStreams::ForType(at.type, m_VideoReceivers, m_AudioReceivers, m_AncReceivers, flip);
    if (changed && !enabled) {
        NmosClient client;
        client.Send(sender ? NmosStreams::OUTPUT_ROWS.address : NmosStreams::INPUT_ROWS.address, inst.OidStr(),
                    NmosStreams::UNSET_ADDRESS);
    }
}

void NmosSubsystemController::UpdateLastConnection(const ResourceStatus_t& status, bool receiverResult)
{
    std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
    TRM::COid next;
    if (!m_LastConnectOid.IsEmpty()) {
        SetVar("nmosdevicestreamStatus", m_LastConnectOid, "2");
        SetVar("nmosdevicestreamConnect", m_LastConnectOid, "2");
        m_PeerIp.clear();
        SetVar("nmosLastConnectId", ZERO, "");
    }
    if (status.enabled) {
        next = m_LastConnectOid;
        // A sender result names a peer receiver, a receiver result a peer sender.
        const PeerMatch_t match = FindPeerStream(m_PeerDevices, status.peerId, receiverResult);
        if (match.stream) {
            const TRM::COid row(match.stream->id);
            const TRM::COid deviceRow = TRM::COid::Str2Oid(*match.key, true);
            SetVar("nmosdevicestreamStatus", row, "1");
            SetVar("nmosdevicestreamConnect", row, "1");
            m_PeerIp = ReadText("nmosdeviceIp", deviceRow);
            SetVar("nmosLastConnectId", ZERO, row.OidStr());
            next = row;
            if (receiverResult) {
                // An H.26x peer stream is decoded on IP group 2, and its
                // encoder is asked for a new group of pictures.
                const bool h26x = ReadNumber("nmosdevicestreamChannel", row) == STREAM_CHANNEL_H26X;
                const std::string peerPort = ReadText("nmosdevicePort", deviceRow);
                NmosClient client;
                client.Send("inputselectionIpGroup", ZERO.OidStr(), h26x ? "2" : "1");
                if (h26x)
                    InsertPrivateCtlEvent(m_PeerIp, peerPort, RESTART_GOP_MESSAGE);
            }
        }
    }
    m_LastConnectOid = next;
}

void NmosSubsystemController::UpdateAudioIpGroup(const ResourceStatus_t& status)
{
    std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
    const PeerMatch_t match = FindPeerStream(m_PeerDevices, status.peerId, true);
    if (!match.stream)
        return;
    const TRM::COid inst(GetValueFromTags(match.device->tags, match.stream->id, STREAM_INST, 0));
    const uint32_t group = inst.GetDigitCount() == 4 ? inst.GetDigitL(0) : 1;
    if (m_AudioIpGroup != 0 && m_AudioIpGroup != group) {
        const auto old = m_AudioReceivers.find(TRM::COid(m_AudioIpGroup, static_cast<uint32_t>(IpmxCommon::IPMX_TYPE_AUDIO)).OidStr());
        if (old != m_AudioReceivers.end())
            m_Configurator.DisconnectToPeerSender(old->second.label);
    }
    m_AudioIpGroup = group;
    NmosClient client;
    client.Send("inputselectionAudioIpGroup", ZERO.OidStr(), group == 2 ? "2" : "1");
}

void NmosSubsystemController::UpdateSenderConnection(const TRM::COid& inst, const ResourceStatus_t& status)
{
    const Inst_t at = Decode(inst);
    NmosStreams::ForType(at.type, m_VideoSenders, m_AudioSenders, m_AncSenders, [&](auto& table) {
        ApplyLegs(table, at, inst.OidStr(), status, status.senderLegs, NmosStreams::OUTPUT_ROWS,
                  [&] { return ReadNumber(NmosStreams::OUTPUT_ROWS.state, inst); });
    });
}

void NmosSubsystemController::UpdateReceiverConnection(const TRM::COid& inst, const ResourceStatus_t& status)
{
    const Inst_t at = Decode(inst);
    NmosStreams::ForType(at.type, m_VideoReceivers, m_AudioReceivers, m_AncReceivers, [&](auto& table) {
        ApplyLegs(table, at, inst.OidStr(), status, status.receiverLegs, NmosStreams::INPUT_ROWS,
                  [&] { return ReadNumber(NmosStreams::INPUT_ROWS.state, inst); });
    });
}
