#pragma once
// What the node's senders and receivers share: the IPMX stream rows
// .g.p.t.1 they are built from (IP group g, network path p, stream type t),
// the transport leg of a row, the stream tags of a path-1 row, the changes
// of a row applied to its leg, and the calls that hand a record to the
// library. A sender or receiver key is the instance text of g followed by t
// (".2.1": the video of IP group 2); paths 1 and 2 are its legs 1 and 2.

#include "common/IpmxCommon.h"
#include "nmos/NmosConfigurator.h"
#include "trm/Convert.h"
#include "trm/Oid.h"
#include "trm/Param.h"

#include <map>
#include <string>
#include <vector>

namespace NmosStreams {

// The labels of one kind of row (`IpmxOutput` or `IpmxInput`).
struct RowLabels_t {
    const char* list;
    const char* connector;
    const char* address;
    const char* port;
    const char* state;
    const char* linkStatus;
    const char* streamMode;
};
extern const RowLabels_t OUTPUT_ROWS;
extern const RowLabels_t INPUT_ROWS;

// The unset-destination marker a connection result writes: never taken.
extern const char* const UNSET_ADDRESS;
extern const char* const GROUP_HINT_TAG;

struct Row_t {
    std::string inst; // the row's instance text
    uint32_t group = 0;
    uint32_t path = 0;
    IpmxCommon::IpmxType_e type = IpmxCommon::IPMX_TYPE_NONE;
    std::string key; // sender or receiver key
};

// False when the instance has fewer than three digits or its stream type
// is not video, audio or data.
bool ParseRow(const TRM::COid& inst, Row_t& row);

// The rows of a table read ({instance: {label: value}}) in ascending order
// of their instance text, those of another stream type left out.
std::vector<std::pair<Row_t, TRM::CParam>> SortedRows(const TRM::CParam& rows);

Nmos::ConnectionConfig_t MakeLeg(const RowLabels_t& labels, const Row_t& row, const TRM::CParam& values);

// "Video_sender.1", "Audio_receiver.2", ...
std::string Label(IpmxCommon::IpmxType_e type, bool sender, uint32_t group);
// name, " ", the IP group, ":Video", ":Audio" or ":Anc".
std::string GroupHint(const std::string& name, uint32_t group, IpmxCommon::IpmxType_e type);

// The stream tags of a path-1 row with leg 1 built; bound gets the keys of
// the variables feeding them (label followed by the row's instance text).
Nmos::Tags StreamTags(const RowLabels_t& labels, const Row_t& row, const TRM::CParam& values,
                      const Nmos::ConnectionConfig_t& leg, const std::string& groupName,
                      std::vector<std::string>& bound);

// The interface name of an `ipmx...Connector` value.
std::string InterfaceName(uint32_t connector);

// Sets leg `path` (1 or 2; another path changes nothing).
template <typename Record>
void SetLeg(Record& record, uint32_t path, const Nmos::ConnectionConfig_t& leg, uint32_t connector, bool enable)
{
    if (path != 1 && path != 2)
        return;
    record.connection[path - 1] = leg;
    record.connection[path - 1].enable = enable;
    record.interfaceName[path - 1] = InterfaceName(connector);
}

// Applies a change of one row variable to the leg of the row's record.
// False when there is no such record or leg, the label is none of the
// row's leg variables, or the value is the unset-destination marker.
bool ApplyToLeg(const RowLabels_t& labels, const std::string& label, const std::string& value,
                Nmos::ConnectionConfig_t& leg, std::string& interfaceName);
template <typename Record>
bool ApplyToRecord(std::map<std::string, Record>& table, const RowLabels_t& labels, const Row_t& row,
                   const std::string& label, const std::string& value)
{
    auto it = table.find(row.key);
    if (it == table.end() || (row.path != 1 && row.path != 2))
        return false;
    return ApplyToLeg(labels, label, value, it->second.connection[row.path - 1],
                      it->second.interfaceName[row.path - 1]);
}

// Runs f on the table of the stream type.
template <typename Video, typename Audio, typename Anc, typename F>
void ForType(IpmxCommon::IpmxType_e type, Video& video, Audio& audio, Anc& anc, F f)
{
    switch (type) {
    case IpmxCommon::IPMX_TYPE_VIDEO:
        f(video);
        break;
    case IpmxCommon::IPMX_TYPE_AUDIO:
        f(audio);
        break;
    case IpmxCommon::IPMX_TYPE_DATA:
        f(anc);
        break;
    default:
        break;
    }
}

// Sets leg p of the row's record (made when there is none yet) from the
// row: the leg, the connector's interface and the state.
template <typename Video, typename Audio, typename Anc>
void SetRowLeg(const RowLabels_t& labels, const Row_t& row, const TRM::CParam& values,
               const Nmos::ConnectionConfig_t& leg, Video& video, Audio& audio, Anc& anc)
{
    const uint32_t connector = TRM::TextToNumber<uint32_t>(values[labels.connector].ToString(""), 0);
    const bool enable = TRM::TextToNumber<uint32_t>(values[labels.state].ToString(""), 0) == ENABLE_ON;
    ForType(row.type, video, audio, anc,
            [&](auto& table) { SetLeg(table[row.key], row.path, leg, connector, enable); });
}

// Applies a change of one row variable (labels of the row's kind) to the
// record of the row's stream type; true, with the row, when a record changed.
template <typename Video, typename Audio, typename Anc>
bool ApplyRow(const RowLabels_t& labels, const std::string& label, const TRM::COid& inst, const std::string& value,
              Video& video, Audio& audio, Anc& anc, Row_t& row)
{
    bool changed = false;
    if (ParseRow(inst, row))
        ForType(row.type, video, audio, anc,
                [&](auto& table) { changed = ApplyToRecord(table, labels, row, label, value); });
    return changed;
}

// Hands one record to the library; tagsOnly is the first flag, the second
// (where the record has one) is false.
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::VideoSender_t& r, bool tagsOnly = false);
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AudioSender_t& r, bool tagsOnly = false);
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AncSender_t& r, bool tagsOnly = false);
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::VideoReceiver_t& r, bool tagsOnly = false);
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AudioReceiver_t& r, bool tagsOnly = false);
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AncReceiver_t& r, bool tagsOnly = false);

// Every record of a table in key order.
template <typename Record>
void PublishAll(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const std::map<std::string, Record>& table)
{
    for (const auto& entry : table)
        Publish(library, kind, entry.second);
}

// Every video, then every audio, then every ancillary record.
template <typename Video, typename Audio, typename Anc>
void PublishAll(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Video& video, const Audio& audio,
                const Anc& anc)
{
    PublishAll(library, kind, video);
    PublishAll(library, kind, audio);
    PublishAll(library, kind, anc);
}

// The record under key, if any.
template <typename Record>
void PublishOne(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const std::map<std::string, Record>& table,
                const std::string& key)
{
    auto it = table.find(key);
    if (it != table.end())
        Publish(library, kind, it->second);
}

} // namespace NmosStreams
