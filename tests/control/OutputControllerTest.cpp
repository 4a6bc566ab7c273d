// The output controller in process: which source decides the published
// output format, what a followed change leads to, the endpoints it builds
// and the flow and reset hooks it relays.

#include "control/OutputController.h"
#include "endpoints/HdmiOutput.h"

#include "OutputFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ControlTest::OutputFixture;
using ControlTest::Recorder;
using ControlTest::Values;
using Strings = std::vector<std::string>;

const Strings PUBLISHED = {"outputVideoFormat", "outputVideoTimingStandard", "outputVideoChromaFormat",
                           "outputVideoColorDepth", "hdmioutputVideoFormat"};

class OutputControllerTest : public OutputFixture {
protected:
    void TearDown() override { controller.reset(); }
    void Build()
    {
        controller.reset(new OutputController(server->Server(), schedule, ip, board->mipi, board->lt9611uxc, board->lt86121ex, dante));
        server->Engine().Flush();
    }
    // The five published values: format, timing, chroma, depth, HDMI format.
    Strings Published()
    {
        Strings values;
        for (const auto& label : PUBLISHED)
            values.push_back(Read(label + (label == "hdmioutputVideoFormat" ? ".1" : ".0")));
        return values;
    }

    std::unique_ptr<OutputController> controller;
};

const Values HDMI_1080P = {{"inputselectionActiveSrc", "1"},   {"hdmiinputVideoFormat", "16"},
                           {"hdmiinputVideoTimingStandard", "1"}, {"hdmiinputVideoChromaFormat", "1"},
                           {"hdmiinputVideoBitDepth", "2"}};
const Values DECODER = {{"videowallVideoOutputFormat", "34"},
                        {"videodecodeOutputTimingStandard", "2"},
                        {"videodecodeOutputChromaFormat", "2"},
                        {"videodecodeOutputColorDepth", "1"}};

