// The peer units the library reports, mirrored into the lists `NmosDevice`
// (one row per peer device, instance Str2Oid(device key, true)) and
// `NmosDeviceStream` (one row per peer video stream, instance COid(stream
// id)), and the connections of the unit's own senders or receivers to a
// peer stream. Runs on the worker; m_PeerMutex is held for a whole report,
// connect or disconnect, library calls included.

#include "nmos/NmosSubsystemController.h"

#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

namespace {

using DeviceInfo = Nmos::NmosBroadcaster::DeviceInfo_t;
using StreamInfo = Nmos::NmosBroadcaster::StreamInfo_t;

// Reconciles each peer report with what is already mirrored, then pairs peer streams with the
// unit's own resources. ReceiveP2pInfo updates, removes and inserts rows while keeping
// m_PeerDevices, m_PeerStreams and m_PeerStreamIds in step with them. The ids are grouped by
// channel and kind, and ConnectToStream uses the same key to find both the peer's stream and the
// local sender or receiver. ReceiveP2pInfo calls ConnectToStream with m_PeerMutex held, and that
// locks it again, so the mutex has to be recursive.
const TRM::COid ZERO(0);
const char* const STREAM_INST = "streamInst";
const char* const STREAM_MODE = "streamMode";
const char* const DEVICE_NMOS_NAME = "deviceNmosName";
// These kinds are compared with the reported stream kind and also form the second part of
// ChannelKey, so they must agree with the keys of the unit's own sender and receiver maps.
constexpr int32_t KIND_VIDEO = 1;
constexpr int32_t KIND_AUDIO = 2;
constexpr int32_t KIND_DATA = 3;
constexpr int32_t CODEC_H26X = 2;
constexpr int32_t CODEC_JXS = 4;

// Update, insert and removal of a device row all derive the instance here; a different derivation
// in one place would leave rows behind.
TRM::COid DeviceRow(const std::string& key)
{
    return TRM::COid::Str2Oid(key, true);
}

// The channel-and-kind instance text, also the key of the unit's own
// sender or receiver of that IP group and kind.
std::string ChannelKey(int32_t channel, int32_t kind)
{
    return TRM::COid(channel, kind).OidStr();
}

// The peer's role: mode 1 (a receiver unit, its receivers mirrored), 2 (a
// transmitter unit, its senders mirrored) or 0 (nothing mirrored).
struct Role_t {
    int32_t mode = 0;
    NmosSubsystemController::NmosStreamType_e type = NmosSubsystemController::NMOS_STREAM_SENDER;
    // Points into the DeviceInfo given to RoleOf, so a role must not outlive that device entry.
    const std::vector<StreamInfo>* streams = nullptr;
};

// The first test wins. No senders and 3 receivers gives mode 1, and so does a device with neither;
// 2 senders with no receivers gives mode 2. A unit with both, say 2 and 2, is also mode 2, so only
// its senders are mirrored.
Role_t RoleOf(const DeviceInfo& device)
{
    Role_t role;
    if (device.senderCount == 0) {
        role.mode = 1;
        role.type = NmosSubsystemController::NMOS_STREAM_RECEIVER;
        role.streams = &device.receivers;
    } else if (device.receiverCount == 0 || (device.senderCount > 0 && device.receiverCount > 0)) {
        role.mode = 2;
        role.type = NmosSubsystemController::NMOS_STREAM_SENDER;
        role.streams = &device.senders;
    }
    return role;
}

// The row values of a device.
TRM::CParam DeviceValues(const DeviceInfo& device)
{
    // The mode is left out because it comes from RoleOf; ReceiveP2pInfo adds it before the row is
    // inserted.
    TRM::CParam row;
    row["nmosdeviceIp"] = device.ip;
    row["nmosdevicePort"] = TRM::NumberToText(device.port);
    row["nmosdeviceName"] = device.name;
    return row;
}

// The IP group named by a four-digit "streamInst", else 0.
int32_t StreamInstGroup(const DeviceInfo& device, const StreamInfo& stream)
{
    // Another digit count gives 0, which InsertVideoStreamToDb takes as "no group named" and keeps
    // the channel it was given.
    const TRM::COid inst(NmosSubsystemController::GetValueFromTags(device.tags, stream.id, STREAM_INST, 0));
    return inst.GetDigitCount() == 4 ? static_cast<int32_t>(inst.GetDigitL(0)) : 0;
}

std::string StreamMode(const DeviceInfo& device, const StreamInfo& stream)
{
    const std::string mode = NmosSubsystemController::GetValueFromTags(device.tags, stream.id, STREAM_MODE, 0);
    return mode.empty() ? "1" : mode;
}

// The name rule: a JPEG XS stream (channel 1) is named after the device, an
// H.26x one (channel 2) after the peer's NMOS name; channel is set to match.
bool StreamName(const DeviceInfo& device, const StreamInfo& stream, int32_t& channel, std::string& name)
{
    // Tested before H.26x, so JPEG XS wins when codec and channel disagree. Codec 4 with channel 2
    // is named "-JXS" and moved to channel 1; codec 2 with channel 1 also stays JPEG XS.
    if (stream.codec == CODEC_JXS || channel == NmosSubsystemController::STREAM_CHANNEL_JXS) {
        name = device.name + "-JXS";
        channel = NmosSubsystemController::STREAM_CHANNEL_JXS;
        return true;
    }
    if (stream.codec == CODEC_H26X || channel == NmosSubsystemController::STREAM_CHANNEL_H26X) {
        // The name tag is looked up under the stream's device id, whereas streamInst and
        // streamMode are looked up under the stream's own id.
        name = NmosSubsystemController::GetValueFromTags(device.tags, stream.deviceId, DEVICE_NMOS_NAME, 0) + "-H.26x";
        channel = NmosSubsystemController::STREAM_CHANNEL_H26X;
        return true;
    }
    // Name and channel are left as they were; callers then write no name.
    return false;
}

// Returns null for an absent key, where operator[] would insert an empty entry. The pointer is
// good only while that entry stays in the table.
template <typename Table>
const typename Table::mapped_type* Find(const Table& table, const std::string& key)
{
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

// Each tags entry holds a JSON object as text under a resource id. An unknown id, text that does
// not parse, a non-object or a missing member all give "". The index matters only for arrays: with
// index 0, a member holding the array "a", "b" gives "a", while a plain "a" gives "a" whatever the
// index.
std::string NmosSubsystemController::GetValueFromTags(const std::map<std::string, std::string>& tags,
                                                     const std::string& id, const std::string& tag, unsigned index)
{
    const auto it = tags.find(id);
    if (it == tags.end() || it->second.empty())
        return "";
    TRM::CParam object;
    if (!object.Deserialize(it->second) || !object.IsObject() || !object.HasMember(tag))
        return "";
    const TRM::CParam& value = object[tag];
    if (value.IsArray())
        return value[static_cast<size_t>(index)].ToString("");
    return value.ToString("");
}

// Called for streams of all kinds, but only a qualifying video stream gets a row. The id is filed
// in m_PeerStreamIds either way, which is how audio and data streams become available to
// ConnectToStream. True tells the caller to enter the stream in m_PeerStreams; channel comes back
// with the value finally used.
bool NmosSubsystemController::InsertVideoStreamToDb(const std::string& key, const DeviceInfo& device,
                                                    const StreamInfo& stream, NmosStreamType_e type,
                                                    int32_t& channel, bool& lastConnect)
{
    const TRM::COid rowInst(stream.id);
    const int32_t group = StreamInstGroup(device, stream);
    if (group != 0)
        channel = group;
    // A video stream needs either a channel or a known codec. Without a group, codec 4 qualifies
    // and StreamName then sets channel 1. An audio stream of group 2 does not qualify, yet its id
    // is filed under channel 2.
    const bool qualifies = stream.kind == KIND_VIDEO &&
                           (channel != STREAM_CHANNEL_NONE || stream.codec == CODEC_H26X || stream.codec == CODEC_JXS);
    if (qualifies) {
        TRM::CParam row;
        row["nmosdevicestreamStatus"] = "2";
        std::string name;
        if (StreamName(device, stream, channel, name))
            row["nmosdevicestreamName"] = name;
        row["nmosdevicestreamTransportMode"] = StreamMode(device, stream);
        // Only the first transport leg is shown. front() on an empty vector is undefined, hence
        // the test.
        if (!stream.transports.empty()) {
            const auto& leg = stream.transports.front();
            row["nmosdevicestreamIp"] = leg.ip;
            row["nmosdevicestreamPort"] = TRM::NumberToText(leg.port);
            row["nmosdevicestreamMacAddress"] = leg.mac;
        }
        row["nmosdevicestreamType"] = TRM::NumberToText(static_cast<int32_t>(type));
        // Written after StreamName, which may have changed the channel.
        row["nmosdevicestreamChannel"] = TRM::NumberToText(channel);
        row["nmosdevicestreamUnicastIp"] = device.ip;
        m_DataEngine.InsertRow("NmosDeviceStream", ZERO, rowInst, row);
        // Only noted here. The peer's audio and data ids may not have been filed yet, so the
        // connection waits until the whole report is processed.
        if (rowInst == m_LastConnectOid)
            lastConnect = true;
    }
    // Has to follow StreamName, so that a video id is filed under the same channel that the caller
    // stores in m_PeerStreams.
    m_PeerStreamIds[key][ChannelKey(channel, stream.kind)].push_back(stream.id);
    return qualifies;
}

// Refreshes a row that already exists. Type, channel, status and MAC address keep the values from
// the insertion; the local channel here serves only to choose the name.
void NmosSubsystemController::UpdateVideoStreamDb(const DeviceInfo& device, const StreamInfo& stream)
{
    const TRM::COid rowInst(stream.id);
    int32_t channel = StreamInstGroup(device, stream);
    std::string name;
    if (StreamName(device, stream, channel, name))
        SetVar("nmosdevicestreamName", rowInst, name);
    SetVar("nmosdevicestreamTransportMode", rowInst, StreamMode(device, stream));
    if (!stream.transports.empty()) {
        SetVar("nmosdevicestreamIp", rowInst, stream.transports.front().ip);
        SetVar("nmosdevicestreamPort", rowInst, TRM::NumberToText(stream.transports.front().port));
    }
    SetVar("nmosdevicestreamUnicastIp", rowInst, device.ip);
}

// Treats the report as the complete set of peers: a device missing from it is removed with its
// streams. Known devices are handled first, then streams that vanished, then new devices.
void NmosSubsystemController::ReceiveP2pInfo(const Nmos::NmosBroadcaster::P2pStatus_t& status)
{
    std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
    // A working copy: known devices are struck from it, so what remains after the first loop is
    // new.
    std::map<std::string, DeviceInfo> fresh = status.devices;
    // Starts with all mirrored streams; each one found in the report is struck off, and those left
    // over are stale.
    std::map<std::string, PeerStream_t> oldStreams = m_PeerStreams;
    bool lastConnect = false;

    auto insertStreams = [&](const std::string& key, const DeviceInfo& device, const Role_t& role) {
        if (!role.streams)
            return;
        for (const StreamInfo& stream : *role.streams) {
            // The key is the text of the COid, not the raw stream id, and ConnectToStream and
            // DisconnectStream expect that same form.
            const std::string inst = TRM::COid(stream.id).OidStr();
            if (m_PeerStreams.count(inst)) {
                UpdateVideoStreamDb(device, stream);
                oldStreams.erase(inst);
                continue;
            }
            int32_t channel = STREAM_CHANNEL_NONE;
            if (InsertVideoStreamToDb(key, device, stream, role.type, channel, lastConnect))
                m_PeerStreams[inst] = PeerStream_t{key, role.type, channel};
        }
    };

    // The header has no increment because erase already returns the next entry; each branch
    // advances the iterator itself.
    for (auto it = m_PeerDevices.begin(); it != m_PeerDevices.end();) {
        const std::string key = it->first;
        const TRM::COid row = DeviceRow(key);
        const auto found = fresh.find(key);
        if (found != fresh.end()) {
            const DeviceInfo& device = found->second;
            const Role_t role = RoleOf(device);
            SetVar("nmosdeviceIp", row, device.ip);
            SetVar("nmosdevicePort", row, TRM::NumberToText(device.port));
            SetVar("nmosdeviceName", row, device.name);
            SetVar("nmosdeviceMode", row, TRM::NumberToText(role.mode));
            insertStreams(key, device, role);
            it->second = device;
            // Must come after the last use of device and role, which both refer to this entry.
            fresh.erase(found);
            ++it;
        } else {
            // Removes everything known of a lost peer: its filed ids, its stream rows and finally
            // its device row.
            m_PeerStreamIds.erase(key);
            for (auto s = m_PeerStreams.begin(); s != m_PeerStreams.end();) {
                if (s->second.key == key) {
                    m_DataEngine.RemoveRow("NmosDeviceStream", ZERO, TRM::COid(s->first));
                    s = m_PeerStreams.erase(s);
                } else {
                    ++s;
                }
            }
            it = m_PeerDevices.erase(it);
            m_DataEngine.RemoveRow("NmosDevice", ZERO, row);
        }
    }
    // Covers streams that are gone from a peer still present, including those dropped because its
    // role changed from sender to receiver. It must run before the new devices are added: a stream
    // that moved to a new device would otherwise be inserted and then deleted as stale.
    for (const auto& stale : oldStreams) {
        m_DataEngine.RemoveRow("NmosDeviceStream", ZERO, TRM::COid(stale.first));
        m_PeerStreams.erase(stale.first);
    }
    for (const auto& entry : fresh) {
        const DeviceInfo& device = entry.second;
        m_PeerDevices[entry.first] = device;
        const Role_t role = RoleOf(device);
        // The streams go in before the device row, so a stream row can exist briefly without its
        // device.
        TRM::CParam row = DeviceValues(device);
        insertStreams(entry.first, device, role);
        row["nmosdeviceMode"] = TRM::NumberToText(role.mode);
        m_DataEngine.InsertRow("NmosDevice", ZERO, DeviceRow(entry.first), row);
    }
    // The last connected stream has reappeared, so it is marked and connected again. This passes
    // false for request, while a queued connect event passes true.
    if (lastConnect) {
        SetVar("nmosdevicestreamStatus", m_LastConnectOid, "1");
        SetVar("nmosdevicestreamConnect", m_LastConnectOid, "1");
        ConnectToStream(m_LastConnectOid.OidStr(), false);
    }
    // Both run after every report, with m_PeerMutex still held, as HandleVarsEvent also does for
    // them.
    UpdateUsbSubscriptionId();
    UpdateSerialSubscriptionId();
}

// The direction follows the peer's side: a peer sender is joined to the unit's own receivers, a
// peer receiver to its own senders. An instance not in m_PeerStreams is ignored. The request flag
// is passed on only when the peer is the sender.
void NmosSubsystemController::ConnectToStream(const std::string& inst, bool request)
{
    std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
    const PeerStream_t* peer = Find(m_PeerStreams, inst);
    if (!peer)
        return;
    const PeerStream_t stream = *peer;
    m_Logger.debug("Connect peer %s, streamType %d, channel %d", stream.key.c_str(), static_cast<int>(stream.type),
                   static_cast<int>(stream.channel));
    auto& ids = m_PeerStreamIds[stream.key];
    // One key serves both sides. For channel 1, the video key built from 1 and 1 finds the peer's
    // video ids and also the local video resource; audio uses 1 and 2, data 1 and 3.
    const std::string video = ChannelKey(stream.channel, KIND_VIDEO);
    const std::string audio = ChannelKey(stream.channel, KIND_AUDIO);
    const std::string data = ChannelKey(stream.channel, KIND_DATA);
    // Several ids can be filed under one key; the one filed first is taken.
    auto first = [&](const std::string& k) -> const std::string* {
        const auto it = ids.find(k);
        return it == ids.end() || it->second.empty() ? nullptr : &it->second.front();
    };
    if (stream.type == NMOS_STREAM_SENDER) {
        // Video uses the selected stream itself, its id being the instance text without the first
        // character, so a choice between two videos on one channel is kept. The empty test matters
        // because substr(1) on an empty string throws.
        if (first(video))
            if (const auto* r = Find(m_VideoReceivers, video))
                m_Configurator.ConnectToPeerSender(stream.key, inst.substr(inst.empty() ? 0 : 1), r->label, request);
        // Each kind is connected on its own, so a peer without audio still gets its video and data
        // connected.
        if (const std::string* id = first(audio))
            if (const auto* r = Find(m_AudioReceivers, audio))
                m_Configurator.ConnectToPeerSender(stream.key, *id, r->label, request);
        if (const std::string* id = first(data))
            if (const auto* r = Find(m_AncReceivers, data))
                m_Configurator.ConnectToPeerSender(stream.key, *id, r->label, request);
    } else if (stream.type == NMOS_STREAM_RECEIVER) {
        // In this direction video also takes the first filed id, not the one in inst.
        if (const std::string* id = first(video))
            if (const auto* s = Find(m_VideoSenders, video))
                m_Configurator.ConnectToPeerReceiver(stream.key, *id, s->label);
        if (const std::string* id = first(audio))
            if (const auto* s = Find(m_AudioSenders, audio))
                m_Configurator.ConnectToPeerReceiver(stream.key, *id, s->label);
        if (const std::string* id = first(data))
            if (const auto* s = Find(m_AncSenders, data))
                m_Configurator.ConnectToPeerReceiver(stream.key, *id, s->label);
    }
}

// Needs only the labels of the unit's own resources, so the peer's filed ids are not consulted.
void NmosSubsystemController::DisconnectStream(const std::string& inst)
{
    std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
    const PeerStream_t* peer = Find(m_PeerStreams, inst);
    if (!peer)
        return;
    m_Logger.debug("Disconnect peer %s, streamType %d, channel %d", peer->key.c_str(), static_cast<int>(peer->type),
                   static_cast<int>(peer->channel));
    const std::string video = ChannelKey(peer->channel, KIND_VIDEO);
    const std::string audio = ChannelKey(peer->channel, KIND_AUDIO);
    const std::string data = ChannelKey(peer->channel, KIND_DATA);
    if (peer->type == NMOS_STREAM_SENDER) {
        const auto* v = Find(m_VideoReceivers, video);
        const auto* a = Find(m_AudioReceivers, audio);
        const auto* d = Find(m_AncReceivers, data);
        // All or nothing: unless video, audio and data resources all exist for the channel, none
        // is disconnected.
        if (v && a && d) {
            m_Configurator.DisconnectToPeerSender(v->label);
            m_Configurator.DisconnectToPeerSender(a->label);
            m_Configurator.DisconnectToPeerSender(d->label);
        }
    } else if (peer->type == NMOS_STREAM_RECEIVER) {
        const auto* v = Find(m_VideoSenders, video);
        const auto* a = Find(m_AudioSenders, audio);
        const auto* d = Find(m_AncSenders, data);
        if (v && a && d) {
            m_Configurator.DisconnectToPeerReceiver(v->label);
            m_Configurator.DisconnectToPeerReceiver(a->label);
            m_Configurator.DisconnectToPeerReceiver(d->label);
        }
    }
}
