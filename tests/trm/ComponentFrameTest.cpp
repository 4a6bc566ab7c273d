// The frame every owning component follows: ExecuteOp keeps the new setting
// and notes a change; the committed event schedules one CommitConfig while a
// change waits. And the engine-bound thread that runs such schedules.

#include "EngineFixture.h"

#include "trm/DbThread.h"

#include "LogCapture.h"

#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <map>

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;

class EncodeComponent : public TRM::ITrmHandler {
public:
    EncodeComponent(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule) : m_Engine(engine), m_Schedule(schedule)
    {
        m_Engine.CreateGroup("TestModeEncode", COid(1), this);
        m_Engine.RegTrmEventHandler(this);
    }
    ~EncodeComponent() override
    {
        m_Engine.UnregHandler(this);
        m_Commit.Cancel();
    }

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string& setting = m_Settings[op.GetLabel()];
        if (setting != op.GetValueText()) {
            setting = op.GetValueText();
            m_Changed = true;
        }
        op.MarkExecuted();
    }
    void HandleTrmEvent(TrmEvent_e event) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (event == TRM_EVENT_TXN_COMMITTED && m_Changed && !m_Commit.IsPending())
            m_Commit = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &EncodeComponent::CommitConfig), 0, false);
    }
    void CommitConfig()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Changed = false;
        m_Applied = m_Settings;
        ++m_Commits;
    }

    bool Changed() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Changed;
    }
    int Commits() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Commits;
    }
    std::string Applied(const std::string& label) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Applied.find(label);
        return it == m_Applied.end() ? "" : it->second;
    }

private:
    TRM::CServerDataEngine& m_Engine;
    ZQ::CSchedule& m_Schedule;
    mutable std::mutex m_Lock;
    std::map<std::string, std::string> m_Settings{{"testmodeencodeEnable", "0"}};
    std::map<std::string, std::string> m_Applied;
    bool m_Changed = false;
    int m_Commits = 0;
    ZQ::CSchedule::CEvent m_Commit;
};

TEST_F(EngineTest, ComponentCommitsOncePerPendingChange)
{
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule(&clock);
    EncodeComponent encode(*engine, schedule);

    // The committed event without a pending change schedules nothing.
    ASSERT_TRUE(Txn({COp("testmodeencodeEnable", COid(1), "0")}));
    EXPECT_FALSE(encode.Changed());
    EXPECT_EQ(schedule.Pending(), 0u);

    // A change, then the same value again in the same transaction.
    ASSERT_TRUE(Txn({COp("testmodeencodePattern", COid(1), "bars"), COp("testmodeencodePattern", COid(1), "bars")}));
    EXPECT_TRUE(encode.Changed());
    EXPECT_EQ(schedule.Pending(), 1u);
    // The same value once more before the commit: the change still waits, one commit.
    ASSERT_TRUE(Txn({COp("testmodeencodePattern", COid(1), "bars")}));
    EXPECT_TRUE(encode.Changed());
    EXPECT_EQ(schedule.Pending(), 1u);

    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(encode.Commits(), 1);
    EXPECT_EQ(encode.Applied("testmodeencodePattern"), "bars");
    EXPECT_FALSE(encode.Changed());

    ASSERT_TRUE(Txn({COp("testmodeencodePattern", COid(1), "bars")}));
    EXPECT_EQ(schedule.Pending(), 0u);
    EXPECT_EQ(Get("testmodeencodePattern", COid(1)), "bars");
}

TEST_F(EngineTest, DbThreadIsAttachedForItsWholeRun)
{
    LogLevel level("trm.engine", log4cpp::Priority::DEBUG);
    TestSupport::LogCapture log("trm.engine");
    ZQ::CSchedule schedule;
    std::atomic<bool> ran{false};
    {
        TRM::CDbThread worker(*engine, "TestDb", ZQ::CThread::Body(&schedule, &ZQ::CSchedule::ProcessSchedule));
        ASSERT_TRUE(worker.Run());
        schedule.AddEvent(
            [&] {
                engine->UpdateVar("unitStatus", COid(0), "7");
                ran = true;
            },
            0, false);
        for (int i = 0; i < 20000 && !ran; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(ran);
        // Destroyed while it runs: the destructor ends it, OnStop still detaches.
    }
    EXPECT_EQ(log.Count("thread attached (1 attached)"), 1u);
    EXPECT_EQ(log.Count("thread detached (0 attached)"), 1u);
    EXPECT_EQ(log.Count("not attached"), 0u);
    EXPECT_EQ(Get("unitStatus"), "7");

    // A plain thread works too; it is only noted.
    std::thread plain([&] { engine->UpdateVar("unitStatus", COid(0), "8"); });
    plain.join();
    EXPECT_EQ(log.Count("UpdateVar from a thread that is not attached to the engine"), 1u);
    EXPECT_EQ(Get("unitStatus"), "8");
}

} // namespace
} // namespace TrmTest
