// The senders of a transmitter: a video, an audio and an ancillary-data
// sender per IP group (1 the JPEG XS path, 2 the AVC/HEVC path), built from
// the `IpmxOutput` rows, the `VideoEncode` group of the IP group and the
// audio variables, and kept current as they change. The tables have no
// lock: they are built on the thread that starts the node and later touched
// only by "NMOS-EVENT-PROC".

#include "nmos/NmosSubsystemController.h"
#include "nmos/NmosStreams.h"

#include "common/DbAuthUser.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

using NmosStreams::OUTPUT_ROWS;
using namespace NmosTags;

namespace {

const TRM::COid ZERO(0);
const TRM::COid ONE(1);
const char* const VIDEO_ENCODE = "VideoEncode";
// Keys of the senders in their tables, IP group first and stream type second. They are used where
// a variable applies to a fixed group or to both, and must have the same form as row.key.
const TRM::COid VIDEO_1(1, uint32_t(IpmxCommon::IPMX_TYPE_VIDEO));
const TRM::COid VIDEO_2(2, uint32_t(IpmxCommon::IPMX_TYPE_VIDEO));
const TRM::COid AUDIO_1(1, uint32_t(IpmxCommon::IPMX_TYPE_AUDIO));
const TRM::COid AUDIO_2(2, uint32_t(IpmxCommon::IPMX_TYPE_AUDIO));

// Columns subscribed for each output row. Their changes arrive in ApplySenderRow.
const char* const ROW_FOLLOWS[] = {OUTPUT_ROWS.state, OUTPUT_ROWS.address, OUTPUT_ROWS.connector,
                                   OUTPUT_ROWS.port};
// Encoder variables subscribed for each `VideoEncode` instance. HandleSenderVideoInfo has a branch
// for each of them, so a label added here needs one there as well.
const char* const ENCODER_FOLLOWS[] = {"videoencodeOutputChromaFormat", "videoencodeOutputFormat",
                                       "videoencodeOutputTimingStandard", "videoencodeOutputColorDepth",
                                       "videoencodeOutputProfile",      "videoencodeOutputLevel",
                                       "videoencodeOutputSublevel",     "videoencodeOutputMeasuredClock"};

// Where a tag's variable (the transmitter's label of the tag table; none:
// the constant "1") is read and which sender it is bound to.
enum Target_e { BIND_NONE, BIND_THIS, BIND_GROUP_1, BIND_GROUP_2 };
// AT_GROUP reads at the sender's own IP group, so the group 2 sender reads instance 2. The other
// two are fixed instances.
enum Instance_e { AT_ZERO, AT_ONE, AT_GROUP };
struct TagSource_t {
    NmosTags::TagsKey_e key;
    Instance_e at;
    Target_e target;
};

// Every tag read at AT_GROUP is bound with BIND_THIS. The instance is part of the binding entry,
// so each group gets its own. With a fixed instance both senders would write the same entry and
// the last one built would win, which is why those rows name group 1 or no sender.
const TagSource_t VIDEO_TAGS[] = {
    {TAG_VIDEO_INPUT_SELECTION, AT_ZERO, BIND_GROUP_1},
    {TAG_VIDEO_STREAM_OUTPUT_STATE, AT_ZERO, BIND_NONE},
    {TAG_VIDEO_CODEC_STATE, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_CODEC, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_COLOR_MODE, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_CHROMA_FORMAT, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_COLOR_DEPTH, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, AT_ONE, BIND_GROUP_1},
    {TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS, AT_ONE, BIND_GROUP_1},
    {TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_BIT_RATE_MODE, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_BPP, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_RESOLUTION, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_BITRATE, AT_GROUP, BIND_THIS},
    {TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, AT_GROUP, BIND_THIS},
};

// Uses neither AT_GROUP nor BIND_THIS, and BuildAudioSenderTags depends on that: it reads anything
// but AT_ONE at instance 0 and binds anything but BIND_GROUP_1 to group 2.
const TagSource_t AUDIO_TAGS[] = {
    {TAG_AUDIO_INPUT_SELECTION, AT_ZERO, BIND_GROUP_1},
    {TAG_AUDIO_STREAM_VOLUME, AT_ONE, BIND_GROUP_1},
    {TAG_AUDIO_STREAM_MUTE, AT_ONE, BIND_GROUP_1},
    {TAG_AUDIO_CODEC_STATE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_CODEC_MODE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_CODEC_STATUS, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_MANUAL_CODEC_TYPE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_MANUAL_CODEC_PROFILE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_MANUAL_CODEC_BITRATE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_INPUT_SOURCE_TYPE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_OUTPUT_CODEC_TYPE, AT_ONE, BIND_GROUP_2},
    {TAG_AUDIO_OUTPUT_CODEC_PROFILE, AT_ONE, BIND_GROUP_2},
};

// Passes 0 as the fallback for text that does not parse as a number.
uint32_t Number(const std::string& value)
{
    return TRM::TextToNumber<uint32_t>(value, 0);
}

// Rounds up, so a small rate does not vanish: 1 gives 1, 1000 gives 1 and 1001 gives 2. Zero stays
// 0.
uint32_t Kbits(uint32_t bitsPerSecond)
{
    return (bitsPerSecond + 999u) / 1000u;
}

} // namespace

