// The SDP files of the IPMX streams of IP group 1.

#include "endpoints/SdpController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "endpoints/IpmxNetwork.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <cstdlib>
#include <sstream>
#include <utility>

// The placeholder for an unset name. Its parentheses would fail IsValidHostName too, but
// SetFileBaseName tests it separately so that this ordinary state logs no warning.
const char* const SdpController::NONE_HOST_NAME = "(none)";
const char* const SdpController::DEFAULT_FILE_NAME = "quorlin.sdp";
// GenerateFile appends the same file names to this directory and to URL_PREFIX, so the published
// URLs hold only while that prefix leads here.
const char* const SdpController::SDP_DIR = "/rfs/active/sdp/";
const char* const SdpController::URL_PREFIX = "/sdp/";

namespace {

const char* const GROUP = "SdpOutput";
const char* const LIST = "IpmxOutput";
const char* const GENERATE = "sdpoutputSdpGenerate";
const char* const HOST_NAME = "networksettingsHostnameNew";
const char* const JPEG_XS_ENCODING = "jxsv";
const char* const JPEG_XS_MEDIA_TYPE = "SSN=ST2110-22:2022;";
const char* const RAW_MEDIA_TYPE = "SSN=ST2110-20:2017;";
// Streams beyond this many entries get two channels in ConfigureAudioPaths.
const size_t AUDIO_CHANNEL_ENTRIES = 8;

// The followed variables, in the order of subscription.
const std::pair<const char*, const char*> FOLLOWED[] = {
    {GENERATE, ".0"},
    {HOST_NAME, ".%"},
    {"networksettingsApplyNew", ".%"},
    {"networkadapterIpAddress", ".%"},
    {"ipmxoutputConnector", ".%"},
    {"ipmxoutputState", ".%"},
    {"ipmxoutputDestinationPort", ".%"},
    {"ipmxoutputDestinationIpAddress", ".%"},
    {"videoencodeOutputFormat", ".1"},
    {"videoencodeOutputTimingStandard", ".1"},
    {"videoencodeOutputChromaFormat", ".1"},
    {"videoencodeOutputColorDepth", ".1"},
    {"hdmiinputVideoColorimetry", ".1"},
    {"hdrStatus", ".0"},
};

// Position in the ST 2110-20 sampling list of the encoder's chroma format.
Dlv::Sdp::Sampling_e SamplingOf(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_YCBCR422: return Dlv::Sdp::SAMPLING_YCBCR_422;
    case VIDEO_CHROMA_FORMAT_YCBCR444: return Dlv::Sdp::SAMPLING_YCBCR_444;
    case VIDEO_CHROMA_FORMAT_RGB: return Dlv::Sdp::SAMPLING_RGB;
    // Covers 4:2:0 itself as well as a missing or unknown chroma format.
    default: return Dlv::Sdp::SAMPLING_YCBCR_420;
    }
}

// The fields a video and an audio record share: where the stream goes and
// where from.
template <typename Info>
void SetTransport(Info& info, const SdpController::PathConfig_t& path, const char* payloadType)
{
    // The port and addresses come from the path, while the TTL is the same for every stream. The
    // payload types passed in, 112 for video and 97 for audio, lie in RTP's dynamic range of 96 to
    // 127.
    info.port = std::to_string(path.destinationPort);
    info.payloadType = payloadType;
    info.destination = path.destination.GetIp(false);
    info.ttl = "32";
    info.source = path.source.GetIp(false);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares as unequal, so no length check is needed.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

// Follows the variables first and reads them in InitSdp afterwards, so that the first model is
// built from values already being followed.
SdpController::SdpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule)
    : m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Logger(log4cpp::Category::getInstance("qrl.sdpcontroller"))
{
    m_Logger.debug("SdpController begin");
    server.RegTrmEventHandler(this);
    CreateDataGroup();
    InitSdp();
}

// Gives back the subscriptions of CreateDataGroup before this object is removed as a handler of
// the data engine.
SdpController::~SdpController()
{
    Follow(false);
    m_DataEngine.UnregHandler(this);
}

void SdpController::CreateDataGroup()
{
    m_DataEngine.CreateGroup(GROUP, TRM::COid(0), this);
    Follow(true);
}

