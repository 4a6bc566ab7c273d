// The supervision of the Dante service on the controller's private thread:
// whether the service is needed, the receive component's enable, the input
// clock, the configuration file and the stop after the idle periods. The
// service is the fixture's stand-in of the init script.

#include "AudioFixture.h"

#include "TestEngine.h"
#include "trm/Param.h"

namespace {

using namespace AudioTest;
using Commands_t = std::vector<std::string>;

class DanteSupervision : public AudioFixture {
protected:
    TRM::CParam ConfigFile() const
    {
        TRM::CParam config;
        EXPECT_TRUE(config.Deserialize(server->Root().Read(DanteDep::CONFIG_FILE)));
        return config;
    }
    std::string Prefix() const { return ConfigFile()["product"]["devicePrefix"].ToString(); }
    std::string Interface() const { return ConfigFile()["network"]["interfaces"][0].ToString(); }
    // A commit of the shared schedule (and any status pass the clock made
    // due), with the supervision run it queued.
    void Commit()
    {
        const uint64_t before = controller->GetDanteSchedule().Runs();
        EXPECT_GE(Run(false), 1u);
        WaitDanteRuns(before + 1);
    }
};

TEST_F(DanteSupervision, StartUpWithoutDanteWritesTheFileAndStartsNothing)
{
    TestSupport::LogCapture depLog("qrl.DanteDep");
    Build(1);
    EXPECT_EQ(Read("danteaudioinputEnableStatus"), "2");
    EXPECT_TRUE(depLog.Lines().empty()) << "no stop refused: " << depLog.Lines().front();
    EXPECT_EQ(Prefix(), "DEP") << "the stored default";
    EXPECT_EQ(Interface(), "eth0");
    EXPECT_EQ(DanteCommands(), Commands_t{}) << "a stop of a service never started runs nothing";
    EXPECT_EQ(WritesTo(0x90770), std::vector<unsigned>{48000 * 512});
    EXPECT_EQ(controller->GetDanteSchedule().Pending(), 0u) << "no idle period";
    EXPECT_FALSE(IdlePeriod());
}

TEST_F(DanteSupervision, AnEnabledSendStartsTheServiceWithoutTheReceiveComponent)
{
    Build(1, {{"danteaudiooutputEnable", "1"}});
    EXPECT_EQ(Read("danteaudioinputEnableStatus"), "2");
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "start"}));
    EXPECT_EQ(controller->GetDanteSchedule().Pending(), 0u) << "needed: nothing counts";
}

TEST_F(DanteSupervision, DanteSelectedWhileTheOutputsAreOffIsNotNeeded)
{
    Build(2);
    TestSupport::Follower status(server->Engine(), "danteaudioinputEnableStatus");
    Set("outputState", "2");
    Run();
    Set("inputselectionAudioSource", "2");
    Run();
    EXPECT_EQ(status.Values(), Commands_t{}) << "stays 2";
    EXPECT_EQ(DanteCommands(), Commands_t{});

    // The outputs on: needed now, the receive component is enabled.
    Set("outputState", "1");
    Run();
    EXPECT_EQ(status.Values(), Commands_t{"1"});
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "start"}));

    // Already running and started here: left alone.
    Set("danteaudioinputSampleRate", "5");
    Run();
    EXPECT_EQ(DanteCommands(), Commands_t{"check"});
    EXPECT_EQ(WritesTo(0x90770).back(), 96000u * 512);
}

TEST_F(DanteSupervision, AnUnneededServiceStopsAfter1801IdlePeriods)
{
    Build(1, {{"inputselectionAudioSource", "2"}});
    EXPECT_EQ(Read("danteaudioinputEnableStatus"), "1");
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "start"}));

    // Not needed any more: that run is the first idle period.
    Set("inputselectionAudioSource", "4");
    Commit();
    EXPECT_EQ(Read("danteaudioinputEnableStatus"), "2");
    unsigned periods = 1;
    for (; periods < 900; ++periods)
        ASSERT_TRUE(IdlePeriod()) << periods;
    // A commit without a Dante change counts on; it does not start over.
    Set("hdmioutputAudioVolumeControl", "50");
    Commit();
    ++periods;
    for (; periods < AudioController::DANTE_IDLE_LIMIT; ++periods)
        ASSERT_TRUE(IdlePeriod()) << periods;
    EXPECT_EQ(DanteCommands(), Commands_t{}) << "still running after 1800";
    ASSERT_TRUE(IdlePeriod());
    EXPECT_EQ(DanteCommands(), Commands_t{"stop"});
    EXPECT_FALSE(serviceRunning);
    EXPECT_FALSE(IdlePeriod()) << "stopped: nothing queued";
    EXPECT_FALSE(IdlePeriod());
    EXPECT_EQ(DanteCommands(), Commands_t{});

    // Needed again: started again.
    Set("inputselectionAudioSource", "2");
    Commit();
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "start"}));
}

TEST_F(DanteSupervision, ANewDeviceConfigurationWhileNeededRestartsTheRunningService)
{
    Build(1, {{"inputselectionAudioSource", "2"}});
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "start"}));
    ASSERT_TRUE(Write("dantedeviceNic", "3"));
    Run();
    EXPECT_EQ(Interface(), "eth2");
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "stop", "start"}));
    ASSERT_TRUE(Write("dantedevicePrefix", "ABC"));
    Run();
    EXPECT_EQ(Prefix(), "ABC");
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "stop", "start"}));

    // Rewritten while not needed: stopped at once, and again after the idle
    // periods (refused then: it is stopped already).
    Set("inputselectionAudioSource", "1");
    Run();
    ASSERT_TRUE(Write("dantedevicePrefix", "XYZ"));
    Run();
    EXPECT_EQ(Prefix(), "XYZ");
    EXPECT_EQ(DanteCommands(), Commands_t{"stop"});
    EXPECT_EQ(controller->GetDanteSchedule().Pending(), 1u) << "the idle periods still count";
}

TEST_F(DanteSupervision, NothingOfTheControllerRunsAfterItIsGone)
{
    Build(1, {{"inputselectionAudioSource", "2"}});
    EXPECT_EQ(DanteCommands(), (Commands_t{"check", "start"}));
    Set("inputselectionAudioSource", "4");
    Run();
    ASSERT_TRUE(IdlePeriod());
    // An idle period and a commit are queued, a notification is on its way.
    Set("hdmioutputAudioVolumeControl", "9");
    ASSERT_EQ(schedule.Pending(), 2u);
    controller.reset();
    Set("inputselectionAudioSource", "2");
    server->Txn({COp("analogaudioOutputVolumeControl", COid(1), "7")});
    clock.Advance(10 * AudioController::DANTE_IDLE_PERIOD_MS);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(DanteCommands(), Commands_t{});
    EXPECT_TRUE(serviceRunning) << "the service is left as it was";
}

} // namespace
