// The RTCP controller on both sides: a transmitter rewrites the transmit
// buffers of the streams whose values changed, a receiver reads the receive
// buffers every 100 ms and publishes the selected groups' native formats.

#include "RtcpFixture.h"

#include "common/IpmxCommon.h"
#include "Pcap.h"
#include "RealPeer.h"

#include <fstream>
#include <iterator>

#include <string>
#include <tuple>
#include <vector>

namespace {

using EndpointsTest::RtcpFixture;
using TRM::COid;

// A transmitter writes 0 to this register exactly once while it starts, which
// StartWritesTheFourBuffersOnce checks.
const unsigned TX_OVERRIDE = 0x91278;
// Received words are all fetched through this one address, so its read count equals the number of
// words a receiver has taken: 51 + 37 + 51 + 38 = 177 for one full pass.
const unsigned RX_DATA = 0x92128;
const unsigned AUDIO_IN_KIND = 0x91b30; // 0: HBR (mode 3), else multichannel PCM (mode 2)

// Unit mode 2 builds the sending side. Channels 0 and 3 carry the video of groups 0 and 1,
// channels 1 and 4 their audio, and channels 2 and 5 stay at zero. The tests judge a rewrite by
// how far the latch counts moved from the baseline in start.
class RtcpTransmitter : public RtcpFixture {
protected:
    void SetUp() override
    {
        Build(2);
        // The first commit must run before the baseline is taken, otherwise its 51, 37, 51 and 38
        // words would appear in the first Latched() result as if a change had caused them.
        schedule.RunDue();
        for (unsigned c : CHANNELS)
            start.push_back(mailbox.TxLatches(c));
    }
    // Latches per channel since start.
    std::vector<unsigned> Latched()
    {
        // The subtraction pairs entries by index, so start must hold one count per channel in the
        // order of CHANNELS. A test that renews the baseline has to clear it first.
        std::vector<unsigned> n;
        for (size_t i = 0; i < CHANNELS.size(); ++i)
            n.push_back(mailbox.TxLatches(CHANNELS[i]) - start[i]);
        return n;
    }
    const std::vector<unsigned> CHANNELS = {0, 1, 2, 3, 4, 5};
    std::vector<unsigned> start;
};

TEST_F(RtcpTransmitter, StartWritesTheFourBuffersOnce)
{
    EXPECT_EQ(regs.WritesTo(TX_OVERRIDE), std::vector<unsigned>{0});
    // One latch is counted per word, so a count equal to the packet length proves a single write;
    // a second write of channel 0 would give 102.
    EXPECT_EQ(start, (std::vector<unsigned>{51, 37, 0, 51, 38, 0}));
    // The RTCP header: 0x80 is version 2 with no report blocks, 0xC8 is packet type 200 (sender
    // report), and the length 0x32 = 50 is the 51 words less one.
    EXPECT_EQ(mailbox.TxBuffer(0)[0], 0x80C80032u);
    // The lower half counts the words after this one: 0x1E = 30, since words 8 to 37 follow in a
    // 38-word packet.
    EXPECT_EQ(mailbox.TxBuffer(4)[7], 0x5831001Eu);
    EXPECT_EQ(mailbox.TxBuffer(4)[0], 0x80C80025u);
    EXPECT_EQ(schedule.Pending(), 0u);
}

// The rows build on each other, as the controller keeps the values of earlier rows. Encoder
// instances 1 and 2 feed video channels 0 and 3, while colorimetry reaches both video channels and
// the audio values both audio channels. A format or sample rate of 0 and the unfollowed instance 3
// do not even schedule a commit.
TEST_F(RtcpTransmitter, FollowedChangesRewriteOnlyWhatChanged)
{
    struct Case {
        const char* label;
        unsigned inst;
        std::string value;
        std::vector<unsigned> latched; // channels 0-5
        bool scheduled;
    };
    const Case cases[] = {
        {"videoencodeOutputChromaFormat", 2, "4", {0, 0, 0, 51, 0, 0}, true},
        {"videoencodeOutputFormat", 1, "42", {51, 0, 0, 0, 0, 0}, true},
        {"videoencodeOutputFormat", 1, "0", {0, 0, 0, 0, 0, 0}, false},
        {"videoencodeOutputFormat", 3, "42", {0, 0, 0, 0, 0, 0}, false},
        {"videoencodeOutputMeasuredClock", 2, "0", {0, 0, 0, 0, 0, 0}, true}, // equal: commit writes nothing
        {"hdmiinputVideoColorimetry", 1, "9", {51, 0, 0, 51, 0, 0}, true},
        {"inputselectionAudioChannelLayout", 0, "19", {0, 37, 0, 0, 38, 0}, true},
        {"audioencodeOutputProfile", 1, "3", {0, 37, 0, 0, 38, 0}, true},
        {"inputselectionAudioSampleRate", 0, "0", {0, 0, 0, 0, 0, 0}, false},
        {"ptpRefClock", 1, "", {51, 37, 0, 51, 38, 0}, true}, // equal, yet all four
        {"ptpRefClock", 1, "", {51, 37, 0, 51, 38, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.value);
        Event(c.label, c.inst, c.value);
        // Pending is checked before the schedule runs, because this separates an event that was
        // ignored from one whose commit ran and found nothing to write. Both leave the latches at
        // zero.
        EXPECT_EQ(schedule.Pending(), c.scheduled ? 1u : 0u);
        schedule.RunDue();
        EXPECT_EQ(Latched(), c.latched);
        // A new baseline per row keeps the expected counts independent of the rows before.
        start.clear();
        for (unsigned ch : CHANNELS)
            start.push_back(mailbox.TxLatches(ch));
    }
    // The format 42 from the second row is still in the buffer, so the later format 0 for the same
    // instance did not replace it.
    EXPECT_EQ(mailbox.TxBuffer(0)[46], 1920u << 16 | 1080u);
    // Bits 23-16 hold the channel count; layout 19 stands for 8 channels.
    EXPECT_EQ(mailbox.TxBuffer(4)[30] >> 16 & 0xFF, 8u);
    EXPECT_EQ(mailbox.TxBuffer(4)[37], 2u << 4); // profile 3, carried as 3 - 1
}

TEST_F(RtcpTransmitter, FollowsTheEngineAndLetsGoAtTheEnd)
{
    // Here the value comes through the framework server and not through Event(), so the test also
    // covers the controller's own subscription to the engine.
    server->Group("VideoEncode", COid(2), {{"videoencodeOutputFormat", std::to_string(DISPLAY_TYPE_1280x720P_5000)}});
    schedule.RunDue();
    EXPECT_EQ(mailbox.TxBuffer(3)[46], 1280u << 16 | 720u);
    // The frame rate is stored as numerator << 10 | denominator, here 50/1.
    EXPECT_EQ(mailbox.TxBuffer(3)[47], 50u << 10 | 1u);
    // Once the controller is destroyed, a change of a value it followed must leave no commit
    // behind that would run on a dead object.
    controller.reset();
    server->Set("videoencodeOutputFormat", COid(2), std::to_string(DISPLAY_TYPE_1920x1080P_5000));
    EXPECT_EQ(schedule.Pending(), 0u);
}

// The packet of a link file, wrapped as the payload of an Ethernet/IPv4/UDP
// frame (port 5005 both ways) and appended to a pcap file.
void AppendFrame(TestSupport::PcapFile& pcap, const std::string& payload)
{
    // Network byte order, high byte first.
    auto put16 = [](std::string& s, unsigned v) { s.push_back(char(v >> 8)); s.push_back(char(v)); };
    // Twelve equal bytes fill both MAC addresses; the EtherType 0x0800 for IPv4 comes next.
    std::string frame(12, '\x02');
    put16(frame, 0x0800);
    std::string ip;
    // IP version 4 with a header of 5 words, which is the 20 used in the total length below.
    ip += "\x45";
    ip.push_back(0);
    put16(ip, unsigned(20 + 8 + payload.size()));
    put16(ip, 0);
    put16(ip, 0);
    ip.push_back(64);
    ip.push_back(17);
    // The checksum field has to be zero while the sum is formed; bytes 10 and 11 are filled in
    // afterwards.
    put16(ip, 0);
    // The explicit length 8 is needed because the literal contains zero bytes, at which a plain
    // conversion to a string would stop.
    ip += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
    unsigned sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2)
        sum += (unsigned char)ip[i] << 8 | (unsigned char)ip[i + 1];
    // Folds the carry back in for the ones' complement sum. For a 204-byte packet the total length
    // is 232 and the sum 0x183FB, which folds to 0x83FC and gives the checksum 0x7C03.
    sum = (sum & 0xFFFF) + (sum >> 16);
    const unsigned check = ~sum & 0xFFFF;
    ip[10] = char(check >> 8);
    ip[11] = char(check);
    frame += ip;
    put16(frame, 5005);
    put16(frame, 5005);
    put16(frame, unsigned(8 + payload.size()));
    // A UDP checksum of 0 means that none was computed, which IPv4 permits.
    put16(frame, 0);
    frame += payload;
    pcap.Append(frame);
}

TEST_F(RtcpTransmitter, LinkFilesAreSenderReportsForTshark)
{
    TestSupport::PcapFile pcap;
    // The order of the channels fixes the order of the frames, and with it the order of the lines
    // expected from tshark.
    for (unsigned channel : {0u, 1u, 3u, 4u}) {
        std::ifstream in(link.path + "/rtcp-" + std::to_string(channel), std::ios::binary);
        const std::string packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t words = channel == 0 || channel == 3 ? 51 : channel == 1 ? 37 : 38;
        // The file sizes are checked before the tshark test below, so this part also runs on a
        // machine without the tool.
        ASSERT_EQ(packet.size(), 4 * words) << channel;
        AppendFrame(pcap, packet);
    }
    if (!TestSupport::HasPeer("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    const std::string file = link.path + "/rtcp.pcap";
    // The temporary stream closes at the end of the statement, so the capture is complete on disk
    // before tshark opens it.
    std::ofstream(file, std::ios::binary) << pcap.Data();
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-n", "-r", file, "-d", "udp.port==5005,rtcp", "-T", "fields", "-E", "occurrence=f", "-e",
                                    "rtcp.pt", "-e", "rtcp.rc", "-e", "rtcp.length", "-e",
                                    "rtcp.profile-specific-extension.length"},
                                   out),
              0)
        << out;
    // Columns are packet type, report count, length and extension length. For a packet of n words
    // the last two are n - 1 and n - 8, so 51 words give 50 and 43.
    EXPECT_EQ(out, "200\t0\t50\t43\n200\t0\t36\t29\n200\t0\t50\t43\n200\t0\t37\t30\n");
}

