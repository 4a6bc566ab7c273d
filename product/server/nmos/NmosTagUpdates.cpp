// How a variable change reaches a tag: Start follows every variable the tag
// table names for the unit's mode and notes which tag it feeds; the worker's
// tag step hands a change to the update of the tag's type, which finds the
// device, sender or receiver through the tag bindings, sets the tag and
// publishes the record at once. The sender and receiver tables and bindings
// are touched only by the thread that starts the node and by the worker.

#include "nmos/NmosSubsystemController.h"

#include "common/DbAuthUser.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

using namespace NmosTags;

namespace {

const TRM::COid ZERO(0);

// The IPMX stream rows whose stream tags are followed.
const char* const STREAM_INSTANCES[] = {".1.1.1.1", ".1.1.2.1", ".1.1.3.1", ".2.1.1.1", ".2.1.2.1", ".2.1.3.1"};

// The record's tag holds exactly the new value.
template <typename Record>
void SetTag(Record& record, const std::string& name, const std::string& value)
{
    // An empty value is stored like any other: the tag stays on the record rather than being
    // removed.
    record.tags[name] = {value};
}

// The record of a binding: null when the variable is not bound or the bound
// resource does not exist.
template <typename Record>
Record* Bound(const std::map<std::string, TRM::COid>& bindings, std::map<std::string, Record>& records,
              const std::string& variable)
{
    // The key is the label followed directly by the instance text, so a change of
    // `ipmxoutputStreamMode` at .1.1.1.1 is looked up as "ipmxoutputStreamMode.1.1.1.1". The
    // binding gives the resource's key, and that key's text finds the record.
    const auto binding = bindings.find(variable);
    if (binding == bindings.end())
        return nullptr;
    // The result points into the table itself, so callers change the stored record. It must not be
    // kept past the erasure of that entry.
    const auto record = records.find(binding->second.OidStr());
    return record == records.end() ? nullptr : &record->second;
}

} // namespace

// Fills m_TagVariables with two shapes of key: label and instance for stream tags, the label alone
// for the other types. HandleTagStep relies on both shapes. The container is a multimap because
// one variable may feed several tags.
void NmosSubsystemController::FollowTagVariables()
{
    const uint32_t mode = ReadNumber("unitMode", ZERO);
    for (const auto& type : m_TagsRegisterMap) {
        for (const auto& key : type.second) {
            for (const auto& entry : key.second) {
                // The table lists a label per unit mode; following only the current mode's label
                // keeps another mode's variable from writing the same tag.
                if (entry.first != mode)
                    continue;
                const std::string& label = entry.second;
                const auto tag = std::make_pair(type.first, key.first);
                if (type.first == TAG_TYPE_STREAM) {
                    for (const char* inst : STREAM_INSTANCES) {
                        // Stream tags are followed on these six rows only, and the row is part of
                        // the key, so a change in another row of the same label finds no stream
                        // tag.
                        m_DataEngine.Subscribe(label, this, inst);
                        m_TagFollows.emplace_back(label, inst);
                        m_TagVariables.emplace(label + inst, tag);
                    }
                } else {
                    // The other types follow the label with a pattern, so the instance is known
                    // only when a change arrives; the key therefore leaves it out.
                    m_DataEngine.Subscribe(label, this, ".%");
                    m_TagFollows.emplace_back(label, ".%");
                    m_TagVariables.emplace(label, tag);
                }
            }
        }
    }
}

void NmosSubsystemController::UnfollowTagVariables()
{
    // Each pair is given back exactly as it was subscribed, pattern included. Clearing the list
    // afterwards makes a repeated call do nothing.
    for (const auto& follow : m_TagFollows)
        m_DataEngine.Unsubscribe(follow.first, this, follow.second);
    m_TagFollows.clear();
}

void NmosSubsystemController::HandleTagStep(const std::string& label, const std::string& inst,
                                            const std::string& value)
{
    // The label alone is tried first, and label plus instance only when that finds nothing. A
    // label entered in both shapes would reach just its entries without an instance, so the tag
    // table must keep stream labels apart from the others.
    auto range = m_TagVariables.equal_range(label);
    if (range.first == range.second)
        range = m_TagVariables.equal_range(label + inst);
    for (auto it = range.first; it != range.second; ++it) {
        // Tested again before each tag. A change that arrives while either test fails is dropped
        // here, not kept for later.
        if (!CheckStartUpFlag() || !IsStarted())
            return;
        const TagsKey_e key = it->second.second;
        switch (it->second.first) {
        case TAG_TYPE_DEVICE:
            UpdateDeviceTag(label, inst, value, key);
            break;
        case TAG_TYPE_STREAM:
            UpdateStreamTag(label, TRM::COid(inst), value, key);
            break;
        case TAG_TYPE_VIDEO:
            UpdateVideoTag(label, inst, value, TAG_TYPE_VIDEO, key);
            break;
        case TAG_TYPE_AUDIO:
            UpdateAudioTag(label, inst, value, TAG_TYPE_AUDIO, key);
            break;
        }
    }
}

