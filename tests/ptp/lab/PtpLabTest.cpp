// The unit's PTP side (ptp_unit_harness: PtpControl, the stack and the
// simulated timing hardware with its link tap) in a namespace lab against
// linuxptp's ptp4l as the grandmaster on host gm0. ptp4l runs only free
// (--free_running 1) with software time stamps (-S), its time the host
// clock, and has its own management socket in the test's directory; the
// unit's epoch runs on the same host clock, so E - CLOCK_REALTIME is the
// unit's true offset.

#include "NetnsLab.h"
#include "PmcChecks.h"
#include "TempRoot.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using TestSupport::NetnsLab;
using TestSupport::WaitFor;

const char* const GM_IDENTITY = "020000fffe00021e";   // EUI-64 of gm0's 02:00:00:00:02:1e
const char* const UNIT_PORT = "020000.fffe.00020a-1";  // the unit's port, from eth0's 02:00:00:00:02:0a

struct PtpLabTest : ::testing::Test {
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        const std::string missing = NetnsLab::LinuxptpMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    pid_t StartGrandmaster(int domain = 127)
    {
        return lab.Start("gm0",
                         {"ptp4l", "-i", "gm0", "-4", "-S", "-m", "-q", "--free_running", "1", "--domainNumber",
                          std::to_string(domain), "--logAnnounceInterval", "-2", "--logSyncInterval", "-3",
                          "--logMinDelayReqInterval", "-3", "--announceReceiptTimeout", "3", "--priority1", "100",
                          "--tx_timestamp_timeout", "10", "--uds_address", dir.Dir() + "/gm0.sock"},
                         dir.Dir() + "/gm0.log");
    }
    pid_t StartUnit(const Sys::Argv& options = {})
    {
        Sys::Argv argv{std::string(QRL_BIN_DIR) + "/ptp_unit_harness", "--duration", "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        return lab.Start("unit", argv, dir.Dir() + "/unit.log");
    }

    // The harness's JSON lines so far (the stack's own lines skipped).
    std::vector<json> Lines() const
    {
        std::ifstream in(dir.Dir() + "/unit.log");
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] != '{' || line.back() != '}')
                continue;
            json j = json::parse(line, nullptr, false);
            if (!j.is_discarded())
                lines.push_back(std::move(j));
        }
        return lines;
    }
    std::vector<json> Samples() const { return Select("presence"); }
    std::vector<json> Events() const { return Select("masterEvent"); }
    std::vector<json> Select(const char* key) const
    {
        std::vector<json> out;
        for (json& j : Lines())
            if (j.contains(key))
                out.push_back(std::move(j));
        return out;
    }
    // A moment of this process's steady clock (CLOCK_MONOTONIC, as the
    // harness's) in the harness's seconds since its start.
    double HarnessTime(std::chrono::steady_clock::time_point moment) const
    {
        for (const json& j : Lines())
            if (j.contains("startNs"))
                return static_cast<double>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count() -
                           j["startNs"].get<int64_t>()) /
                       1e9;
        ADD_FAILURE() << "the harness printed no start";
        return 0;
    }
    // The harness's time of its first sample at or after `after` where
    // presence is as asked; -1 while there is none.
    double FirstSample(int presence, double after = 0) const
    {
        for (const json& s : Samples())
            if (s["t"].get<double>() >= after && s["presence"] == presence)
                return s["t"];
        return -1;
    }
    double LastT() const
    {
        const std::vector<json> s = Samples();
        return s.empty() ? 0 : s.back()["t"].get<double>();
    }
    std::string Log() const
    {
        std::ifstream in(dir.Dir() + "/unit.log");
        std::stringstream s;
        s << in.rdbuf();
        std::ifstream gm(dir.Dir() + "/gm0.log");
        s << "--- gm0:\n" << gm.rdbuf();
        return s.str();
    }

    // obs: a host for pmc beside the grandmaster.
    NetnsLab lab{{"unit", "gm0", "obs"}};
    TestSupport::TempRoot dir;
};

struct Settling {
    double errorPpb;
};

struct PtpLabFollowTest : PtpLabTest, ::testing::WithParamInterface<Settling> {};

} // namespace