// A receive buffer as a sender would fill it.
std::vector<unsigned> VideoWords(DisplayType_e type, VideoTimingStandard_e standard, const char* sampling,
                                 unsigned bits, const char* colorimetry)
{
    // Words that are not set below stay zero, the texts' padding included.
    std::vector<unsigned> w(51, 0);
    const auto info = IpmxCommon::GetTranslateVideoInfo(type);
    unsigned num = 0, den = 0;
    IpmxCommon::GetTranslateFrameRateRatio(info.frameRate, num, den);
    // Whole rates come as thousandths and are reduced, for example 60000/1000 to 60/1. Rates over
    // 1001 stay as they are.
    if (den == 1000) {
        num /= 1000;
        den = 1;
    }
    const auto timing = IpmxCommon::GetVideoTimingInfo(type, standard);
    RtcpController::GetTranslateStringToHexBuffer(sampling, &w[29], 4);
    // The bit depth is in the top byte and bit 22 marks interlaced video, so 10-bit interlaced
    // gives 0x0AC00101.
    w[33] = bits << 24 | (info.scanType == VIDEO_SCAN_TYPE_INTERLACED ? 1u << 22 : 0) | 0x00800101;
    RtcpController::GetTranslateStringToHexBuffer(colorimetry, &w[37], 5);
    w[46] = info.width << 16 | info.height;
    w[47] = num << 10 | den;
    w[50] = timing.hTotal << 16 | timing.vTotal;
    return w;
}

