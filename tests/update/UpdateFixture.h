#pragma once
// A unit with an installed image below a temporary system root, its data
// engine and the update component; helpers to upload, install and wait.

#include "LogCapture.h"
#include "TempRoot.h"
#include "TestEngine.h"
#include "UpdateArchive.h"
#include "WaitFor.h"

#include "sys/CommandRunner.h"
#include "update/QuorlinUpdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace UpdateTest {

namespace fs = std::filesystem;

using TestSupport::WaitFor;

using TestSupport::Follower;

class UnitFixture : public ::testing::Test {
protected:
    static constexpr const char* INSTALLED_VERSION = "version=1.0.0\nproductId=T-QRX-7\nquorlinDir=image-a\n";

    void SetUp() override
    {
        Sys::CommandRunner::ClearJournal();
        Sys::CommandRunner::SetSimHandler(nullptr);
        root.Write("/rfs/image-a/etc/version", INSTALLED_VERSION);
        root.Write("/rfs/image-a/boot/lite_receive.bit", "rx");
        root.Write("/rfs/image-a/boot/lite_transmit.bit", "tx");
        root.Write("/rfs/image-a/var/config/save/Unit.0", "{\"unitMode\": \"1\"}");
        fs::create_symlink("image-a", root.Host("/rfs/active"));
        fs::create_directories(root.Host("/mnt/upload"));
    }

    void TearDown() override
    {
        update.reset();
        Sys::CommandRunner::SetSimHandler(nullptr);
    }

    void Start()
    {
        engine.reset(new TestSupport::TestEngine());
        // The framework's upload list and the unit group of the unit mode.
        (*engine)->CreateList("Upload", TRM::COid(0), &m_OtherOwner);
        (*engine)->CreateGroup("Unit", TRM::COid(0), &m_OtherOwner);
        update.reset(new QuorlinUpdate(**engine));
    }

    std::string Read(const std::string& path) { return engine->Read(path); }

    // Writes an archive into the upload directory under a temporary name and
    // tells the component, as the framework's upload does.
    void Upload(const TestSupport::UpdateImage& image, const std::string& name = "fw.tar")
    {
        TestSupport::WriteUpdateArchive(root.Host("/mnt/upload/.part-test"), image);
        Notify("/mnt/upload/.part-test", name);
    }
    void Notify(const std::string& path, const std::string& name)
    {
        const TRM::COid row = update->GetUploadRow();
        (*engine)->UpdateVar("uploadFilePath", row, path);
        (*engine)->UpdateVar("uploadFileName", row, name);
        (*engine)->UpdateVar("uploadProcessFile", row, "0", false, TRM::CParam(), false);
        (*engine)->UpdateVar("uploadProcessFile", row, "1");
        WaitForChecks();
    }
    // The notifications delivered and every queued check done.
    void WaitForChecks()
    {
        (*engine)->Flush();
        EXPECT_TRUE(WaitFor([&] { return !update->CheckPending(); }));
    }

    TRM::CRet Set(const std::string& label, const std::string& value)
    {
        TRM::CTxnS txn("test");
        txn.AddOp(TRM::COp(label, TRM::COid(0), value));
        return (*engine)->ExecuteTransaction(txn);
    }

    // Starts an installation (updateStart = start) and waits for its result
    // and for the end of the update thread's pass, which takes the next start.
    std::string Install(const char* start = "1")
    {
        Follower stage(**engine, "updateStage");
        EXPECT_TRUE(Set("updateStart", start));
        EXPECT_TRUE(WaitFor([&] {
            const auto values = stage.Values();
            return !values.empty() && values.back() == "3";
        }));
        EXPECT_TRUE(WaitFor([&] { return !update->IsUpdateThreadRunning(); }));
        return Read("updateCompletionCode.0");
    }

    std::string ActiveLink() { return fs::read_symlink(root.Host("/rfs/active")).string(); }

    std::set<std::string> Names(const std::string& boardDir)
    {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root.Host(boardDir), ec))
            names.insert(e.path().filename().string());
        return names;
    }

    // Commands whose program name ends with the text.
    size_t Recorded(const std::string& end)
    {
        size_t n = 0;
        for (const auto& argv : Sys::CommandRunner::Journal())
            if (argv[0].size() >= end.size() && argv[0].compare(argv[0].size() - end.size(), end.size(), end) == 0)
                ++n;
        return n;
    }

    TRM::ITrmHandler m_OtherOwner;
    TestSupport::TempRoot root;
    TestSupport::LogCapture log{"CImageUpdate", true};
    std::unique_ptr<TestSupport::TestEngine> engine;
    std::unique_ptr<QuorlinUpdate> update;
};

} // namespace UpdateTest
