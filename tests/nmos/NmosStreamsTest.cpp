// The node's senders (transmitter) and receivers (receiver) built from the
// IPMX stream rows: every field of the records the library gets, the
// translations of the unit's video values, the changes the worker applies
// and publishes, and the device published with all of them.

#include "NmosFixture.h"

#include "FreePort.h"
#include "LogCapture.h"

#include "common/IpmxCommon.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using NmosTest::Lines;
using NmosTest::NmosFixture;
using NmosTest::RowAddress;
using TRM::COid;

class NmosStreamsTest : public NmosFixture {
protected:
    // A transmitter whose IP group 1 sends 1080p60 4:2:2 10 bit, IP group 2
    // 1080i25 4:4:4 12 bit.
    void MakeTransmitter()
    {
        MakeUnit(2);
        MakeStreamRows(true);
        server->Group("VideoEncode", COid(1),
                      {{"videoencodeOutputFormat", "42"},
                       {"videoencodeOutputTimingStandard", "1"},
                       {"videoencodeOutputChromaFormat", "3"},
                       {"videoencodeOutputColorDepth", "2"},
                       {"videoencodeOutBitrateStatus", "250000001"},
                       {"videoencodeOutputProfile", "main"},
                       {"videoencodeOutputLevel", "4.1"},
                       {"videoencodeOutputSublevel", "2"},
                       {"videoencodeOutputMeasuredClock", "148500000"},
                       {"videoencodeCodec", "1"}});
        server->Group("VideoEncode", COid(2),
                      {{"videoencodeOutputFormat", "32"},
                       {"videoencodeOutputTimingStandard", "1"},
                       {"videoencodeOutputChromaFormat", "4"},
                       {"videoencodeOutputColorDepth", "3"},
                       {"videoencodeOutBitrateStatus", "8000000"},
                       {"videoencodeOutputProfile", "high"},
                       {"videoencodeOutputLevel", "5"},
                       {"videoencodeOutputSublevel", ""},
                       {"videoencodeOutputMeasuredClock", "74250000"},
                       {"videoencodeCodec", "2"}});
        server->Group("HdmiInput", COid(1), {{"hdmiinputVideoColorimetry", "3"}});
        server->Group("Hdr", COid(0), {{"hdrStatus", "1"}});
        server->Group("InputSelection", COid(0),
                      {{"inputselectionAudioSampleRate", "5"},
                       {"inputselectionAudioChannelNumberLayout", "8"},
                       {"inputselectionPrimary", "2"}});
        server->Group("St2110OutputAudio", COid(1),
                      {{"st2110outputaudioPacketInterval", "1"}, {"st2110outputaudioMeasuredSampleRate", "48001"}});
    }
    void MakeReceiver()
    {
        MakeUnit(1);
        MakeStreamRows(false);
        server->Group("VideoDecode", COid(1), {{"videodecodeChromaFormat", "2"}});
    }

    Nmos::VideoSender_t VideoSender(const std::string& label)
    {
        return node->GetConfigurator().GetVideoSenders().at(label);
    }
    Nmos::AudioSender_t AudioSender(const std::string& label)
    {
        return node->GetConfigurator().GetAudioSenders().at(label);
    }
    Nmos::AudioReceiver_t AudioReceiver(const std::string& label)
    {
        return node->GetConfigurator().GetAudioReceivers().at(label);
    }
    Nmos::VideoReceiver_t VideoReceiver(const std::string& label)
    {
        return node->GetConfigurator().GetVideoReceivers().at(label);
    }
    // What the start published, without the group hints that the worker
    // publishes again once it runs (the node writes `nmosGroupName` when it
    // is built).
    Lines Published()
    {
        Lines lines = Drain();
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find(" 2 ") != std::string::npos; }),
                    lines.end());
        return lines;
    }
    // A change as the engine's notification brings it.
    Lines Change(const std::string& label, const std::string& inst, const std::string& value)
    {
        node->ProcessVarsEvent(label, inst, value);
        return Drain();
    }
};