// Subscribing and unsubscribing walk the same table, so a label added there is released again
// without further code.
void SdpController::Follow(bool follow)
{
    for (const auto& f : FOLLOWED) {
        if (follow)
            m_DataEngine.Subscribe(f.first, this, f.second);
        else
            m_DataEngine.Unsubscribe(f.first, this, f.second);
    }
}

std::string SdpController::ReadText(const std::string& label, const TRM::COid& inst) const
{
    return IpmxNetwork::ReadText(m_DataEngine, label, inst);
}

uint32_t SdpController::ReadNumber(const std::string& label, const TRM::COid& inst) const
{
    return TRM::TextToNumber<uint32_t>(ReadText(label, inst));
}

void SdpController::Write(const std::string& label, const std::string& value)
{
    // Results are written as strings to instance 0, whatever instance the triggering event had.
    m_DataEngine.UpdateVar(label, TRM::COid(0), value, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// Accepts dot-separated labels of 1 to 63 letters, digits and inner hyphens, 253 characters in
// all. SetFileBaseName puts the name into a file path and InitSessionInfo puts it into the SDP
// text, so slashes, spaces and line breaks must not get through.
bool SdpController::IsValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    // The comparison includes name.size() so that a trailing dot is caught: for "a." the second
    // pass starts at 2 and finds an empty label. Without a trailing dot, start ends up one past
    // the size and the loop stops.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        const size_t length = end - start;
        // The empty label is tested first; only then is it certain that name[start] and name[end -
        // 1] belong to the label.
        if (length == 0 || length > 63 || name[start] == '-' || name[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i) {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        }
        start = end + 1;
    }
    return true;
}

// Expects the caller to hold m_Lock. A valid host name such as "studio1" gives "studio1.sdp";
// GenerateFile later puts "video_" and "audio_" in front.
void SdpController::SetFileBaseName()
{
    const std::string host = ReadText(HOST_NAME, TRM::COid(0));
    if (host.empty() || host == NONE_HOST_NAME) {
        m_FileBaseName = DEFAULT_FILE_NAME;
    } else if (!IsValidHostName(host)) {
        m_Logger.warn("%s(): the host name '%s' is no valid host name; the files are named %s", "SetFileBaseName",
                      host.c_str(), DEFAULT_FILE_NAME);
        m_FileBaseName = DEFAULT_FILE_NAME;
    } else {
        m_FileBaseName = host + ".sdp";
    }
}

// Loads everything once and builds the first model. The stream rows have to be read before the
// session data, because the origin address is the source of the first video path.
void SdpController::InitSdp()
{
    std::lock_guard<std::mutex> g(m_Lock);
    SetFileBaseName();
    InitStreamInfo();
    m_AudioChannelCounts.assign(AUDIO_CHANNEL_ENTRIES, Dlv::Sdp::AUDIO_CHANNEL_COUNT_2);
    InitSessionInfo();
    // The same steps as in Rebuild, which cannot be called here because it locks m_Lock itself and
    // a std::mutex must not be locked twice by one thread.
    Dlv::Sdp model(m_SessionInfo);
    model.SetRedundancy(false);
    ConfigureVideoPaths(model);
    ConfigureAudioPaths(model);
    m_Sdp = model;
    m_Logger.debug("sdp content: %s", m_Sdp.GetMessage().c_str());
}

// Reads the rows of the output table into m_Config. The parts of a row's index are, in order, the
// IP group, the path, the stream type and the stream number; a path number other than 1 counts as
// path 2.
void SdpController::InitStreamInfo()
{
    const TRM::CParam rows = m_DataEngine.GetObjectVars(DB_AUTH_USER, TRM::CParam(LIST)).GetValue()[LIST];
    for (const std::string& name : rows.GetMemberNames()) {
        const TRM::COid row(name);
        // Rows of other IP groups do not belong in these files.
        if (row.GetDigitL(0) != 1)
            continue;
        const uint32_t p = row.GetDigitL(1);
        const uint32_t t = row.GetDigitL(2);
        if (t == IpmxCommon::IPMX_TYPE_VIDEO) {
            GetPathConfig(p == 1 ? m_Config.videoPath1 : m_Config.videoPath2, row);
        } else if (t == IpmxCommon::IPMX_TYPE_AUDIO) {
            // Both paths of a stream in one entry.
            StreamConfig_t* stream = AudioStream(row.GetDigitL(3));
            // The first row seen for a stream creates its entry and the row of the other path
            // finds it again. The order of first appearance also decides which entry of
            // m_AudioChannelCounts belongs to the stream.
            if (!stream) {
                m_Config.audio.emplace_back();
                stream = &m_Config.audio.back();
                stream->stream = row.GetDigitL(3);
            }
            GetPathConfig(p == 1 ? stream->path1 : stream->path2, row);
        }
    }
}

// Searches by stream number, not by position, and returns null for an unknown stream:
// InitStreamInfo then adds an entry, HandleIpmxOutput ignores the event.
SdpController::StreamConfig_t* SdpController::AudioStream(uint32_t stream)
{
    for (StreamConfig_t& entry : m_Config.audio)
        if (entry.stream == stream)
            return &entry;
    return nullptr;
}

// A path appears in the model only if it is enabled and has both a destination address and a port.
// A switched-off path keeps its settings in m_Config and returns once it is enabled again.
bool SdpController::IsSent(const PathConfig_t& path)
{
    return path.enabled && !path.destination.IsEmpty() && path.destinationPort != 0;
}

// Runs once, from InitSdp. Rebuild reuses the result, so the session id stays the same for the
// life of this object.
void SdpController::InitSessionInfo()
{
    m_SessionInfo.sessionId = std::to_string(std::rand());
    m_SessionInfo.sessionVersion = "1";
    m_SessionInfo.addressCode = 0;
    m_SessionInfo.originAddress = m_Config.videoPath1.source.GetIp(false);
    // The origin's user name is the host name only when it is one.
    const std::string host = ReadText(HOST_NAME, TRM::COid(0));
    if (IsValidHostName(host))
        m_SessionInfo.userName = host;
    m_SessionInfo.sessionName = "username";
    // Start and stop time both 0 is how SDP describes a session without time limits.
    m_SessionInfo.startTime = "0";
    m_SessionInfo.stopTime = "0";
    m_SessionInfo.furtherCode = -1;
}

TRM::COid SdpController::GetNetworkConnectNicOid(NetworkConnector_e connector) const
{
    return IpmxNetwork::GetNetworkConnectNicOid(m_DataEngine, connector);
}

void SdpController::GetPathConfig(PathConfig_t& path, const TRM::COid& row) const
{
    path.destination = ZQ::CIpAddress(ReadText("ipmxoutputDestinationIpAddress", row));
    path.destinationPort = static_cast<uint16_t>(ReadNumber("ipmxoutputDestinationPort", row));
    // Every state other than ENABLE_ON counts as off.
    path.enabled = ReadNumber("ipmxoutputState", row) == ENABLE_ON;
    path.connector = TRM::TextToNumber<NetworkConnector_e>(ReadText("ipmxoutputConnector", row));
    // Needs the connector from the line above, since the source address and MAC are those of the
    // network adapter behind it.
    SetSourceIp(path, GetNetworkConnectNicOid(path.connector));
}

// Takes MAC and IP address from the same adapter row, so the reference clock and the source
// address of a path describe one interface.
void SdpController::SetSourceIp(PathConfig_t& path, const TRM::COid& adapterRow) const
{
    path.sourceMac = ZQ::CMacAddress(ReadText("networkadapterMacAddress", adapterRow));
    path.source = ZQ::CIpAddress(ReadText("networkadapterIpAddress", adapterRow));
}

// Refreshes the paths whose connector leads to the given adapter; one adapter can serve several
// paths. Expects m_Lock to be held and leaves marking the change to HandleEvent.
void SdpController::HandleAdapter(const TRM::COid& adapterRow)
{
    m_Logger.debug("%s inst %s ", "HandleAdapter", adapterRow.OidStr().c_str());
    auto update = [&](PathConfig_t& path) {
        if (GetNetworkConnectNicOid(path.connector) == adapterRow)
            SetSourceIp(path, adapterRow);
    };
    update(m_Config.videoPath1);
    update(m_Config.videoPath2);
    for (StreamConfig_t& stream : m_Config.audio) {
        update(stream.path1);
        update(stream.path2);
    }
}

// Applies one changed column of a row to the matching path, using the value from the event instead
// of reading the row again. The caller holds m_Lock and has checked that the row is in IP group 1.
void SdpController::HandleIpmxOutput(const TRM::COid& row, const std::string& value, SdpIpmxSetType_e type)
{
    m_Logger.debug("%s  inst %s newVal %s valuetype %d", "HandleIpmxOutput", row.OidStr().c_str(), value.c_str(),
                   int(type));
    const uint32_t p = row.GetDigitL(1);
    const uint32_t t = row.GetDigitL(2);
    auto set = [&](PathConfig_t& path) {
        switch (type) {
        case SDP_IPMX_SET_DESTINATION: path.destination = ZQ::CIpAddress(value); break;
        case SDP_IPMX_SET_DESTINATION_PORT:
            path.destinationPort = static_cast<uint16_t>(TRM::TextToNumber<uint32_t>(value));
            break;
        case SDP_IPMX_SET_STATE: path.enabled = TRM::TextToNumber<uint32_t>(value) == ENABLE_ON; break;
        case SDP_IPMX_SET_CONNECTOR:
            path.connector = TRM::TextToNumber<NetworkConnector_e>(value);
            // Another connector means another adapter, so the source address and MAC have to be
            // fetched anew; otherwise the SDP would go on naming the old interface.
            SetSourceIp(path, GetNetworkConnectNicOid(path.connector));
            break;
        }
    };
    if (t == IpmxCommon::IPMX_TYPE_VIDEO) {
        set(p == 1 ? m_Config.videoPath1 : m_Config.videoPath2);
    } else if (t == IpmxCommon::IPMX_TYPE_AUDIO) {
        // The row's own stream only.
        if (StreamConfig_t* stream = AudioStream(row.GetDigitL(3)))
            set(p == 1 ? stream->path1 : stream->path2);
    }
}

// Sorts the changes into three kinds: a request to write the files, a new host name that affects
// only their names, and changes to the model, which set m_Changed. Each lock ends with its own
// block, because the Rebuild reached at the bottom locks m_Lock again.
void SdpController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                const std::string& newVal, const TRM::CParam& /*value*/)
{
    m_Logger.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
    static const std::pair<const char*, SdpIpmxSetType_e> ROW_LABELS[] = {
        {"ipmxoutputConnector", SDP_IPMX_SET_CONNECTOR},
        {"ipmxoutputDestinationIpAddress", SDP_IPMX_SET_DESTINATION},
        {"ipmxoutputDestinationPort", SDP_IPMX_SET_DESTINATION_PORT},
        {"ipmxoutputState", SDP_IPMX_SET_STATE},
    };
    if (label == GENERATE) {
        // Any event on this label starts the generation. Success is reported here, after
        // GenerateFile has published the URLs; failure is reported by GenerateFile itself.
        if (GenerateFile())
            Write("sdpoutputSdpGenerateStatus", "1");
    } else if (label == HOST_NAME) {
        std::lock_guard<std::mutex> g(m_Lock);
        // Only the name for the next generated files changes. The model is not rebuilt and files
        // already written keep their names.
        SetFileBaseName();
    } else if (label == "networksettingsApplyNew") {
        // The adapter is read again only when the apply flag reports 0; other values are ignored.
        if (newVal == "0") {
            std::lock_guard<std::mutex> g(m_Lock);
            HandleAdapter(inst);
            m_Changed.store(true, std::memory_order_release);
        }
    } else if (label == "networkadapterIpAddress") {
        if (newVal != "0.0.0.0") {
            std::lock_guard<std::mutex> g(m_Lock);
            HandleAdapter(inst);
            m_Changed.store(true, std::memory_order_release);
        }
    } else if (StartsWith(label, "ipmxoutput")) {
        for (const auto& r : ROW_LABELS) {
            // The prefix test above also lets through labels that are not in the table; only an
            // exact match in IP group 1 changes the configuration.
            if (label == r.first && inst.GetDigitL(0) == 1) {
                std::lock_guard<std::mutex> g(m_Lock);
                HandleIpmxOutput(inst, newVal, r.second);
                m_Changed.store(true, std::memory_order_release);
            }
        }
    } else if (StartsWith(label, "videoencodeOutput") || label == "hdmiinputVideoColorimetry" ||
               label == "hdrStatus") {
        // These values are not kept in this class. Setting the flag is enough, because
        // SetVideoInfo reads them again during the rebuild.
        m_Changed.store(true, std::memory_order_release);
    }
    // Calls the commit handler directly, so a change reaches the model before this event returns.
    // A flag left over from elsewhere is also served here.
    if (m_Changed.load(std::memory_order_acquire))
        HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

void SdpController::HandleTrmEvent(TrmEvent_e event)
{
    // The event is tested first, so other events leave the flag standing. The exchange clears it
    // in the same step as reading it: of two threads arriving together one rebuilds, and a change
    // marked during the rebuild sets the flag again.
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed.exchange(false, std::memory_order_acq_rel))
        return;
    Rebuild();
}

