#pragma once
// The real server on the simulated board inside a lab's unit namespace, its
// eth0 the unit's veth: the root's "/sys/class/net/eth0/address" is the
// veth's MAC and the stored `networkadapterIpAddress.1` its IPv4, so the
// PTP stack joins and sends on the lab's link. The test's own thread enters
// the unit namespace while the server runs: the server it starts, trmctl and
// the client reads are there too. Grandmasters are linuxptp's ptp4l on
// further hosts (gm0, gm1, ...), each with its management socket in the
// test's directory. Skipped with a message without namespaces or linuxptp.

#include "NetnsLab.h"
#include "ServerProcess.h"

#include "trm/Oid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ServerTest {

class PtpLabServerTest : public ServerProcessTest {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        const std::string missing = TestSupport::NetnsLab::LinuxptpMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        ServerProcessTest::SetUp();
    }
    void TearDown() override
    {
        if (!dir.empty())
            ServerProcessTest::TearDown();
        inside.reset();
    }

    // The server of the mode ("rx" or "tx", unit mode "1" or "2") in the
    // unit namespace, with the stack started.
    void StartInLab(const char* mode, const char* unitMode)
    {
        BoardFile("/sys/class/net/eth0/address", lab.Mac("unit") + "\n");
        BoardFile("/var/config/save/NetworkAdapter.0",
                  R"({".1": {"networkadapterIpAddress": ")" + lab.Address("unit") + R"("}})");
        DebugLog({"qrl.PtpControl"});   // the addresses handed to the stack
        inside.reset(new TestSupport::NetnsLab::Inside(lab, "unit"));
        ASSERT_TRUE(inside->Entered());
        ASSERT_NO_FATAL_FAILURE(StartAs(mode, unitMode));
        ASSERT_EQ(Value("networkadapterIpAddress.1"), lab.Address("unit"));
        ASSERT_TRUE(WaitFor([&] { return PtpLogCount("ptp_task_kezo_start finished") == 1; }, 30000)) << PtpLog();
    }

    // A grandmaster on a host (its port named after it).
    pid_t StartGrandmaster(const std::string& host, int domain, int priority1, const Sys::Argv& extra = {})
    {
        return lab.Start(host, TestSupport::NetnsLab::Ptp4lGrandmaster(host, domain, priority1, Uds(host), extra),
                         dir + "/" + host + ".log");
    }
    std::string Uds(const std::string& host) const { return dir + "/" + host + ".sock"; }
    // pmc's answer to a management command sent to a grandmaster of the
    // domain through its own management socket.
    std::string Manage(const std::string& host, const std::string& command, int domain = 127)
    {
        std::string out;
        TestSupport::RunPeer(
            lab.In(host, {"pmc", "-u", "-b", "0", "-d", std::to_string(domain), "-s", Uds(host), command}), out, true);
        return out;
    }

    // A master's field in `PtpMaster` ("" while it has no row).
    std::string Master(const std::string& host, const std::string& label)
    {
        return Value(label + RowOf(host).OidStr());
    }
    // The row of a host's grandmaster: its clock identity, low 32 bits first.
    TRM::COid RowOf(const std::string& host) const
    {
        uint64_t identity = 0;
        for (char c : lab.ClockIdentity(host))
            if (c != '-')
                identity = identity << 4 | std::stoul(std::string(1, c), nullptr, 16);
        return TRM::COid(static_cast<uint32_t>(identity), static_cast<uint32_t>(identity >> 32));
    }
    // The number of rows of `PtpMaster`.
    size_t MasterRows() { return Count(Ctl({"list", "ptpmaster%"}).out, "ptpmasterDomainNumber."); }

    // The reference clock text naming a host's grandmaster in a domain.
    std::string RefClock(const std::string& host, int domain) const
    {
        return "ptp=IEEE1588-2008:" + lab.ClockIdentity(host) + ":" + std::to_string(domain);
    }
    // Locked to the host's grandmaster in the domain, as the status says.
    bool Follows(const std::string& host, int domain)
    {
        return Value("ptpState.1") == "1" && Value("ptpRefClock.1") == RefClock(host, domain) &&
               Value("ptpCurrentClockIdentity.1") == lab.ClockIdentity(host) &&
               Master(host, "ptpmasterIsSyncMaster") == "1";
    }
    // What the status and the master rows say now (failure messages).
    std::string Status()
    {
        std::string text = "ptpState " + Value("ptpState.1") + ", ptpRefClock " + Value("ptpRefClock.1") +
                           ", ptpCurrentClockIdentity " + Value("ptpCurrentClockIdentity.1") + "\n";
        return text + Ctl({"list", "ptpmaster%"}).out;
    }
    // Polls a condition every 100 ms (each poll asks the server).
    static bool Within(int limitMs, const std::function<bool()>& done)
    {
        return WaitFor([&] {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        }, limitMs);
    }
    // The seconds from `from` (now by default) until a condition held, or -1
    // when it does not hold within limitMs. It changed after the start of
    // the last poll that found it false; that start is the time given, so
    // what a poll itself takes on a loaded machine (a request to the server,
    // perhaps a client program started, the pause) is not counted as the
    // server's.
    static double Seconds(int limitMs, const std::function<bool()>& done,
                          std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now())
    {
        auto unchanged = std::chrono::steady_clock::now();
        if (!Within(limitMs, [&] {
                const auto poll = std::chrono::steady_clock::now();
                if (done())
                    return true;
                unchanged = poll;
                return false;
            }))
            return -1;
        return std::chrono::duration<double>(unchanged - from).count();
    }

    std::string PtpLog() const { return ReadFile(root + "/var/log/ptp.log"); }
    size_t PtpLogCount(const std::string& what) const { return Count(PtpLog(), what); }
    std::string Logs()
    {
        std::string text = ServerLog();
        for (const char* host : {"gm0", "gm1"})
            text += std::string("--- ") + host + ":\n" + ReadFile(dir + "/" + host + ".log");
        return text;
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // mg0: pmc's own host.
    TestSupport::NetnsLab lab{{"unit", "gm0", "gm1", "mg0"}};
    std::unique_ptr<TestSupport::NetnsLab::Inside> inside;
};

} // namespace ServerTest
