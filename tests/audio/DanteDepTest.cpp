// The Dante service control over a scripted init script (the command
// runner's answer for it) and a configuration file below a private root.

#include "audio/DanteDep.h"
#include "sys/CommandRunner.h"
#include "trm/Param.h"

#include "LogCapture.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class DanteDepTest : public ::testing::Test {
protected:
    DanteDepTest()
    {
        Sys::CommandRunner::ClearJournal();
        Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, [this](const Sys::Argv& argv, std::string&) {
            return argv.size() == 2 && argv[1] == "check" ? checkStatus : commandStatus;
        });
    }
    ~DanteDepTest() override
    {
        Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, nullptr);
        Sys::CommandRunner::ClearJournal();
    }
    // The script's commands run so far ("start", "stop", "check").
    static std::vector<std::string> Commands()
    {
        std::vector<std::string> commands;
        for (const auto& argv : Sys::CommandRunner::Journal()) {
            EXPECT_EQ(argv.size(), 2u);
            EXPECT_EQ(argv[0], DanteDep::SCRIPT);
            commands.push_back(argv.size() > 1 ? argv[1] : "");
        }
        Sys::CommandRunner::ClearJournal();
        return commands;
    }

    TestSupport::TempRoot root;
    TestSupport::LogCapture log{"qrl.DanteDep", true};
    int commandStatus = 0;
    int checkStatus = 0;
    DanteDep dep;
};

using Commands_t = std::vector<std::string>;

TEST_F(DanteDepTest, StartsAndStopsOnlyWhatItStarted)
{
    dep.Stop();
    EXPECT_EQ(Commands(), Commands_t{}) << "never started: nothing is run";
    EXPECT_TRUE(log.Contains("Stop:")) << "refusal logged";
    EXPECT_TRUE(log.Contains("DEP has stoped"));

    dep.Start();
    dep.Start();
    EXPECT_EQ(Commands(), Commands_t{"start"});
    EXPECT_TRUE(log.Contains("DEP has started"));
    EXPECT_TRUE(dep.IsStarted());

    dep.Restart();
    EXPECT_EQ(Commands(), (Commands_t{"stop", "start"}));

    // A failing stop keeps the mark: the next stop runs again.
    commandStatus = 1;
    dep.Stop();
    EXPECT_TRUE(dep.IsStarted());
    EXPECT_TRUE(log.Contains("Failed to run command:/etc/init.d/dante stop"));
    commandStatus = 0;
    dep.Stop();
    EXPECT_EQ(Commands(), (Commands_t{"stop", "stop"}));
    EXPECT_FALSE(dep.IsStarted());

    // A failing start leaves the mark clear; a restart of a service this
    // object did not start runs only the start.
    commandStatus = 1;
    dep.Start();
    EXPECT_FALSE(dep.IsStarted());
    commandStatus = 0;
    dep.Restart();
    EXPECT_EQ(Commands(), (Commands_t{"start", "start"}));
    EXPECT_TRUE(dep.IsStarted());
}

TEST_F(DanteDepTest, IsRunningByTheScriptsExitStatus)
{
    const struct {
        int status;
        bool started; // by this object
        bool running;
        const char* line;
        bool error; // the line is an error
    } cases[] = {
        {0, true, true, "The dante dep is running", false},
        {1, true, false, "The dante dep is stopped", true},
        // Not started yet (or stopped here): stopped is what is expected.
        {1, false, false, "The dante dep is stopped", false},
        {2, true, true, "The dante dep is running", false},
        {3, true, true, "The dante dep is running", false},
        // No answer of the script: not found, not executable, no start, a signal.
        {127, true, false, "Failed to run command:/etc/init.d/dante check (status 127)", true},
        {126, true, false, "Failed to run command:/etc/init.d/dante check (status 126)", true},
        {-1, false, false, "Failed to run command:/etc/init.d/dante check (status -1)", true},
        {128 + 9, true, false, "Failed to run command:/etc/init.d/dante check (status 137)", true},
    };
    const auto isError = [this](const std::string& line) {
        for (const auto& e : log.ErrorLines())
            if (e.find(line) != std::string::npos)
                return true;
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        if (c.started)
            dep.Start();
        else if (dep.IsStarted())
            dep.Stop();
        Commands();
        log.Clear();
        checkStatus = c.status;
        EXPECT_EQ(dep.IsRunning(), c.running);
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(isError(c.line), c.error);
        EXPECT_EQ(Commands(), Commands_t{"check"});
        EXPECT_EQ(dep.IsStarted(), c.started) << "the mark is the object's own";
    }
}

// The supervision's first start of a service that is not running: it asks,
// then restarts; nothing of that is a fault.
TEST_F(DanteDepTest, AFirstStartLogsNoError)
{
    checkStatus = 1;
    EXPECT_FALSE(dep.IsRunning());
    dep.Restart();
    EXPECT_EQ(Commands(), (Commands_t{"check", "start"}));
    EXPECT_TRUE(dep.IsStarted());
    EXPECT_TRUE(log.ErrorLines().empty()) << log.ErrorLines().front();
}

TEST_F(DanteDepTest, ConfigFileGetsThePrefixAndTheFirstInterface)
{
    const DanteDep::Config_t config{"ABC", "eth2"};
    const struct {
        const char* what;
        const char* before;
        bool ok;
        const char* after; // nullptr: the file is left as it was
    } cases[] = {
        {"both members, others kept",
         R"({"product": {"devicePrefix": "DEP", "model": "x"}, "network": {"interfaces": ["eth0"], "mtu": 1500},
             "audio": {"channels": [1, 2]}})",
         true,
         R"({"product": {"devicePrefix": "ABC", "model": "x"}, "network": {"interfaces": ["eth2"], "mtu": 1500},
             "audio": {"channels": [1, 2]}})"},
        {"two interfaces: the first replaced", R"({"network": {"interfaces": ["eth0", "eth1"]}})", true,
         R"({"network": {"interfaces": ["eth2", "eth1"]}})"},
        {"empty interfaces stay empty", R"({"network": {"interfaces": []}, "product": {}})", true,
         R"({"network": {"interfaces": []}, "product": {}})"},
        {"interfaces not an array", R"({"network": {"interfaces": "eth0"}})", true,
         R"({"network": {"interfaces": "eth0"}})"},
        {"not JSON", "{\"product\": {\"devicePrefix\": ", false, nullptr},
        {"no file", nullptr, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = DanteDep::CONFIG_FILE;
        if (c.before)
            root.Write(path, c.before);
        else
            std::remove(root.Host(path).c_str());
        EXPECT_EQ(dep.UpdateConfigFile(config), c.ok);
        if (!c.after) {
            EXPECT_EQ(root.Read(path), c.before ? c.before : "");
            EXPECT_TRUE(log.Contains("Failed to DeserializeFile /var/config/dante_data/capability/dante.json"));
            continue;
        }
        TRM::CParam written;
        TRM::CParam expected;
        ASSERT_TRUE(written.Deserialize(root.Read(path)));
        ASSERT_TRUE(expected.Deserialize(c.after));
        EXPECT_EQ(written.Serialize(), expected.Serialize());
    }
    EXPECT_EQ(Commands(), Commands_t{}) << "the running service is not told";
}

} // namespace
