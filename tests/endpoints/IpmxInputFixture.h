#pragma once
// The two IPMX inputs of a unit, built in process as the input controller
// will build them: a framework server with the lists "IpmxInput" and
// "IpmxInputIgmp", the groups `Igmp`, `InputSelection` and `Output`, three
// network adapters, the IP and ST 2022-7 blocks over register models of
// their own (so that each block's writes read alone), the video switch
// trigger on the process's simulated FPGA window and the shared schedule on
// a manual clock.

#include "endpoints/IpmxInputSource.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpFpgaHal.h"
#include "hal/St20227FpgaHal.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace EndpointsTest {

using TRM::COid;
using TRM::COp;

// The receive-filter entries written to an IP block, in order, as
// "eth0 ch0 on 239.192.1.1:5004" (NIC, channel, enable, destination).
inline std::vector<std::string> FilterLog(const TestSupport::RegisterModel& mem)
{
    std::vector<std::string> log;
    unsigned nic = 0, word1 = 0, word3 = 0, word4 = 0;
    for (const auto& w : mem.Writes()) {
        switch (w.first) {
        case 0x90310: nic = w.second; break;
        case 0x90348: word1 = w.second; break;
        case 0x90350: word3 = w.second; break;
        case 0x90354: word4 = w.second; break;
        case 0x90340:
            if (w.second == 1) {
                EXPECT_EQ(word1 & 0xfff, 0x551u) << "selectors of the entry";
                const unsigned ip = word3 << 16 | word4 >> 16;
                char text[96];
                std::snprintf(text, sizeof(text), "eth%u ch%u %s %u.%u.%u.%u:%u", nic, (word1 >> 12) & 0x7ffff,
                              (word1 >> 31) ? "on" : "off", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
                              word4 & 0xffff);
                log.push_back(text);
            }
            break;
        default: break;
        }
    }
    return log;
}

class IpmxInputFixture : public ::testing::Test {
protected:
    IpmxInputFixture() : window(TestSupport::SimFpgaWindow()) { TestSupport::SimFpgaWindowModel().ClearJournal(); }

    // The unit and the groups the inputs follow, with the adapters eth0 to
    // eth2; values of others written before the inputs exist.
    void MakeUnit(unsigned unitMode, std::initializer_list<std::pair<const char*, std::string>> values = {})
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        if (realProc) {
            // The namespace's own kernel settings.
            std::filesystem::create_directories(server->Root().Host("/proc/sys"));
            std::filesystem::create_symlink("/proc/sys/net", server->Root().Host("/proc/sys/net"));
        } else {
            server->Root().Write(IpmxInputSource::FORCE_IGMP_VERSION_FILE, "0\n");
        }
        TRM::CServerDataEngine& engine = server->Engine();
        engine.CreateList("IpmxInput", COid(0), nullptr);
        engine.CreateList("IpmxInputIgmp", COid(0), nullptr);
        server->Group("Igmp", COid(1));
        server->Group("InputSelection", COid(0), {{"inputselectionIpGroup", "1"}});
        server->Group("Output", COid(0));
        engine.CreateList("NetworkAdapter", COid(0), nullptr);
        engine.CreateList("NetworkAdapterVlan", COid(0), nullptr);
        engine.CreateList("NetworkInterface", COid(0), nullptr);
        for (unsigned i = 0; i < 3; ++i) {
            TRM::CParam row;
            row["networkadapterName"] = i == 0 ? adapter0 : "eth" + std::to_string(i);
            row["networkadapterIndex"] = std::to_string(i);
            row["networkadapterMacAddress"] = i == 0 ? adapter0Mac : "02:00:00:00:00:1" + std::to_string(i);
            row["networkadapterIpAddress"] = "192.0.2." + std::to_string(10 + i);
            engine.InsertRow("NetworkAdapter", COid(0), COid(i + 1), row);
        }
        for (const auto& v : values)
            Set(v.first, v.second);
    }
    void Build(unsigned unitMode = 1, std::initializer_list<std::pair<const char*, std::string>> values = {})
    {
        MakeUnit(unitMode, values);
        BuildInputs();
    }
    void BuildInputs()
    {
        group1.reset(new IpmxInputSource(server->Server(), COid(0, 1), schedule, ip, st20227));
        group2.reset(new IpmxInputSource(server->Server(), COid(0, 2), schedule, ip, st20227));
        server->Engine().Flush();
    }
    void TearDown() override
    {
        group2.reset();
        group1.reset();
        server.reset();
    }

    // A variable of another owner, as that owner writes it.
    void Set(const std::string& label, const std::string& value)
    {
        server->Set(label, label == "igmpVersion" ? COid(1) : COid(0), value);
    }
    // One client transaction.
    TRM::CRet Txn(std::initializer_list<COp> ops) { return server->Txn(ops); }
    std::string Read(const std::string& path) { return server->Read(path); }

    std::vector<std::string> Filters() { return FilterLog(ip_mem); }
    std::vector<unsigned> Triggers() { return TestSupport::SimFpgaWindowModel().WritesTo(0x9a090); }
    void ClearWrites()
    {
        ip_mem.ClearLog();
        st_mem.ClearLog();
        TestSupport::SimFpgaWindowModel().ClearJournal();
    }

    // The first adapter (a lab's veth inside a namespace) and whether the
    // kernel settings are the process's own (inside a namespace only).
    std::string adapter0 = "eth0";
    std::string adapter0Mac = "02:00:00:00:00:10";
    bool realProc = false;

    FpgaMemAdapter& window;
    TestSupport::LogCapture log{"qrl.IpmxInputSource", true};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel ip_mem;
    TestSupport::RegisterModel st_mem;
    IpFpgaHal ip{ip_mem};
    St20227FpgaHal st20227{st_mem};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<IpmxInputSource> group1;
    std::unique_ptr<IpmxInputSource> group2;
};

} // namespace EndpointsTest
