// The receivers of a receiver: a video, an audio and an ancillary-data
// receiver per IP group, built from the `IpmxInput` rows with fixed formats
// (the tags carry the live values), their legs kept current as the rows
// change; and the device published together with every sender and
// receiver. Tables without lock, as the senders'.

#include "nmos/NmosSubsystemController.h"
#include "nmos/NmosStreams.h"

#include "common/DbAuthUser.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

#include <algorithm>

using NmosStreams::INPUT_ROWS;
using namespace NmosTags;

namespace {

// Instances at which single variables are read. The table rows themselves come from GetObjectVars
// at instance 0.
const TRM::COid ZERO(0);
const TRM::COid ONE(1);
// Record keys have two digits, the IP group first and the stream type second. RewriteHints relies
// on this when it takes the group back out of a table key.
const TRM::COid VIDEO_1(1, uint32_t(IpmxCommon::IPMX_TYPE_VIDEO));
const TRM::COid AUDIO_2(2, uint32_t(IpmxCommon::IPMX_TYPE_AUDIO));

// The columns of a row that are subscribed one by one. A change in one of them comes back through
// ApplyReceiverRow.
const char* const ROW_FOLLOWS[] = {INPUT_ROWS.state, INPUT_ROWS.address, INPUT_ROWS.connector, INPUT_ROWS.port};

// A tag and where its variable (the receiver's label of the tag table) is read.
struct TagSource_t {
    NmosTags::TagsKey_e key;
    bool atZero; // else at ".1"
};

// Bound to the IP group 1 video receiver.
const TagSource_t VIDEO_TAGS[] = {
    {TAG_VIDEO_INPUT_SELECTION, true},
    {TAG_VIDEO_CODEC_STATE, false},
    {TAG_VIDEO_STREAM_CODEC, false},
    {TAG_VIDEO_STREAM_COLOR_MODE, false},
    {TAG_VIDEO_STREAM_CHROMA_FORMAT, false},
    {TAG_VIDEO_STREAM_COLOR_DEPTH, false},
    {TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, false},
    {TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS, false},
    {TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS, false},
    {TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS, false},
    {TAG_VIDEO_STREAM_RESOLUTION, false},
    {TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE, false},
    {TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION, false},
    {TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE, false},
    {TAG_VIDEO_STREAM_SWITCHING_MODE, true},
    {TAG_VIDEO_STREAM_SWITCHING_DISPLAY, true},
    {TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, false},
    {TAG_VIDEO_IP_INPUT_STREAM_TYPE, true},
};

// Bound to every audio receiver.
const TagSource_t AUDIO_TAGS[] = {
    {TAG_AUDIO_INPUT_SELECTION, true},
    {TAG_AUDIO_IP_INPUT_STREAM_TYPE, true},
    {TAG_AUDIO_STREAM_TYPE, false},
    {TAG_AUDIO_STREAM_BIT_DEPTH, false},
    {TAG_AUDIO_STREAM_SAMPLE_RATE, false},
    {TAG_AUDIO_STREAM_CHANNEL_NUMBER, false},
};
// Bound to the IP group 2 audio receiver alone (the compressed audio).
const TagSource_t DECODER_AUDIO_TAGS[] = {
    {TAG_AUDIO_CODEC_STATUS, false},
    {TAG_AUDIO_INPUT_CODEC_TYPE, false},
    {TAG_AUDIO_INPUT_CODEC_PROFILE, false},
    {TAG_AUDIO_INPUT_SOURCE_TYPE, false},
};

// Several audio receivers can follow the same variable, so a binding holds a list of keys. The
// search keeps each key in it once, even when two tag sources of one receiver share a variable.
void AddOnce(std::vector<TRM::COid>& keys, const TRM::COid& key)
{
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(key);
}

} // namespace

// Reads the row list only for its row names and subscribes each followed column of each row, so
// three rows give twelve subscriptions. Without rows it logs, subscribes nothing and returns
// false.
bool NmosSubsystemController::IpmxInputConfig()
{
    const TRM::CParam rows =
        m_DataEngine.GetObjectVars(DB_AUTH_USER, TRM::CParam(INPUT_ROWS.list), ZERO).GetValue()[INPUT_ROWS.list];
    const std::vector<std::string> names = rows.GetMemberNames();
    if (names.empty()) {
        m_Logger.error("%s no data about IpmxInput", "IpmxInputConfig");
        return false;
    }
    // Rows of every path are followed, not just those that create a receiver, because each row
    // supplies a leg whose address or state can change on its own.
    for (const std::string& row : names)
        for (const char* label : ROW_FOLLOWS)
            FollowStream(label, row);
    return true;
}