Values Join(Values a, const Values& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(OutputControllerTest, TheActiveSourceAndTheTestPatternDecideTheFormat)
{
    const struct {
        const char* name;
        unsigned unitMode;
        Values atStart; // before the controller is built
        Values later;   // then, each run as followed
        Strings expected;
    } cases[] = {
        {"decoder test pattern keeps the timing", 1, HDMI_1080P,
         {{"testmodedecodeVideoFormat", "63"},
          {"testmodedecodeVideoChromaFormat", "4"},
          {"testmodedecodeVideoColorDepth", "3"},
          {"testmodedecodeEnable", "1"}},
         {"63", "1", "4", "3", "63"}},
        {"a transmitter has no test pattern", 2,
         Join(HDMI_1080P, {{"testmodedecodeEnable", "1"}, {"testmodedecodeVideoFormat", "63"}}), {},
         {"16", "1", "1", "2", "16"}},
        {"HDMI input", 1, HDMI_1080P, {}, {"16", "1", "1", "2", "16"}},
        {"USB-C input", 2, Join(HDMI_1080P, {{"inputselectionActiveSrc", "2"}}), {}, {"16", "1", "1", "2", "16"}},
        {"HDMI input without chroma and depth: the active video's", 1,
         Join(HDMI_1080P, {{"hdmiinputVideoChromaFormat", "0"},
                           {"hdmiinputVideoBitDepth", "0"},
                           {"inputselectionActiveVideoChromaFormat", "4"},
                           {"inputselectionActiveVideoColorDepth", "3"}}),
         {},
         {"16", "1", "4", "3", "16"}},
        {"HDMI input with only the depth 0: 0 published", 2,
         Join(HDMI_1080P, {{"hdmiinputVideoBitDepth", "0"},
                           {"inputselectionActiveVideoChromaFormat", "4"},
                           {"inputselectionActiveVideoColorDepth", "3"}}),
         {},
         {"16", "1", "1", "0", "16"}},
        {"network input on a receiver", 1, Join(DECODER, {{"inputselectionActiveSrc", "3"}}), {},
         {"34", "2", "2", "1", "34"}},
        {"network input on a transmitter", 2, Join(DECODER, {{"inputselectionActiveSrc", "3"}}), {},
         {"34", "2", "2", "1", "34"}},
        {"a switch from HDMI to the network input", 1, Join(HDMI_1080P, DECODER),
         {{"inputselectionActiveSrc", "3"}},
         {"34", "2", "2", "1", "34"}},
        {"no source: the values of construction", 1, {{"inputselectionActiveSrc", "0"}}, {}, {"60", "0", "3", "3", "60"}},
        {"test generator: the previous values", 1, HDMI_1080P,
         {{"inputselectionActiveSrc", "4"}, {"hdmiinputVideoFormat", "63"}, {"inputselectionActiveVideoColorDepth", "1"}},
         {"16", "1", "1", "2", "16"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeUnit(c.unitMode, c.atStart);
        Build();
        for (const auto& v : c.later) {
            Set({v});
            Run();
        }
        EXPECT_EQ(Published(), c.expected);
        controller.reset();
    }
}

TEST_F(OutputControllerTest, EveryRunPublishesTheFiveInOrderAndTheFirstBeforeTheOutputs)
{
    MakeUnit(1, HDMI_1080P);
    Recorder recorder(server->Engine(), PUBLISHED);
    Build();
    // At construction, before any task ran: the HDMI output found the format
    // when it was built.
    EXPECT_EQ(recorder.Take(), (Strings{"outputVideoFormat=16", "outputVideoTimingStandard=1",
                                        "outputVideoChromaFormat=1", "outputVideoColorDepth=2",
                                        "hdmioutputVideoFormat=16"}));
    EXPECT_EQ(Read("hdmioutputVideoFormat.1"), "16");

    // A run that changes one value writes all five (unchanged texts do not
    // notify), in order.
    Set({{"hdmiinputVideoFormat", "63"}});
    Run();
    EXPECT_EQ(recorder.Take(), (Strings{"outputVideoFormat=63", "hdmioutputVideoFormat=63"}));
    Set({{"hdmiinputVideoChromaFormat", "4"}, {"hdmiinputVideoFormat", "16"}});
    Run();
    EXPECT_EQ(recorder.Take(), (Strings{"outputVideoFormat=16", "outputVideoChromaFormat=4", "hdmioutputVideoFormat=16"}));
}

TEST_F(OutputControllerTest, FollowedChangesPostARunOnlyWhereTheyMatter)
{
    MakeUnit(1, Join(DECODER, {{"inputselectionActiveSrc", "3"}}));
    Build();
    Run(); // the outputs' first commits
    Recorder recorder(server->Engine(), PUBLISHED);

    // The HDMI input's format while the network input is active: a run that
    // finds nothing changed.
    Set({{"hdmiinputVideoFormat", "16"}});
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_EQ(Published(), (Strings{"34", "2", "2", "1", "34"}));

    // The HDMI input's timing: stored whatever the source, then the run
    // reads the decoder's timing again.
    Set({{"videodecodeOutputTimingStandard", "5"}});
    Run();
    EXPECT_EQ(Read("outputVideoTimingStandard.0"), "5");
    server->Engine().UpdateVar("videodecodeOutputTimingStandard", TRM::COid(1), "3", false, TRM::CParam(), false);
    Set({{"hdmiinputVideoTimingStandard", "1"}});
    Run();
    EXPECT_EQ(Read("outputVideoTimingStandard.0"), "3");

    // Test-pattern values while the pattern is off: dropped, nothing posted.
    recorder.Take();
    Set({{"testmodedecodeVideoFormat", "63"}});
    EXPECT_EQ(schedule.RunDue(), 0u);

    // Several posts before the schedule runs: one run does the work.
    Set({{"videowallVideoOutputFormat", "16"}, {"videodecodeOutputChromaFormat", "4"}});
    Run();
    EXPECT_EQ(recorder.Take(), (Strings{"outputVideoFormat=16", "outputVideoChromaFormat=4", "hdmioutputVideoFormat=16"}));
}

TEST_F(OutputControllerTest, ATransmitterFollowsNeitherTestModeNorWallNorDecoder)
{
    MakeUnit(2, HDMI_1080P);
    Build();
    Set({{"testmodedecodeEnable", "1"}, {"testmodedecodeVideoFormat", "63"}, {"inputselectionActiveSrc", "3"}});
    Run();
    // The source moved to 3: the run reads the wall and decoder (none yet).
    EXPECT_EQ(Published(), (Strings{"0", "0", "0", "0", "0"}));
    Set(DECODER);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(Read("outputVideoFormat.0"), "0");
}

TEST_F(OutputControllerTest, BuildsEveryOutputInBothModesAndServesNoFlow)
{
    for (unsigned unitMode : {1u, 2u}) {
        SCOPED_TRACE(unitMode);
        MakeUnit(unitMode);
        Build();
        // The IPMX outputs' rows, the NDI table, the HDMI and Dante outputs' groups.
        EXPECT_EQ(Read("ipmxoutputDestinationIpAddress.1.1.1.1"), "239.192.1.1");
        EXPECT_EQ(Read("ipmxoutputDestinationIpAddress.2.1.1.1"), "239.193.1.1");
        EXPECT_EQ(Read("outputVideoMode.0"), "0");
        EXPECT_EQ(Read("outputVideoModeTimeout.0"), "1");
        Run(2000);
        EXPECT_NE(Read("hdmioutputConnectionStatus.1"), "");
        EXPECT_NE(Read("danteaudiooutputActiveStatus.1"), "");

        FlowReceiver_t receiver;
        receiver.pictureFunctor = ZQ::CFunctor<void(const Dlv::Picture&)>([](const Dlv::Picture&) {});
        const FlowReceiver_t before = receiver;
        EXPECT_FALSE(controller->GetFlow(OUTPUT_TYPE_SOFTWARE_TEST, 0, receiver));
        EXPECT_FALSE(controller->GetFlow(static_cast<OutputType_e>(1), 0, receiver));
        EXPECT_FALSE(controller->GetFlow(OUTPUT_TYPE_SOFTWARE_TEST, 5, receiver));
        EXPECT_TRUE(receiver.pictureFunctor == before.pictureFunctor);
        controller.reset();
        // Its group and every output's are left without a handler.
        Set({{"hdmiinputVideoFormat", "16"}});
        EXPECT_EQ(schedule.RunDue(), 0u);
        clock.Advance(10000);
        EXPECT_EQ(schedule.RunDue(), 0u);
        DropBoard();
    }
}

} // namespace
