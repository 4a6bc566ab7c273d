// The RTCP media-information blocks: what a sender's values become word by
// word, and what a received buffer decodes to, hostile ones included.

#include "RtcpFixture.h"

#include "common/IpmxCommon.h"

#include <string>
#include <vector>

namespace {

using EndpointsTest::RtcpFixture;
using Buffer = ZQ::CSlice<unsigned int>;
const auto VIDEO = IpmxCommon::IPMX_TYPE_VIDEO;
const auto AUDIO = IpmxCommon::IPMX_TYPE_AUDIO;

// These tests skip the mailboxes: Event() sets sender values, Built() turns them into a packet and
// ParsePacket() decodes it into what GetReceived() returns. Unit mode 1 is used so that the
// commits scheduled by the events write nothing.
class RtcpBlocks : public RtcpFixture {
protected:
    void SetUp() override { Build(1); }
    // Groups count from 0 here, while the encoder instances they read count from 1. A call is not
    // free of side effects: when the values differ from the last build of the same group and type,
    // the change counter in word 8 moves on.
    Buffer Built(uint8_t group, IpmxCommon::IpmxType_e type)
    {
        RtcpController::RtcpParam_t param = controller->GetRtcpParam(group, type);
        return RtcpController::GetTranslateParamToBuffer(group, type, param);
    }
    std::string Text(const Buffer& b, unsigned from, unsigned count)
    {
        // Text fields are padded with zero bytes, so the text is cut at the first one. A field
        // filled to its last byte has none and is returned whole.
        const std::string bytes = RtcpController::GetTranslateHexBufferToString(&b[from], count);
        return bytes.substr(0, bytes.find('\0'));
    }
    // The slice must hold its own words, as the vector ends with this call.
    static Buffer Of(std::vector<unsigned> words) { return Buffer::Copy(words.data(), words.size()); }
};

// Sends each usable format and timing through build and parse and expects the same values back,
// apart from the depth, where 12 bits return as 10.
TEST_F(RtcpBlocks, VideoRoundTripOverTheFormatTable)
{
    size_t cases = 0;
    for (const auto& format : IpmxCommon::m_FormatInfo) {
        unsigned num = 0, den = 0;
        IpmxCommon::GetTranslateFrameRateRatio(format.second.frameRate, num, den);
        // A format without a frame rate has no ratio to send and cannot be recognised from the
        // packet.
        if (den == 0)
            continue;
        // A type without timings of its own is sent with the default's totals.
        const auto timings = IpmxCommon::m_VideoTimingInfo.find(format.first);
        if (timings == IpmxCommon::m_VideoTimingInfo.end())
            continue;
        for (const auto& timing : timings->second) {
            // Two standards with equal totals cannot be told apart.
            if (IpmxCommon::GetVideoTimingStd(format.first, timing.second.hTotal, timing.second.vTotal) !=
                timing.first)
                continue;
            // Chroma and colorimetry 0 are not taken from the encoder: see
            // ZeroChromaAndColorimetryAreSentAsDefaults.
            for (unsigned k = 0; k < 13; ++k) {
                // Both groups run with the same values, which checks that each reads its own
                // encoder instance and stores its own result.
                for (uint8_t group = 0; group < 2; ++group) {
                    // Twelve steps of k cover all pairs of the 4 chroma formats and 3 depths, and
                    // the thirteenth is needed for colorimetry 13. For k = 5 the values are chroma
                    // 2, depth 3 and colorimetry 6.
                    const unsigned chroma = 1 + k % 4, depth = 1 + k % 3, colorimetry = 1 + k;
                    const unsigned inst = group + 1u;
                    Event("videoencodeOutputFormat", inst, std::to_string(format.first));
                    Event("videoencodeOutputTimingStandard", inst, std::to_string(timing.first));
                    Event("videoencodeOutputColorDepth", inst, std::to_string(depth));
                    Event("videoencodeOutputChromaFormat", inst, std::to_string(chroma));
                    // Colorimetry comes from HDMI input instance 1 for both groups, so the
                    // instance does not follow the group.
                    Event("hdmiinputVideoColorimetry", 1, std::to_string(colorimetry));
                    schedule.RunDue(); // the commits (a receiver writes nothing)
                    Buffer b = Built(group, VIDEO);
                    controller->ParsePacket(group, VIDEO, b);
                    const auto r = controller->GetReceived(group);
                    SCOPED_TRACE(testing::Message() << "type " << format.first << " std " << timing.first << " k "
                                                    << k << " group " << unsigned(group));
                    EXPECT_EQ(r.displayType, format.first);
                    EXPECT_EQ(unsigned(r.timingStandard), unsigned(timing.first));
                    EXPECT_EQ(unsigned(r.chroma), chroma);
                    EXPECT_EQ(unsigned(r.depth), depth == 3 ? 2u : depth); // 12 bits go as 10
                    EXPECT_EQ(unsigned(r.colorimetry), colorimetry);
                    ++cases;
                }
            }
        }
    }
    // Guards against the skips above emptying the loops unnoticed. Each timing adds 13 * 2 = 26
    // cases, so at least 39 timings must get through.
    EXPECT_GT(cases, 1000u);
}

TEST_F(RtcpBlocks, ZeroChromaAndColorimetryAreSentAsDefaults)
{
    // Nothing published: the encoder values read as 0.
    Buffer b = Built(0, VIDEO);
    EXPECT_EQ(Text(b, 29, 4), "YCbCr-4:2:2");
    EXPECT_EQ(Text(b, 37, 5), "BT709");
    controller->ParsePacket(0, VIDEO, b);
    // The receiver cannot see that the value was unset: the default text decodes as 3, not as 0.
    EXPECT_EQ(unsigned(controller->GetReceived(0).chroma), 3u);
    EXPECT_EQ(unsigned(controller->GetReceived(0).colorimetry), 3u);
}

// The packet carries a channel count and not a layout, so the layout has to be recovered from the
// count: 2, 4, 6 and 8 channels give layouts 0, 3, 11 and 19.
TEST_F(RtcpBlocks, AudioRoundTrip)
{
    struct Case {
        unsigned rate, depth, interval, layout, expectedCount, codec, profile;
    };
    const Case cases[] = {
        {1, 1, 1, 0, 2, 1, 0}, {2, 2, 2, 3, 4, 1, 1}, {3, 3, 1, 11, 6, 2, 2}, {4, 3, 2, 19, 8, 2, 4},
        {5, 3, 1, 0, 2, 0, 3},  {6, 3, 2, 3, 4, 1, 0}, {7, 3, 1, 11, 6, 2, 1},
    };
    for (const auto& c : cases) {
        for (uint8_t group = 0; group < 2; ++group) {
            SCOPED_TRACE(testing::Message() << "rate " << c.rate << " group " << unsigned(group));
            // A new controller for each pass keeps the values received or set in the row before
            // from hiding a missing one.
            controller.reset();
            Build(1);
            Event("inputselectionAudioSampleRate", 0, std::to_string(c.rate));
            Event("st2110outputaudioPacketInterval", 1, std::to_string(c.interval));
            Event("inputselectionAudioChannelLayout", 0, std::to_string(c.layout));
            Event("audioencodeOutputCodecType", 1, std::to_string(c.codec));
            Event("audioencodeOutputProfile", 1, std::to_string(c.profile));
            Buffer b = Built(group, AUDIO);
            // Group 1 has one more word, the codec word at index 37.
            ASSERT_EQ(b.Length(), group == 0 ? 37u : 38u);
            // The text has 15 characters, so with one zero byte it fills the 4 words exactly.
            EXPECT_EQ(Text(b, 33, 4), "SMPTE2110.(U0" + std::to_string(c.expectedCount) + ")");
            controller->ParsePacket(group, AUDIO, b);
            const auto r = controller->GetReceived(group);
            EXPECT_EQ(unsigned(r.sampleRate), c.rate);
            // The sender announces 24 bits.
            EXPECT_EQ(unsigned(r.bitDepth), 3u);
            EXPECT_EQ(unsigned(r.packetInterval), c.interval);
            EXPECT_EQ(r.channelCount, c.expectedCount);
            EXPECT_EQ(r.channelNumber, c.expectedCount);
            EXPECT_EQ(r.channelLayout, c.layout);
            // Without a codec word group 0 reports codec 0 and profile 1, whatever the encoder was
            // set to.
            EXPECT_EQ(r.codecType, group == 0 ? 0u : c.codec);
            // Profiles are sent less one and read back plus one, so profile 0 has no form of its
            // own and returns as 1.
            EXPECT_EQ(r.profile, group == 0 ? 1u : (c.profile == 0 ? 1u : c.profile));
        }
    }
}

// Fixes the position and packing of the words, which a round trip alone would miss if builder and
// parser were wrong in the same way.
TEST_F(RtcpBlocks, ExactWords)
{
    server->Engine().CreateList("NetworkAdapter", TRM::COid(0), nullptr);
    TRM::CParam row;
    row["networkadapterIndex"] = "0";
    row["networkadapterMacAddress"] = "00:11:22:33:44:55";
    server->Engine().InsertRow("NetworkAdapter", TRM::COid(0), TRM::COid(1), row);
    // The controller is built again after the adapter row exists, so that it starts with the MAC
    // address expected in the text below.
    controller.reset();
    Build(1);
    Event("videoencodeOutputFormat", 1, std::to_string(DISPLAY_TYPE_1920x1080P_6000));
    Event("videoencodeOutputColorDepth", 1, "1");
    Event("videoencodeOutputMeasuredClock", 1, "148500000");
    Buffer v = Built(0, VIDEO);
    ASSERT_EQ(v.Length(), 51u);
    EXPECT_EQ(v[0], 0x80C80032u);
    EXPECT_EQ(v[1], 0x1234u);
    // 0x2B = 43 words follow this one, 8 to 50.
    EXPECT_EQ(v[7], 0x5831002Bu);
    EXPECT_EQ(v[8], 0x01000000u); // first change: counter 1, bits 23-0 zero
    EXPECT_EQ(Text(v, 9, 16), "localmac=00:11:22:33:44:55");
    EXPECT_EQ(Text(v, 25, 3), "sender");
    // The lower half again counts what follows: 0x16 = 22 words, 29 to 50. The audio packets have
    // 8 and 9 there.
    EXPECT_EQ(v[28], 0x00030016u);
    // Depth 1 is 8 bits, shown in the top byte.
    EXPECT_EQ(v[33], 0x08800101u);
    EXPECT_EQ(Text(v, 34, 3), "NARROW");
    EXPECT_EQ(Text(v, 42, 4), "SDR");
    EXPECT_EQ(v[46], 1920u << 16 | 1080u);
    EXPECT_EQ(v[47], 60u << 10 | 1u);
    EXPECT_EQ(v[48], 0u);
    EXPECT_EQ(v[49], 148500000u);
    // Total line length and total lines, blanking included, not the visible 1920 by 1080 of word
    // 46.
    EXPECT_EQ(v[50], 2200u << 16 | 1125u);

    Event("videoencodeOutputFormat", 2, std::to_string(DISPLAY_TYPE_1920x1080I_2997));
    Event("videoencodeOutputColorDepth", 2, "2");
    Buffer i = Built(1, VIDEO);
    // 0x0A is 10 bits, and the interlace flag in bit 22 turns the 0x80 of the progressive word
    // into 0xC0.
    EXPECT_EQ(i[33], 0x0AC00101u);
    // The denominator has 10 bits, enough for 1001, so fractional rates are carried exactly.
    EXPECT_EQ(i[47], 30000u << 10 | 1001u);
    Event("videoencodeOutputFormat", 2, std::to_string(DISPLAY_TYPE_3840x2160P_5994));
    EXPECT_EQ(Built(1, VIDEO)[47], 60000u << 10 | 1001u);

    Buffer a1 = Built(0, AUDIO);
    EXPECT_EQ(a1[0], 0x80C80024u);
    EXPECT_EQ(a1[7], 0x5831001Du);
    EXPECT_EQ(a1[28], 2u << 16 | 8u);
    EXPECT_EQ(a1[29], 0u); // no sample rate read
    EXPECT_EQ(a1[32], 4u);
    Event("inputselectionAudioSourceType", 0, "4");
    Event("inputselectionAudioSampleRate", 0, "3");
    // One off the nominal 48000, so that words 29 and 31 cannot be mixed up without the test
    // failing.
    Event("st2110outputaudioMeasuredSampleRate", 1, "47999");
    Buffer a2 = Built(1, AUDIO);
    EXPECT_EQ(a2[0], 0x80C80025u);
    EXPECT_EQ(a2[7], 0x5831001Eu);
    EXPECT_EQ(a2[28], 4u << 16 | 9u);
    EXPECT_EQ(a2[29], 48000u);
    // Nothing was set for layout and interval, which gives 2 channels and 125 microseconds.
    EXPECT_EQ(a2[30], 24u << 24 | 2u << 16 | 125u);
    EXPECT_EQ(a2[31], 47999u);
}

TEST_F(RtcpBlocks, ReferenceClockText)
{
    // The field covers words 9 to 24, that is 16 * 4 = 64 characters.
    const std::string long64(64, 'p');
    Event("ptpRefClock", 1, long64 + "dropped");
    Buffer b = Built(0, VIDEO);
    // Read without Text(), since a full field has no closing zero byte and all 64 characters have
    // to be compared.
    EXPECT_EQ(RtcpController::GetTranslateHexBufferToString(&b[9], 16), long64);
    // A longer text must be cut at the field's end; otherwise "dropped" would overwrite the start
    // of the next field.
    EXPECT_EQ(b[25], 0x73656e64u); // "send": the field ends at word 24
    // No adapter: "localmac=" alone.
    Event("ptpRefClock", 1, "");
    EXPECT_EQ(Text(Built(0, VIDEO), 9, 16), "localmac=");
    Event("ptpRefClock", 1, "ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127");
    EXPECT_EQ(Text(Built(0, VIDEO), 9, 16), "ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127");
}

// The counter sits in the top byte of word 8 and belongs to one group and type. It moves when a
// packet is built from changed values, not when an event arrives.
TEST_F(RtcpBlocks, ChangeCounterMovesOnlyOnChangeAndWraps)
{
    EXPECT_EQ(Built(0, VIDEO)[8], 1u << 24);
    EXPECT_EQ(Built(0, VIDEO)[8], 0x01000000u); // unchanged: the template's byte
    EXPECT_EQ(Built(1, VIDEO)[8], 1u << 24);    // counted per group
    EXPECT_EQ(Built(0, AUDIO)[8], 1u << 24);    // and per type
    // The first build above counted 1, so the loop starts at 2. At n = 256 the byte wraps to 0,
    // and 257 shows that it goes on to 1.
    for (unsigned n = 2; n <= 257; ++n) {
        Event("videoencodeOutputMeasuredClock", 1, std::to_string(n));
        EXPECT_EQ(Built(0, VIDEO)[8], (n % 256) << 24) << n;
    }
}

// Received values out of range must decode to defined results: an unknown channel count gives
// layout 0, an unknown codec 1, an unknown profile 1, an unknown depth 0 and an unknown interval
// 1.
TEST_F(RtcpBlocks, HostileReceivedBuffers)
{
    std::vector<unsigned> ff(38, 0xFFFFFFFF);
    std::vector<unsigned> six(38, 0);
    six[30] = 24u << 24 | 6u << 16 | 1000u;
    six[32] = 6;
    // Codec 2 with profile nibble 1, which decodes to profile 2.
    six[37] = 2 | 1u << 4;
    std::vector<unsigned> nibbles(38, 0);
    nibbles[32] = 4;
    // Both nibbles lie just outside or beyond the accepted values: codec 7 falls back to 1, and
    // nibble 4, which would be profile 5, falls back to 1 as well.
    nibbles[37] = 7 | 4u << 4;
    struct Case {
        const char* name;
        std::vector<unsigned> words;
        unsigned channels, layout, codec, profile, depth, interval;
    };
    const Case cases[] = {
        {"all 0xFF", ff, 255, 0, 1, 1, 0, 1},
        {"count 6", six, 6, 11, 2, 2, 3, 2},
        {"nibbles 7 and 4", nibbles, 0, 0, 1, 1, 0, 1},
        {"zeros", std::vector<unsigned>(38, 0), 0, 0, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = Of(c.words);
        controller->ParsePacket(1, AUDIO, b);
        const auto r = controller->GetReceived(1);
        EXPECT_EQ(r.channelCount, c.channels);
        EXPECT_EQ(r.channelLayout, c.layout);
        EXPECT_EQ(r.codecType, c.codec);
        EXPECT_EQ(r.profile, c.profile);
        EXPECT_EQ(unsigned(r.bitDepth), c.depth);
        EXPECT_EQ(unsigned(r.packetInterval), c.interval);
    }
    // All zeros: sample rate 48 kHz; video all zeros and all 0xFF decode to nothing.
    EXPECT_EQ(unsigned(controller->GetReceived(1).sampleRate), 3u);
    for (unsigned fill : {0u, 0xFFFFFFFFu}) {
        Buffer v = Of(std::vector<unsigned>(51, fill));
        controller->ParsePacket(0, VIDEO, v);
        const auto r = controller->GetReceived(0);
        EXPECT_EQ(unsigned(r.displayType), 0u) << fill;
        EXPECT_EQ(unsigned(r.chroma), 0u);
        EXPECT_EQ(unsigned(r.colorimetry), 0u);
        EXPECT_EQ(unsigned(r.timingStandard), 0u);
    }
    // A buffer of another size leaves the values as they were.
    Buffer good = Built(0, VIDEO);
    controller->ParsePacket(0, VIDEO, good);
    // An empty buffer, the length of an audio packet, and one word less and one more than the 51
    // of a video packet.
    for (size_t n : {0u, 37u, 50u, 52u}) {
        Buffer wrong = Of(std::vector<unsigned>(n, 0));
        controller->ParsePacket(0, VIDEO, wrong);
        // 60 is what the packet built without any published format decodes to; the zero-filled
        // buffers would have turned it into 0.
        EXPECT_EQ(unsigned(controller->GetReceived(0).displayType), 60u) << n;
    }
    // A length valid for group 0 audio but not for group 1, which takes 38 words. Were it decoded,
    // the count would be 255 and not the 0 left by the last table row.
    Buffer audio37 = Of(std::vector<unsigned>(37, 0xFFFFFFFF));
    controller->ParsePacket(1, AUDIO, audio37);
    EXPECT_EQ(controller->GetReceived(1).channelCount, 0u);
}

TEST_F(RtcpBlocks, TextTables)
{
    EXPECT_EQ(RtcpController::GetTranslateChromaFormatToString(VIDEO_CHROMA_FORMAT_RGB), "RGB");
    EXPECT_EQ(RtcpController::GetTranslateStringToChromaFormat("RGB-4:4:4"), VIDEO_CHROMA_FORMAT_RGB);
    // The match is case-sensitive.
    EXPECT_EQ(RtcpController::GetTranslateStringToChromaFormat("rgb"), VIDEO_CHROMA_FORMAT_NONE);
    // 14 lies past the colorimetries covered by the round trip and falls back to the default text.
    EXPECT_EQ(RtcpController::GetTranslateColorimetryToString(static_cast<Colorimetry_e>(14)), "BT709");
    EXPECT_EQ(RtcpController::GetTranslateStringToColorimetry("P3-DCI"), COLORIMETRY_P3_DCI);
    EXPECT_EQ(RtcpController::GetAudioChannelOrderDataString(8), "SMPTE2110.(U08)");
    // The pattern makes a write visible: an empty text must leave the words alone, and a null
    // buffer must be tolerated.
    uint32_t words[2] = {0xAAAAAAAA, 0xAAAAAAAA};
    RtcpController::GetTranslateStringToHexBuffer("", words, 2);
    RtcpController::GetTranslateStringToHexBuffer("abc", nullptr, 2);
    EXPECT_EQ(words[0], 0xAAAAAAAAu);
    RtcpController::GetTranslateStringToHexBuffer("abcde", words, 2);
    // The first character goes into the top byte, and the rest of the last word is cleared, so
    // nothing of the old pattern stays behind the text.
    EXPECT_EQ(words[0], 0x61626364u);
    EXPECT_EQ(words[1], 0x65000000u);
    EXPECT_EQ(RtcpController::GetTranslateHexBufferToString(nullptr, 2), "");
}

// The HDR mailboxes of the same model, as the HDR relay will use them: the
// words sent land in the send buffer, and the received packet is read from
// its first word on (receive index 3).
TEST_F(RtcpBlocks, HdrMailboxesCarryThePacketWords)
{
    unsigned sent[3] = {0x87010203u, 0x11223344u, 0x55667788u};
    Buffer out(sent, 3);
    ASSERT_EQ(ipmx.WriteHdrCpuData(out), 0);
    const std::vector<unsigned> buffer = mailbox.HdrTxBuffer();
    // The fourth word shows that nothing was written past the three that were sent.
    EXPECT_EQ(std::vector<unsigned>(buffer.begin(), buffer.begin() + 4),
              (std::vector<unsigned>{0x87010203u, 0x11223344u, 0x55667788u, 0u}));

    mailbox.SetHdrRxPacket({0xA1u, 0xB2u});
    // Filled with 7 so that a word the read leaves untouched differs from one it sets to 0.
    unsigned received[3] = {7, 7, 7};
    // The slice refers to the array itself, so the words read appear in received.
    Buffer in(received, 3);
    ASSERT_EQ(ipmx.ReadHdrCpuData(in), 0);
    EXPECT_EQ(received[0], 0xA1u);
    EXPECT_EQ(received[1], 0xB2u);
    EXPECT_EQ(received[2], 0u); // past the packet
}

} // namespace