// Adds the live tags on top of those the receiver already has, so it must run after the common
// tags were assigned. The value is read now, and the binding records which variable it came from.
void NmosSubsystemController::BuildVideoReceiverTags(Nmos::VideoReceiver_t& receiver)
{
    for (const TagSource_t& t : VIDEO_TAGS) {
        const std::string& label = TagLabel(NmosTags::TAG_TYPE_VIDEO, t.key, UNIT_MODE_RECEIVER);
        const TRM::COid& inst = t.atZero ? ZERO : ONE;
        receiver.tags[TagName(NmosTags::TAG_TYPE_VIDEO, t.key)] = {ReadText(label, inst)};
        // The entry is the label directly followed by the instance text. It names the group 1
        // receiver whichever receiver is being built, so building a second one writes the same
        // entry again.
        m_VideoReceiverTagBindings[label + inst.OidStr()] = VIDEO_1;
    }
}

// Gives the receiver both sets of tags but binds them differently: the general ones collect the
// key of every audio receiver, the decoder ones belong to group 2 whatever key is passed.
void NmosSubsystemController::BuildAudioReceiverTags(Nmos::AudioReceiver_t& receiver, const TRM::COid& key)
{
    for (const TagSource_t& t : AUDIO_TAGS) {
        const std::string& label = TagLabel(NmosTags::TAG_TYPE_AUDIO, t.key, UNIT_MODE_RECEIVER);
        const TRM::COid& inst = t.atZero ? ZERO : ONE;
        receiver.tags[TagName(NmosTags::TAG_TYPE_AUDIO, t.key)] = {ReadText(label, inst)};
        AddOnce(m_AudioReceiverTagBindings[label + inst.OidStr()], key);
    }
    for (const TagSource_t& t : DECODER_AUDIO_TAGS) {
        const std::string& label = TagLabel(NmosTags::TAG_TYPE_AUDIO, t.key, UNIT_MODE_RECEIVER);
        receiver.tags[TagName(NmosTags::TAG_TYPE_AUDIO, t.key)] = {ReadText(label, ONE)};
        // Assigned rather than added, so the list holds just the group 2 key however many
        // receivers are built.
        m_AudioReceiverTagBindings[label + ONE.OidStr()] = {AUDIO_2};
    }
}

// Goes through the sorted rows once. A channel 1 row creates the record of its group and type, and
// then every row, channel 1 included, sets its own leg on the stored record.
void NmosSubsystemController::NmosReceiverConnectionConfig()
{
    const TRM::CParam rows =
        m_DataEngine.GetObjectVars(DB_AUTH_USER, TRM::CParam(INPUT_ROWS.list), ZERO).GetValue()[INPUT_ROWS.list];
    const std::string device = m_Device.device;
    const std::string groupName = ReadText("nmosGroupName", ZERO);
    for (const auto& entry : NmosStreams::SortedRows(rows)) {
        const NmosStreams::Row_t& row = entry.first;
        const TRM::CParam& values = entry.second;
        const Nmos::ConnectionConfig_t leg = NmosStreams::MakeLeg(INPUT_ROWS, row, values);
        const std::string label = NmosStreams::Label(row.type, false, row.group);
        const TRM::COid key(row.key);
        if (row.path == IpmxCommon::PATH_CHANNEL_1) {
            std::vector<std::string> bound;
            const Nmos::Tags tags = NmosStreams::StreamTags(INPUT_ROWS, row, values, leg, groupName, bound);
            // Generic because the three record types share these fields. It assigns the whole tag
            // map, so it has to run before BuildVideoReceiverTags or BuildAudioReceiverTags, whose
            // tags it would otherwise wipe out.
            auto fill = [&](auto& receiver) {
                receiver.device = device;
                receiver.label = label;
                receiver.tags = tags;
            };
            if (row.type == IpmxCommon::IPMX_TYPE_VIDEO) {
                Nmos::VideoReceiver_t r;
                fill(r);
                // Read at instance 1 for every video receiver, whatever its IP group.
                r.sampling = Translate(static_cast<VideoChromaFormat_e>(ReadNumber("videodecodeChromaFormat", ONE)));
                for (const std::string& b : bound)
                    m_VideoReceiverTagBindings[b] = key;
                BuildVideoReceiverTags(r);
                m_VideoReceivers[row.key] = r;
            } else if (row.type == IpmxCommon::IPMX_TYPE_AUDIO) {
                Nmos::AudioReceiver_t r;
                fill(r);
                // Added to the list instead of assigned, since an audio variable may already be
                // bound to another receiver.
                for (const std::string& b : bound)
                    AddOnce(m_AudioReceiverTagBindings[b], key);
                BuildAudioReceiverTags(r, key);
                m_AudioReceivers[row.key] = r;
            } else {
                // Any type other than video and audio ends up here as ancillary data.
                Nmos::AncReceiver_t r;
                fill(r);
                for (const std::string& b : bound)
                    m_AncReceiverTagBindings[b] = key;
                m_AncReceivers[row.key] = r;
            }
        }
        // Works on the tables and not on the local record, so it must follow the store above. A
        // leg set on r after that point would be lost.
        NmosStreams::SetRowLeg(INPUT_ROWS, row, values, leg, m_VideoReceivers, m_AudioReceivers, m_AncReceivers);
        // Recorded for every row, so rows with the same type and group carry the same label.
        m_ReceiverLabels[row.inst] = label;
    }
}

