/*
 * Turns the text values of IPMX stream table rows into the records handed to the NMOS library.
 * ParseRow splits a row's instance into group, path and type, MakeLeg builds a transport leg from
 * the row's values, and StreamTags describes the row in tags and notes which variables they came
 * from. A later change of one variable goes through ApplyToLeg, which edits a leg already built,
 * and the Publish overloads pass the record on. No state is kept and no lock is taken here, so
 * callers sharing records between threads must lock them.
 */
#include "nmos/NmosStreams.h"
#include "nmos/NmosSubsystemController.h"

#include "common/CommonInterface.h"
#include "trm/Convert.h"

#include <algorithm>

namespace NmosStreams {

// Filled by position, so the order must match RowLabels_t. Every field is a plain string, and two
// swapped labels would still compile.
const RowLabels_t OUTPUT_ROWS = {"IpmxOutput",
                                 "ipmxoutputConnector",
                                 "ipmxoutputDestinationIpAddress",
                                 "ipmxoutputDestinationPort",
                                 "ipmxoutputState",
                                 "ipmxoutputConnectionStatus",
                                 "ipmxoutputStreamMode"};
const RowLabels_t INPUT_ROWS = {"IpmxInput",          "ipmxinputConnector",        "ipmxinputIpAddress",
                                "ipmxinputPort",      "ipmxinputState",            "ipmxinputConnectionStatus",
                                "ipmxinputStreamMode"};

const char* const UNSET_ADDRESS = "255.255.255.254";
const char* const GROUP_HINT_TAG = "urn:x-nmos:tag:grouphint/v1.0";

namespace {

// Uses 0 as the fallback, so the caller cannot tell a missing value from a real 0.
uint32_t Number(const TRM::CParam& values, const char* label)
{
    return TRM::TextToNumber<uint32_t>(values[label].ToString(""), 0);
}

// ParseRow lets through video, audio and data, so for a parsed row the default case means data.
const char* TypeText(IpmxCommon::IpmxType_e type)
{
    switch (type) {
    case IpmxCommon::IPMX_TYPE_VIDEO:
        return "video";
    case IpmxCommon::IPMX_TYPE_AUDIO:
        return "audio";
    default:
        return "anc";
    }
}

} // namespace

bool ParseRow(const TRM::COid& inst, Row_t& row)
{
    // Tested before any digit is read. Further digits are allowed and stay in row.inst, but play
    // no part in the key.
    if (inst.GetDigitCount() < 3)
        return false;
    const uint32_t type = inst.GetDigitL(2);
    // This check also keeps row.type a valid index for the payload table in MakeLeg. The path is
    // not checked here; SetLeg and ApplyToRecord turn away paths other than 1 and 2.
    if (type < IpmxCommon::IPMX_TYPE_VIDEO || type > IpmxCommon::IPMX_TYPE_DATA)
        return false;
    row.inst = inst.OidStr();
    row.group = inst.GetDigitL(0);
    row.path = inst.GetDigitL(1);
    row.type = static_cast<IpmxCommon::IpmxType_e>(type);
    // The path is left out, so ".2.1.3" and ".2.2.3" both give the key ".2.3" and become two legs
    // of one record.
    row.key = TRM::COid(row.group, type).OidStr();
    return true;
}

std::vector<std::pair<Row_t, TRM::CParam>> SortedRows(const TRM::CParam& rows)
{
    std::vector<std::string> names = rows.GetMemberNames();
    // The order is that of text, not of numbers: ".10.1.1" comes before ".2.1.1".
    std::sort(names.begin(), names.end());
    std::vector<std::pair<Row_t, TRM::CParam>> sorted;
    for (const std::string& name : names) {
        Row_t row;
        if (ParseRow(TRM::COid(name), row))
            sorted.emplace_back(row, rows[name]);
    }
    return sorted;
}

Nmos::ConnectionConfig_t MakeLeg(const RowLabels_t& labels, const Row_t& row, const TRM::CParam& values)
{
    // Indexed by stream type, with slot 0 for no type; type 2 (audio) gives 97.
    static const uint8_t PAYLOAD_TYPES[] = {0, 112, 97, 98};
    Nmos::ConnectionConfig_t leg;
    leg.address = ZQ::CIpAddress(values[labels.address].ToString(""));
    leg.port = static_cast<uint16_t>(Number(values, labels.port));
    leg.payloadType = PAYLOAD_TYPES[row.type];
    // The two legs of a record get different source ports. The enable field is not set from the
    // row here; SetLeg does that.
    leg.sourcePort = row.path == 1 ? 8000 : 8001;
    return leg;
}

std::string Label(IpmxCommon::IpmxType_e type, bool sender, uint32_t group)
{
    static const char* const KINDS[] = {"", "Video", "Audio", "Anc"};
    const char* kind = type <= IpmxCommon::IPMX_TYPE_DATA ? KINDS[type] : "";
    // The dot before the number comes from the instance text, so no separator is added.
    return std::string(kind) + (sender ? "_sender" : "_receiver") + TRM::COid(group).OidStr();
}

std::string GroupHint(const std::string& name, uint32_t group, IpmxCommon::IpmxType_e type)
{
    // The name "Encoder" with group 2 and audio gives "Encoder 2:Audio".
    static const char* const KINDS[] = {"", ":Video", ":Audio", ":Anc"};
    const char* kind = type <= IpmxCommon::IPMX_TYPE_DATA ? KINDS[type] : "";
    return name + " " + std::to_string(group) + kind;
}

Nmos::Tags StreamTags(const RowLabels_t& labels, const Row_t& row, const TRM::CParam& values,
                      const Nmos::ConnectionConfig_t& leg, const std::string& groupName,
                      std::vector<std::string>& bound)
{
    using namespace NmosTags;
    Nmos::Tags tags;
    // Returns the entry itself, made on first use, so each assignment below replaces the whole
    // list of that tag.
    auto tag = [&](TagsKey_e key) -> std::vector<std::string>& {
        return tags[NmosSubsystemController::TagName(TAG_TYPE_STREAM, key)];
    };
    tag(TAG_STREAM_TYPE) = {TypeText(row.type)};
    tag(TAG_STREAM_INTERFACE) = {values[labels.connector].ToString("")};
    tag(TAG_STREAM_DST_IP_ADDRESS) = {leg.address.ToString()};
    tag(TAG_STREAM_DST_PORT) = {std::to_string(leg.port)};
    tag(TAG_STREAM_STATE) = {std::to_string(Number(values, labels.state))};
    tag(TAG_STREAM_LINK_STATUS) = {std::to_string(Number(values, labels.linkStatus))};
    tag(TAG_STREAM_MODE) = {std::to_string(Number(values, labels.streamMode))};
    tag(TAG_STREAM_INST) = {row.inst};
    tags[GROUP_HINT_TAG] = {GroupHint(groupName, row.group, row.type)};
    // Keys are appended and bound is not cleared first, so one list can collect several rows. A
    // typical key is "ipmxoutputState.1.1.1".
    for (const char* label :
         {labels.connector, labels.address, labels.port, labels.state, labels.linkStatus, labels.streamMode})
        bound.push_back(label + row.inst);
    return tags;
}

std::string InterfaceName(uint32_t connector)
{
    return CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(connector));
}

