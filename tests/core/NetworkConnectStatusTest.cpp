// Network port status: rows per adapter, aliases, the default host name of a
// first start, and the port status pass every 2000 ms from the PHYs and the
// FPGA's rate registers.

#include "core/DiscoverHardware.h"
#include "core/NetworkConnectStatus.h"

#include "RegisterModel.h"
#include "TempRoot.h"
#include "TestServer.h"
#include "simboard/MacBlocks.h"
#include "sys/CommandRunner.h"
#include "trm/DataEngine.h"
#include "trm/NetworkSettings.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using NCS = NetworkConnectStatus;

// The simulated MAC blocks are shared by the whole process, so they are reset on both sides of a
// test. Otherwise a link state or queued bus answer would leak into the next one.
struct FittedBoard {
    FittedBoard() { SimBoard::MacBlocks::Reset(); }
    ~FittedBoard() { SimBoard::MacBlocks::Reset(); }
};

// One start of the unit's framework server and network services on a
// simulated board whose adapters are eth0 to eth2 (and any extra names),
// with the board files given; Start() builds the port status.
class Unit {
public:
    // The address files and the given files are written before the server and the network settings
    // are built, so that both start on a complete board. An empty interfaces list still creates
    // files for eth0 to eth2, but is passed on empty. The addresses end in the adapter's position:
    // eth0 gets 02:51:52:00:00:01. That leaves room for nine names, as the position fills one
    // digit.
    explicit Unit(const std::map<std::string, std::string>& files = {}, std::vector<std::string> interfaces = {})
    {
        Sys::CommandRunner::ClearJournal();
        std::vector<std::string> names = interfaces.empty() ? std::vector<std::string>{"eth0", "eth1", "eth2"}
                                                            : interfaces;
        for (size_t i = 0; i < names.size(); ++i)
            root.Write("/sys/class/net/" + names[i] + "/address", "02:51:52:00:00:0" + std::to_string(i + 1) + "\n");
        for (const auto& f : files)
            root.Write(f.first, f.second);
        server.reset(new CoreTest::TestServer(root.Dir()));
        network.reset(new TRM::CNetworkSettings(**server, schedule, ZQ::CIpAddress("10.0.0.61"), interfaces, {}));
        discover.reset(new DiscoverHardware(Engine()));
        phy.reset(new PhyAdapter(Engine(), schedule));
    }
    // Takes the services down in the reverse of the order they were built, since the later ones
    // hold references to the earlier ones; the port status uses the network, the engine and the
    // PHY adapter.
    ~Unit()
    {
        status.reset();
        phy.reset();
        discover.reset();
        network.reset();
        server.reset();
    }

    // Kept apart from the constructor so that a test can first set aliases, rates or another PHY
    // list, which the port status then finds at its start.
    void Start() { status.reset(new NCS(*network, Engine(), schedule, fpga, *phy)); }