std::vector<unsigned> AudioWords(size_t size, unsigned hz, unsigned bits, unsigned channels, unsigned us,
                                 unsigned codecWord)
{
    std::vector<unsigned> w(size, 0);
    // 24 bits, 6 channels and 1000 microseconds give 0x180603E8.
    w[29] = hz;
    w[30] = bits << 24 | channels << 16 | us;
    w[32] = 4;
    // The 37-word form ends at word 36, so writing the codec word there would run past the vector.
    if (size == 38)
        w[37] = codecWord;
    return w;
}

// Unit mode 1 builds the receiving side. The two groups get clearly different video and audio, so
// a value published from the wrong group shows up in the tests.
class RtcpReceiver : public RtcpFixture {
protected:
    void SetUp() override
    {
        // The server is made here because Build() keeps an existing one; this way the selection
        // and the target groups are there before the controller is constructed.
        server.reset(new CoreTest::UnitServer(1));
        server->Group("InputSelection", COid(0),
                      {{"inputselectionActiveSrc", "3"}, {"inputselectionIpGroup", "0"},
                       {"inputselectionAudioIpGroup", "2"}});
        server->Group("VideoDecode", COid(1));
        server->Group("St2110InputAudio", COid(1));
        server->Group("AudioDecode", COid(1));
        Build(1);
        controller->SubscribeRtcpStatus(RtcpController::StatusFunctor([this](DisplayType_e t,
                                                                             VideoTimingStandard_e s, unsigned c) {
            calls.emplace_back(unsigned(t), unsigned(s), c);
        }));
        mailbox.SetRxBuffer(0, VideoWords(DISPLAY_TYPE_1920x1080P_6000, VIDEO_TIMING_STANDARD_CTA861, "RGB", 8,
                                          "BT709"));
        mailbox.SetRxBuffer(3, VideoWords(DISPLAY_TYPE_1920x1080I_2997, VIDEO_TIMING_STANDARD_NONE, "YCbCr-4:2:2",
                                          10, "BT2020cYCC"));
        mailbox.SetRxBuffer(1, AudioWords(37, 44100, 16, 8, 125, 0));
        // Codec 2 is in the low nibble and the profile less one in the next, so this buffer is
        // published as profile 2.
        mailbox.SetRxBuffer(4, AudioWords(38, 96000, 24, 6, 1000, 2 | 1u << 4));
        // The subscribers see a quarter of this number, 74250000.
        mailbox.SetVideoClock(4 * 74250000, true);
    }
    std::vector<std::string> Published()
    {
        // The order of the labels is the order of the literal lists in the tests. A value not yet
        // published reads as an empty string.
        std::vector<std::string> values;
        for (const char* label :
             {"videodecodeNativeFormat", "videodecodeNativeTimingStandard", "videodecodeNativeChromaFormat",
              "videodecodeNativeColorDepth", "videodecodeNativeColorimetry", "st2110inputaudioSampleRate",
              "st2110inputaudioBitDepth", "st2110inputaudioPacketInterval", "st2110inputaudioChannelLayout",
              "st2110inputaudioChannelNumber", "st2110inputaudioMode", "audiodecodeNativeSourceType",
              "audiodecodeNativeCodecType", "audiodecodeNativeProfile"})
            values.push_back(server->Read(std::string(label) + ".1"));
        return values;
    }
    std::vector<std::tuple<unsigned, unsigned, unsigned>> calls;
};

