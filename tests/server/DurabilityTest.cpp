// Settings survive a server killed with SIGKILL at any point of a stream of
// persisted writes: every setting reads, after the restart, the last value
// whose transaction was answered, or a later one that was sent.

#include "ServerProcess.h"
#include "trm/TrmClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kModel = R"({"groups": {"Store": {"variables": {
    "storeA": {"kind": "setting", "default": "0"},
    "storeB": {"kind": "setting", "default": "0"},
    "storeC": {"kind": "setting", "default": "0"}}}}})";

// Values are increasing numbers; one writer per setting.
struct Setting {
    const char* label;
    std::atomic<long> sent{0};
    std::atomic<long> answered{0};
};

class DurabilityTest : public ServerTest::ServerProcessTest {
protected:
    void SetUp() override
    {
        ServerProcessTest::SetUp();
        fs::create_directories(dir + "/model");
        std::ofstream(dir + "/model/store.json") << kModel;
    }
    // The engine server alone: it starts in milliseconds.
    void Start()
    {
        Launch({ServerTest::BIN + "/qrl_engine_server", "Store", "--root", root, "--listen", "127.0.0.1:0",
                "--model-dir", dir + "/model"});
    }
    // What the restarted server holds against what was answered and sent.
    void Check(Setting* settings, size_t count, const std::string& round)
    {
        TRM::CTrmClient client(address, 10000);
        for (size_t i = 0; i < count; ++i) {
            Setting& s = settings[i];
            const TRM::CRet ret = client.Get("check", std::string(s.label) + ".0");
            ASSERT_TRUE(ret.IsSuccess()) << round << ": " << s.label << ": " << ret.GetMessage();
            const long value = std::strtol(ret.GetValue().ToString("").c_str(), nullptr, 10);
            EXPECT_GE(value, s.answered.load()) << round << ": " << s.label << " lost an answered value";
            EXPECT_LE(value, s.sent.load()) << round << ": " << s.label << " holds a value never sent";
            // What was loaded is on the disk: the next round must keep it.
            s.answered = value;
        }
    }
};

TEST_F(DurabilityTest, AServerKilledAtRandomPointsKeepsEveryAnsweredSetting)
{
    Setting settings[3];
    settings[0].label = "storeA";
    settings[1].label = "storeB";
    settings[2].label = "storeC";
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 40000);

    for (int round = 0; round < 50; ++round) {
        const std::string name = "round " + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(Check(settings, 3, name));
        if (HasFailure())
            return;
        // One connection per setting, writing as fast as answered.
        std::atomic<bool> stop{false};
        std::atomic<int> answers{0};
        std::vector<std::thread> writers;
        for (Setting& s : settings)
            writers.emplace_back([&, sp = &s] {
                TRM::CTrmClient client(address, 10000);
                while (!stop) {
                    const long value = sp->sent + 1;
                    sp->sent = value;
                    if (!client.SendOp("writer", sp->label, ".0", std::to_string(value)).IsSuccess())
                        return; // the server is gone
                    sp->answered = value;
                    ++answers;
                }
            });
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        server->Signal(SIGKILL);
        ASSERT_EQ(server->Wait(20000), 128 + SIGKILL) << name;
        stop = true;
        for (auto& w : writers)
            w.join();
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    Check(settings, 3, "after the last round");
    // The stream did write (not only reads of the defaults).
    EXPECT_GT(settings[0].answered.load() + settings[1].answered.load() + settings[2].answered.load(), 50);
}

} // namespace
