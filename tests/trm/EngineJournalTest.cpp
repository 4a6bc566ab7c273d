// The settings journal: what a crash leaves behind (a journal cut short or
// damaged) loads up to the last good record; concurrent commits; folding.

#include "EngineFixture.h"

#include "LogCapture.h"
#include "WaitFor.h"

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;

const std::string kSave = "/var/config/save/";
const std::string kJournal = kSave + "journal";

class JournalTest : public EngineTest {
protected:
    // The files on the disk now, as a crash would leave them (the engine
    // keeps running; a clean stop would fold the journal).
    std::map<std::string, std::string> Crash() const
    {
        return {{"Unit.0", root.Read(kSave + "Unit.0")}, {"journal", root.Read(kJournal)}};
    }
    // A start on the files a crash left, the journal replaced by journal.
    void StartOn(const std::map<std::string, std::string>& files, const std::string& journal)
    {
        engine.reset();
        for (const auto& f : files)
            root.Write(kSave + f.first, f.first == "journal" ? journal : f.second);
        Start();
    }
    // Every file of the save directory now, as a crash would leave them.
    std::map<std::string, std::string> CrashAll() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(root.Host(kSave)))
            files[entry.path().filename().string()] = root.Read(kSave + entry.path().filename().string());
        return files;
    }
    // Where the records end: the journal's space is written with zeros
    // ahead of them (a record ends with its file's closing newline).
    size_t RecordsEnd() const { return root.Read(kJournal).find_last_not_of('\0') + 1; }
    std::map<std::string, std::string> WriteModes(std::vector<size_t>& ends, int from, int to)
    {
        for (int mode = from; mode <= to; ++mode) {
            EXPECT_TRUE(Txn({COp("unitMode", COid(0), std::to_string(mode))}));
            ends.push_back(RecordsEnd());
        }
        return Crash();
    }
};

TEST_F(JournalTest, AJournalCutAtAnyByteOfItsLastRecordLoadsTheRecordsBeforeIt)
{
    // The first value makes the group's file; later ones are journal records.
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "1")}));
    ASSERT_TRUE(root.Exists(kSave + "Unit.0"));
    std::vector<size_t> ends;
    const auto crashed = WriteModes(ends, 2, 3);
    const std::string journal = crashed.at("journal");
    ASSERT_LT(ends[0], ends[1]);
    ASSERT_GT(journal.size(), ends[1]) << "no space written ahead";

    for (size_t cut = ends[0]; cut <= ends[1]; ++cut) {
        SCOPED_TRACE("journal cut at " + std::to_string(cut) + " of " + std::to_string(journal.size()));
        TestSupport::LogCapture log("trm.engine");
        StartOn(crashed, journal.substr(0, cut));
        ASSERT_EQ(Get("unitMode"), cut == ends[1] ? "3" : "2");
        EXPECT_EQ(log.Contains("lost"), cut != ends[0] && cut != ends[1]);
        // The damaged tail is gone: what is written now survives the next crash.
        if (cut == ends[0] + 1) {
            ASSERT_TRUE(Txn({COp("unitMode", COid(0), "7")}));
            const auto again = Crash();
            StartOn(again, again.at("journal"));
            EXPECT_EQ(Get("unitMode"), "7");
        }
    }
    // The whole journal, with the zeros after its records, loads as it is.
    TestSupport::LogCapture log("trm.engine");
    StartOn(crashed, journal);
    EXPECT_EQ(Get("unitMode"), "3");
    EXPECT_FALSE(log.Contains("lost"));
}

TEST_F(JournalTest, ADamagedRecordInTheMiddleKeepsTheRecordsBeforeItAndTheServerStarts)
{
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "1")}));
    std::vector<size_t> ends;
    const auto crashed = WriteModes(ends, 2, 4);
    std::string journal = crashed.at("journal");
    // A byte of the third value's record, the one of mode 3, is changed.
    journal[(ends[0] + ends[1]) / 2] ^= 0x20;

    TestSupport::LogCapture log("trm.engine");
    StartOn(crashed, journal);
    EXPECT_EQ(Get("unitMode"), "2");
    EXPECT_EQ(log.Count("lost"), 1u);
    // The zeros written ahead are not counted.
    EXPECT_NE(log.Lines().front().find(std::to_string(ends[2] - ends[0]) + " bytes"), std::string::npos)
        << log.Lines().front();
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "5")}));
    Restart();
    EXPECT_EQ(Get("unitMode"), "5");
}