TEST_F(RtcpReceiver, PublishesTheSelectedGroupsEvery100Ms)
{
    schedule.RunDue(); // the first commit writes nothing on a receiver
    EXPECT_EQ(mailbox.TxLatches(0), 0u);
    // 99 ms must not be enough and the next millisecond must be, which pins the period at 100 ms.
    clock.Advance(99);
    schedule.RunDue();
    EXPECT_TRUE(calls.empty());
    clock.Advance(1);
    EXPECT_EQ(schedule.RunDue(), 1u);
    // IP group 0 selects IP group 2; its audio: AAC, 6 channels -> mode 5.
    EXPECT_EQ(Published(), (std::vector<std::string>{"33", "0", "3", "2", "9", "5", "3", "2", "11", "6", "5", "5",
                                                     "2", "2"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(33u, 0u, 74250000u));
    // All four are decoded on every pass.
    EXPECT_EQ(unsigned(controller->GetReceived(0).displayType), 42u);
    // Group 0 is not selected here, yet its 8 channels are available from GetReceived().
    EXPECT_EQ(controller->GetReceived(0).channelCount, 8u);

    server->Set("inputselectionIpGroup", COid(0), "1");
    server->Set("inputselectionAudioIpGroup", COid(0), "1");
    // With this register at 1, 8 uncompressed channels are published as mode 4; at 0 they would be
    // mode 5, as AudioModeTable shows.
    regs.Preset(AUDIO_IN_KIND, 1);
    clock.Advance(100);
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(Published(), (std::vector<std::string>{"42", "1", "1", "1", "3", "2", "1", "1", "19", "8", "4", "4",
                                                     "0", "1"}));
    EXPECT_EQ(calls.back(), std::make_tuple(42u, 1u, 74250000u));
}

// More than two channels raise the mode by 2: 3 becomes 5 and 2 becomes 4. Codec 2 on group 2
// gives the 3/5 pair whatever the register says; otherwise the register decides. In the rows for
// group 1 the codec word sits in the other group's buffer and must have no effect.
TEST_F(RtcpReceiver, AudioModeTable)
{
    struct Case {
        const char* audioIpGroup;
        unsigned codecWord, channels, fpgaKind, mode;
    };
    const Case cases[] = {
        {"2", 2, 6, 1, 5}, {"2", 2, 2, 1, 3}, {"2", 1, 6, 0, 5}, {"2", 1, 2, 1, 2},
        {"1", 2, 8, 1, 4}, {"1", 2, 2, 1, 2}, {"1", 2, 8, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.audioIpGroup << " codec " << c.codecWord << " ch " << c.channels);
        server->Set("inputselectionAudioIpGroup", COid(0), c.audioIpGroup);
        mailbox.SetRxBuffer(1, AudioWords(37, 48000, 24, c.channels, 125, 0));
        mailbox.SetRxBuffer(4, AudioWords(38, 48000, 24, c.channels, 125, c.codecWord));
        regs.Preset(AUDIO_IN_KIND, c.fpgaKind);
        // One full period per row, so that a pass reads the new buffers, selection and register
        // before the values are compared.
        clock.Advance(100);
        schedule.RunDue();
        EXPECT_EQ(server->Read("st2110inputaudioMode.1"), std::to_string(c.mode));
        EXPECT_EQ(server->Read("audiodecodeNativeSourceType.1"), std::to_string(c.mode));
    }
}

TEST_F(RtcpReceiver, OtherSourcesReadNothing)
{
    server->Set("inputselectionActiveSrc", COid(0), "1");
    // Three periods go by, so a pass that read the buffers in spite of source 1 would be noticed.
    clock.Advance(300);
    schedule.RunDue();
    EXPECT_EQ(regs.ReadCount(RX_DATA), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(server->Read("videodecodeNativeFormat.1"), "");
    // Without a valid clock the subscribers get 0.
    server->Set("inputselectionActiveSrc", COid(0), "3");
    mailbox.SetVideoClock(4 * 74250000, false);
    clock.Advance(100);
    schedule.RunDue();
    // The total is that of a single pass, which also confirms that the earlier periods added
    // nothing.
    EXPECT_EQ(regs.ReadCount(RX_DATA), 51u + 37u + 51u + 38u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<2>(calls[0]), 0u);
    // Gone: no pass runs, nobody is called.
    controller.reset();
    clock.Advance(1000);
    // The periodic pass was taken off the schedule together with the controller.
    EXPECT_EQ(schedule.RunDue(), 0u);
}

} // namespace