    TRM::CServerDataEngine& Engine() { return server->Engine(); }
    std::string Read(const std::string& path) { return server->Read(path); }
    void Write(const std::string& label, const TRM::COid& inst, const std::string& value)
    {
        Engine().UpdateVar(label, inst, value, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
    }
    // The FPGA answers the selected port's byte rates.
    void Rates(std::map<unsigned, unsigned> rx, std::map<unsigned, unsigned> tx)
    {
        // Models a select register with a data register behind it: writing a port number loads
        // that port's rate for the next read, or 0 for a port not in the map. The maps are
        // captured by value because the handlers run long after this call has returned.
        fpga.OnWrite(NCS::RX_PORT_SELECT, [this, rx](unsigned port) {
            fpga.Preset(NCS::RX_BYTE_RATE, rx.count(port) ? rx.at(port) : 0);
        });
        fpga.OnWrite(NCS::TX_PORT_SELECT, [this, tx](unsigned port) {
            fpga.Preset(NCS::TX_BYTE_RATE, tx.count(port) ? tx.at(port) : 0);
        });
    }
    // The row of a port: name, link, speed, transmit and receive bit rates.
    std::vector<std::string> Row(unsigned row)
    {
        const std::string inst = "." + std::to_string(row);
        return {Read("networkconnectName" + inst), Read("networkconnectLinkStatus" + inst),
                Read("networkconnectLinkSpeedStatus" + inst), Read("networkconnectTotalTxBitrate" + inst),
                Read("networkconnectTotalRxBitrate" + inst)};
    }

    // Declared first, so the reset comes before mac0 is looked up below and again after all the
    // other members have gone.
    FittedBoard board;
    TestSupport::TempRoot root;
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel fpga;
    SimBoard::MacMdioModel& mac0 = *SimBoard::MacBlocks::Find(SimBoard::MacBlocks::MAC0_BASE);
    std::unique_ptr<CoreTest::TestServer> server;
    std::unique_ptr<TRM::CNetworkSettings> network;
    std::unique_ptr<DiscoverHardware> discover;
    std::unique_ptr<PhyAdapter> phy;
    std::unique_ptr<NCS> status;
};

using Row = std::vector<std::string>;

TEST(NetworkConnectStatus, FirstStartNamesTheAdaptersAndAppliesTheDefaultHostNameOnce)
{
    Unit unit;
    unit.Start();
    for (unsigned r = 1; r <= 3; ++r)
        EXPECT_EQ(unit.Row(r), (Row{"eth" + std::to_string(r - 1), "0", "0", "0", "0"}));
    EXPECT_EQ(unit.Read("networkadapterAlias.1"), "ETH1/POE+");
    EXPECT_EQ(unit.Read("networkadapterAlias.2"), "ETH2");
    EXPECT_EQ(unit.Read("networkadapterAlias.3"), "SFP");
    // The default host name is the model name, an underscore and the address of the first adapter.
    EXPECT_EQ(unit.Read("networksettingsHostnameNew.0"), "T-QRX-7_02:51:52:00:00:01");

    // Start only schedules the apply. It runs here, as the one task due, and then the new name
    // becomes the current one.
    EXPECT_EQ(unit.schedule.RunDue(), 1u);
    EXPECT_EQ(unit.network->GetApplyCount(), 1u);
    EXPECT_EQ(unit.Read("networksettingsHostname.0"), "T-QRX-7_02:51:52:00:00:01");
    EXPECT_EQ(Sys::CommandRunner::Journal().front(), (Sys::Argv{"hostname", "T-QRX-7_02:51:52:00:00:01"}));
    EXPECT_TRUE(unit.root.Exists("/var/config/save/NetworkSettings.0")) << "the next start finds stored settings";
}

TEST(NetworkConnectStatus, StoredSettingsKeepTheirHostNameAndApplyOnlyForNewAliases)
{
    const std::string stored = R"({"networksettingsHostnameNew": "lab-7"})";
    // The first case has no aliases, so the defaults are filled in and applied once. In the second
    // the protected file also counts as stored settings: no default host name is made, and the
    // field stays empty. The last two show what counts as unnamed: "eth1 " with a blank and "ETH0"
    // are kept as the user's choice, while exactly "eth1" on the second port becomes "ETH2" and
    // costs one apply.
    const struct {
        const char* file;
        std::vector<std::string> aliases; // set before the port status starts; empty: the defaults
        std::vector<std::string> after;
        unsigned applied;
        const char* hostName;
    } cases[] = {
        {"/var/config/save/NetworkSettings.0", {}, {"ETH1/POE+", "ETH2", "SFP"}, 1, "lab-7"},
        {"/var/config/protected/NetworkSettings.0", {"ETH1/POE+", "ETH2", "SFP"}, {"ETH1/POE+", "ETH2", "SFP"}, 0,
         ""},
        {"/var/config/save/NetworkSettings.0", {"Uplink", "eth1 ", "ETH0"}, {"Uplink", "eth1 ", "ETH0"}, 0, "lab-7"},
        {"/var/config/save/NetworkSettings.0", {"Uplink", "eth1", "Media"}, {"Uplink", "ETH2", "Media"}, 1, "lab-7"},
    };
    for (const auto& c : cases) {
        Unit unit({{c.file, stored}});
        // Must come before Start, which decides then which aliases still need a default.
        for (size_t i = 0; i < c.aliases.size(); ++i)
            unit.Write("networkadapterAlias", TRM::COid(static_cast<uint32_t>(i + 1)), c.aliases[i]);
        unit.Start();
        unit.schedule.RunDue();
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(unit.Read("networkadapterAlias." + std::to_string(i + 1)), c.after[i]) << c.file;
        EXPECT_EQ(unit.network->GetApplyCount(), c.applied) << c.file;
        EXPECT_EQ(unit.Read("networksettingsHostnameNew.0"), c.hostName) << c.file;
    }
}

TEST(NetworkConnectStatus, EveryPortIsPublishedEvery2000msFromItsPhyAndTheFpga)
{
    Unit unit({}, {"eth0", "eth1", "eth2", "usb0"});
    // Byte rates are published as bits. Port 1 receives 2^29 + 5 bytes, and times 8 that is 2^32 +
    // 40, of which the low 32 bits leave 40. Port 2 has rates too, so its zeros below come from
    // the missing link.
    unit.Rates({{0, 1000}, {1, (1u << 29) + 5}, {2, 77}}, {{0, 3}, {1, 4}, {2, 99}});
    unit.Start();
    // Runs the apply scheduled by the start, so that the task counted below is the status pass
    // alone.
    unit.schedule.RunDue();

    unit.clock.Advance(1999);
    unit.schedule.RunDue();
    EXPECT_EQ(unit.Row(1), (Row{"eth0", "0", "0", "0", "0"})) << "no pass before 2000 ms";

    unit.clock.Advance(1);
    unit.fpga.ClearLog();
    EXPECT_EQ(unit.schedule.RunDue(), 1u);
    EXPECT_EQ(unit.Row(1), (Row{"eth0", "2", "3", "24", "8000"}));
    EXPECT_EQ(unit.Row(2), (Row{"eth1", "2", "4", "32", "40"})) << "the low 32 bits of the rate times 8";
    EXPECT_EQ(unit.Row(3), (Row{"eth2", "1", "8", "0", "0"})) << "no link: rates 0, speed 8";
    EXPECT_EQ(unit.Row(4), (Row{"usb0", "0", "0", "0", "0"})) << "a port of another name is not monitored";

    // Per port: select and read the receive rate, then the transmit rate,
    // each pair under one hold of the window.
    const auto log = unit.fpga.Log();
    // Three monitored ports, two directions, and one write and one read for each make 12; usb0
    // adds none. Entry 6, for example, is port 1 (6 / 4) and, as 6 % 4 is 2, its transmit select.
    ASSERT_EQ(log.size(), 12u);
    for (size_t i = 0; i < log.size(); i += 2) {
        const unsigned port = static_cast<unsigned>(i / 4);
        const bool rx = i % 4 == 0;
        EXPECT_TRUE(log[i].write);
        EXPECT_EQ(log[i].offset, rx ? NCS::RX_PORT_SELECT : NCS::TX_PORT_SELECT);
        EXPECT_EQ(log[i].value, port);
        EXPECT_FALSE(log[i + 1].write);
        EXPECT_EQ(log[i + 1].offset, rx ? NCS::RX_BYTE_RATE : NCS::TX_BYTE_RATE);
        // Select and read have to share one hold of the window: if it were released between them,
        // another user could select a different port and the read would return that port's rate.
        EXPECT_NE(log[i].hold, 0u);
        EXPECT_EQ(log[i].hold, log[i + 1].hold);
    }

    // The next pass follows the PHYs.
    unit.mac0.Phy(SimBoard::MacBlocks::ETH0_PHY)->SetLink(false, 1000, true);
    unit.mac0.Phy(SimBoard::MacBlocks::ETH2_PHY)->SetLink(true, 10, false);
    unit.clock.Advance(2000);
    EXPECT_EQ(unit.schedule.RunDue(), 1u);
    EXPECT_EQ(unit.Row(1), (Row{"eth0", "1", "8", "0", "0"}));
    EXPECT_EQ(unit.Row(3), (Row{"eth2", "2", "7", "792", "616"}));
}

TEST(NetworkConnectStatus, APortWhosePhyCannotBeReadIsNotDeterminedAndInheritsNothing)
{
    Unit unit;
    // No port has a rate of 0, so a row of zeros must come from the failed PHY read and not from
    // the FPGA.
    unit.Rates({{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}});
    unit.Start();
    unit.schedule.RunDue();
    // eth0's read completes (the idle test and one poll); eth1's finds the bus busy.
    unit.mac0.QueueIdle({true, true, false});
    unit.clock.Advance(2000);
    unit.schedule.RunDue();
    EXPECT_EQ(unit.Row(1), (Row{"eth0", "2", "3", "8", "8"}));
    EXPECT_EQ(unit.Row(2), (Row{"eth1", "0", "0", "0", "0"}));
    // eth2 comes after the failed port and is still read, so one busy bus does not end the pass.
    EXPECT_EQ(unit.Row(3), (Row{"eth2", "1", "8", "0", "0"}));
}

TEST(NetworkConnectStatus, APortWithoutAPhyIsNotDetermined)
{
    Unit unit;
    unit.Rates({{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}});
    // Replaces the whole list, leaving eth1 and eth2 without a PHY. The FPGA still has rates for
    // them, which must not be published.
    unit.phy->Initialize({{"eth0", ETH_TYPE_ETH0, SimBoard::MacBlocks::ETH0_PHY, PhyAdapter::PHY_TYPE_YT8521S}});
    unit.Start();
    unit.clock.Advance(2000);
    unit.schedule.RunDue();
    EXPECT_EQ(unit.Row(1), (Row{"eth0", "2", "3", "8", "8"}));
    EXPECT_EQ(unit.Row(2), (Row{"eth1", "0", "0", "0", "0"})) << "not the state of the port before it";
    EXPECT_EQ(unit.Row(3), (Row{"eth2", "0", "0", "0", "0"}));
}

TEST(NetworkConnectStatus, NoPassRunsAfterTheComponentIsGone)
{
    Unit unit;
    unit.Start();
    unit.schedule.RunDue();
    unit.status.reset();
    // Long enough for two passes, had the task stayed in the schedule.
    unit.clock.Advance(4000);
    EXPECT_EQ(unit.schedule.RunDue(), 0u);
    EXPECT_EQ(unit.Read("networkconnectLinkStatus.1"), "0");
}

} // namespace