// The legs of the sender or receiver of IP group g and stream type t, built
// from the rows MakeStreamRows wrote (path 1 on eth0, path 2 on eth1).
// The library calls that add (0) or remove (1) the six senders or
// receivers: video, audio, ancillary, each IP group 1 then 2.
Lines StreamCalls(int kind, bool senders)
{
    Lines calls;
    const std::string role = senders ? "Sender" : "Receiver";
    for (const char* type : {"Video", "Audio", "Anc"}) {
        for (const char* group : {".1", ".2"}) {
            const bool anc = std::string(type) == "Anc";
            calls.push_back("Update" + std::string(type) + role + " " + std::to_string(kind) + " " + type + "_" +
                            (senders ? "sender" : "receiver") + group + (anc ? " false" : " false false"));
        }
    }
    return calls;
}
Lines Added(bool senders)
{
    return StreamCalls(0, senders);
}
// Removing ends with the device.
Lines Withdrawn(bool senders)
{
    Lines calls = StreamCalls(1, senders);
    calls.push_back("UpdateDevice 1 T-QRX-7");
    return calls;
}
Lines Calls(std::initializer_list<Lines> parts)
{
    Lines calls;
    for (const Lines& part : parts)
        calls.insert(calls.end(), part.begin(), part.end());
    return calls;
}

template <typename Record>
void ExpectLegs(const Record& r, uint32_t g, uint32_t t)
{
    const uint8_t payloadTypes[] = {0, 112, 97, 98};
    for (uint32_t p = 1; p <= 2; ++p) {
        SCOPED_TRACE(r.label + " leg " + std::to_string(p));
        const Nmos::ConnectionConfig_t& leg = r.connection[p - 1];
        EXPECT_EQ(leg.payloadType, payloadTypes[t]);
        EXPECT_EQ(leg.sourcePort, p == 1 ? 8000 : 8001);
        EXPECT_EQ(leg.address.ToString(), NmosTest::RowAddress(g, p, t));
        EXPECT_EQ(leg.port, NmosTest::RowPort(g, p, t));
        EXPECT_TRUE(leg.enable);
        EXPECT_EQ(r.interfaceName[p - 1], p == 1 ? "eth0" : "eth1");
    }
}

template <typename Record>
void ExpectStreamTags(const Record& r, uint32_t g, uint32_t t, const std::string& type, const std::string& hint)
{
    const Nmos::Tags expected = {
        {"streamType", {type}},
        {"streamInterface", {"1"}},
        {"streamDstIpAddress", {NmosTest::RowAddress(g, 1, t)}},
        {"streamDstPort", {std::to_string(NmosTest::RowPort(g, 1, t))}},
        {"streamState", {"1"}},
        {"streamLinkStatus", {"1"}},
        {"streamMode", {"2"}},
        {"streamInst", {COid(std::vector<uint32_t>{g, 1, t, 1}).OidStr()}},
        {"urn:x-nmos:tag:grouphint/v1.0", {hint}},
    };
    for (const auto& tag : expected) {
        ASSERT_TRUE(r.tags.count(tag.first)) << r.label << " " << tag.first;
        EXPECT_EQ(r.tags.at(tag.first), tag.second) << r.label << " " << tag.first;
    }
}

