/*
 * Exercises the functors that turn a condition's new value into a log message and a transition,
 * and those that answer a display name. Run() looks a functor up by name in the process-wide
 * registry and executes it on the fixture's own engine, and the tests inspect the returned value.
 * Some builders also store their text in the "Syscond" list, which therefore has to be created in
 * SetUp() before any of them runs; Syscond() reads it back.
 */
#include "core/CondMsgBuilders.h"

#include "TempRoot.h"
#include "TestEngine.h"
#include "trm/TrmFunctor.h"

#include <gtest/gtest.h>

namespace {

// Builds the three arguments a message builder works from. The instance is passed as dotted text
// such as ".2.2.3.1", because some builders choose their wording by its parts.
TRM::CParam Args(const std::string& newVal, const std::string& label, const std::string& inst)
{
    TRM::CParam args;
    args["newVal"] = newVal;
    args["label"] = label;
    args["inst"] = inst;
    return args;
}

class CondMsgBuildersTest : public ::testing::Test {
protected:
    // The framework server keeps the condition names in this list.
    void SetUp() override { engine->CreateList("Syscond", TRM::COid(0), nullptr); }

    TRM::CRet Run(const std::string& name, const TRM::CParam& args)
    {
        // An unknown name records a test failure but does not stop the test, so a failed result is
        // returned instead of calling through an empty functor.
        auto functor = TRM::CTrmFunctorRegistry::Create(name);
        EXPECT_TRUE(functor) << name;
        return functor ? functor->Execute(args, *engine) : TRM::CRet::Fail("no functor");
    }
    // The display text written for a condition instance.
    std::string Syscond(const std::string& label, const std::string& inst)
    {
        // The row's key is the label converted to an object identifier followed by the instance,
        // so ".1" and ".2" of the same condition keep separate texts.
        return engine.Read("syscondName" + TRM::COid::Format("v", label).OidStr() + inst);
    }
    // Declared before the engine so that it is set up first and removed last.
    TestSupport::TempRoot root;
    TestSupport::TestEngine engine;
};

TEST_F(CondMsgBuildersTest, BuildersGiveTheirTextsAndTransitions)
{
    // The instance selects the wording where one condition covers several streams. For the
    // encoder, .1 is JPEG XS and .2 is H.26x. For the IPMX input the first number tells JPEG XS
    // (1) from VCU (2), and the third tells video (1), audio (2) and data (3), so .2.1.2.1 reads
    // "VCU Audio".
    const struct {
        const char* label;
        const char* inst;
        const char* clear;
        const char* raised;
    } cases[] = {
        {"hdmiinputConnectionErrCond", ".1", "HDMI Input Connection OK", "HDMI Input Connection Error"},
        {"hdmioutputConnectionErrCond", ".1", "HDMI Output Connection OK", "HDMI Output Connection Error"},
        {"videodecodeNotDecodingCond", ".1", "Video Decoding", "Video Not Decoding"},
        {"videoencodeNotEncodingCond", ".1", "JPEG XS Video Encoding", "JPEG XS Video Not Encoding"},
        {"videoencodeNotEncodingCond", ".2", "H.26x Video Encoding", "H.26x Video Not Encoding"},
        {"ipmxinputContinuityErrorCond", ".1.1.1.1", "JPEG XS Video Input RTP Continuity Good",
         "JPEG XS Video Input RTP Continuity Bad"},
        {"ipmxinputContinuityErrorCond", ".2.1.2.1", "VCU Audio Input RTP Continuity Good",
         "VCU Audio Input RTP Continuity Bad"},
        {"ipmxinputContinuityErrorCond", ".2.2.3.1", "VCU Data Input RTP Continuity Good",
         "VCU Data Input RTP Continuity Bad"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("quorlin.logmsg.") + c.label;
        // New value 1 means the condition is clear and gives transition 2; new value 2 means it is
        // raised and gives transition 3.
        TRM::CRet clear = Run(name, Args("1", c.label, c.inst));
        ASSERT_TRUE(clear.IsSuccess()) << name;
        EXPECT_EQ(clear.GetValue()["msg"].ToString(""), c.clear);
        EXPECT_EQ(clear.GetValue()["transition"].ToInt32(0), 2);
        TRM::CRet raised = Run(name, Args("2", c.label, c.inst));
        ASSERT_TRUE(raised.IsSuccess()) << name;
        EXPECT_EQ(raised.GetValue()["msg"].ToString(""), c.raised);
        EXPECT_EQ(raised.GetValue()["transition"].ToInt32(0), 3);
        // Covers numbers on both sides of the valid pair as well as text that is no number. Each
        // must fail without a "msg" member, so that a caller cannot log a half-built message.
        for (const char* other : {"0", "abc", "3", ""}) {
            TRM::CRet bad = Run(name, Args(other, c.label, c.inst));
            EXPECT_FALSE(bad.IsSuccess()) << name << " " << other;
            EXPECT_FALSE(bad.GetValue().HasMember("msg"));
        }
    }
}

TEST_F(CondMsgBuildersTest, IpmxAndEncodeBuildersRecordTheConditionName)
{
    Run("quorlin.logmsg.ipmxinputContinuityErrorCond", Args("2", "ipmxinputContinuityErrorCond", ".2.2.3.1"));
    EXPECT_EQ(Syscond("ipmxinputContinuityErrorCond", ".2.2.3.1"), "VCU Data Input RTP Continuity Bad");
    Run("quorlin.logmsg.videoencodeNotEncodingCond", Args("1", "videoencodeNotEncodingCond", ".2"));
    EXPECT_EQ(Syscond("videoencodeNotEncodingCond", ".2"), "H.26x Video Encoding");
    // A value that is no condition writes nothing.
    Run("quorlin.logmsg.videoencodeNotEncodingCond", Args("0", "videoencodeNotEncodingCond", ".1"));
    // The earlier call wrote instance .2, so an empty text here also shows that it did not spill
    // over into .1.
    EXPECT_EQ(Syscond("videoencodeNotEncodingCond", ".1"), "");
}

TEST_F(CondMsgBuildersTest, InstanceFunctorsAnswerTheirDisplayNames)
{
    const struct {
        const char* name;
        const char* display;
    } cases[] = {
        {"quorlin.hdmiinput", "Hdmi Input"},     {"quorlin.hdmioutput", "Hdmi Output"},
        {"quorlin.videodecode", "Video Decode"}, {"quorlin.videoencode", "Video Encode"},
        {"quorlin.ipmxinput", "Ipmx Input"},
    };
    for (const auto& c : cases) {
        // These functors need no arguments; the answer depends on the registered name alone.
        TRM::CRet ret = Run(c.name, TRM::CParam());
        EXPECT_TRUE(ret.IsSuccess());
        EXPECT_EQ(ret.GetValue().ToString(""), c.display);
    }
}

TEST_F(CondMsgBuildersTest, ASecondCreatorUnderAKnownNameIsIgnored)
{
    // Constructing a creator registers it under the given name. That name is already taken, so the
    // lookup must still answer "Hdmi Input" and not the "Video Decode" of the late one.
    TRM::CTrmFunctorCreator<VideoDecodeInstFunctor> late("quorlin.hdmiinput");
    EXPECT_EQ(Run("quorlin.hdmiinput", TRM::CParam()).GetValue().ToString(""), "Hdmi Input");
}

} // namespace