// Locks within 5 s, names the grandmaster, and holds the offsets: the
// reported one and the true one (E - CLOCK_REALTIME) within 500 us once
// settled, with a reference of nominal frequency and one 10 ppm fast.
// pmc on another host reads the unit's port state, SLAVE.
// Meanwhile tshark records 5 s of the unit's PTP traffic on eth0: the
// Delay_Req frames the stack builds are PTPv2 with a good IPv4 checksum,
// TOS 0xB8 and TTL 1, and no frame is malformed.
TEST_P(PtpLabFollowTest, TheUnitLocksToTheGrandmasterAndHoldsIt)
{
    const double errorPpb = GetParam().errorPpb;
    StartGrandmaster();
    StartUnit({"--reference-error-ppb", std::to_string(errorPpb)});
    ASSERT_TRUE(WaitFor([&] { return FirstSample(1) >= 0; }, 30000)) << Log();
    EXPECT_LE(FirstSample(1), 5.0) << "SLAVE within 5 s";
    const std::string capture = dir.Dir() + "/ptp.pcapng";
    const pid_t tshark = lab.Start("unit", {"tshark", "-i", "eth0", "-a", "duration:5", "-f", "udp port 319 or udp port 320", "-w", capture},
                                   dir.Dir() + "/tshark.log");

    ASSERT_TRUE(WaitFor([&] {
        for (const json& e : Events())
            if (e["isSyncMaster"] == 1)
                return true;
        return false;
    }, 20000)) << Log();
    const std::vector<json> events = Events();
    ASSERT_FALSE(events.empty());
    const json& added = events.front();
    EXPECT_EQ(added["masterEvent"], 0);
    EXPECT_EQ(added["clockIdentity"], GM_IDENTITY);
    EXPECT_EQ(added["ip"], lab.Address("gm0"));
    EXPECT_EQ(added["mac"], lab.Mac("gm0"));
    EXPECT_EQ(added["priority1"], 100);
    EXPECT_EQ(added["domain"], 127);
    EXPECT_EQ(added["isSyncMaster"], 0);

    // Settled: from 5 s after the lock on, the first sample at which the
    // servo has taken the reference's error out (later on a loaded machine,
    // whose late time stamps slow the servo down), then 2 s of samples.
    const double locked = FirstSample(1);
    double settled = -1;
    ASSERT_TRUE(WaitFor([&] {
        settled = -1;
        for (const json& s : Samples()) {
            const double t = s["t"].get<double>();
            if (t >= locked + 5 && std::abs(s["rate"].get<double>() - 1) < 5e-6) {
                settled = t;
                break;
            }
        }
        return settled >= 0 && LastT() >= settled + 2;
    }, 60000)) << Log();
    size_t checked = 0;
    for (const json& s : Samples()) {
        if (s["t"].get<double>() < settled)
            continue;
        ++checked;
        EXPECT_EQ(s["presence"], 1) << s.dump();
        EXPECT_LT(std::abs(s["sampleOffsetNs"].get<double>()), 500000) << s.dump();
        EXPECT_LT(std::abs(s["trueOffsetNs"].get<double>()), 500000) << s.dump();
        // The servo takes the reference's error out: the epoch runs at the
        // host clock's rate within 5 ppm.
        EXPECT_LT(std::abs(s["rate"].get<double>() - 1), 5e-6) << s.dump();
    }
    EXPECT_GE(checked, 15u);

    // pmc on another host asks every port of the domain; the unit answers
    // (unicast, to pmc's address and MAC) as a slave of its own identity.
    std::string answers;
    EXPECT_EQ(TestSupport::RunPeer(lab.In("obs", {"pmc", "-4", "-i", "obs", "-d", "127", "-b", "1",
                                                  "GET PORT_DATA_SET", "GET DEFAULT_DATA_SET"}),
                                   answers),
              0);
    const std::string port = std::string(UNIT_PORT) + " seq 0 RESPONSE MANAGEMENT PORT_DATA_SET";
    ASSERT_NE(answers.find(port), std::string::npos) << answers;
    EXPECT_NE(answers.find("portState               SLAVE", answers.find(port)), std::string::npos) << answers;
    EXPECT_NE(answers.find(std::string(UNIT_PORT) + " seq 1 RESPONSE MANAGEMENT DEFAULT_DATA_SET"), std::string::npos)
        << answers;

    ASSERT_EQ(lab.Wait(tshark, 30000), 0);
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-r", capture, "-o", "ip.check_checksum:TRUE", "-Y",
                                    "ptp.v2.messagetype == 1 && ip.src == " + lab.Address("unit"), "-T", "fields",
                                    "-E", "separator=,", "-e", "ptp.v2.versionptp", "-e", "ip.checksum.status", "-e",
                                    "ip.dsfield", "-e", "ip.ttl"},
                                   out),
              0);
    const std::vector<std::string> requests = TestSupport::PeerLines(out);
    EXPECT_GE(requests.size(), 10u) << "about 8 a second";
    // version 2, checksum status 1 (good), TOS, TTL
    for (const std::string& r : requests)
        EXPECT_EQ(r, "2,1,0xb8,1");
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-r", capture, "-Y", "_ws.malformed || _ws.expert.severity == error"},
                                   out),
              0);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(References, PtpLabFollowTest, ::testing::Values(Settling{0}, Settling{10000}),
                         [](const ::testing::TestParamInfo<Settling>& info) {
                             return info.param.errorPpb == 0 ? std::string("Nominal") : std::string("TenPpmFast");
                         });

