// Sender and receiver tags following their variables: the node follows the
// tag table's labels of its unit mode (stream labels on the six path-1
// stream rows, the others on every instance), and the worker sets the tag
// on the resources the builders bound the variable to and publishes them.

#include "NmosFixture.h"

namespace {

using NmosTest::Lines;
using NmosTest::NmosFixture;
using TRM::COid;
using namespace NmosTags;

const COid ONE(1);

COid Stream(uint32_t g, uint32_t p, uint32_t t)
{
    return COid(std::vector<uint32_t>{g, p, t, 1});
}

class NmosTagDispatchTest : public NmosFixture {
protected:
    void Transmitter()
    {
        MakeUnit(2);
        MakeStreamRows(true);
        Var("videoencodeState", "1", COid(1));
        Var("videoencodeState", "1", COid(2));
        Var("audioencodeStatus", "1", ONE);
        BuildAndStart();
        Drain();
    }
    void Receiver()
    {
        MakeUnit(1);
        MakeStreamRows(false);
        Var("videodecodeState", "1", ONE);
        Var("st2110inputaudioSampleRate", "3", ONE);
        Var("audiodecodeStatus", "1", ONE);
        BuildAndStart();
        Drain();
    }
    // A change of a followed variable, as the engine brings it.
    Lines Change(const std::string& label, const std::string& value, const COid& inst)
    {
        Set(label, value, inst);
        return Drain();
    }
    std::string Tag(const std::string& label, const std::string& tag)
    {
        auto pick = [&](const auto& records) -> std::string {
            const auto found = records.find(label);
            if (found == records.end() || !found->second.tags.count(tag))
                return "?";
            const auto& texts = found->second.tags.at(tag);
            return texts.size() == 1 ? texts.front() : "?";
        };
        for (const std::string& value :
             {pick(node->GetConfigurator().GetVideoSenders()), pick(node->GetConfigurator().GetAudioSenders()),
              pick(node->GetConfigurator().GetAncSenders()), pick(node->GetConfigurator().GetVideoReceivers()),
              pick(node->GetConfigurator().GetAudioReceivers()), pick(node->GetConfigurator().GetAncReceivers())})
            if (value != "?")
                return value;
        return "?";
    }
};

TEST_F(NmosTagDispatchTest, ATransmittersVariablesReachTheSendersTheyAreBoundTo)
{
    Transmitter();
    // The stream mode publishes a video sender twice, tags then transport.
    EXPECT_EQ(Change("ipmxoutputStreamMode", "1", Stream(1, 1, 1)),
              (Lines{"UpdateVideoSender 2 Video_sender.1 true false", "UpdateVideoSender 2 Video_sender.1 false true"}));
    EXPECT_EQ(Tag("Video_sender.1", "streamMode"), "1");
    EXPECT_EQ(Change("ipmxoutputStreamMode", "1", Stream(2, 1, 2)),
              Lines{"UpdateAudioSender 2 Audio_sender.2 true false"});
    EXPECT_EQ(Change("ipmxoutputStreamMode", "1", Stream(1, 1, 3)), Lines{"UpdateAncSender 2 Anc_sender.1 true"});
    EXPECT_EQ(Tag("Anc_sender.1", "streamMode"), "1");
    // Only the path-1 rows are followed for stream tags.
    EXPECT_EQ(Change("ipmxoutputStreamMode", "1", Stream(1, 2, 1)), Lines{});

    // Video and audio tags on every instance, each to its bound sender.
    EXPECT_EQ(Change("videoencodeState", "3", COid(2)), Lines{"UpdateVideoSender 2 Video_sender.2 true false"});
    EXPECT_EQ(Tag("Video_sender.2", "videoCodecState"), "3");
    EXPECT_EQ(Tag("Video_sender.1", "videoCodecState"), "1");
    EXPECT_EQ(Change("audioencodeStatus", "2", ONE), Lines{"UpdateAudioSender 2 Audio_sender.2 true false"});
    EXPECT_EQ(Tag("Audio_sender.2", "audioCodecStatus"), "2");

    // The receiver's labels are not followed on a transmitter.
    Var("videodecodeState", "2", ONE);
    Var("ipmxinputStreamMode", "1", Stream(1, 1, 1));
    EXPECT_EQ(Drain(), Lines{});

    // A stream instance of no stream type changes nothing.
    node->UpdateStreamTag("ipmxoutputStreamMode", Stream(1, 1, 4), "2", TAG_STREAM_MODE);
    EXPECT_EQ(Take(), Lines{});
    EXPECT_EQ(Tag("Video_sender.1", "streamMode"), "1");
}

TEST_F(NmosTagDispatchTest, AReceiversVariablesReachTheirReceivers)
{
    Receiver();
    // A video tag reaches the bound IP group 1 receiver and the one of IP group 2.
    EXPECT_EQ(Change("videodecodeState", "2", ONE), (Lines{"UpdateVideoReceiver 2 Video_receiver.1 true false",
                                                           "UpdateVideoReceiver 2 Video_receiver.2 true false"}));
    EXPECT_EQ(Tag("Video_receiver.1", "videoCodecState"), "2");
    EXPECT_EQ(Tag("Video_receiver.2", "videoCodecState"), "2");
    // A stream tag only its bound receiver (after the leg change of the row).
    EXPECT_EQ(Change("ipmxinputState", "2", Stream(1, 1, 1)),
              (Lines{"UpdateVideoReceiver 2 Video_receiver.1 false false",
                     "UpdateVideoReceiver 2 Video_receiver.1 true false"}));
    EXPECT_EQ(Tag("Video_receiver.1", "streamState"), "2");
    EXPECT_EQ(Tag("Video_receiver.2", "streamState"), "1");
    EXPECT_EQ(Change("ipmxinputStreamMode", "1", Stream(2, 1, 1)),
              (Lines{"UpdateVideoReceiver 2 Video_receiver.2 true false",
                     "UpdateVideoReceiver 2 Video_receiver.2 false true"}));

    // An audio variable bound to both audio receivers sets both, in binding
    // order; the decoder's status only the IP group 2 one.
    EXPECT_EQ(Change("st2110inputaudioSampleRate", "5", ONE),
              (Lines{"UpdateAudioReceiver 2 Audio_receiver.1 true false",
                     "UpdateAudioReceiver 2 Audio_receiver.2 true false"}));
    EXPECT_EQ(Tag("Audio_receiver.1", "audioStreamSampleRate"), "5");
    EXPECT_EQ(Tag("Audio_receiver.2", "audioStreamSampleRate"), "5");
    EXPECT_EQ(Change("audiodecodeStatus", "2", ONE), Lines{"UpdateAudioReceiver 2 Audio_receiver.2 true false"});
    EXPECT_EQ(Tag("Audio_receiver.2", "audioCodecStatus"), "2");
    EXPECT_EQ(Tag("Audio_receiver.1", "audioCodecStatus"), "1");

    // The transmitter's labels are not followed on a receiver.
    Var("videoencodeState", "2", ONE);
    EXPECT_EQ(Drain(), Lines{});
}

} // namespace
