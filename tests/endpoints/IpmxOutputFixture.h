#pragma once
// The two IPMX outputs of a unit, built in process as the output controller
// will build them: a framework server with the group `Output`, three network
// adapters (with subnet masks and a gateway) and a VLAN of the first, the IP
// block over a register model of its own, the shared schedule on a manual
// clock, and the receiver monitors on a manual clock of their own with a
// scripted lookup (or ARP on the link, inside a lab's namespace).

#include "endpoints/IpmxOutput.h"
#include "hal/IpFpgaHal.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace EndpointsTest {

using TRM::COid;
using TRM::COp;

// The transmit entries written to an IP block, in order, one line per
// channel entry (its four writes) as
// "eth0 ch0 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01",
// "eth0 ch0 cleared" for an all-zero entry ("cleared vlan 7" with a VLAN tag).
inline std::vector<std::string> TxLog(const TestSupport::RegisterModel& mem)
{
    auto ip = [](unsigned v) {
        return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
               std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
    };
    auto mac = [](unsigned high, unsigned low) {
        char text[32];
        std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", high >> 24, (high >> 16) & 255,
                      (high >> 8) & 255, high & 255, low >> 24, (low >> 16) & 255);
        return std::string(text);
    };
    std::vector<std::string> log;
    std::map<unsigned, std::pair<unsigned, unsigned>> words; // kind -> (word1, word2)
    unsigned entry = 0, word1 = 0, word2 = 0;
    for (const auto& w : mem.Writes()) {
        switch (w.first) {
        case 0x90224: entry = w.second; break;
        case 0x90228: word1 = w.second; break;
        case 0x9022c: word2 = w.second; break;
        case 0x90220:
            if (w.second != 1)
                break;
            words[entry & 0x18] = {word1, word2};
            if ((entry & 0x18) == 0x08) { // destination port and MAC: the entry's last write
                const auto& src = words[0x10];
                const auto& srcPort = words[0x18];
                const auto& dst = words[0x00];
                const auto& dstPort = words[0x08];
                const std::string where =
                    "eth" + std::to_string(entry >> 5) + " ch" + std::to_string(entry & 7) + " ";
                const bool zero = src.second == 0 && (src.first & 0xff) == 0 && srcPort.first == 0 &&
                                  srcPort.second == 0 && dst.second == 0 && dstPort.first == 0 && dstPort.second == 0;
                if (zero) {
                    log.push_back(where + "cleared" +
                                  (dst.first ? " vlan " + std::to_string(dst.first & 0xfff) : std::string()));
                } else {
                    char tos[8];
                    std::snprintf(tos, sizeof(tos), "%x", src.first & 0xff);
                    std::string line = where + ip(src.second) + ":" + std::to_string(srcPort.second & 0xffff) +
                                       " " + mac(srcPort.first, srcPort.second) + " tos " + tos + " -> " +
                                       ip(dst.second) + ":" + std::to_string(dstPort.second & 0xffff) + " " +
                                       mac(dstPort.first, dstPort.second);
                    if (dst.first)
                        line += " vlan " + std::to_string(dst.first & 0xfff) +
                                ((dst.first >> 16) == 0x8100 ? "" : " (bad tag)");
                    log.push_back(line);
                }
                words.clear();
            }
            break;
        default: break;
        }
    }
    return log;
}