TEST_F(NmosStreamsTest, ATransmitterPublishesSixSendersBuiltFromItsRowsAndVariables)
{
    MakeTransmitter();
    BuildAndStart();
    EXPECT_EQ(Published(), Calls({{"UpdateDevice 0 T-QRX-7"}, Added(true), {"StartNmos"}}));
    Nmos::NmosConfigurator& library = node->GetConfigurator();
    EXPECT_TRUE(library.GetVideoReceivers().empty());
    EXPECT_TRUE(library.GetAudioReceivers().empty());
    EXPECT_TRUE(library.GetAncReceivers().empty());

    const struct {
        uint32_t group;
        uint32_t width, height, frameRate, sampling, colorimetry;
        uint8_t bitDepth;
        bool interlaced;
        uint32_t codingType, bitrate;
        uint8_t flag1, flag2, flag3;
        const char *profile, *level, *sublevel;
        uint32_t measuredClock, vtotal, htotal;
    } videos[] = {
        {1, 1920, 1080, 7, 1, 1, 10, false, 4, 250001, 1, 1, 1, "main", "4.1", "2", 148500000, 1125, 2200},
        {2, 1920, 1080, 2, 0, 1, 10, true, 2, 8000, 1, 0, 1, "high", "5", "", 74250000, 1125, 2640},
    };
    for (const auto& c : videos) {
        const Nmos::VideoSender_t s = VideoSender("Video_sender." + std::to_string(c.group));
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.device, "T-QRX-7");
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        EXPECT_EQ(s.frameRate, c.frameRate);
        EXPECT_EQ(s.sampling, c.sampling);
        EXPECT_EQ(s.colorimetry, c.colorimetry);
        EXPECT_EQ(s.bitDepth, c.bitDepth);
        EXPECT_EQ(s.interlaced, c.interlaced);
        EXPECT_TRUE(s.hdr);
        EXPECT_EQ(s.codingType, c.codingType);
        EXPECT_EQ(s.bitrate, c.bitrate);
        EXPECT_EQ(s.groupFlag1, c.flag1);
        EXPECT_EQ(s.groupFlag2, c.flag2);
        EXPECT_EQ(s.groupFlag3, c.flag3);
        EXPECT_EQ(s.profile, c.profile);
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.sublevel, c.sublevel);
        EXPECT_EQ(s.measuredClock, c.measuredClock);
        EXPECT_EQ(s.vtotal, c.vtotal);
        EXPECT_EQ(s.htotal, c.htotal);
        ExpectLegs(s, c.group, 1);
        ExpectStreamTags(s, c.group, 1, "video", "IP OUT " + std::to_string(c.group) + ":Video");
        EXPECT_EQ(s.tags.at("videoStreamCodec"), Lines{std::to_string(c.group)});
        EXPECT_EQ(s.tags.at("videoInputSelection"), Lines{"2"});
        EXPECT_EQ(s.tags.at("videoStreamOutputState"), Lines{"1"});
    }
    for (uint32_t g = 1; g <= 2; ++g) {
        const Nmos::AudioSender_t s = AudioSender("Audio_sender." + std::to_string(g));
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.device, "T-QRX-7");
        EXPECT_EQ(s.code1, 2u);
        EXPECT_EQ(s.sampleRate, 96000u);
        EXPECT_EQ(s.bitDepth, 24);
        EXPECT_EQ(s.channelCount, 8);
        EXPECT_EQ(s.packetTime, 125);
        EXPECT_EQ(s.code2, 2u);
        EXPECT_EQ(s.groupFlag1, 1);
        EXPECT_EQ(s.groupFlag2, g == 1 ? 1 : 0);
        EXPECT_EQ(s.measuredSampleRate, 48001u);
        ExpectLegs(s, g, 2);
        ExpectStreamTags(s, g, 2, "audio", "IP OUT " + std::to_string(g) + ":Audio");
        EXPECT_TRUE(s.tags.count("audioCodecState"));

        const Nmos::AncSender_t a = library.GetAncSenders().at("Anc_sender." + std::to_string(g));
        EXPECT_EQ(a.device, "T-QRX-7");
        ExpectLegs(a, g, 3);
        ExpectStreamTags(a, g, 3, "anc", "IP OUT " + std::to_string(g) + ":Anc");
        EXPECT_EQ(a.tags.size(), 9u);
    }
}