// Builds a new model instead of editing the old one, so paths no longer sent disappear. Session
// data and path settings come from memory, the encoder's values from the data engine.
void SdpController::Rebuild()
{
    std::lock_guard<std::mutex> g(m_Lock);
    Dlv::Sdp model(m_SessionInfo);
    model.SetRedundancy(false);
    ConfigureVideoPaths(model);
    ConfigureAudioPaths(model);
    m_Sdp = model;
}

// The index names the path, not its position: if only path 2 is sent, its record still carries
// index 1.
void SdpController::ConfigureVideoPaths(Dlv::Sdp& model) const
{
    if (IsSent(m_Config.videoPath1))
        SetVideoInfo(m_Config.videoPath1, model, 0);
    if (IsSent(m_Config.videoPath2))
        SetVideoInfo(m_Config.videoPath2, model, 1);
}

void SdpController::ConfigureAudioPaths(Dlv::Sdp& model) const
{
    model.SetRedundancy(false);
    for (size_t j = 0; j < m_Config.audio.size(); ++j) {
        const StreamConfig_t& stream = m_Config.audio[j];
        // Counts are assigned by position in m_Config.audio, not by stream number.
        const Dlv::Sdp::AudioChannelCount_e count =
            j < m_AudioChannelCounts.size() ? m_AudioChannelCounts[j] : Dlv::Sdp::AUDIO_CHANNEL_COUNT_2;
        const bool path1 = IsSent(stream.path1);
        if (path1)
            SetAudioInfo(stream.path1, model, 0, count, false);
        // Tells SetAudioInfo whether path 1 is already in the model, so that the channel order is
        // written once per stream: with path 1, or with path 2 if that is the only one sent.
        if (IsSent(stream.path2))
            SetAudioInfo(stream.path2, model, 1, count, path1);
    }
}

