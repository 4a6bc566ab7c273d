// The input controller's threads meeting: the status task on a schedule
// thread of its own (machine clock) while the engine's thread commits
// transactions and decoded-chroma notifications (each commit cancels and
// re-arms the task), and the controller destroyed while the task runs.

#include "InputControllerFixture.h"

#include "WaitFor.h"
#include "trm/DbThread.h"

#include <atomic>
#include <string>

namespace {

using namespace ControlTest;

class InputControllerTsanTest : public InputControllerFixture {};

TEST_F(InputControllerTsanTest, CommitsOnTheEngineThreadMeetTheStatusTask)
{
    MakeUnit(1);
    ZQ::CSchedule shared;
    TRM::CDbThread worker(server->Engine(), "TestShared", ZQ::CThread::Body(&shared, &ZQ::CSchedule::ProcessSchedule));
    ASSERT_TRUE(worker.Run());
    Build(shared);
    const uint64_t start = shared.Runs();
    for (unsigned i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i % 2 + 1);
        ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), n),
                         COp("inputSelectionManualSwitchover", COid(0), "1"),
                         COp("inputselectionPrimary", COid(0), std::to_string(i % 4 + 1))}));
        server->Set("videodecodeNativeChromaFormat", COid(1), std::to_string(i % 3 + 2));
        server->Set("hdmiinputConnectionStatus", COid(1), n);
    }
    // Forty switch-overs from the primary: the primary again.
    EXPECT_EQ(Read("inputSelectionActive.0"), "1");
    EXPECT_TRUE(TestSupport::WaitFor([&] { return shared.Runs() > start + 3; }, 20000));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Read("inputselectionActiveSrc.0") == "4"; }, 20000));
    controller.reset();
    EXPECT_EQ(shared.Pending(), 0u);
}

} // namespace