TEST_F(JournalTest, CommitsOfManyThreadsAreEachDurableWhenAnswered)
{
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    const int kThreads = 8, kRounds = 40;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Two threads share each setting; the others write their own.
            const std::string label = t < 2 ? "unitMode" : t < 4 ? "testmodeencodePattern" : "unitName";
            const COid inst(label == "testmodeencodePattern" ? 1 : 0);
            for (int i = 0; i < kRounds; ++i) {
                TRM::CTxnS txn("t" + std::to_string(t));
                txn.AddOp(COp(label, inst, std::to_string(t) + "-" + std::to_string(i)));
                if (!engine->ExecuteTransaction(txn))
                    failures[t] = "refused";
            }
        });
    for (auto& t : threads)
        t.join();
    for (const auto& f : failures)
        EXPECT_EQ(f, "");
    // Every answered value is on the disk: the crash copy loads it.
    const std::string mode = Get("unitMode"), pattern = Get("testmodeencodePattern", COid(1)),
                      name = Get("unitName");
    std::map<std::string, std::string> crashed = Crash();
    crashed["TestModeEncode.1"] = root.Read(kSave + "TestModeEncode.1");
    StartOn(crashed, crashed.at("journal"));
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    EXPECT_EQ(Get("unitMode"), mode);
    EXPECT_EQ(Get("testmodeencodePattern", COid(1)), pattern);
    EXPECT_EQ(Get("unitName"), name);
}

TEST_F(JournalTest, AFoldBesideTheCommitsKeepsEveryValueForACrashOrAStop)
{
    // Files enough that the fold takes a while: commits go on beside it.
    const int kFiles = 24;
    for (int i = 1; i <= kFiles; ++i)
        ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(i), &unit));
    auto writeAll = [&](const std::string& value) {
        for (int i = 1; i <= kFiles; ++i)
            ASSERT_TRUE(Txn({COp("testmodeencodePattern", COid(i), value + std::to_string(i))}));
    };
    auto expectAll = [&](const std::string& value, const std::string& when) {
        for (int i = 1; i <= kFiles; ++i) {
            ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(i), &unit));
            const std::string got = Get("testmodeencodePattern", COid(i));
            ASSERT_TRUE(got == value + std::to_string(i)) << when << ", file " << i << ": " << got.substr(0, 12) << "...";
        }
    };
    const std::string big(50 * 1024, 'b');
    // 1.2 MB of records: the journal passes its size and the fold begins;
    // the next values are committed while it runs.
    writeAll(big);
    writeAll("during-");
    // Once the fold has ended, the journal holds what came after it began.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return root.Read(kJournal).size() < (1u << 20); }));
    const auto crashed = CrashAll();
    StartOn(crashed, crashed.at("journal"));
    expectAll("during-", "after a crash");
    // A clean stop while a fold runs finishes it.
    writeAll(big);
    engine.reset();
    EXPECT_EQ(root.Read(kJournal).find_first_not_of('\0'), std::string::npos) << "the journal was not folded";
    Start();
    expectAll(big, "after a stop");
}

TEST_F(JournalTest, ACrashAtAnyPointOfAFoldOfManyFilesKeepsEveryValue)
{
    // More files than a step of a fold beside the commits writes: the fold
    // takes several steps, and the journal is kept until all are done.
    const int kFiles = 100;
    for (int i = 1; i <= kFiles; ++i) {
        ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(i), &unit));
        // The file is made with a value the journal then replaces.
        ASSERT_TRUE(Txn({COp("testmodeencodePattern", COid(i), "old")}));
    }
    const std::string big(12 * 1024, 'f');
    auto value = [&](int i) { return big + std::to_string(i); };
    // 1.2 MB of records: the fold begins on the way and runs past the last.
    for (int i = 1; i <= kFiles; ++i)
        ASSERT_TRUE(Txn({COp("testmodeencodePattern", COid(i), value(i))}));
    // What a crash leaves at points of the fold: the journal is taken first,
    // so that the files taken after it are as new as the journal, or newer.
    auto crash = [&] {
        const std::string journal = root.Read(kJournal);
        auto files = CrashAll();
        files["journal"] = journal;
        return files;
    };
    // The first, the last while the journal still held every record, and
    // one once the fold had ended.
    std::vector<std::map<std::string, std::string>> crashes{crash()};
    std::map<std::string, std::string> during;
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            auto now = crash();
            if (now.at("journal").size() < (1u << 20))
                return true;
            during = std::move(now);
            return false;
        },
        60000));
    if (!during.empty())
        crashes.push_back(std::move(during));
    crashes.push_back(crash());
    for (size_t n = 0; n < crashes.size(); ++n) {
        SCOPED_TRACE("crash " + std::to_string(n + 1) + " of " + std::to_string(crashes.size()));
        StartOn(crashes[n], crashes[n].at("journal"));
        for (int i = 1; i <= kFiles; ++i) {
            ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(i), &unit));
            ASSERT_TRUE(Get("testmodeencodePattern", COid(i)) == value(i)) << "file " << i;
        }
    }
}