// Several inputs share one output, such as both BT.2020 variants. Whatever has no case of its own,
// BT2100 and the P3 values included, is announced as unspecified.
Dlv::Sdp::Colorimetry_e SdpController::GetTranslatedColorimetry(Colorimetry_e colorimetry)
{
    switch (colorimetry) {
    case COLORIMETRY_SMPTE_ST_170: return Dlv::Sdp::COLORIMETRY_BT601;
    case COLORIMETRY_BT709: return Dlv::Sdp::COLORIMETRY_BT709;
    case COLORIMETRY_BT2020CYCC:
    case COLORIMETRY_BT2020YCCRGB: return Dlv::Sdp::COLORIMETRY_BT2020;
    default: return Dlv::Sdp::COLORIMETRY_UNSPECIFIED;
    }
}

std::string SdpController::GetRefClock(const PathConfig_t& path) const
{
    // The MAC address of the path's adapter, as stored by SetSourceIp, identifies the clock.
    return path.sourceMac.ToString(true);
}

// Reads the encoder settings afresh on each call and combines them with the addresses of one path.
// With both paths sent it runs twice per rebuild, and the two records differ only in transport,
// reference clock and index.
void SdpController::SetVideoInfo(const PathConfig_t& path, Dlv::Sdp& model, unsigned long index) const
{
    const auto displayType = static_cast<DisplayType_e>(ReadNumber("videoencodeOutputFormat", TRM::COid(1)));
    const auto standard = static_cast<VideoTimingStandard_e>(ReadNumber("videoencodeOutputTimingStandard", TRM::COid(1)));
    const auto chroma = static_cast<VideoChromaFormat_e>(ReadNumber("videoencodeOutputChromaFormat", TRM::COid(1)));
    const auto depth = static_cast<VideoColorDepth_e>(ReadNumber("videoencodeOutputColorDepth", TRM::COid(1)));
    const auto colorimetry = static_cast<Colorimetry_e>(ReadNumber("hdmiinputVideoColorimetry", TRM::COid(1)));
    const uint32_t hdr = ReadNumber("hdrStatus", TRM::COid(0));

    const IpmxCommon::VideoInfo_t format = IpmxCommon::GetTranslateVideoInfo(displayType);
    const IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(displayType, standard);
    unsigned numerator = 0, denominator = 0;
    IpmxCommon::GetTranslateFrameRateRatio(format.frameRate, numerator, denominator);

    Dlv::PictureInfo_t picture;
    picture.width = format.width;
    picture.height = format.height;
    picture.frameRateNum = numerator;
    picture.frameRateDen = denominator;
    picture.scanType = format.scanType == VIDEO_SCAN_TYPE_PROGRESSIVE ? Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE
                                                                      : Dlv::PictureInfo_t::SCAN_TYPE_INTERLACED;

    const uint32_t totals = timing.vTotal * timing.hTotal;
    // Multiplies before dividing, and in 64 bits: 2200 x 1125 x 60000 is 148,500,000,000, too
    // large for 32 bits. Divided by 1001 that gives a pixel clock of 148,351,648 Hz. A denominator
    // still at 0 yields 0 instead of a division by zero.
    const uint64_t pixelClock = denominator == 0 ? 0 : uint64_t(totals) * numerator / denominator;

    Dlv::Sdp::VideoInfo_t info;
    SetTransport(info, path, "112");
    info.sampling = SamplingOf(chroma);
    info.depth = std::to_string(IpmxCommon::GetTranslateColorDepth(depth));
    info.width = std::to_string(format.width);
    info.height = std::to_string(format.height);
    info.exactFrameRate = Dlv::Sdp::TranslateFrameRate(picture);
    info.colorimetry = GetTranslatedColorimetry(colorimetry);
    // Only status 1 counts as HDR; every other number means it is off.
    info.hdr = hdr == 1;
    info.addressCode = 0;
    info.localMacRefClock = GetRefClockSource();
    info.refClock = GetRefClock(path);
    info.interlace = Dlv::Sdp::GetInterlace(picture);
    info.segmented = Dlv::Sdp::GetSegmented(picture);
    info.pathIndex = index;
    info.marker = "IPMX";
    info.pixelClock = std::to_string(pixelClock);
    info.vTotal = std::to_string(timing.vTotal);
    info.hTotal = std::to_string(timing.hTotal);
    info.codes = {0, 1, 2, 3, 4};
    info.lastCode = 0;
    model.AddVideoInfo(info);
}