// Takes the same route as HandleReceiverEnabled. ApplyRow gets the label and tells the columns
// apart itself.
void NmosSubsystemController::HandleReceiverConnectionInfo(const std::string& label, const TRM::COid& inst,
                                                           const std::string& value)
{
    ApplyReceiverRow(label, inst, value);
}

void NmosSubsystemController::HandleReceiverEnabled(const std::string& label, const TRM::COid& inst,
                                                    const std::string& value)
{
    ApplyReceiverRow(label, inst, value);
}

// ApplyRow changes the table and fills in row. The row is used only when the call returns true,
// and then the one record it names is published.
void NmosSubsystemController::ApplyReceiverRow(const std::string& label, const TRM::COid& inst,
                                             const std::string& value)
{
    NmosStreams::Row_t row;
    if (NmosStreams::ApplyRow(INPUT_ROWS, label, inst, value, m_VideoReceivers, m_AudioReceivers, m_AncReceivers, row))
        UpdateReceiver(row.type, TRM::COid(row.key));
}

// The table has already been changed when this is called. While the node is neither switched on
// nor started nothing is sent, and the change waits in the table for an AddReceiver, which
// publishes the tables whole.
void NmosSubsystemController::UpdateReceiver(IpmxCommon::IpmxType_e type, const TRM::COid& key)
{
    if (!CheckStartUpFlag() && !IsStarted())
        return;
    NmosStreams::ForType(type, m_VideoReceivers, m_AudioReceivers, m_AncReceivers, [&](const auto& table) {
        NmosStreams::PublishOne(m_Configurator, Nmos::UPDATE_UPDATE, table, key.OidStr());
    });
}

// Has no start check, unlike UpdateReceiver, because ExecuteReRegister adds the resources before
// it sets m_Started.
void NmosSubsystemController::AddReceiver()
{
    NmosStreams::PublishAll(m_Configurator, Nmos::UPDATE_ADD, m_VideoReceivers, m_AudioReceivers, m_AncReceivers);
}

void NmosSubsystemController::RemoveReceiver()
{
    NmosStreams::PublishAll(m_Configurator, Nmos::UPDATE_REMOVE, m_VideoReceivers, m_AudioReceivers, m_AncReceivers);
}

// The device goes first because every sender and receiver carries its id. The lock covers only the
// device and is released before the streams are published.
void NmosSubsystemController::AddDevice()
{
    {
        std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
        m_Configurator.UpdateDevice(Nmos::UPDATE_ADD, m_Device, false);
    }
    AddSender();
    AddReceiver();
}

// The reverse of AddDevice: the streams go before the device they refer to.
void NmosSubsystemController::RemoveDevice()
{
    RemoveSender();
    RemoveReceiver();
    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    m_Configurator.UpdateDevice(Nmos::UPDATE_REMOVE, m_Device, false);
}

namespace {

// Each record's group hint becomes name, its IP group (the first digit of
// its key) and its kind; the record is published with its tags changed.
template <typename Record>
void RewriteHints(Nmos::NmosConfigurator& library, std::map<std::string, Record>& table, const std::string& name,
                  IpmxCommon::IpmxType_e type, bool publish)
{
    // The table key is parsed back into an id for its first digit, so a key of group 2 gives a
    // hint for group 2. The tag is changed even when publish is false, so a later add carries the
    // new name.
    for (auto& entry : table) {
        entry.second.tags[NmosStreams::GROUP_HINT_TAG] = {
            NmosStreams::GroupHint(name, TRM::COid(entry.first).GetDigitL(0), type)};
        if (publish)
            NmosStreams::Publish(library, Nmos::UPDATE_UPDATE, entry.second, true);
    }
}

} // namespace

// The new hints are published by the rule of every other change: only while
// the node is switched on or started.
void NmosSubsystemController::RewriteGroupHints(const std::string& name)
{
    // Taken once for all six tables, so a start or stop during the loop cannot leave some kinds
    // published and others not.
    const bool publish = CheckStartUpFlag() || IsStarted();
    RewriteHints(m_Configurator, m_VideoSenders, name, IpmxCommon::IPMX_TYPE_VIDEO, publish);
    RewriteHints(m_Configurator, m_VideoReceivers, name, IpmxCommon::IPMX_TYPE_VIDEO, publish);
    RewriteHints(m_Configurator, m_AudioSenders, name, IpmxCommon::IPMX_TYPE_AUDIO, publish);
    RewriteHints(m_Configurator, m_AudioReceivers, name, IpmxCommon::IPMX_TYPE_AUDIO, publish);
    RewriteHints(m_Configurator, m_AncSenders, name, IpmxCommon::IPMX_TYPE_DATA, publish);
    RewriteHints(m_Configurator, m_AncReceivers, name, IpmxCommon::IPMX_TYPE_DATA, publish);
}