TEST_F(JournalTest, RowsATransactionCreatesAreOneRecordThatSurvivesACrashAndAFold)
{
    const std::string kList = "IpmxInputIgmp.0";
    ASSERT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), &unit));
    // The list's file comes with its first row; later rows are journal records.
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid(1), "4")}));
    const std::string file = root.Read(kSave + kList);
    ASSERT_NE(file, "");
    const int kRows = 400;
    auto address = [](int row) { return "10.1." + std::to_string(row / 256) + "." + std::to_string(row % 256); };
    std::vector<COp> ops;
    for (int row = 2; row < 2 + kRows; ++row) {
        ops.emplace_back("ipmxinputigmpRowStatus", COid(row), "4");
        ops.emplace_back("ipmxinputigmpSourceIp", COid(row), address(row));
    }
    ASSERT_TRUE(Txn(ops));
    EXPECT_EQ(root.Read(kSave + kList), file) << "the new rows were written to the list's file";
    auto expectRows = [&](const std::string& when) {
        ASSERT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), &unit));
        for (int row = 2; row < 2 + kRows; ++row)
            ASSERT_EQ(Get("ipmxinputigmpSourceIp", COid(row)), address(row)) << when << ": row " << row;
    };
    // A crash: the files as they are now.
    const std::string journal = root.Read(kJournal);
    StartOn({{kList, file}, {"journal", journal}}, journal);
    expectRows("after a crash");
    // The clean stop folds the journal: the rows are in the list's file.
    engine.reset();
    EXPECT_EQ(root.Read(kJournal).find_first_not_of('\0'), std::string::npos) << "the journal was not folded";
    EXPECT_NE(root.Read(kSave + kList).find(address(kRows + 1)), std::string::npos);
    Start();
    expectRows("after a fold");
}

// A flush writes its records into zeros written ahead of them (so that it
// writes data only); the next zeros are written between the flushes, not by
// the flush that would run out of them.
TEST_F(JournalTest, TheSpaceAheadOfTheRecordsIsWrittenBeforeAFlushNeedsIt)
{
    const std::string big(70 * 1024, 'x');
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(engine->UpdateVar("unitName", COid(0), big + std::to_string(i)));
    // The first 256 KB of space holds less than half of its size after
    // these records: more follows without another commit.
    const size_t end = RecordsEnd();
    ASSERT_GT(end, 128u * 1024);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return root.Read(kJournal).size() >= end + 128 * 1024; }))
        << root.Read(kJournal).size() << " bytes, records up to " << end;
    const auto crashed = Crash();
    StartOn(crashed, crashed.at("journal"));
    EXPECT_EQ(Get("unitName"), big + "1");
}

TEST_F(JournalTest, AJournalPastItsSizeIsFoldedIntoTheFiles)
{
    const std::string big(100 * 1024, 'x');
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(engine->UpdateVar("unitName", COid(0), big + std::to_string(i)));
    // 1.2 MB were written: the journal was emptied into the file on the way.
    EXPECT_LT(root.Read(kJournal).size(), 1u << 20);
    EXPECT_NE(root.Read(kSave + "Unit.0").find(big), std::string::npos);
    const auto crashed = Crash();
    StartOn(crashed, crashed.at("journal"));
    EXPECT_EQ(Get("unitName"), big + "11");
}

} // namespace
} // namespace TrmTest