void SdpController::SetAudioInfo(const PathConfig_t& path, Dlv::Sdp& model, unsigned long index,
                                 Dlv::Sdp::AudioChannelCount_e count, bool path1Enabled) const
{
    Dlv::Sdp::AudioInfo_t info;
    SetTransport(info, path, "97");
    info.sampleRateCode = 1;
    info.depthCode = 1;
    info.channelCount = count;
    info.packetTimes = {Dlv::Sdp::AUDIO_PTIME_1MS};
    info.text = "0";
    info.code = 0;
    info.localMacRefClock = GetRefClockSource();
    info.refClock = GetRefClock(path);
    info.pathIndex = index;
    // The flag is true only for a second path whose first path is sent too; that record goes
    // without a channel order.
    if (!path1Enabled)
        info.channelOrder = {1, 2, 5, 3, 4, 0};
    model.AddAudioInfo(info);
}

// The index is the stream's position in m_Config.audio; one past the table is ignored. The new
// count enters the model with the next Rebuild.
void SdpController::SetAudioChannelCount(size_t index, Dlv::Sdp::AudioChannelCount_e count)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (index < m_AudioChannelCounts.size())
        m_AudioChannelCounts[index] = count;
}

// Puts the insertion in front of every occurrence of the anchor: "AxBx" with anchor "x" and
// insertion "-" becomes "A-xB-x". A text without the anchor comes back unchanged.
std::string SdpController::InsertField(const std::string& text, const std::string& anchor,
                                       const std::string& insertion)
{
    // An empty anchor would match at every position, so the text is returned as it is.
    if (anchor.empty())
        return text;
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(anchor); at != std::string::npos; at = text.find(anchor, at + 1)) {
        out.append(text, from, at - from).append(insertion);
        // The next piece starts at the anchor itself, which keeps the anchor in the output behind
        // the insertion.
        from = at;
    }
    return out.append(text, from, std::string::npos);
}

