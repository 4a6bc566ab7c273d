/*
 * Checks how commands run on the simulated board and on the real one. Under Sim a command is
 * recorded in the journal and answered by a handler, or by 0 without one; under Board it is
 * executed as a child process and not recorded. Backend, handlers and journal are shared by the
 * whole process, so the fixture resets them around each test.
 */
#include "sys/Backend.h"
#include "sys/CommandRunner.h"

#include <gtest/gtest.h>

#include <future>

namespace {

class CommandRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The journal checks count entries exactly, so leftovers of an earlier test would break
        // them.
        Sys::CommandRunner::ClearJournal();
        Sys::CommandRunner::SetSimHandler(nullptr);
    }
    void TearDown() override
    {
        // Sim is the state to leave behind: a later test that runs "reboot" without choosing a
        // backend must not execute it.
        Sys::SetBackend(Sys::Backend::Sim);
        Sys::CommandRunner::SetSimHandler(nullptr);
        Sys::CommandRunner::ClearJournal();
    }
};

TEST_F(CommandRunnerTest, SimulatedBoardRecordsInsteadOfRunning)
{
    Sys::SetBackend(Sys::Backend::Sim);
    EXPECT_EQ(Sys::CommandRunner::Run({"reboot"}), 0);
    EXPECT_EQ(Sys::CommandRunner::Run({"rtcwake", "-m", "off", "-s", "30"}), 0);
    const auto journal = Sys::CommandRunner::Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0], (Sys::Argv{"reboot"}));
    EXPECT_EQ(journal[1], (Sys::Argv{"rtcwake", "-m", "off", "-s", "30"}));
}

TEST_F(CommandRunnerTest, SimHandlerAnswersStatusAndOutput)
{
    Sys::SetBackend(Sys::Backend::Sim);
    Sys::CommandRunner::SetSimHandler([](const Sys::Argv& argv, std::string& out) {
        out = "answer of " + argv[0];
        // 32 is an arbitrary nonzero status here that shows the handler's result reaching the
        // caller unchanged; "sync" takes the other branch and gives 0.
        return argv[0] == "mount" ? 32 : 0;
    });
    std::string out;
    EXPECT_EQ(Sys::CommandRunner::Run({"mount", "/dev/mmcblk0p2", "/media/bootconf/"}, out), 32);
    EXPECT_EQ(out, "answer of mount");
    EXPECT_EQ(Sys::CommandRunner::Run({"sync"}), 0);
}

TEST_F(CommandRunnerTest, AProgramsOwnAnswerComesBeforeTheCatchAll)
{
    Sys::SetBackend(Sys::Backend::Sim);
    Sys::CommandRunner::SetSimHandler([](const Sys::Argv&, std::string& out) {
        out = "catch-all";
        return 5;
    });
    Sys::CommandRunner::SetSimAnswer("/etc/init.d/svc", [](const Sys::Argv& argv, std::string& out) {
        out = "svc " + argv[1];
        return argv[1] == "check" ? 1 : 0;
    });
    std::string out;
    EXPECT_EQ(Sys::CommandRunner::Run({"/etc/init.d/svc", "check"}, out), 1);
    EXPECT_EQ(out, "svc check");
    // The bare "svc" differs from the registered path, so it falls through to the catch-all and
    // its 5.
    EXPECT_EQ(Sys::CommandRunner::Run({"svc", "check"}, out), 5) << "answers are by the exact program text";
    EXPECT_EQ(out, "catch-all");

    // Removing the answer gives the program back to the catch-all; both were recorded.
    Sys::CommandRunner::SetSimAnswer("/etc/init.d/svc", nullptr);
    EXPECT_EQ(Sys::CommandRunner::Run({"/etc/init.d/svc", "start"}, out), 5);
    // Three runs, three entries: which handler answered makes no difference to recording.
    EXPECT_EQ(Sys::CommandRunner::Journal().size(), 3u);
}

TEST_F(CommandRunnerTest, BoardRunsArgumentVectorsWithoutAShell)
{
    Sys::SetBackend(Sys::Backend::Board);
    std::string out;
    // A shell would expand these; an argument vector passes them through unchanged.
    EXPECT_EQ(Sys::CommandRunner::Run({"echo", "$(id)", ";", "a b"}, out), 0);
    EXPECT_EQ(out, "$(id) ; a b\n");
    // The program's own status comes through as it is, 127 stands for a program that cannot be
    // executed, and an empty vector gives -1 as there is nothing to start.
    EXPECT_EQ(Sys::CommandRunner::Run({"false"}), 1);
    EXPECT_EQ(Sys::CommandRunner::Run({"/nonexistent/program"}), 127);
    EXPECT_EQ(Sys::CommandRunner::Run({}), -1);
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());
}

TEST_F(CommandRunnerTest, StandardErrorIsCollectedOnlyWhenAskedFor)
{
    Sys::SetBackend(Sys::Backend::Board);
    // One existing and one missing entry make ls write to both streams and fail in the same run.
    const Sys::Argv argv = {"ls", "-d", "/", "/nonexistent/entry"};
    std::string out;
    EXPECT_NE(Sys::CommandRunner::Run(argv, out), 0);
    EXPECT_EQ(out, "/\n");
    EXPECT_NE(Sys::CommandRunner::RunWithErrors(argv, out), 0);
    // Searched for piecewise, because the order in which the two streams arrive is not fixed.
    EXPECT_NE(out.find("/nonexistent/entry"), std::string::npos) << out;
    EXPECT_NE(out.find("/\n"), std::string::npos) << out;
}

// A test runs a real peer on its own thread while the server's threads keep
// running: only that thread leaves the simulated board, and only while the
// scope lives (nested scopes restore the one outside them).
TEST_F(CommandRunnerTest, ABoardScopeOfOneThreadLeavesTheOthersSimulated)
{
    Sys::SetBackend(Sys::Backend::Sim);
    std::string out;
    {
        // The async call below needs std::launch::async: a deferred task would run inside get() on
        // this very thread, under Board, and really reboot the machine. get() also keeps the scope
        // alive until the other thread is done.
        const Sys::ThreadBackend board(Sys::Backend::Board);
        EXPECT_EQ(Sys::CommandRunner::Run({"echo", "real"}, out), 0);
        EXPECT_EQ(out, "real\n");
        // Another thread meanwhile: still recorded, never run.
        std::async(std::launch::async, [] { EXPECT_EQ(Sys::CommandRunner::Run({"reboot"}), 0); }).get();
        {
            const Sys::ThreadBackend sim(Sys::Backend::Sim);
            EXPECT_TRUE(Sys::IsSimulated());
        }
        EXPECT_FALSE(Sys::IsSimulated());
    }
    EXPECT_TRUE(Sys::IsSimulated());
    // The echo ran for real and left no entry; the other thread's reboot is the single one.
    EXPECT_EQ(Sys::CommandRunner::Journal(), (std::vector<Sys::Argv>{{"reboot"}}));
}

} // namespace