TEST_F(NmosStreamsTest, TheUnitsVideoValuesTranslateToTheLibrarys)
{
    using N = NmosSubsystemController;
    const struct {
        uint32_t in, out;
    } widths[] = {{1366, 3840}, {3840, 3840}, {0, 3840}, {1920, 1920}, {640, 640}, {4096, 4096}},
      heights[] = {{1152, 2160}, {768, 768}, {2160, 2160}, {2880, 2880}, {480, 480}};
    for (const auto& c : widths)
        EXPECT_EQ(N::TranslateWidth(c.in), c.out) << c.in;
    for (const auto& c : heights)
        EXPECT_EQ(N::TranslateHeight(c.in), c.out) << c.in;
    for (const auto& format : IpmxCommon::m_FormatInfo) {
        EXPECT_EQ(N::TranslateWidth(format.second.width), format.second.width) << format.first;
        EXPECT_EQ(N::TranslateHeight(format.second.height), format.second.height) << format.first;
    }

    const uint32_t chroma[][2] = {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 0}};
    for (const auto& c : chroma)
        EXPECT_EQ(N::Translate(static_cast<VideoChromaFormat_e>(c[0])), c[1]) << c[0];
    const uint32_t rates[][2] = {{0, 4}, {1, 0}, {5, 4}, {8, 7}, {10, 9}, {11, 4}, {99, 4}};
    for (const auto& c : rates)
        EXPECT_EQ(N::Translate(static_cast<VideoFrameRate_e>(c[0])), c[1]) << c[0];
    const uint32_t depths[][2] = {{0, 8}, {1, 8}, {2, 10}, {3, 10}, {4, 8}};
    for (const auto& c : depths)
        EXPECT_EQ(N::Translate(static_cast<VideoColorDepth_e>(c[0])), c[1]) << c[0];
    const uint32_t colorimetries[][2] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {8, 1}, {9, 2}, {10, 2}, {11, 1}, {13, 1}};
    for (const auto& c : colorimetries)
        EXPECT_EQ(N::GetTranslatedColorimetry(static_cast<Colorimetry_e>(c[0])), c[1]) << c[0];
    EXPECT_TRUE(N::Translate(VIDEO_SCAN_TYPE_INTERLACED));
    EXPECT_FALSE(N::Translate(VIDEO_SCAN_TYPE_PROGRESSIVE));
    EXPECT_FALSE(N::Translate(VIDEO_SCAN_TYPE_NONE));
    EXPECT_TRUE(N::Translate(N::REGISTRATION_MODE_MANUAL));
    EXPECT_FALSE(N::Translate(N::REGISTRATION_MODE_AUTO));
    EXPECT_FALSE(N::Translate(N::REGISTRATION_MODE_NONE));
}

TEST_F(NmosStreamsTest, RowChangesReachTheirLegOnlyAndArePublished)
{
    MakeTransmitter();
    BuildAndStart();
    Drain();

    EXPECT_TRUE(Txn("ipmxoutputState", "2", COid(std::vector<uint32_t>{1, 2, 1, 1})).IsSuccess());
    EXPECT_EQ(Drain(), Lines{"UpdateVideoSender 2 Video_sender.1 false false"});
    Nmos::VideoSender_t video = VideoSender("Video_sender.1");
    EXPECT_TRUE(video.connection[0].enable);
    EXPECT_FALSE(video.connection[1].enable);
    EXPECT_EQ(video.tags.at("streamState"), Lines{"1"});

    // A path-1 row also feeds the record's stream tags, published on their own.
    EXPECT_TRUE(Txn("ipmxoutputConnector", "3", COid(std::vector<uint32_t>{2, 1, 2, 1})).IsSuccess());
    EXPECT_EQ(Drain(), (Lines{"UpdateAudioSender 2 Audio_sender.2 false false",
                              "UpdateAudioSender 2 Audio_sender.2 true false"}));
    Nmos::AudioSender_t audio = AudioSender("Audio_sender.2");
    EXPECT_EQ(audio.interfaceName[0], "eth2");
    EXPECT_EQ(audio.interfaceName[1], "eth1");
    EXPECT_EQ(audio.tags.at("streamInterface"), Lines{"3"});

    EXPECT_TRUE(Txn("ipmxoutputDestinationPort", "6000", COid(std::vector<uint32_t>{2, 2, 3, 1})).IsSuccess());
    EXPECT_EQ(Drain(), Lines{"UpdateAncSender 2 Anc_sender.2 false"});
    EXPECT_EQ(node->GetConfigurator().GetAncSenders().at("Anc_sender.2").connection[1].port, 6000);

    EXPECT_TRUE(
        Txn("ipmxoutputDestinationIpAddress", "255.255.255.254", COid(std::vector<uint32_t>{1, 1, 1, 1})).IsSuccess());
    // The unset marker never reaches the leg: only the tag that mirrors the row.
    EXPECT_EQ(Drain(), Lines{"UpdateVideoSender 2 Video_sender.1 true false"});
    EXPECT_EQ(VideoSender("Video_sender.1").connection[0].address.ToString(), RowAddress(1, 1, 1));
    EXPECT_TRUE(
        Txn("ipmxoutputDestinationIpAddress", "239.9.9.9", COid(std::vector<uint32_t>{1, 1, 1, 1})).IsSuccess());
    EXPECT_EQ(Drain(), (Lines{"UpdateVideoSender 2 Video_sender.1 false false",
                              "UpdateVideoSender 2 Video_sender.1 true false"}));
    EXPECT_EQ(VideoSender("Video_sender.1").connection[0].address.ToString(), "239.9.9.9");
    EXPECT_EQ(VideoSender("Video_sender.1").tags.at("streamDstIpAddress"), Lines{"239.9.9.9"});
}

