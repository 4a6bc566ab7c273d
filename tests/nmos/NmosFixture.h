#pragma once
// A unit with its network adapters (carrier files below the test's root),
// the IP block on a register model, the shared schedule on a manual clock,
// and the NMOS node built by the test with the library's call journal on.

#include "hal/IpFpgaHal.h"
#include "nmos/NmosSubsystemController.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace NmosTest {

using Lines = std::vector<std::string>;

// The destination (outputs) or receive (inputs) address and port that
// NmosFixture::MakeStreamRows gives row .g.p.t.1.
inline std::string RowAddress(uint32_t g, uint32_t p, uint32_t t)
{
    return "239.1." + std::to_string(g * 10 + p) + "." + std::to_string(t);
}
inline uint16_t RowPort(uint32_t g, uint32_t p, uint32_t t)
{
    return static_cast<uint16_t>(5000 + g * 100 + p * 10 + t);
}

class NmosFixture : public ::testing::Test {
protected:
    ~NmosFixture() override
    {
        node.reset();
        server.reset();
    }

    // The unit with the adapters named (rows .1, .2, ... in this order,
    // index i, address 192.0.2.(10+i)), all with carrier 1.
    void MakeUnit(unsigned unitMode, const Lines& adapters = {"eth0", "eth1", "eth2"})
    {
        server.reset(new CoreTest::UnitServer(unitMode, modelDirs));
        TRM::CServerDataEngine& engine = server->Engine();
        Set("unitModel", "T-QRX-7");
        Set("unitSerialNumber", "123");
        // The node's group exists (as its saved settings would), for values
        // set before the node is built.
        engine.CreateGroup("Nmos", TRM::COid(0), nullptr);
        engine.CreateList("NetworkAdapter", TRM::COid(0), nullptr);
        made = {"Unit.0", "Nmos.0", "NetworkAdapter"};
        for (size_t i = 0; i < adapters.size(); ++i) {
            TRM::CParam row;
            row["networkadapterName"] = adapters[i];
            row["networkadapterAlias"] = adapters[i];
            row["networkadapterIndex"] = std::to_string(i);
            row["networkadapterMacAddress"] = "02:00:00:00:00:1" + std::to_string(i);
            row["networkadapterIpAddress"] = "192.0.2." + std::to_string(10 + i);
            engine.InsertRow("NetworkAdapter", TRM::COid(0), TRM::COid(i + 1), row);
            Carrier(adapters[i], "1");
        }
        engine.Flush();
    }
    // The twelve rows .g.p.t.1 of IP groups 1 and 2 in `IpmxOutput` (list
    // instance g, as the outputs make them) or `IpmxInput`: addresses and
    // ports as above, path p on connector p (eth0, eth1), state 1,
    // connection status 1, stream mode 2.
    void MakeStreamRows(bool outputs)
    {
        TRM::CServerDataEngine& engine = server->Engine();
        const std::string prefix = outputs ? "ipmxoutput" : "ipmxinput";
        for (uint32_t g = 1; g <= 2; ++g) {
            const TRM::COid list = outputs ? TRM::COid(g) : TRM::COid(0);
            if (outputs || g == 1)
                engine.CreateList(outputs ? "IpmxOutput" : "IpmxInput", list, nullptr);
            for (uint32_t p = 1; p <= 2; ++p) {
                for (uint32_t t = 1; t <= 3; ++t) {
                    const TRM::COid row(std::vector<uint32_t>{g, p, t, 1});
                    TRM::CParam values;
                    values[prefix + (outputs ? "DestinationIpAddress" : "IpAddress")] = RowAddress(g, p, t);
                    values[prefix + (outputs ? "DestinationPort" : "Port")] = std::to_string(RowPort(g, p, t));
                    values[prefix + "Connector"] = std::to_string(p);
                    values[prefix + "State"] = "1";
                    values[prefix + "ConnectionStatus"] = "1";
                    values[prefix + "StreamMode"] = "2";
                    engine.InsertRow(outputs ? "IpmxOutput" : "IpmxInput", list, row, values);
                }
            }
        }
        engine.Flush();
    }
    void Set(const std::string& label, const std::string& value, const TRM::COid& inst = TRM::COid(0))
    {
        server->Set(label, inst, value);
    }
    // A variable of another component's group, whose instance is made (once)
    // as its owner would.
    void Var(const std::string& label, const std::string& value, const TRM::COid& inst = TRM::COid(0))
    {
        const TRM::VarDef_t* def = server->Engine().GetModel().FindVar(label);
        ASSERT_NE(def, nullptr) << label;
        if (made.insert(def->container + inst.OidStr()).second)
            server->Engine().CreateGroup(def->container, inst, nullptr);
        Set(label, value, inst);
    }
    // A row of another component's list (made once, at listInst).
    void Row(const std::string& list, const TRM::COid& row, const TRM::CParam& values,
             const TRM::COid& listInst = TRM::COid(0))
    {
        if (made.insert(list).second)
            server->Engine().CreateList(list, listInst, nullptr);
        server->Engine().InsertRow(list, listInst, row, values);
        server->Engine().Flush();
    }
    // "1", "0", or "" to remove the file.
    void Carrier(const std::string& nic, const std::string& value)
    {
        const std::string path = "/sys/class/net/" + nic + "/carrier";
        if (value.empty())
            std::filesystem::remove(server->Root().Host(path));
        else
            server->Root().Write(path, value + "\n");
    }
    void Build()
    {
        node.reset(new NmosSubsystemController(server->Server(), schedule, ipFpga));
        node->GetConfigurator().EnableJournal();
        server->Engine().Flush();
    }
    void BuildAndStart()
    {
        Build();
        node->Start();
    }
    void Advance(uint64_t ms)
    {
        clock.Advance(ms);
        schedule.RunDue();
    }
    // The journal lines not taken yet (those a drain held back first).
    Lines Take()
    {
        Lines lines;
        lines.swap(later);
        for (auto& l : node->GetConfigurator().TakeJournal())
            lines.push_back(std::move(l));
        return lines;
    }
    // Waits until the journal holds at least n lines and takes them.
    Lines TakeAtLeast(size_t n)
    {
        TestSupport::WaitFor([&] { return later.size() + node->GetConfigurator().Journal().size() >= n; });
        return Take();
    }
    // Waits until the worker has handled everything queued so far: a marker
    // event whose handling the journal shows (a device update with flag
    // false, which the node itself never makes). The lines before the
    // marker are returned; those of events queued after it (while the
    // worker handled earlier ones) are held back for the next take.
    Lines Drain()
    {
        node->InsertUpdateResourceEvent(Nmos::UPDATE_UPDATE, NmosSubsystemController::NMOS_RESOURCE_DEVICE, false);
        Lines lines;
        const std::string flag = " true";
        auto isMarker = [&](const std::string& l) {
            return l.find("UpdateDevice 2 ") == 0 &&
                   (l.size() < flag.size() || l.compare(l.size() - flag.size(), flag.size(), flag) != 0);
        };
        size_t marker = 0;
        TestSupport::WaitFor([&] {
            for (auto& l : Take())
                lines.push_back(std::move(l));
            for (; marker < lines.size(); ++marker)
                if (isMarker(lines[marker]))
                    return true;
            return false;
        });
        if (marker < lines.size()) {
            later.assign(lines.begin() + static_cast<std::ptrdiff_t>(marker) + 1, lines.end());
            lines.resize(marker);
        }
        return lines;
    }
    TRM::CRet Txn(const std::string& label, const std::string& value, const TRM::COid& inst = TRM::COid(0))
    {
        return server->Txn({TRM::COp(label, inst, value)});
    }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel window;
    IpFpgaHal ipFpga{window};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<NmosSubsystemController> node;
    std::set<std::string> made; // group instances and lists made by the test
    std::string modelDirs;      // further model directories of the unit MakeUnit makes
    Lines later;                // journal lines held back by a drain
};

// The sequence of a re-registration of a node without senders or receivers.
inline Lines ReRegistration(const std::string& device, const std::string& config, const std::string& ptp)
{
    return {"UnsubscribeInfo",
            "UnsubscribeP2pUpdate",
            "StopNmos",
            "UpdateDevice 1 " + device,
            "SetGeneralConfig " + config,
            "UpdateDevice 0 " + device,
            "SubscribeInfo",
            "SubscribeP2pUpdate",
            "StartNmos",
            "SetPtpStatus " + ptp};
}

} // namespace NmosTest