bool ApplyToLeg(const RowLabels_t& labels, const std::string& label, const std::string& value,
                Nmos::ConnectionConfig_t& leg, std::string& interfaceName)
{
    const uint32_t number = TRM::TextToNumber<uint32_t>(value, 0);
    if (label == labels.connector) {
        interfaceName = InterfaceName(number);
    } else if (label == labels.port) {
        leg.port = static_cast<uint16_t>(number);
    } else if (label == labels.address) {
        // Leaves before the assignment, so the leg keeps its last address and the caller sees no
        // change.
        if (value == UNSET_ADDRESS)
            return false;
        leg.address = ZQ::CIpAddress(value);
    } else if (label == labels.state) {
        leg.enable = number == ENABLE_ON;
    } else {
        return false;
    }
    // True means the label was taken, not that the value differs from the one before.
    return true;
}

// The overloads differ by record type, which lets the PublishAll and PublishOne templates serve
// all six kinds.
void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::VideoSender_t& r, bool tagsOnly)
{
    library.UpdateVideoSender(kind, r, tagsOnly, false);
}

void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AudioSender_t& r, bool tagsOnly)
{
    library.UpdateAudioSender(kind, r, tagsOnly, false);
}

void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AncSender_t& r, bool tagsOnly)
{
    library.UpdateAncSender(kind, r, tagsOnly);
}

void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::VideoReceiver_t& r, bool tagsOnly)
{
    library.UpdateVideoReceiver(kind, r, tagsOnly, false);
}

void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AudioReceiver_t& r, bool tagsOnly)
{
    library.UpdateAudioReceiver(kind, r, tagsOnly, false);
}

void Publish(Nmos::NmosConfigurator& library, Nmos::Update_e kind, const Nmos::AncReceiver_t& r, bool tagsOnly)
{
    library.UpdateAncReceiver(kind, r, tagsOnly);
}

} // namespace NmosStreams