TEST_F(NmosStreamsTest, EncoderInputAndAudioChangesUpdateTheirSenders)
{
    MakeTransmitter();
    BuildAndStart();
    Drain();

    const struct {
        const char* value;
        uint32_t kbits;
    } bitrates[] = {{"1", 1}, {"1000", 1}, {"1001", 2}, {"0", 0}};
    for (const auto& c : bitrates) {
        EXPECT_EQ(Change("videoencodeOutBitrateStatus", ".2", c.value),
                  Lines{"UpdateVideoSender 2 Video_sender.2 false false"});
        EXPECT_EQ(VideoSender("Video_sender.2").bitrate, c.kbits) << c.value;
    }
    EXPECT_EQ(VideoSender("Video_sender.1").bitrate, 250001u);

    EXPECT_EQ(Change("inputselectionAudioChannelNumberLayout", ".0", "0"),
              (Lines{"UpdateAudioSender 2 Audio_sender.1 false false", "UpdateAudioSender 2 Audio_sender.2 false false"}));
    EXPECT_EQ(AudioSender("Audio_sender.1").channelCount, 1);
    EXPECT_EQ(AudioSender("Audio_sender.2").channelCount, 1);
    EXPECT_EQ(Change("st2110outputaudioPacketInterval", ".1", "2"),
              Lines{"UpdateAudioSender 2 Audio_sender.1 false false"});
    EXPECT_EQ(AudioSender("Audio_sender.1").packetTime, 1000);
    EXPECT_EQ(AudioSender("Audio_sender.2").packetTime, 125);
    Change("inputselectionAudioSampleRate", ".0", "3");
    EXPECT_EQ(AudioSender("Audio_sender.2").sampleRate, 48000u);

    // Through the engine as the node follows them.
    Set("hdmiinputVideoColorimetry", "9", COid(1));
    EXPECT_EQ(Drain(), (Lines{"UpdateVideoSender 2 Video_sender.1 false false",
                              "UpdateVideoSender 2 Video_sender.2 false false"}));
    EXPECT_EQ(VideoSender("Video_sender.1").colorimetry, 2u);
    EXPECT_EQ(VideoSender("Video_sender.2").colorimetry, 2u);

    Set("videoencodeOutputFormat", "21", COid(1));
    EXPECT_EQ(Drain(), Lines{"UpdateVideoSender 2 Video_sender.1 false false"});
    const Nmos::VideoSender_t s = VideoSender("Video_sender.1");
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_EQ(s.frameRate, 5u);
    EXPECT_EQ(s.vtotal, 750u);
    EXPECT_EQ(s.htotal, 1980u);
}

TEST_F(NmosStreamsTest, AReRegistrationRebuildsTheSameSixSenders)
{
    MakeTransmitter();
    BuildAndStart();
    Drain();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(Txn("nmosPort", std::to_string(8190 + i)).IsSuccess());
        Advance(NmosSubsystemController::REREGISTER_DELAY_MS);
        const Lines lines = Drain();
        const Lines removes(lines.begin() + 3, lines.begin() + 9);
        EXPECT_EQ(removes.front(), "UpdateVideoSender 1 Video_sender.1 false false");
        EXPECT_EQ(removes.back(), "UpdateAncSender 1 Anc_sender.2 false");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Sender 0 ") != std::string::npos; }),
                  6);
    }
    EXPECT_EQ(node->GetConfigurator().GetResources().size(), 7u);
}

