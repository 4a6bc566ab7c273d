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
#include <map>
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
    "storeC": {"kind": "setting", "default": "0"}}}},
  "lists": {"Note": {"rowStatus": true, "persistRows": true, "maxRows": 100000, "variables": {
    "noteText": {"kind": "setting", "default": ""}}}}})";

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
    // The engine server alone, with instance .0 of container: it starts in
    // milliseconds.
    void Start(const char* container = "Store")
    {
        Launch({ServerTest::BIN + "/qrl_engine_server", container, "--root", root, "--listen", "127.0.0.1:0",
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

// Transactions that each create rows of a list whose rows persist: after
// the restart every answered transaction's rows are there, the one in flight
// has all its rows or none, and nothing that was never sent.
TEST_F(DurabilityTest, RowsOfAnAnsweredTransactionSurviveAKillAtAnyPoint)
{
    const int kRows = 20; // rows per transaction: ".<txn>.<1..20>", noteText "<txn>"
    long sent = 0, answered = 0;
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 100000);
    auto check = [&](const std::string& round) {
        TRM::CTrmClient client(address, 10000);
        const TRM::CRet ret = client.List("check", "noteText.%");
        ASSERT_TRUE(ret.IsSuccess()) << round << ": " << ret.GetMessage();
        std::map<long, int> rows; // transaction -> rows found
        const TRM::CParam& found = ret.GetValue()["noteText"];
        for (size_t i = 0; i < found.Length(); ++i) {
            const long txn = std::strtol(found.GetMemberName(i).c_str() + 1, nullptr, 10);
            EXPECT_EQ(found[i].ToString(""), std::to_string(txn)) << round << ": row " << found.GetMemberName(i);
            ++rows[txn];
        }
        for (long t = 1; t <= answered; ++t)
            EXPECT_EQ(rows[t], kRows) << round << ": rows of answered transaction " << t;
        if (sent > answered) {
            EXPECT_TRUE(rows[sent] == 0 || rows[sent] == kRows) << round << ": " << rows[sent] << " rows of "
                                                                  << sent;
        }
        EXPECT_EQ(rows.upper_bound(sent), rows.end()) << round << ": rows of a transaction never sent";
        // What was loaded is on the disk: the next round must keep it.
        if (rows[sent] == kRows)
            answered = sent;
        sent = answered;
    };
    // The next transaction, over client; false once the server is gone.
    auto write = [&](TRM::CTrmClient& client) {
        const long txn = sent + 1;
        std::vector<TRM::CTrmClient::Op_t> ops;
        for (int k = 1; k <= kRows; ++k) {
            const std::string row = "." + std::to_string(txn) + "." + std::to_string(k);
            ops.push_back({"noteRowStatus", row, "4"});
            ops.push_back({"noteText", row, std::to_string(txn)});
        }
        sent = txn;
        if (!client.SendTxn("writer", ops).IsSuccess())
            return false;
        answered = txn;
        return true;
    };
    // The list's file is made with its first rows; the kills fall on records.
    ASSERT_NO_FATAL_FAILURE(Start("Note"));
    {
        TRM::CTrmClient client(address, 10000);
        ASSERT_TRUE(write(client));
    }
    for (int round = 0; round < 20; ++round) {
        const std::string name = "round " + std::to_string(round);
        if (round) {
            ASSERT_NO_FATAL_FAILURE(Start("Note"));
        }
        ASSERT_NO_FATAL_FAILURE(check(name));
        if (HasFailure())
            return;
        std::thread writer([&] {
            TRM::CTrmClient client(address, 10000);
            while (write(client)) {
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        server->Signal(SIGKILL);
        ASSERT_EQ(server->Wait(20000), 128 + SIGKILL) << name;
        writer.join();
    }
    ASSERT_NO_FATAL_FAILURE(Start("Note"));
    check("after the last round");
    EXPECT_GT(answered, 1) << "the stream did write between the kills";
}

} // namespace
