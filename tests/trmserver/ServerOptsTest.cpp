/*
 * Builds server options from command lines and checks both the values they return and the
 * process-wide state they set, the Sys root and the backend. Parse makes the argument vector, and
 * the fixture puts that state back after each test. Command lines that must be refused end the
 * process, so they run as death tests.
 */
#include "TempRoot.h"
#include "sys/Backend.h"
#include "sys/Root.h"
#include "trm/ServerOpts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the program name in front, as argv[0] is not an option. The pointers are taken only after
// that insert, since it may move the strings.
TRM::CServerOpts Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "qrl-server");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    return TRM::CServerOpts(static_cast<int>(argv.size()), argv.data(), "", "");
}

class ServerOptsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        Sys::Root::Set("");
        Sys::SetBackend(Sys::Backend::Sim);
    }
    TestSupport::TempRoot root;
};

TEST_F(ServerOptsTest, SimulatedBoardAppliesItsRootAndDefaults)
{
    // With the root cleared, the check on Root::Get can pass only if Parse set it. The slash added
    // to --root must be gone from the result.
    Sys::Root::Set("");
    const TRM::CServerOpts opts = Parse({"--root", root.Dir() + "/"});
    EXPECT_TRUE(opts.IsSimulated());
    EXPECT_EQ(Sys::Root::Get(), root.Dir());
    EXPECT_EQ(Sys::GetBackend(), Sys::Backend::Sim);
    EXPECT_EQ(opts.GetListenHost(), "127.0.0.1");
    EXPECT_EQ(opts.GetListenPort(), 4810);
    EXPECT_EQ(opts.GetModelDir(), QRL_MODEL_DIRS);
    EXPECT_FALSE(opts.GetDaemonFlag());
}

TEST_F(ServerOptsTest, ReadsEveryOption)
{
    const TRM::CServerOpts opts = Parse({"--hw", "sim", "--root", root.Dir(), "--listen", "0.0.0.0:0", "--daemon",
                                         "--pidfile", "/run/qrl.pid", "--model-dir", "/m1:/m2", "--port-file",
                                         "/tmp/p"});
    EXPECT_EQ(opts.GetListenHost(), "0.0.0.0");
    EXPECT_EQ(opts.GetListenPort(), 0);
    EXPECT_TRUE(opts.GetDaemonFlag());
    EXPECT_EQ(opts.GetDaemonText(), "/run/qrl.pid");
    EXPECT_EQ(opts.GetModelDir(), "/m1:/m2");
    EXPECT_EQ(opts.GetPortFile(), "/tmp/p");
}

// Without --root the board is accepted with an empty root, while the simulation exits.
TEST_F(ServerOptsTest, TheBoardIsChosenOnlyExplicitly)
{
    const TRM::CServerOpts opts = Parse({"--hw", "board"});
    EXPECT_FALSE(opts.IsSimulated());
    EXPECT_EQ(Sys::GetBackend(), Sys::Backend::Board);
    EXPECT_EQ(Sys::Root::Get(), "");
}

using ServerOptsDeathTest = ServerOptsTest;

// Each command line runs in a child process that must exit with code 1 and print the message to
// stderr. An empty message matches any output, so those cases check the exit code alone.
TEST_F(ServerOptsDeathTest, RefusesToRunWithoutAUsableRoot)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "--hw sim needs --root"},
        {{"--root", "/"}, "not a directory other than /"},
        {{"--root", "/nonexistent/qrl-root"}, "not a directory"},
        {{"--root", root.Dir(), "--listen", "127.0.0.1"}, "not HOST:PORT"},
        {{"--root", root.Dir(), "--listen", "127.0.0.1:70000"}, "not HOST:PORT"},
        {{"--root", root.Dir(), "--hw", "fpga"}, ""},
        {{"--root", root.Dir(), "--unknown"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(Parse(c.args), ::testing::ExitedWithCode(1), c.message);
}

} // namespace
