/*
 * Builds a sender's SDP from its active transport parameters, the stream's payload types and the
 * node description. SenderTransportFile chooses the legs, fills in the session and adds one
 * description per leg, while the small helpers turn JSON values, the PTP identity and channel
 * counts into what Dlv::Sdp takes. The stream's label decides the kind: found among the audio
 * senders it is audio, else among the video senders video, and otherwise ancillary data.
 */
#include "TransportFile.h"

#include "dlv/Sdp.h"
#include "nmos/NodeIds.h"

#include <cctype>

namespace Nmos {

using nlohmann::json;

namespace {

// Frame-rate index 0-9 as SDP's exactframerate.
const char* const FRAME_RATES[] = {"24000/1001", "24", "25", "30000/1001", "30", "50", "60000/1001", "60", "100", "120"};

// Ports may be numbers or texts, so both become text: 5004 gives "5004". A missing key, null or
// another type gives "", and "auto" passes through as it stands.
std::string Text(const json& leg, const char* key)
{
    if (!leg.contains(key))
        return "";
    const json& v = leg[key];
    return v.is_string() ? v.get<std::string>() : v.is_number() ? std::to_string(v.get<long long>()) : "";
}

// "IEEE1588-2008:<gmid>:<domain>" with the grandmaster in upper-case hex.
std::string PtpClock(const NodeDescription_t& d)
{
    std::string gmid = GrandmasterId(d.ptp.clockIdentity);
    for (char& c : gmid)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return "IEEE1588-2008:" + gmid + ":" + std::to_string(d.config.ptpDomain);
}

Dlv::Sdp::AudioChannelCount_e ChannelCode(unsigned channels)
{
    switch (channels) {
    case 1:
        return Dlv::Sdp::AUDIO_CHANNEL_COUNT_1;
    case 4:
        return Dlv::Sdp::AUDIO_CHANNEL_COUNT_4;
    case 6:
        return Dlv::Sdp::AUDIO_CHANNEL_COUNT_6;
    case 8:
        return Dlv::Sdp::AUDIO_CHANNEL_COUNT_8;
    case 16:
        return Dlv::Sdp::AUDIO_CHANNEL_COUNT_16;
    default:
        return Dlv::Sdp::AUDIO_CHANNEL_COUNT_2;
    }
}

} // namespace

std::string SenderTransportFile(const NodeDescription_t& d, const StreamView_t& s, const std::string& senderId,
                                const json& active)
{
    // active is const, so operator[] does not add a missing key: transport_params must be there.
    const json& params = active["transport_params"];
    std::vector<size_t> legs;
    // A leg without rtp_enabled counts as enabled.
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].value("rtp_enabled", true))
            legs.push_back(i);
    // The code below uses legs.front(), so the list must not be empty; params therefore needs at
    // least one leg.
    if (legs.empty())
        legs.push_back(0);

    Dlv::Sdp::SessionInfo_t session;
    // The same sender id gives the same session id throughout a run of the program, with at most
    // nine digits.
    session.sessionId = std::to_string(std::hash<std::string>()(senderId) % 1000000000);
    session.originAddress = Text(params[legs.front()], "source_ip");
    session.sessionName = s.label;
    Dlv::Sdp sdp(session);
    sdp.SetRedundancy(legs.size() == 2);

    const auto video = d.videoSenders.find(s.label);
    const auto audio = d.audioSenders.find(s.label);
    for (size_t leg : legs) {
        const json& p = params[leg];
        // leg is the index in params, not the place in legs: with only the second leg enabled,
        // legs is {1}, and connection[1] and path index 1 are used. connection needs an entry for
        // each chosen leg.
        const std::string payload = std::to_string(s.connection[leg].payloadType);
        if (audio != d.audioSenders.end()) {
            Dlv::Sdp::AudioInfo_t a;
            a.port = Text(p, "destination_port");
            a.payloadType = payload;
            a.destination = Text(p, "destination_ip");
            a.ttl = "64";
            a.source = Text(p, "source_ip");
            a.channelCount = ChannelCode(audio->second.channelCount);
            // packetTime is in microseconds; values other than 125 and 250 are written as 1 ms.
            a.packetTimes = {audio->second.packetTime == 125   ? Dlv::Sdp::AUDIO_PTIME_125US
                             : audio->second.packetTime == 250 ? Dlv::Sdp::AUDIO_PTIME_250US
                                                               : Dlv::Sdp::AUDIO_PTIME_1MS};
            a.localMacRefClock = false;
            a.refClock = PtpClock(d);
            a.pathIndex = leg;
            sdp.AddAudioInfo(a);
            continue;
        }
        Dlv::Sdp::VideoInfo_t v;
        v.port = Text(p, "destination_port");
        v.payloadType = payload;
        v.destination = Text(p, "destination_ip");
        v.ttl = "64";
        v.source = Text(p, "source_ip");
        v.localMacRefClock = false;
        v.refClock = PtpClock(d);
        v.pathIndex = leg;
        if (video != d.videoSenders.end()) {
            const VideoSender_t& r = video->second;
            v.encoding = r.codingType == 4 ? "jxsv" : r.codingType == 2 ? "H264" : "raw";
            v.sampling = r.sampling == 0   ? Dlv::Sdp::SAMPLING_YCBCR_444
                         : r.sampling == 2 ? Dlv::Sdp::SAMPLING_YCBCR_420
                         : r.sampling == 3 ? Dlv::Sdp::SAMPLING_RGB
                                           : Dlv::Sdp::SAMPLING_YCBCR_422;
            v.depth = std::to_string(r.bitDepth);
            v.width = std::to_string(r.width);
            v.height = std::to_string(r.height);
            // The bound keeps the index inside the table: 3 gives "30000/1001", while 10 and above
            // fall back to entry 4, "30".
            v.exactFrameRate = FRAME_RATES[r.frameRate < 10 ? r.frameRate : 4];
            v.colorimetry = int(r.colorimetry < 3 ? r.colorimetry : 1);
            v.hdr = r.hdr;
            v.interlace = r.interlaced ? "interlace" : "";
        } else {
            // SDP carries ancillary data as a video media type, hence VideoInfo_t; picture size,
            // depth and rate stay unset.
            v.encoding = "smpte291";
        }
        sdp.AddVideoInfo(v);
    }
    return sdp.GetMessage();
}

} // namespace Nmos