// Killed, the grandmaster is missed within 3 s and removed within 6 s;
// started again, it is followed again.
TEST_F(PtpLabTest, PresenceFollowsTheGrandmastersLife)
{
    const pid_t gm = StartGrandmaster();
    StartUnit();
    ASSERT_TRUE(WaitFor([&] { return FirstSample(1) >= 0; }, 30000)) << Log();
    ASSERT_TRUE(WaitFor([&] { return LastT() >= FirstSample(1) + 1; }, 20000));

    // Measured from the grandmaster's end to the harness's own time of what
    // it saw (not to when this test, slow on a loaded machine, read it).
    const double alive = LastT();
    lab.Stop(gm);
    const double killed = HarnessTime(std::chrono::steady_clock::now());
    ASSERT_TRUE(WaitFor([&] { return FirstSample(0, alive) >= 0; }, 20000)) << Log();
    EXPECT_LE(FirstSample(0, alive) - killed, 3.0) << "presence drops within two receipt timeouts";
    auto removed = [&]() -> double {
        for (const json& e : Events())
            if (e["t"].get<double>() >= alive && e["masterEvent"] == 1)
                return e["t"];
        return -1;
    };
    ASSERT_TRUE(WaitFor([&] { return removed() >= 0; }, 20000)) << Log();
    EXPECT_LE(removed() - killed, 6.0) << Log();
    EXPECT_EQ(Events().back()["clockIdentity"], GM_IDENTITY);

    const double restarted = LastT();
    StartGrandmaster();
    EXPECT_TRUE(WaitFor([&] { return FirstSample(1, restarted) >= 0; }, 30000)) << Log();
}

// A grandmaster of domain 0 is listed with its domain but never followed.
TEST_F(PtpLabTest, AGrandmasterOfAnotherDomainIsListedNotFollowed)
{
    StartGrandmaster(0);
    StartUnit();
    ASSERT_TRUE(WaitFor([&] { return !Events().empty(); }, 30000)) << Log();
    const json added = Events().front();
    EXPECT_EQ(added["masterEvent"], 0);
    EXPECT_EQ(added["domain"], 0);
    EXPECT_EQ(added["clockIdentity"], GM_IDENTITY);
    const double heard = added["t"];
    ASSERT_TRUE(WaitFor([&] { return LastT() >= heard + 3; }, 20000));
    EXPECT_LT(FirstSample(1), 0) << "never SLAVE";
}

// pmc on another host gets the unit's datasets, its grandmaster's, its
// eth0 addresses, and error statuses for what the unit does not support.
TEST_F(PtpLabTest, TheUnitAnswersManagementAsPmcExpects)
{
    StartGrandmaster();
    StartUnit();
    ASSERT_TRUE(WaitFor([&] { return FirstSample(1) >= 0; }, 30000)) << Log();
    TestSupport::ExpectUnitAnswersPmc(lab, dir.Dir(), "obs", "gm0");
}