// Asks for both tables in one query and subscribes the rows of each. The output rows are
// subscribed before `VideoEncode` is checked, so a false result for a missing `VideoEncode` leaves
// those subscriptions in place.
bool NmosSubsystemController::IpmxOutputConfig()
{
    TRM::CParam names(TRM::CParam::TYPE_ARRAY);
    names.Append(TRM::CParam(OUTPUT_ROWS.list));
    names.Append(TRM::CParam(VIDEO_ENCODE));
    const TRM::CParam tables = m_DataEngine.GetObjectVars(DB_AUTH_USER, names, ZERO).GetValue();
    if (!tables.HasMember(OUTPUT_ROWS.list)) {
        m_Logger.error("%s no data about IpmxOutput", "IpmxOutputConfig");
        return false;
    }
    for (const std::string& row : tables[OUTPUT_ROWS.list].GetMemberNames())
        for (const char* label : ROW_FOLLOWS)
            FollowStream(label, row);
    if (!tables.HasMember(VIDEO_ENCODE)) {
        m_Logger.error("%s no data about VideoEncode", "IpmxOutputConfig");
        return false;
    }
    // Eight subscriptions for each encoder instance.
    for (const std::string& inst : tables[VIDEO_ENCODE].GetMemberNames())
        for (const char* label : ENCODER_FOLLOWS)
            FollowStream(label, inst);
    return true;
}

// The one place where stream variables are subscribed, for senders here and for receivers through
// IpmxInputConfig. Each pair is noted in m_StreamFollows as well, so subscribing past this method
// would leave that record incomplete.
void NmosSubsystemController::FollowStream(const std::string& label, const std::string& pattern)
{
    m_StreamFollows.emplace(label, pattern);
    m_DataEngine.Subscribe(label, this, pattern);
}

// Fills all fields that depend on the output format, reading both variables afresh. A change of
// either one can therefore be handled by calling it again, without passing the new value.
void NmosSubsystemController::SetVideoFormat(Nmos::VideoSender_t& sender, const TRM::COid& group) const
{
    const auto format = static_cast<DisplayType_e>(ReadNumber("videoencodeOutputFormat", group));
    const auto standard = static_cast<VideoTimingStandard_e>(ReadNumber("videoencodeOutputTimingStandard", group));
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    sender.width = TranslateWidth(info.width);
    sender.height = TranslateHeight(info.height);
    sender.frameRate = Translate(info.frameRate);
    sender.interlaced = Translate(info.scanType);
    // Width, height, rate and scan type follow from the format alone, but the totals also depend
    // on the timing standard. This is why a change of the standard has to run the method too.
    const IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(format, standard);
    sender.vtotal = timing.vTotal;
    sender.htotal = timing.hTotal;
}