TEST_F(NmosStreamsTest, SwitchedOffAChangeStaysInTheRecordUntilTheNextAdd)
{
    MakeTransmitter();
    Set("nmosStartup", "2");
    BuildAndStart();
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(Txn("ipmxoutputDestinationPort", "7000", COid(std::vector<uint32_t>{1, 1, 1, 1})).IsSuccess());
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(node->GetConfigurator().GetVideoSenders().empty());

    EXPECT_TRUE(Txn("nmosStartup", "1").IsSuccess());
    EXPECT_EQ(Drain(), Calls({{"SetGeneralConfig T-QRX-7-123 8181", "UpdateDevice 0 T-QRX-7"}, Added(true), {"StartNmos"}}));
    EXPECT_EQ(VideoSender("Video_sender.1").connection[0].port, 7000);

    EXPECT_TRUE(Txn("nmosStartup", "2").IsSuccess());
    EXPECT_EQ(Drain(), Calls({{"StopNmos"}, Withdrawn(true)}));
}

TEST_F(NmosStreamsTest, AReceiverPublishesSixReceiversWithFixedFormats)
{
    MakeReceiver();
    BuildAndStart();
    EXPECT_EQ(Published(), Calls({{"UpdateDevice 0 T-QRX-7"}, Added(false), {"StartNmos"}}));
    Nmos::NmosConfigurator& library = node->GetConfigurator();
    EXPECT_TRUE(library.GetVideoSenders().empty());
    EXPECT_TRUE(library.GetAudioSenders().empty());
    EXPECT_TRUE(library.GetAncSenders().empty());
    for (uint32_t g = 1; g <= 2; ++g) {
        const std::string group = std::to_string(g);
        const Nmos::VideoReceiver_t v = VideoReceiver("Video_receiver." + group);
        EXPECT_EQ(v.device, "T-QRX-7");
        EXPECT_EQ(v.width, 1920u);
        EXPECT_EQ(v.height, 1080u);
        EXPECT_EQ(v.frameRate, 3u);
        EXPECT_EQ(v.sampling, 2u);
        EXPECT_EQ(v.colorimetry, 1u);
        EXPECT_EQ(v.bitDepth, 8);
        EXPECT_FALSE(v.interlaced);
        ExpectLegs(v, g, 1);
        ExpectStreamTags(v, g, 1, "video", "IP IN " + group + ":Video");
        EXPECT_EQ(v.tags.at("videoStreamChromaFormat"), Lines{"2"});

        const Nmos::AudioReceiver_t a = AudioReceiver("Audio_receiver." + group);
        EXPECT_EQ(a.code1, 2u);
        EXPECT_EQ(a.sampleRate, 48000u);
        EXPECT_EQ(a.bitDepth, 24);
        EXPECT_EQ(a.channelCount, 4);
        EXPECT_EQ(a.packetTime, 125);
        ExpectLegs(a, g, 2);
        ExpectStreamTags(a, g, 2, "audio", "IP IN " + group + ":Audio");
        EXPECT_TRUE(a.tags.count("audioCodecStatus"));

        const Nmos::AncReceiver_t n = library.GetAncReceivers().at("Anc_receiver." + group);
        ExpectLegs(n, g, 3);
        ExpectStreamTags(n, g, 3, "anc", "IP IN " + group + ":Anc");
    }

    // Switched off and on: the receivers go before the device and come
    // after it.
    EXPECT_TRUE(Txn("nmosStartup", "2").IsSuccess());
    EXPECT_TRUE(Txn("nmosStartup", "1").IsSuccess());
    EXPECT_EQ(Drain(), Calls({{"StopNmos"}, Withdrawn(false), {"SetGeneralConfig T-QRX-7-123 8181", "UpdateDevice 0 T-QRX-7"},
                              Added(false), {"StartNmos"}}));
}

