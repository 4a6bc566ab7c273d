#pragma once
// A receiver's server on its own board in the lab host "unit", beside a
// "peer" host whose multicast leaves on its port: the set-up of the tests
// that feed a receiver from a real RTP sender (ffmpeg in the peer). The
// programs started in the peer (senders) are stopped at the end; the
// server's files stay in dir only when the test failed.

#include "lab/LabUnit.h"

#include "RealPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace MediaLabTest {

class ReceiverLab : public ::testing::Test {
protected:
    // The server's directory is "qrl-<name>-XXXXXX" in the temporary one.
    explicit ReceiverLab(std::string name) : m_Name(std::move(name)) {}

    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        const std::string missing = TestSupport::MissingPeer({"ffmpeg"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
        std::string pattern = (std::filesystem::temp_directory_path() / ("qrl-" + m_Name + "-XXXXXX")).string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        unit = std::make_unique<ServerTest::LabUnit>(lab, "unit", dir);
        unit->OnLink();
        ASSERT_NO_FATAL_FAILURE(unit->Start("rx", "1"));
        // The sender's multicast leaves on its port.
        std::string out;
        ASSERT_EQ(TestSupport::RunPeer(lab.In("peer", {"ip", "route", "add", "224.0.0.0/4", "dev", "peer"}), out, true),
                  0)
            << out;
    }
    void TearDown() override
    {
        for (pid_t sender : senders)
            lab.Stop(sender);
        if (unit && unit->Running())
            unit->ExpectCleanStop();
        unit.reset();
        if (dir.empty())
            return;
        if (!HasFailure())
            std::filesystem::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }

    TestSupport::NetnsLab lab{{"unit", "peer"}};
    std::string dir;
    std::unique_ptr<ServerTest::LabUnit> unit;
    std::vector<pid_t> senders;

private:
    const std::string m_Name;
};

} // namespace MediaLabTest