// Adds the live tags on top of the common ones, so the sender must already have those. The key
// names the sender in the bindings, and the group is the instance its encoder variables are read
// at.
void NmosSubsystemController::BuildVideoSenderTags(Nmos::VideoSender_t& sender, const TRM::COid& key,
                                                   const TRM::COid& group)
{
    for (const TagSource_t& t : VIDEO_TAGS) {
        const std::string& tag = TagName(NmosTags::TAG_TYPE_VIDEO, t.key);
        const std::string& label = TagLabel(NmosTags::TAG_TYPE_VIDEO, t.key, UNIT_MODE_TRANSMITTER);
        // A tag without a transmitter variable is the constant "1". There is nothing to follow, so
        // no binding is made.
        if (label.empty()) {
            sender.tags[tag] = {"1"};
            continue;
        }
        const TRM::COid inst = t.at == AT_GROUP ? group : t.at == AT_ONE ? ONE : ZERO;
        sender.tags[tag] = {ReadText(label, inst)};
        // Anything but BIND_THIS goes to the group 1 sender, which is right as long as the table
        // has no BIND_GROUP_2 row. The entry is the label directly followed by the instance text.
        if (t.target != BIND_NONE)
            m_VideoSenderTagBindings[label + inst.OidStr()] = t.target == BIND_THIS ? key : VIDEO_1;
    }
}

// Every audio sender gets all of these tags with their current values. The bindings do not depend
// on the sender being built, so a second call writes the same entries again.
void NmosSubsystemController::BuildAudioSenderTags(Nmos::AudioSender_t& sender)
{
    for (const TagSource_t& t : AUDIO_TAGS) {
        const std::string& label = TagLabel(NmosTags::TAG_TYPE_AUDIO, t.key, UNIT_MODE_TRANSMITTER);
        const TRM::COid inst = t.at == AT_ONE ? ONE : ZERO;
        sender.tags[TagName(NmosTags::TAG_TYPE_AUDIO, t.key)] = {ReadText(label, inst)};
        m_AudioSenderTagBindings[label + inst.OidStr()] = t.target == BIND_GROUP_1 ? AUDIO_1 : AUDIO_2;
    }
}