TEST_F(NmosStreamsTest, ReceiverRowChangesReachTheirLegAndNeverTheFormat)
{
    MakeReceiver();
    BuildAndStart();
    Drain();

    // The decoder's chroma is a tag's business after the build.
    EXPECT_EQ(Change("videodecodeChromaFormat", ".1", "3"),
              (Lines{"UpdateVideoReceiver 2 Video_receiver.1 true false",
                     "UpdateVideoReceiver 2 Video_receiver.2 true false"}));
    EXPECT_TRUE(Txn("ipmxinputIpAddress", "239.5.5.5", COid(std::vector<uint32_t>{2, 2, 2, 1})).IsSuccess());
    EXPECT_EQ(Drain(), Lines{"UpdateAudioReceiver 2 Audio_receiver.2 false false"});
    EXPECT_EQ(AudioReceiver("Audio_receiver.2").connection[1].address.ToString(), "239.5.5.5");
    EXPECT_EQ(AudioReceiver("Audio_receiver.2").connection[0].address.ToString(), RowAddress(2, 1, 2));
    EXPECT_TRUE(Txn("ipmxinputIpAddress", "255.255.255.254", COid(std::vector<uint32_t>{2, 2, 2, 1})).IsSuccess());
    EXPECT_TRUE(Drain().empty());

    // Path-1 rows: the leg, then the stream tag the row feeds.
    EXPECT_TRUE(Txn("ipmxinputConnector", "2", COid(std::vector<uint32_t>{1, 1, 3, 1})).IsSuccess());
    EXPECT_EQ(Drain(), (Lines{"UpdateAncReceiver 2 Anc_receiver.1 false", "UpdateAncReceiver 2 Anc_receiver.1 true"}));
    const Nmos::AncReceiver_t anc = node->GetConfigurator().GetAncReceivers().at("Anc_receiver.1");
    EXPECT_EQ(anc.interfaceName[0], "eth1");
    EXPECT_EQ(anc.tags.at("streamInterface"), Lines{"2"});

    EXPECT_TRUE(Txn("ipmxinputState", "2", COid(std::vector<uint32_t>{1, 1, 1, 1})).IsSuccess());
    EXPECT_EQ(Drain(), (Lines{"UpdateVideoReceiver 2 Video_receiver.1 false false",
                              "UpdateVideoReceiver 2 Video_receiver.1 true false"}));
    const Nmos::VideoReceiver_t v = VideoReceiver("Video_receiver.1");
    EXPECT_FALSE(v.connection[0].enable);
    EXPECT_TRUE(v.connection[1].enable);
    EXPECT_EQ(v.tags.at("streamState"), Lines{"2"});
    EXPECT_EQ(v.tags.at("videoStreamChromaFormat"), Lines{"3"});
    EXPECT_EQ(v.sampling, 2u);
}

