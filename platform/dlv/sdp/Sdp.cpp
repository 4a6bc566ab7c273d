/*
 * Writes and reads SDP text through GStreamer's SDP library. The three message getters share one
 * renderer, which fills a GstSDPMessage from the session, adds the video records and then the
 * audio records through a common helper, and turns the result into text. Numeric codes in the
 * records become SDP words through tables with a fallback, so an unknown code still gives a
 * complete line. Parsing fills only the port, destination and path index of new records and leaves
 * the session alone, so rendering after a parse does not give back the text that was read.
 */
#include "dlv/Sdp.h"

#include <gst/sdp/gstsdpmessage.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace Dlv {
namespace {

// Indexed by Sampling_e, so the order must follow the enum; the tables below depend on their enums
// in the same way.
const char* const SAMPLINGS[] = {"YCbCr-4:4:4", "YCbCr-4:2:2", "YCbCr-4:2:0", "CLYCbCr-4:4:4",
                                 "CLYCbCr-4:2:2", "CLYCbCr-4:2:0", "ICtCp-4:4:4", "ICtCp-4:2:2",
                                 "ICtCp-4:2:0", "RGB", "XYZ", "KEY"};
const char* const COLORIMETRIES[] = {"BT601", "BT709", "BT2020", "BT2100", "ST2065-1", "ST2065-3", "UNSPECIFIED"};
// The code is a position, not a count: code 3 means 6 channels.
const unsigned CHANNELS[] = {1, 2, 4, 6, 8, 16};
const char* const PTIMES[] = {"0.125", "0.250", "1"};

// Looks up a code, taking the fallback entry when it is out of range: sampling 12 in the 12-entry
// table gives entry 1, "YCbCr-4:2:2". The sign is tested before the cast because a negative int
// would become a huge size_t. The fallback itself is not checked and must lie inside the table.
template <typename T, size_t N>
const T& Pick(const T (&table)[N], int code, size_t fallback)
{
    return table[code >= 0 && size_t(code) < N ? size_t(code) : fallback];
}

struct MessageDeleter {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using Message = std::unique_ptr<GstSDPMessage, MessageDeleter>;

Message NewMessage()
{
    GstSDPMessage* m = nullptr;
    gst_sdp_message_new(&m);
    return Message(m);
}

// Takes ownership of a GLib string: the text is copied before g_free releases it, and null gives
// an empty string.
std::string TakeText(gchar* text)
{
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// One media description with what every stream carries: c= with TTL, the
// source filter first among its attributes, then the given ones, then the
// reference and media clocks.
void AddMedia(GstSDPMessage* msg, const char* kind, const std::string& port, const std::string& payloadType,
              const std::string& destination, const std::string& ttl, const std::string& source,
              std::vector<std::pair<std::string, std::string>> attributes, bool localMac,
              const std::string& refClock, const char* mid)
{
    // Appended to the by-value copy of the list, so the mid line follows the given attributes and
    // precedes the clocks.
    if (mid)
        attributes.emplace_back("mid", mid);
    GstSDPMedia* media = nullptr;
    gst_sdp_media_new(&media);
    gst_sdp_media_set_media(media, kind);
    // The final 1 is the number of ports. Port text that is empty or not a number becomes 0
    // through strtoul, as does the TTL below.
    gst_sdp_media_set_port_info(media, guint(std::strtoul(port.c_str(), nullptr, 10)), 1);
    gst_sdp_media_set_proto(media, "RTP/AVP");
    gst_sdp_media_add_format(media, payloadType.c_str());
    gst_sdp_media_add_connection(media, "IN", "IP4", destination.c_str(),
                                 guint(std::strtoul(ttl.c_str(), nullptr, 10)), 0);
    // The value begins with a space, so the line reads "a=source-filter: incl IN IP4 ..."; Parse
    // skips that space when it reads the words.
    gst_sdp_media_add_attribute(media, "source-filter",
                                (" incl IN IP4 " + destination + " " + source).c_str());
    for (const auto& a : attributes)
        gst_sdp_media_add_attribute(media, a.first.c_str(), a.second.c_str());
    gst_sdp_media_add_attribute(media, "ts-refclk",
                                (localMac ? "localmac=" + Sdp::FormatLocalMac(refClock) : "ptp=" + refClock).c_str());
    gst_sdp_media_add_attribute(media, "mediaclk", "direct=0");
    gst_sdp_message_add_media(msg, media); // copies
    // Still needed after the add, because the message does not take over this allocated structure
    // itself.
    gst_sdp_media_free(media);
}

} // namespace

std::string Sdp::FormatLocalMac(const std::string& mac)
{
    std::string hex;
    // Keeps only the hex digits, which drops whichever separator was used. The casts matter
    // because the ctype functions are undefined for negative char values.
    for (char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += char(std::toupper(static_cast<unsigned char>(c)));
    // Without exactly 12 digits the text is no MAC and goes out unchanged.
    if (hex.size() != 12)
        return mac;
    std::string out;
    for (size_t i = 0; i < 12; i += 2)
        out += (i ? "-" : "") + hex.substr(i, 2);
    return out;
}

std::string Sdp::TranslateFrameRate(const PictureInfo_t& info)
{
    // Also keeps a zero denominator away from the modulo below.
    if (info.frameRateNum == 0 || info.frameRateDen == 0)
        return "0";
    if (info.frameRateNum % info.frameRateDen == 0)
        return std::to_string(info.frameRateNum / info.frameRateDen);
    // The fraction is not reduced: 60000 % 1001 leaves 941, so "60000/1001" is written, while 120
    // over 2 gives "60" above.
    return std::to_string(info.frameRateNum) + "/" + std::to_string(info.frameRateDen);
}

std::string Sdp::GetInterlace(const PictureInfo_t& info)
{
    return info.scanType == PictureInfo_t::SCAN_TYPE_INTERLACED ? "interlace" : "";
}

std::string Sdp::GetSegmented(const PictureInfo_t& info)
{
    return info.scanType == PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED ? "segmented" : "";
}

std::string Sdp::GetMessage() const { return Render(true, true); }
std::string Sdp::GetVideoMessage() const { return Render(true, false); }
std::string Sdp::GetAudioMessage() const { return Render(false, true); }

std::string Sdp::Render(bool video, bool audio) const
{
    Message msg = NewMessage();
    gst_sdp_message_set_version(msg.get(), "0");
    gst_sdp_message_set_origin(msg.get(), m_Session.userName.c_str(), m_Session.sessionId.c_str(),
                               m_Session.sessionVersion.c_str(), "IN", "IP4", m_Session.originAddress.c_str());
    gst_sdp_message_set_session_name(msg.get(), m_Session.sessionName.c_str());
    if (!m_Session.information.empty())
        gst_sdp_message_set_information(msg.get(), m_Session.information.c_str());
    gst_sdp_message_add_time(msg.get(), m_Session.startTime.c_str(), m_Session.stopTime.c_str(), nullptr);
    for (const auto& a : m_Session.attributes)
        gst_sdp_message_add_attribute(msg.get(), a.first.c_str(), a.second.c_str());
    // Counts only the records being rendered. With two video records and one audio record,
    // GetVideoMessage groups its two descriptions but GetMessage, with three, does not.
    const size_t medias = (video ? m_Video.size() : 0) + (audio ? m_Audio.size() : 0);
    const bool duplicates = m_Redundancy && medias == 2;
    if (duplicates)
        gst_sdp_message_add_attribute(msg.get(), "group", "DUP primary secondary");
    size_t index = 0;
    // The counter runs on across both loops, so call this exactly once per description; the first
    // one added becomes primary, even when the pair is one video and one audio.
    auto mid = [&]() -> const char* { return duplicates ? (index++ == 0 ? "primary" : "secondary") : nullptr; };

    // The conditional yields a temporary vector, a copy or an empty one, which lives until the
    // loop ends; do not keep references to its elements beyond that.
    for (const VideoInfo_t& v : video ? m_Video : std::vector<VideoInfo_t>{}) {
        std::vector<std::pair<std::string, std::string>> attributes = {{"rtpmap", v.payloadType + " " + v.encoding + "/90000"}};
        if (v.encoding != "smpte291") {
            // Uncompressed video names its packing; a coded stream only its picture.
            std::ostringstream fmtp;
            fmtp << v.payloadType << " sampling=" << Pick(SAMPLINGS, v.sampling, SAMPLING_YCBCR_422)
                 << "; depth=" << v.depth << "; width=" << v.width << "; height=" << v.height
                 << "; exactframerate=" << v.exactFrameRate
                 << "; colorimetry=" << Pick(COLORIMETRIES, v.colorimetry, COLORIMETRY_UNSPECIFIED) << ";";
            if (v.encoding == "raw")
                fmtp << " PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;";
            fmtp << " TCS=" << (v.hdr ? "PQ" : "SDR") << ";";
            if (!v.interlace.empty())
                fmtp << " " << v.interlace << ";";
            if (!v.segmented.empty())
                fmtp << " " << v.segmented << ";";
            attributes.emplace_back("fmtp", fmtp.str());
        }
        AddMedia(msg.get(), "video", v.port, v.payloadType, v.destination, v.ttl, v.source, attributes,
                 v.localMacRefClock, v.refClock, mid());
    }
    for (const AudioInfo_t& a : audio ? m_Audio : std::vector<AudioInfo_t>{}) {
        const unsigned channels = Pick(CHANNELS, a.channelCount, AUDIO_CHANNEL_COUNT_2);
        // Only the first packet time counts: codes {0, 2} give "0.125", an empty list gives "1".
        const char* ptime = Pick(PTIMES, a.packetTimes.empty() ? int(AUDIO_PTIME_1MS) : a.packetTimes.front(),
                                 AUDIO_PTIME_1MS);
        AddMedia(msg.get(), "audio", a.port, a.payloadType, a.destination, a.ttl, a.source,
                 {{"rtpmap", a.payloadType + " L24/48000/" + std::to_string(channels)}, {"ptime", ptime}},
                 a.localMacRefClock, a.refClock, mid());
    }
    return TakeText(gst_sdp_message_as_text(msg.get()));
}

bool Sdp::Parse(const std::string& text)
{
    Message msg = NewMessage();
    // Some versions of the parser scan to the NUL rather than to the size.
    const std::string terminated = text.c_str();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(terminated.c_str()),
                                     guint(terminated.size()), msg.get()) != GST_SDP_OK)
        return false;
    // Cleared only once the text has parsed, so a failed parse leaves the earlier records in
    // place.
    m_Video.clear();
    m_Audio.clear();
    for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
        const std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
        if (kind != "video" && kind != "audio")
            continue;
        std::string destination;
        // The description's own first connection wins over the session-wide one.
        if (gst_sdp_media_connections_len(media) > 0 && gst_sdp_media_get_connection(media, 0)->address)
            destination = gst_sdp_media_get_connection(media, 0)->address;
        else if (const GstSDPConnection* c = gst_sdp_message_get_connection(msg.get()); c && c->address)
            destination = c->address;
        if (destination.empty()) {
            // "incl IN IP4 <destination> <source>..."
            if (const gchar* filter = gst_sdp_media_get_attribute_val(media, "source-filter")) {
                // If the filter has fewer than four words, the extraction fails and the
                // destination stays empty; the record is still added.
                std::istringstream in(filter);
                std::string mode, net, type;
                in >> mode >> net >> type >> destination;
            }
        }
        // Cuts a "/TTL" suffix; without a slash, find returns npos and the whole text is kept.
        destination = destination.substr(0, destination.find('/'));
        const std::string port = std::to_string(gst_sdp_media_get_port(media));
        if (kind == "video") {
            VideoInfo_t v;
            v.port = port;
            v.destination = destination;
            // Taken before the push, so it counts earlier records of this kind only: in video,
            // audio, video the second video gets 1.
            v.pathIndex = m_Video.size();
            m_Video.push_back(v);
        } else {
            AudioInfo_t a;
            a.port = port;
            a.destination = destination;
            a.pathIndex = m_Audio.size();
            m_Audio.push_back(a);
        }
    }
    return true;
}

} // namespace Dlv