// Builds the sender tables from the rows, with the current values of the encoder and audio
// variables. A channel 1 row creates the record of its group and type, and every row then sets its
// own leg. The handlers below keep the same fields current, so a rule changed here must be changed
// there too.
void NmosSubsystemController::NmosConnectionConfig()
{
    const TRM::CParam rows =
        m_DataEngine.GetObjectVars(DB_AUTH_USER, TRM::CParam(OUTPUT_ROWS.list), ZERO).GetValue()[OUTPUT_ROWS.list];
    const std::string device = m_Device.device;
    const std::string groupName = ReadText("nmosGroupName", ZERO);
    for (const auto& entry : NmosStreams::SortedRows(rows)) {
        const NmosStreams::Row_t& row = entry.first;
        const TRM::CParam& values = entry.second;
        const Nmos::ConnectionConfig_t leg = NmosStreams::MakeLeg(OUTPUT_ROWS, row, values);
        const std::string label = NmosStreams::Label(row.type, true, row.group);
        const TRM::COid key(row.key);
        // Rows of another path create no record. They only contribute the leg set after this
        // block.
        if (row.path == IpmxCommon::PATH_CHANNEL_1) {
            std::vector<std::string> bound;
            const Nmos::Tags tags = NmosStreams::StreamTags(OUTPUT_ROWS, row, values, leg, groupName, bound);
            // The binding map is a parameter because it differs by stream type. The whole tag map
            // is assigned here, so this must run before BuildVideoSenderTags or
            // BuildAudioSenderTags adds to it.
            auto fill = [&](auto& sender, std::map<std::string, TRM::COid>& bindings) {
                sender.device = device;
                sender.label = label;
                sender.tags = tags;
                for (const std::string& b : bound)
                    bindings[b] = key;
            };
            if (row.type == IpmxCommon::IPMX_TYPE_VIDEO) {
                // The encoder variables are instanced by IP group, so the sender of group 2 reads
                // them at instance 2.
                const TRM::COid group(row.group);
                Nmos::VideoSender_t s;
                fill(s, m_VideoSenderTagBindings);
                SetVideoFormat(s, group);
                s.sampling = Translate(static_cast<VideoChromaFormat_e>(ReadNumber("videoencodeOutputChromaFormat", group)));
                // Colorimetry and HDR are read at fixed instances and are the same for both
                // groups. HandleSenderVideoInfo accordingly updates both video senders when one of
                // them changes.
                s.colorimetry = GetTranslatedColorimetry(static_cast<Colorimetry_e>(ReadNumber("hdmiinputVideoColorimetry", ONE)));
                s.bitDepth = Translate(static_cast<VideoColorDepth_e>(ReadNumber("videoencodeOutputColorDepth", group)));
                s.hdr = ReadNumber("hdrStatus", ZERO) == ENABLE_ON;
                // The variable is in bits per second and the record in kilobits, rounded up.
                s.bitrate = Kbits(ReadNumber("videoencodeOutBitrateStatus", group));
                s.profile = ReadText("videoencodeOutputProfile", group);
                s.level = ReadText("videoencodeOutputLevel", group);
                s.sublevel = ReadText("videoencodeOutputSublevel", group);
                s.measuredClock = ReadNumber("videoencodeOutputMeasuredClock", group);
                // A sender of any other group keeps the values its record was created with.
                if (row.group == 1 || row.group == 2) {
                    s.codingType = row.group == 1 ? 4 : 2;
                    s.groupFlag1 = 1;
                    s.groupFlag2 = row.group == 1 ? 1 : 0;
                    s.groupFlag3 = 1;
                }
                BuildVideoSenderTags(s, key, group);
                m_VideoSenders[row.key] = s;
            } else if (row.type == IpmxCommon::IPMX_TYPE_AUDIO) {
                Nmos::AudioSender_t s;
                fill(s, m_AudioSenderTagBindings);
                s.code1 = 2;
                s.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(
                    static_cast<AudioSampleRate_e>(ReadNumber("inputselectionAudioSampleRate", ZERO)));
                s.bitDepth = 24;
                const uint32_t channels = ReadNumber("inputselectionAudioChannelNumberLayout", ZERO);
                // A channel count of 0 is published as 1, so a sender never announces an empty
                // stream. HandleSenderAudioInfo applies the same rule.
                s.channelCount = static_cast<uint8_t>(channels == 0 ? 1 : channels);
                // The value 1 selects 125, anything else 1000, as in HandleSenderAudioInfo.
                s.packetTime = ReadNumber("st2110outputaudioPacketInterval", ONE) == 1 ? 125 : 1000;
                s.code2 = 2;
                s.measuredSampleRate = ReadNumber("st2110outputaudioMeasuredSampleRate", ONE);
                if (row.group == 1 || row.group == 2) {
                    s.groupFlag1 = 1;
                    s.groupFlag2 = row.group == 1 ? 1 : 0;
                }
                // Comes after fill, whose assignment of the tag map would remove these tags.
                BuildAudioSenderTags(s);
                m_AudioSenders[row.key] = s;
            } else {
                // Any type other than video and audio. Such a sender has only the common fields
                // and tags.
                Nmos::AncSender_t s;
                fill(s, m_AncSenderTagBindings);
                m_AncSenders[row.key] = s;
            }
        }
        // Runs for every row and works on the tables, so a record created above must already be
        // stored.
        NmosStreams::SetRowLeg(OUTPUT_ROWS, row, values, leg, m_VideoSenders, m_AudioSenders, m_AncSenders);
        // Kept for every row, so all rows of one group and type share a label.
        m_SenderLabels[row.inst] = label;
    }
}