class IpmxOutputFixture : public ::testing::Test {
protected:
    // The unit with the adapters eth0 to eth2 (192.0.2.10-12/24, gateway
    // 192.0.2.1) and the VLAN 7 of eth0; values of others written before the
    // outputs exist.
    void MakeUnit(unsigned unitMode, std::initializer_list<std::pair<const char*, std::string>> values = {})
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        TRM::CServerDataEngine& engine = server->Engine();
        server->Group("Output", COid(0));
        engine.CreateList("NetworkAdapter", COid(0), nullptr);
        engine.CreateList("NetworkAdapterVlan", COid(0), nullptr);
        for (unsigned i = 0; i < 3; ++i) {
            TRM::CParam row;
            row["networkadapterName"] = i == 0 ? adapter0 : "eth" + std::to_string(i);
            row["networkadapterIndex"] = std::to_string(i);
            row["networkadapterMacAddress"] = i == 0 ? adapter0Mac : "02:00:00:00:00:1" + std::to_string(i);
            if (i != 2 || !adapter2WithoutAddress) {
                row["networkadapterIpAddress"] = "192.0.2." + std::to_string(10 + i);
                row["networkadapterSubnetMask"] = "255.255.255.0";
                row["networkadapterGateway"] = "192.0.2.1";
            }
            engine.InsertRow("NetworkAdapter", COid(0), COid(i + 1), row);
        }
        TRM::CParam vlan;
        vlan["networkadaptervlanName"] = adapter0 + ".7";
        vlan["networkadaptervlanIpAddress"] = "198.51.100.10";
        vlan["networkadaptervlanSubnetMask"] = "255.255.255.0";
        vlan["networkadaptervlanGateway"] = "198.51.100.1";
        engine.InsertRow("NetworkAdapterVlan", COid(0), COid(1, 7), vlan);
        for (const auto& v : values)
            server->Set(v.first, COid(0), v.second);
    }
    void Build(unsigned unitMode = 2, std::initializer_list<std::pair<const char*, std::string>> values = {})
    {
        MakeUnit(unitMode, values);
        BuildOutputs();
    }
    void BuildOutputs()
    {
        ReceiverMonitor::Lookup lookup = realArp ? ReceiverMonitor::Lookup(Dlv::ArpMacAddressFromIpAddress)
                                                 : [this](const ZQ::CIpAddress& ip, const std::string& ifname) {
                                                       return Lookup(ip, ifname);
                                                   };
        output1.reset(new IpmxOutput(server->Server(), COid(1), schedule, ip, lookup, &monitorClock));
        output2.reset(new IpmxOutput(server->Server(), COid(2), schedule, ip, lookup, &monitorClock));
        server->Engine().Flush();
    }
    void TearDown() override
    {
        output2.reset();
        output1.reset();
        server.reset();
    }

    // The scripted lookup: the MAC that answers for an address on an
    // interface ("" any), the invalid MAC for others.
    ZQ::CMacAddress Lookup(const ZQ::CIpAddress& address, const std::string& ifname)
    {
        std::lock_guard<std::mutex> g(lookupLock);
        lookups.push_back(address.ToString() + "@" + ifname);
        auto found = answers.find(address.ToString());
        return found == answers.end() ? ZQ::CMacAddress() : found->second;
    }
    void Answer(const std::string& address, const std::string& mac)
    {
        std::lock_guard<std::mutex> g(lookupLock);
        if (mac.empty())
            answers.erase(address);
        else
            answers[address] = ZQ::CMacAddress(mac);
    }
    std::vector<std::string> Lookups()
    {
        std::lock_guard<std::mutex> g(lookupLock);
        return lookups;
    }

    // Moves the monitors' clock, returns once every lookup due by then was
    // made and reported, then runs what the reports posted.
    void Tick(uint64_t ms)
    {
        monitorClock.Advance(ms);
        for (IpmxOutput* output : {output1.get(), output2.get()}) {
            for (unsigned c : {4u, 5u, 7u, 8u, 10u, 11u}) {
                std::atomic<bool> ran{false};
                ZQ::CSchedule::CEvent marker = output->GetReceiverMonitor(c).GetSchedule().AddEvent(
                    ZQ::CFunctor<void()>([&ran] { ran = true; }), 0, false);
                ASSERT_TRUE(TestSupport::WaitFor([&] { return ran.load(); }));
            }
        }
        schedule.RunDue();
    }

    // A variable of another owner, as that owner writes it.
    void Set(const std::string& label, const std::string& value, const COid& inst = COid(0))
    {
        server->Set(label, inst, value);
    }
    TRM::CRet Txn(std::initializer_list<COp> ops) { return server->Txn(ops); }
    std::string Read(const std::string& path) { return server->Read(path); }
    std::vector<std::string> Entries() { return TxLog(ip_mem); }
    void ClearWrites() { ip_mem.ClearLog(); }

    // The first adapter (a lab's veth inside a namespace), whether the third
    // has no address, and whether the monitors look up by ARP on the link.
    std::string adapter0 = "eth0";
    std::string adapter0Mac = "02:00:00:00:00:10";
    bool adapter2WithoutAddress = false;
    bool realArp = false;

    std::mutex lookupLock;
    std::map<std::string, ZQ::CMacAddress> answers;
    std::vector<std::string> lookups;

    TestSupport::LogCapture log{"qrl.IpmxOutput", true};
    ZQ::CManualClock clock;
    ZQ::CManualClock monitorClock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel ip_mem;
    IpFpgaHal ip{ip_mem};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<IpmxOutput> output1;
    std::unique_ptr<IpmxOutput> output2;
};

} // namespace EndpointsTest