// A leg changed on the unit (a client sets the row, not IS-05) reaches the
// Connection API that the node's library serves: the active and staged
// parameters and the transport file, while a parameter staged through the
// API beside it stays.
TEST_F(NmosStreamsTest, ALegChangeReachesTheConnectionApiThroughTheNode)
{
    using nlohmann::json;
    for (const bool transmitter : {true, false}) {
        SCOPED_TRACE(transmitter ? "sender" : "receiver");
        const int port = TestSupport::FreePort();
        if (transmitter)
            MakeTransmitter();
        else
            MakeReceiver();
        Set("nmosPort", std::to_string(port));
        BuildAndStart();
        Drain();
        httplib::Client http("127.0.0.1", port);
        const std::string kind = transmitter ? "senders" : "receivers";
        const std::string label = transmitter ? "Video_sender.1" : "Video_receiver.1";
        std::string id;
        const auto list = http.Get(("/x-nmos/node/v1.3/" + kind + "/").c_str());
        ASSERT_TRUE(list && list->status == 200);
        for (const auto& item : json::parse(list->body))
            if (item["label"] == label)
                id = item["id"];
        ASSERT_FALSE(id.empty());
        const std::string single = "/x-nmos/connection/v1.1/single/" + kind + "/" + id + "/";
        auto get = [&](const std::string& what) {
            const auto r = http.Get((single + what).c_str());
            return r && r->status == 200 ? json::parse(r->body) : json();
        };
        const auto staged = http.Patch((single + "staged").c_str(),
                                       R"({"transport_params": [{}, {"destination_port": 7002}]})", "application/json");
        ASSERT_TRUE(staged && staged->status == 200);

        const char* address = transmitter ? "ipmxoutputDestinationIpAddress" : "ipmxinputIpAddress";
        const char* portLabel = transmitter ? "ipmxoutputDestinationPort" : "ipmxinputPort";
        const COid row(std::vector<uint32_t>{1, 1, 1, 1});
        EXPECT_TRUE(server->Txn({TRM::COp(address, row, "239.50.0.1"), TRM::COp(portLabel, row, "9100")}).IsSuccess());
        Drain();
        // A parameter of a leg, null when there is none.
        auto param = [&](const std::string& what, int leg, const std::string& name) {
            return get(what).value(json::json_pointer("/transport_params/" + std::to_string(leg) + "/" + name), json());
        };
        const char* destination = transmitter ? "destination_ip" : "multicast_ip";
        for (const char* what : {"active", "staged"}) {
            EXPECT_EQ(param(what, 0, destination), "239.50.0.1") << what << get(what).dump();
            EXPECT_EQ(param(what, 0, "destination_port"), 9100) << what << get(what).dump();
        }
        EXPECT_EQ(param("staged", 1, "destination_port"), 7002);
        EXPECT_EQ(param("active", 1, "destination_port"), NmosTest::RowPort(1, 2, 1));
        if (transmitter) {
            const auto sdp = http.Get((single + "transportfile").c_str());
            ASSERT_TRUE(sdp && sdp->status == 200);
            EXPECT_NE(sdp->body.find("m=video 9100 "), std::string::npos) << sdp->body;
            EXPECT_NE(sdp->body.find("c=IN IP4 239.50.0.1/"), std::string::npos) << sdp->body;
        }
        node.reset();
    }
}

TEST_F(NmosStreamsTest, AGroupNameChangeRewritesEveryHintAndPublishesTheTags)
{
    MakeReceiver();
    BuildAndStart();
    Drain();
    EXPECT_TRUE(Txn("nmosGroupName", "Stage").IsSuccess());
    EXPECT_EQ(Drain(), (Lines{"UpdateVideoReceiver 2 Video_receiver.1 true false",
                              "UpdateVideoReceiver 2 Video_receiver.2 true false",
                              "UpdateAudioReceiver 2 Audio_receiver.1 true false",
                              "UpdateAudioReceiver 2 Audio_receiver.2 true false",
                              "UpdateAncReceiver 2 Anc_receiver.1 true",
                              "UpdateAncReceiver 2 Anc_receiver.2 true"}));
    EXPECT_EQ(AudioReceiver("Audio_receiver.2").tags.at("urn:x-nmos:tag:grouphint/v1.0"), Lines{"Stage 2:Audio"});
}

TEST_F(NmosStreamsTest, WithoutItsTablesTheNodeBuildsNoSenderOrReceiver)
{
    const struct {
        unsigned mode;
        bool rows;
        const char* line;
    } cases[] = {
        {2, false, "IpmxOutputConfig no data about IpmxOutput"},
        {2, true, "IpmxOutputConfig no data about VideoEncode"},
        {1, false, "IpmxInputConfig no data about IpmxInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TestSupport::LogCapture log("qrl.nmos.controller");
        MakeUnit(c.mode);
        if (c.rows)
            MakeStreamRows(true);
        BuildAndStart();
        // Everything the worker publishes once it runs, too: only the name
        // the node gave itself at construction, on the device.
        EXPECT_EQ(Drain(), (Lines{"UpdateDevice 0 T-QRX-7", "StartNmos", "UpdateDevice 2 T-QRX-7 true"}));
        EXPECT_EQ(log.Count(c.line), 1u);
        node.reset();
    }
}

} // namespace