// Shares its path with HandleEnabled, since ApplyRow receives the label and sorts out the column
// itself.
void NmosSubsystemController::HandleConnectionInfo(const std::string& label, const TRM::COid& inst,
                                                   const std::string& value)
{
    ApplySenderRow(label, inst, value);
}

void NmosSubsystemController::HandleEnabled(const std::string& label, const TRM::COid& inst,
                                            const std::string& value)
{
    ApplySenderRow(label, inst, value);
}

// ApplyRow changes the record and fills in row. Only when it returns true is the row valid for use
// here, and that one sender is published.
void NmosSubsystemController::ApplySenderRow(const std::string& label, const TRM::COid& inst,
                                             const std::string& value)
{
    NmosStreams::Row_t row;
    if (NmosStreams::ApplyRow(OUTPUT_ROWS, label, inst, value, m_VideoSenders, m_AudioSenders, m_AncSenders, row))
        UpdateSender(row.type, TRM::COid(row.key));
}

// Picks the field by label, changes the records concerned and then publishes each changed one. An
// unknown label changes nothing and so publishes nothing.
void NmosSubsystemController::HandleSenderAudioInfo(const std::string& label, const TRM::COid& inst,
                                                    const std::string& value)
{
    const uint32_t number = Number(value);
    std::vector<TRM::COid> changed;
    // A sender that is not in the table is passed over, so it is not published either. This lets
    // the branches below name both groups without checking which ones exist.
    auto change = [&](const TRM::COid& key, auto set) {
        auto it = m_AudioSenders.find(key.OidStr());
        if (it == m_AudioSenders.end())
            return;
        set(it->second);
        changed.push_back(key);
    };
    // The instance is the IP group, and the type is appended to make a table key: instance 1 gives
    // the key of AUDIO_1. It is copied first because inst is const.
    const TRM::COid own = TRM::COid(inst).Append(IpmxCommon::IPMX_TYPE_AUDIO);
    if (label == "st2110outputaudioPacketInterval") {
        change(own, [&](Nmos::AudioSender_t& s) { s.packetTime = number == 1 ? 125 : 1000; });
    } else if (label == "inputselectionAudioSampleRate") {
        const uint32_t hz = IpmxCommon::GetTranslateAudioSampleRate(static_cast<AudioSampleRate_e>(number));
        // The input selection is common to both groups, so both senders get the new rate.
        for (const TRM::COid& key : {AUDIO_1, AUDIO_2})
            change(key, [&](Nmos::AudioSender_t& s) { s.sampleRate = hz; });
    } else if (label == "inputselectionAudioChannelNumberLayout") {
        for (const TRM::COid& key : {AUDIO_1, AUDIO_2})
            change(key, [&](Nmos::AudioSender_t& s) { s.channelCount = static_cast<uint8_t>(number == 0 ? 1 : number); });
    } else if (label == "st2110outputaudioMeasuredSampleRate") {
        change(own, [&](Nmos::AudioSender_t& s) { s.measuredSampleRate = number; });
    }
    // Published only after the change is complete, with one update for each sender.
    for (const TRM::COid& key : changed)
        UpdateSender(IpmxCommon::IPMX_TYPE_AUDIO, key);
}