// The type selects the tag's name and whether the group 2 rule below applies; the record itself is
// found through the bindings. Sender and receiver are both looked up, and a side without a binding
// is skipped.
void NmosSubsystemController::UpdateVideoTag(const std::string& label, const std::string& instance,
                                             const std::string& value, TagType_e type, TagsKey_e key)
{
    const std::string& name = TagName(type, key);
    const std::string variable = label + instance;
    if (Nmos::VideoSender_t* sender = Bound(m_VideoSenderTagBindings, m_VideoSenders, variable)) {
        SetTag(*sender, name, value);
        m_Configurator.UpdateVideoSender(Nmos::UPDATE_UPDATE, *sender, true, false);
        // A stream mode change publishes the same record a second time with the two flags swapped;
        // for other labels the first call is the only one.
        if (label == "ipmxoutputStreamMode")
            m_Configurator.UpdateVideoSender(Nmos::UPDATE_UPDATE, *sender, false, true);
    }
    // A video tag of a receiver also reaches the video receiver of IP group 2.
    std::vector<Nmos::VideoReceiver_t*> receivers;
    if (Nmos::VideoReceiver_t* receiver = Bound(m_VideoReceiverTagBindings, m_VideoReceivers, variable))
        receivers.push_back(receiver);
    const auto group2 = m_VideoReceivers.find(".2.1");
    // This needs no binding: a TAG_TYPE_VIDEO change bound to receiver .1.1 updates .1.1 and then
    // .2.1, and an unbound one still updates .2.1. Stream tags arrive with TAG_TYPE_STREAM and
    // stay with the bound receiver.
    if (type == TAG_TYPE_VIDEO && group2 != m_VideoReceivers.end())
        receivers.push_back(&group2->second);
    for (Nmos::VideoReceiver_t* receiver : receivers) {
        SetTag(*receiver, name, value);
        m_Configurator.UpdateVideoReceiver(Nmos::UPDATE_UPDATE, *receiver, true, false);
        if (label == "ipmxinputStreamMode")
            m_Configurator.UpdateVideoReceiver(Nmos::UPDATE_UPDATE, *receiver, false, true);
    }
}

void NmosSubsystemController::UpdateAudioTag(const std::string& label, const std::string& instance,
                                             const std::string& value, TagType_e type, TagsKey_e key)
{
    const std::string& name = TagName(type, key);
    const std::string variable = label + instance;
    if (Nmos::AudioSender_t* sender = Bound(m_AudioSenderTagBindings, m_AudioSenders, variable)) {
        SetTag(*sender, name, value);
        m_Configurator.UpdateAudioSender(Nmos::UPDATE_UPDATE, *sender, true, false);
    }
    // Unlike the other bindings, an audio receiver binding holds a list, so one variable can set
    // the same tag on several receivers.
    const auto bound = m_AudioReceiverTagBindings.find(variable);
    if (bound == m_AudioReceiverTagBindings.end())
        return;
    for (const TRM::COid& key : bound->second) {
        const auto receiver = m_AudioReceivers.find(key.OidStr());
        // A key whose receiver does not exist is passed over, and the rest of the list is still
        // updated.
        if (receiver == m_AudioReceivers.end())
            continue;
        SetTag(receiver->second, name, value);
        m_Configurator.UpdateAudioReceiver(Nmos::UPDATE_UPDATE, receiver->second, true, false);
    }
}

// HandleTagStep has no direct path to this update; it is reached through UpdateStreamTag, with the
// stream type choosing the tag's name.
void NmosSubsystemController::UpdateAncTag(const std::string& label, const std::string& instance,
                                           const std::string& value, TagType_e type, TagsKey_e key)
{
    const std::string& name = TagName(type, key);
    const std::string variable = label + instance;
    if (Nmos::AncSender_t* sender = Bound(m_AncSenderTagBindings, m_AncSenders, variable)) {
        SetTag(*sender, name, value);
        m_Configurator.UpdateAncSender(Nmos::UPDATE_UPDATE, *sender, true);
    }
    if (Nmos::AncReceiver_t* receiver = Bound(m_AncReceiverTagBindings, m_AncReceivers, variable)) {
        SetTag(*receiver, name, value);
        m_Configurator.UpdateAncReceiver(Nmos::UPDATE_UPDATE, *receiver, true);
    }
}

void NmosSubsystemController::UpdateStreamTag(const std::string& label, const TRM::COid& instance,
                                              const std::string& value, TagsKey_e key)
{
    // The third number of the row instance picks the kind of stream: .1.1.1.1 goes to video,
    // .1.1.2.1 to audio and .2.1.3.1 to ancillary data. The full instance text is passed on
    // because the bindings are keyed by it.
    switch (instance.GetDigitL(2)) {
    case 1:
        UpdateVideoTag(label, instance.OidStr(), value, TAG_TYPE_STREAM, key);
        break;
    case 2:
        UpdateAudioTag(label, instance.OidStr(), value, TAG_TYPE_STREAM, key);
        break;
    case 3:
        UpdateAncTag(label, instance.OidStr(), value, TAG_TYPE_STREAM, key);
        break;
    default:
        break;
    }
}