std::string SdpController::ToJpegXs(const std::string& video)
{
    // Only the encoding name of the RTP maps and the media-type version of
    // the format parameters: a host or session name keeps its letters.
    std::istringstream in(video);
    std::string out;
    std::string line;
    // getline() removes only the line feed. A carriage return stays at the end of the line and is
    // written back with it, so CRLF endings survive.
    while (std::getline(in, line)) {
        // For example "a=rtpmap:112 raw/90000" becomes "a=rtpmap:112 jxsv/90000". The model itself
        // keeps the raw form; only the text for the files is converted.
        if (StartsWith(line, "a=rtpmap:"))
            line = CommonInterface::ReplaceString(line, " raw/", std::string(" ") + JPEG_XS_ENCODING + "/");
        else if (StartsWith(line, "a=fmtp:"))
            line = CommonInterface::ReplaceString(line, RAW_MEDIA_TYPE, JPEG_XS_MEDIA_TYPE);
        out += line;
        // End of input is reached here only when the last line had no line feed, and then none is
        // added.
        if (!in.eof())
            out += '\n';
    }
    return out;
}

// Turns the current model into four files, a video and an audio SDP and a .txt copy of each, and
// publishes their URLs. On failure the URL variables keep their earlier values.
bool SdpController::GenerateFile()
{
    std::string videoText, audioText, base;
    {
        // Both texts and the base name are copied under one lock so that they belong together; the
        // slower reading and writing of files happens without it.
        std::lock_guard<std::mutex> g(m_Lock);
        videoText = m_Sdp.GetVideoMessage();
        audioText = m_Sdp.GetAudioMessage();
        base = m_FileBaseName;
    }
    // SDP's b=AS counts kilobits per second. The division drops the remainder, so a status of
    // 5500400 gives "b=AS:5500".
    const std::string bandwidth =
        "b=AS:" + std::to_string(ReadNumber("videoencodeOutBitrateStatus", TRM::COid(1)) / 1000) + "\r\n";
    // The bandwidth line goes in front of every source-filter line, so each video record gets one;
    // a text without such a line gets none.
    videoText = ToJpegXs(InsertField(videoText, "a=source-filter:", bandwidth));

    const std::string video = std::string(SDP_DIR) + "video_" + base;
    const std::string audio = std::string(SDP_DIR) + "audio_" + base;
    // The four are replaced together: all or none.
    std::vector<std::string> replaced;
    const bool written = ZQ::CFs::ReplaceFiles(
        {{video, videoText}, {video + ".txt", videoText}, {audio, audioText}, {audio + ".txt", audioText}}, &replaced);
    if (!written) {
        // Status 2 marks the failure; HandleEvent writes 1 only when this method returns true.
        Write("sdpoutputSdpGenerateStatus", "2");
        m_Logger.error("Generate SDP Files failed");
        // Even a failed call may have exchanged some files; they are logged so that the mixed
        // state in the directory can be seen.
        for (const std::string& file : replaced)
            m_Logger.error("%s(): %s is replaced all the same", "GenerateFile", file.c_str());
        return false;
    }
    Write("sdpoutputVideoSdpUrl", std::string(URL_PREFIX) + "video_" + base);
    Write("sdpoutputAudioSdpUrl", std::string(URL_PREFIX) + "audio_" + base);
    return true;
}

// Returns a copy made under the lock, so the caller can go on using it while a rebuild replaces
// m_Sdp.
Dlv::Sdp SdpController::GetModel() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Sdp;
}

SdpController::Config_t SdpController::GetConfig() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Config;
}

std::string SdpController::GetFileBaseName() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_FileBaseName;
}