// The video counterpart of HandleSenderAudioInfo, with the same steps: change the records, collect
// their keys, publish at the end.
void NmosSubsystemController::HandleSenderVideoInfo(const std::string& label, const TRM::COid& inst,
                                                    const std::string& value)
{
    const uint32_t number = Number(value);
    std::vector<TRM::COid> changed;
    auto change = [&](const TRM::COid& key, auto set) {
        auto it = m_VideoSenders.find(key.OidStr());
        if (it == m_VideoSenders.end())
            return;
        set(it->second);
        changed.push_back(key);
    };
    // Only the first digit of the instance is used, as the IP group. Instance 2 gives the key of
    // VIDEO_2.
    const TRM::COid group(inst.GetDigitL(0));
    const TRM::COid own = TRM::COid(group).Append(IpmxCommon::IPMX_TYPE_VIDEO);
    if (label == "videoencodeOutputChromaFormat") {
        change(own, [&](Nmos::VideoSender_t& s) { s.sampling = Translate(static_cast<VideoChromaFormat_e>(number)); });
    } else if (label == "videoencodeOutputFormat" || label == "videoencodeOutputTimingStandard") {
        // The new value is not used. SetVideoFormat reads both variables again, because the result
        // depends on the two together.
        change(own, [&](Nmos::VideoSender_t& s) { SetVideoFormat(s, group); });
    } else if (label == "videoencodeOutputColorDepth") {
        change(own, [&](Nmos::VideoSender_t& s) { s.bitDepth = Translate(static_cast<VideoColorDepth_e>(number)); });
    } else if (label == "videoencodeOutBitrateStatus") {
        change(own, [&](Nmos::VideoSender_t& s) { s.bitrate = Kbits(number); });
    } else if (label == "videoencodeOutputProfile") {
        // Profile, level and sublevel are kept as text, so they take value itself and not the
        // parsed number.
        change(own, [&](Nmos::VideoSender_t& s) { s.profile = value; });
    } else if (label == "videoencodeOutputLevel") {
        change(own, [&](Nmos::VideoSender_t& s) { s.level = value; });
    } else if (label == "videoencodeOutputSublevel") {
        change(own, [&](Nmos::VideoSender_t& s) { s.sublevel = value; });
    } else if (label == "videoencodeOutputMeasuredClock") {
        change(own, [&](Nmos::VideoSender_t& s) { s.measuredClock = number; });
    } else if (label == "hdmiinputVideoColorimetry") {
        const uint32_t colorimetry = GetTranslatedColorimetry(static_cast<Colorimetry_e>(number));
        // One input feeds both groups, so both video senders change.
        for (const TRM::COid& key : {VIDEO_1, VIDEO_2})
            change(key, [&](Nmos::VideoSender_t& s) { s.colorimetry = colorimetry; });
    } else if (label == "hdrStatus") {
        for (const TRM::COid& key : {VIDEO_1, VIDEO_2})
            change(key, [&](Nmos::VideoSender_t& s) { s.hdr = number == ENABLE_ON; });
    }
    for (const TRM::COid& key : changed)
        UpdateSender(IpmxCommon::IPMX_TYPE_VIDEO, key);
}

// The same rule as in UpdateReceiver: while the node is neither switched on nor started, the
// change stays in the table and is sent with a later AddSender.
void NmosSubsystemController::UpdateSender(IpmxCommon::IpmxType_e type, const TRM::COid& key)
{
    if (!CheckStartUpFlag() && !IsStarted())
        return;
    // Generic, because the three tables hold different record types and ForType passes on the one
    // that fits the type.
    NmosStreams::ForType(type, m_VideoSenders, m_AudioSenders, m_AncSenders, [&](const auto& table) {
        NmosStreams::PublishOne(m_Configurator, Nmos::UPDATE_UPDATE, table, key.OidStr());
    });
}

// Publishes without a start check, because AddDevice calls it during a registration, before the
// node counts as started.
void NmosSubsystemController::AddSender()
{
    NmosStreams::PublishAll(m_Configurator, Nmos::UPDATE_ADD, m_VideoSenders, m_AudioSenders, m_AncSenders);
}

// Called by RemoveDevice ahead of the device itself, so no sender is left referring to a removed
// device.
void NmosSubsystemController::RemoveSender()
{
    NmosStreams::PublishAll(m_Configurator, Nmos::UPDATE_REMOVE, m_VideoSenders, m_AudioSenders, m_AncSenders);
}

// Acts on the device alone; any other resource type returns without effect. It takes the same lock
// as AddDevice and RemoveDevice, so device updates do not overlap.
void NmosSubsystemController::UpdateResource(Nmos::Update_e kind, NmosResourceType_e type, bool flag)
{
    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    if (type == NMOS_RESOURCE_DEVICE)
        m_Configurator.UpdateDevice(kind, m_Device, flag);
}
