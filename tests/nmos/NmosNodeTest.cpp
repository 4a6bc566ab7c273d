// The NMOS node on a test server: the port validator, construction and
// teardown, the configuration it hands the library, the carrier check and
// the start, the registers of the IP block, the event worker and the
// debounced re-registration on a manual clock.

#include "NmosFixture.h"

#include "LogCapture.h"

#include "sys/Root.h"

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

using NmosTest::Lines;
using NmosTest::NmosFixture;
using NmosTest::ReRegistration;
using TRM::COid;

// Log name given to LogCapture to pick up the lines the node writes.
const char* const CONTROLLER = "qrl.nmos.controller";

// Keeps the order of the library's adapter list, so a comparison checks which adapter comes first
// as well as which ones are there.
std::vector<std::string> NicNames(const Nmos::GeneralConfig_t& config)
{
    std::vector<std::string> names;
    for (const auto& nic : config.nics)
        names.push_back(nic.name);
    return names;
}

class NmosNodeTest : public NmosFixture {};

TEST_F(NmosNodeTest, ThePortValidatorRefusesPublicPortsAndWhatIsNoPort)
{
    MakeUnit(1);
    Build();
    const char* const PUBLIC = "The public port like 21,22,80,139,445,5353 are not supported";
    const char* const RANGE = "The nmos port must be a number from 1 to 65535";
    // The order of the rows matters: 65535 has to stay the last accepted value, because the read
    // after the loop expects it. 65616 is 65536 + 80, so a check made on a value already cut to 16
    // bits would see 80 and answer with the public port message; the range message shows the full
    // number is judged.
    const struct {
        const char* value;
        const char* message; // null: accepted
    } cases[] = {
        {"21", PUBLIC}, {"22", PUBLIC}, {"80", PUBLIC}, {"139", PUBLIC}, {"445", PUBLIC}, {"5353", PUBLIC},
        {"8181", nullptr}, {"443", nullptr}, {"65535", nullptr}, {"0", RANGE}, {"65536", RANGE},
        {"65616", RANGE}, {"abc", RANGE}, {"-1", RANGE},
    };
    for (const auto& c : cases) {
        const TRM::CRet ret = Txn("nmosPort", c.value);
        EXPECT_EQ(ret.IsSuccess(), c.message == nullptr) << c.value;
        EXPECT_EQ(ret.GetMessage(), c.message ? c.message : "") << c.value;
    }
    // The refused rows behind 65535 must have changed neither the stored variable nor the node's
    // configuration.
    EXPECT_EQ(server->Read("nmosPort.0"), "65535");
    EXPECT_EQ(node->GetGeneralConfig().httpPort, 65535);
    // A stored value the validator would refuse does not hold up other
    // changes: the port is not read when the transaction does not set it.
    Set("nmosPort", "80");
    EXPECT_TRUE(Txn("nmosName", "studio-a").IsSuccess());
}

// Start is not called here, so all that is checked comes from the constructor. The two node
// accessors differ: GetGeneralConfig of the node is its own copy, GetGeneralConfig of the
// configurator is what the library was handed.
TEST_F(NmosNodeTest, ConstructionConfiguresTheLibraryAndDestructionLeavesNothingRunning)
{
    MakeUnit(1);
    // nmosNic counts from 1, so 2 chooses eth1. It must be set before Build for the constructor to
    // see it.
    Set("nmosNic", "2");
    Build();
    EXPECT_EQ(server->Read("nmosName.0"), "T-QRX-7-123");
    EXPECT_EQ(server->Read("nmosGroupName.0"), "IP IN");
    const Nmos::GeneralConfig_t config = node->GetConfigurator().GetGeneralConfig();
    EXPECT_EQ(config.nodeName, "T-QRX-7-123");
    EXPECT_EQ(config.hostName, "T-QRX-7-123");
    EXPECT_EQ(config.httpPort, 8181);
    EXPECT_EQ(config.registryPort, 8181);
    EXPECT_EQ(config.registrationMode, 0);
    EXPECT_TRUE(config.multicastDns);
    EXPECT_EQ(config.unicastDomain, "auto");
    EXPECT_FALSE(config.auxFlag);
    // The chosen adapter moves to the front and the others keep their order behind it; nics[0]
    // therefore has the address of eth1, 192.0.2.11. The primary interface stays eth0 regardless
    // of the choice.
    EXPECT_EQ(NicNames(config), (Lines{"eth1", "eth0", "eth2"}));
    EXPECT_EQ(config.primaryInterface, "eth0");
    EXPECT_EQ(config.nics[0].ip.ToString(), "192.0.2.11");
    ASSERT_EQ(config.clocks.size(), 2u);
    EXPECT_EQ(config.clocks[0].name, "clk0");
    EXPECT_EQ(config.clocks[0].kind, 1);
    EXPECT_EQ(config.clocks[1].name, "clk1");
    EXPECT_EQ(node->GetConfigurator().SubscriberCount(), 3);
    EXPECT_FALSE(node->GetConfigurator().IsStarted());
    EXPECT_TRUE(std::filesystem::exists(server->Root().Host("/var/log/server/nmos.log")));

    // Queued events are dropped with the node; no thread was started.
    node->InsertHandleVarsEvent("nmosStartup", ".0", "2");
    node->InsertNmosReRegisterEvent();
    node.reset();
    // The server outlives the node, and the default name, which the node wrote as a server
    // variable, stays there after the node is gone.
    EXPECT_EQ(server->Read("nmosName.0"), "T-QRX-7-123");
}

// Unit mode 2 gives the group name "IP OUT", where mode 1 in the test before gave "IP IN". The
// name is set before Build, so the constructor finds one and does not make its default from model
// and serial number.
TEST_F(NmosNodeTest, TheGroupNameOfATransmitterAndAGivenNameAreKept)
{
    MakeUnit(2);
    Set("nmosName", "studio-b");
    Build();
    EXPECT_EQ(server->Read("nmosName.0"), "studio-b");
    EXPECT_EQ(server->Read("nmosGroupName.0"), "IP OUT");
    EXPECT_EQ(node->GetGeneralConfig().hostName, "studio-b");
}

TEST_F(NmosNodeTest, AnInterfaceThatIsNoAdapterKeepsTheOldChoice)
{
    MakeUnit(1, {"eth0", "eth1"});
    Build();
    TestSupport::LogCapture log(CONTROLLER, true);
    // With two adapters, 3 stands for eth2, which does not exist. The transaction still succeeds;
    // the node then writes its previous choice back, so the variable reads 1 again instead of the
    // client's 3.
    EXPECT_TRUE(Txn("nmosNic", "3").IsSuccess());
    EXPECT_TRUE(log.Contains("new nmosNic is not correct eth2 ,keep old value"));
    EXPECT_EQ(server->Read("nmosNic.0"), "1");
    EXPECT_EQ(NicNames(node->GetGeneralConfig()), (Lines{"eth0", "eth1"}));
    // Nothing changed: no re-registration.
    EXPECT_EQ(schedule.Pending(), 0u);
    EXPECT_TRUE(Txn("nmosNic", "2").IsSuccess());
    EXPECT_EQ(NicNames(node->GetGeneralConfig()), (Lines{"eth1", "eth0"}));
    // The one pending entry is the delayed re-registration. A change of the configuration
    // schedules it even though this node was never started.
    EXPECT_EQ(schedule.Pending(), 1u);
}

// The sort is by the number in the name, not by text, which would put eth10 before eth2. One name
// without such a number (br0) leaves the whole list in its given order, and a number too large for
// a signed 64-bit integer goes to the end instead of failing.
TEST_F(NmosNodeTest, AdapterRowsSortByInterfaceNumber)
{
    MakeUnit(1);
    Build();
    // Gives the rows the instances .1, .2, ... in the order of the names, in the shape
    // SortNetworkAdapters takes.
    auto rows = [](const Lines& names) {
        std::vector<NmosSubsystemController::AdapterRow> r;
        for (size_t i = 0; i < names.size(); ++i) {
            TRM::CParam values;
            values["networkadapterName"] = names[i];
            r.emplace_back("." + std::to_string(i + 1), values);
        }
        return r;
    };
    auto names = [](const std::vector<NmosSubsystemController::AdapterRow>& r) {
        Lines n;
        for (const auto& row : r)
            n.push_back(row.second["networkadapterName"].ToString(""));
        return n;
    };
    const struct {
        Lines in;
        Lines out;
    } cases[] = {
        {{"eth10", "eth2", "eth1"}, {"eth1", "eth2", "eth10"}},
        {{"eth10", "br0", "eth1"}, {"eth10", "br0", "eth1"}},
        {{"eth99999999999999999999", "eth3"}, {"eth3", "eth99999999999999999999"}},
    };
    for (const auto& c : cases) {
        auto r = rows(c.in);
        node->SortNetworkAdapters(r);
        EXPECT_EQ(names(r), c.out);
    }
}

// Compares the complete write log of the register model, so an additional, missing or reordered
// write during construction fails the test.
TEST_F(NmosNodeTest, TheIpBlockLearnsTheAdapterAddressesAndPassesMulticastDns)
{
    MakeUnit(1);
    Build();
    std::vector<std::pair<unsigned, unsigned>> expected;
    for (unsigned i = 0; i < 3; ++i) {
        expected.push_back({0x90310, i});
        expected.push_back({0x90334, 0xc0000200u + 10 + i});
        expected.push_back({0x90330, 1});
        expected.push_back({0x90330, 0});
    }
    for (unsigned nic = 0; nic < 3; ++nic) {
        expected.push_back({0x90310, nic});
        expected.push_back({0x90344, 6});
        expected.push_back({0x90348, 0x80006101});
        expected.push_back({0x9034c, 0});
        expected.push_back({0x90350, 0xe000});
        expected.push_back({0x90354, 0x00fb14e9});
        expected.push_back({0x90340, 1});
        expected.push_back({0x90340, 0});
    }
    EXPECT_EQ(window.Writes(), expected);
}

TEST_F(NmosNodeTest, ANewAdapterAddressReprogramsMdnsAndReRegistersEvenWhenOff)
{
    MakeUnit(1);
    Set("nmosStartup", "2");
    BuildAndStart();
    EXPECT_FALSE(node->GetConfigurator().IsStarted());
    const size_t before = window.Writes().size();
    Set("networkadapterIpAddress", "0.0.0.0", COid(2));
    EXPECT_EQ(window.Writes().size(), before);
    EXPECT_EQ(schedule.Pending(), 0u);

    Set("networkadapterIpAddress", "192.0.2.99", COid(2));
    const auto writes = window.Writes();
    // Four writes make up one adapter's address group: index, address, 1, 0. It is an assertion
    // because the lines below index into the copy. The last byte of 0xc0000263 is 0x63, which is
    // 99.
    ASSERT_EQ(writes.size(), before + 4);
    EXPECT_EQ(writes[before], std::make_pair(0x90310u, 1u));
    EXPECT_EQ(writes[before + 1], std::make_pair(0x90334u, 0xc0000263u));
    // Discards what was journalled so far, so that the ten lines awaited next are exactly those of
    // the re-registration.
    Take();
    Advance(800);
    EXPECT_EQ(TakeAtLeast(10), ReRegistration("T-QRX-7", "T-QRX-7-123 8181", "false "));
    // The re-registration starts the library although nmosStartup is still 2.
    EXPECT_TRUE(node->GetConfigurator().IsStarted());
    EXPECT_EQ(node->GetGeneralConfig().nics[1].ip.ToString(), "192.0.2.99");
}

TEST_F(NmosNodeTest, StartWaitsForCarrierAndOnlyPublishesWhenSwitchedOn)
{
    MakeUnit(1);
    Carrier("eth0", "0");
    Build();
    TestSupport::LogCapture log(CONTROLLER, true);
    // eth1 and eth2 have carrier, but the node waits for eth0, its chosen adapter. The check runs
    // at once inside Start and then again each 1000 ms of the manual clock, hence one line up to
    // 999 ms and a second at 1000.
    node->Start();
    EXPECT_TRUE(log.Contains("Nic eth0 is down"));
    EXPECT_TRUE(log.Lines().back().find("CheckNicStatus()") != std::string::npos);
    Advance(999);
    EXPECT_EQ(log.Count("Nic eth0 is down"), 1u);
    Advance(1);
    EXPECT_EQ(log.Count("Nic eth0 is down"), 2u);
    // A missing carrier file counts like a missing carrier: it is logged with its own message and
    // the retry goes on, with nothing published so far.
    Carrier("eth0", "");
    Advance(1000);
    EXPECT_TRUE(log.Contains("Unable to open eth0 carrier file."));
    EXPECT_TRUE(Take().empty());
    // Events wait for the worker.
    node->InsertHandleVarsEvent("nmosStartup", ".0", "2");

    Carrier("eth0", "1");
    Advance(1000);
    // The name the node gave itself at construction reaches its device tag.
    EXPECT_EQ(Drain(), (Lines{"UpdateDevice 0 T-QRX-7", "StartNmos", "UpdateDevice 2 T-QRX-7 true", "StopNmos",
                              "UpdateDevice 1 T-QRX-7"}));
    // The queued event stopped the library, yet the node itself counts as started. With the
    // carrier found, no further retry may be left in the schedule.
    EXPECT_TRUE(node->IsStarted());
    EXPECT_EQ(schedule.Pending(), 0u);
}

TEST_F(NmosNodeTest, SwitchedOffAtStartTheLibraryStaysStopped)
{
    MakeUnit(2);
    Set("nmosStartup", "2");
    BuildAndStart();
    // Drain returns only once the worker has handled its marker, so the empty result also shows
    // that the worker runs while the library is switched off.
    EXPECT_TRUE(Drain().empty());
    EXPECT_FALSE(node->GetConfigurator().IsStarted());
    EXPECT_FALSE(node->IsStarted());
}

TEST_F(NmosNodeTest, TheWorkerTakesEventsInQueueOrder)
{
    MakeUnit(1);
    Build();
    // Both events go in before Start, while no worker runs, so their order in the queue is
    // certain. The first stops the library and the second starts it again through a full
    // re-registration; in the other order the journal would end with the stop.
    node->InsertHandleVarsEvent("nmosStartup", ".0", "2");
    node->InsertNmosReRegisterEvent();
    node->Start();
    // First the device tag of the name the node gave itself at construction.
    Lines expected = {"UpdateDevice 0 T-QRX-7", "StartNmos", "UpdateDevice 2 T-QRX-7 true", "StopNmos",
                      "UpdateDevice 1 T-QRX-7"};
    for (const auto& l : ReRegistration("T-QRX-7", "T-QRX-7-123 8181", "false "))
        expected.push_back(l);
    EXPECT_EQ(Drain(), expected);
}

TEST_F(NmosNodeTest, SwitchingOffAndOnWithdrawsEverythingAndPublishesAgain)
{
    MakeUnit(1);
    BuildAndStart();
    TRM::CParam peer;
    peer["nmosdeviceName"] = "peer";
    server->Engine().InsertRow("NmosDevice", COid(0), COid(7), peer);
    server->Engine().Flush();
    // Makes sure the peer's row is really there, as otherwise the empty read after switching off
    // would prove nothing.
    ASSERT_EQ(server->Read("nmosdeviceName.7"), "peer");
    Drain();
    EXPECT_TRUE(Txn("nmosStartup", "2").IsSuccess());
    // Changed while off: the library starts with it.
    EXPECT_TRUE(Txn("nmosPort", "8190").IsSuccess());
    EXPECT_TRUE(Txn("nmosStartup", "1").IsSuccess());
    // The port set while off causes no re-registration of its own. Switching on hands the library
    // the configuration first, then adds the device again, then starts. The peer's row was removed
    // with the switching off.
    EXPECT_EQ(Drain(), (Lines{"StopNmos", "UpdateDevice 1 T-QRX-7", "SetGeneralConfig T-QRX-7-123 8190",
                              "UpdateDevice 0 T-QRX-7", "StartNmos"}));
    EXPECT_EQ(server->Read("nmosdeviceName.7"), "");
    EXPECT_TRUE(node->GetConfigurator().IsStarted());
    EXPECT_EQ(node->GetConfigurator().GetGeneralConfig().httpPort, 8190);
}

// The worker names each event it takes, before its handler runs.
TEST_F(NmosNodeTest, TheWorkerLogsEachEventItTakes)
{
    MakeUnit(1);
    BuildAndStart();
    Drain();
    TestSupport::LogCapture log("qrl.nmos.controller", true);
    // The numbers are event types, each paired with the text its log line must consist of. The
    // count below compares whole lines, so a longer line that merely contains the name does not
    // count.
    const std::pair<int, const char*> events[] = {
        {2, "ExecuteReRegister"}, {3, "ApplyRemoteProfile"}, {4, "ReceiveP2pInfo"}, {5, "ReceiveResourceStatus"}};
    for (const auto& e : events) {
        NmosSubsystemController::NmosEvent_t event;
        event.type = e.first;
        node->InsertNmosEvent(event);
    }
    Drain();
    for (const auto& e : events) {
        const Lines lines = log.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), e.second), 1) << e.second;
    }
}

TEST_F(NmosNodeTest, AHostNameChangeRenamesTheDeviceAndReRegistersOnceAtApply)
{
    MakeUnit(1);
    BuildAndStart();
    Drain();
    // Neither an apply with nothing to apply nor an empty host name has an effect, at once or
    // after the 800 ms delay.
    node->ProcessVarsEvent("networksettingsApplyNew", ".0", "0");
    node->ProcessVarsEvent("networksettingsHostnameNew", ".0", "");
    EXPECT_TRUE(Drain().empty());
    Advance(800);
    EXPECT_TRUE(Drain().empty());

    node->ProcessVarsEvent("networksettingsHostnameNew", ".0", "studio-c");
    // The device is withdrawn under its old tag and added under the new one, while the library
    // keeps running; the re-registration is left to the apply.
    EXPECT_EQ(Drain(), (Lines{"UpdateDevice 1 T-QRX-7", "UpdateDevice 0 studio-c"}));
    EXPECT_EQ(node->GetGeneralConfig().hostName, "studio-c");
    // A configuration change meanwhile waits for the apply.
    EXPECT_TRUE(Txn("nmosManualAddress", "192.0.2.200").IsSuccess());
    Advance(800);
    EXPECT_TRUE(Drain().empty());

    node->ProcessVarsEvent("networksettingsApplyNew", ".0", "0");
    // Lets the worker finish what the apply may have queued before the clock moves on by the
    // delay.
    Drain();
    Advance(800);
    // The renamed device is withdrawn; the device is built anew.
    Lines expected = ReRegistration("T-QRX-7", "T-QRX-7-123 8181", "false ");
    // Index 3 is the line withdrawing the device in the list ReRegistration returns, so this
    // depends on the order there. The node name in SetGeneralConfig is not touched by the host
    // name.
    expected[3] = "UpdateDevice 1 studio-c";
    EXPECT_EQ(Drain(), expected);
    EXPECT_EQ(node->GetConfigurator().GetGeneralConfig().registryAddress, "192.0.2.200");
    // The first apply used up the waiting change, so a second one must not re-register again.
    node->ProcessVarsEvent("networksettingsApplyNew", ".0", "0");
    Drain();
    Advance(800);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(NmosNodeTest, PtpStateReportsLockedOnlyForOne)
{
    MakeUnit(1);
    BuildAndStart();
    Drain();
    const struct {
        const char* state;
        const char* line;
    } cases[] = {{"1", "SetPtpStatus true "}, {"2", "SetPtpStatus false "}, {"false", "SetPtpStatus false "}};
    for (const auto& c : cases) {
        // The state is compared as text: "2" and "false" both count as not locked. The journal
        // line ends with the clock identity, which is read from the same PTP instance .1.
        node->ProcessVarsEvent("ptpState", ".1", c.state);
        const std::string clockIdentity = server->Read("ptpCurrentClockIdentity.1");
        EXPECT_EQ(Drain(), Lines{c.line + clockIdentity}) << c.state;
    }
}

TEST_F(NmosNodeTest, ConnectOperationsQueueConnectOrDisconnect)
{
    MakeUnit(1);
    BuildAndStart();
    // A peer "k" whose JPEG XS stream "3" is row .3.
    Nmos::NmosBroadcaster::StreamInfo_t stream;
    stream.id = "3";
    stream.kind = 1;
    stream.codec = 4;
    Nmos::NmosBroadcaster::P2pStatus_t report;
    report.devices["k"].senderCount = 1;
    report.devices["k"].senders = {stream};
    // The worker turns the report into table rows, so the Drain below must come before the
    // transactions on row .3.
    node->GetConfigurator().ReportP2pUpdate(report);
    Drain();
    TestSupport::LogCapture log(CONTROLLER, true);
    const struct {
        const char* value;
        const char* handled;
    } cases[] = {{"1", "Connect peer k, streamType 1, channel 1"},
                 {"2", "Disconnect peer k, streamType 1, channel 1"},
                 {"0", "Disconnect peer k, streamType 1, channel 1"},
                 {"false", "Disconnect peer k, streamType 1, channel 1"}};
    for (const auto& c : cases) {
        log.Clear();
        Txn("nmosdevicestreamConnect", c.value, COid(3));
        Drain();
        // "onnect peer" matches both Connect and Disconnect, so a count of 1 proves that just one
        // of the two ran. Clearing the log for each case keeps the earlier ones out of the count.
        EXPECT_EQ(log.Count("onnect peer"), 1u) << c.value;
        EXPECT_TRUE(log.Contains(c.handled)) << c.value;
    }
}

// What the node writes itself while it is built (its default name, the
// interface kept when the chosen one is no adapter) is in the configuration
// the library got at construction, whenever the engine tells the node of the
// write: the first client transaction after the start, about something else,
// does not restart the node; a later configuration change still does.
TEST_F(NmosNodeTest, TheNodesOwnWritesAtConstructionDoNotRestartItAtTheFirstTransaction)
{
    // The config column holds the port 8182 because it is compared after the port change at the
    // end of the loop. In the last row, interface 3 does not exist on a unit with two adapters, so
    // the node writes 1 back while it is built.
    const struct {
        const char* name; // "": the node gives itself the default name
        const char* nic;  // "": left unset
        const char* config;
    } cases[] = {
        {"", "", "T-QRX-7-123 8182"},
        {"studio-a", "", "studio-a 8182"},
        {"studio-a", "3", "studio-a 8182"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " nic " + c.nic);
        // The node refers to the server that MakeUnit replaces, so it has to go first, as in the
        // fixture's destructor.
        node.reset();
        MakeUnit(1, {"eth0", "eth1"});
        if (*c.name)
            Set("nmosName", c.name);
        if (*c.nic)
            Set("nmosNic", c.nic);
        BuildAndStart();
        // eth0, also where the node wrote it back over a choice that is no adapter.
        EXPECT_EQ(server->Read("nmosNic.0"), "1");
        Drain();
        ASSERT_TRUE(node->IsStarted());
        EXPECT_TRUE(Txn("nmosLogLevel", "2").IsSuccess());
        EXPECT_TRUE(node->IsStarted());
        // An empty schedule shows that no re-registration is waiting; moving past the delay and
        // draining then shows that none took another way through the worker.
        EXPECT_EQ(schedule.Pending(), 0u);
        Advance(NmosSubsystemController::REREGISTER_DELAY_MS);
        EXPECT_EQ(Drain(), Lines{"SetNmosLogLevel 2"});
        EXPECT_TRUE(node->GetConfigurator().IsStarted());

        EXPECT_TRUE(Txn("nmosPort", "8182").IsSuccess());
        // A configuration change marks the node as not started at once, and it stays so until the
        // re-registration has run.
        EXPECT_FALSE(node->IsStarted());
        Advance(NmosSubsystemController::REREGISTER_DELAY_MS);
        EXPECT_EQ(Drain(), ReRegistration("T-QRX-7", c.config, "false "));
    }
}

// Each change starts the 800 ms delay anew. The changes come at 0, 300 and 600 ms, so the
// re-registration is due at 1400: at 1399 the journal is still empty, and one millisecond later
// the sequence appears with the last port, 8184, and no trace of 8182.
TEST_F(NmosNodeTest, ChangesInABurstGiveOneReRegistrationAfterTheLast)
{
    MakeUnit(1);
    BuildAndStart();
    Drain();
    EXPECT_TRUE(Txn("nmosPort", "8182").IsSuccess());
    EXPECT_FALSE(node->IsStarted());
    Advance(300);
    EXPECT_TRUE(Txn("nmosUnicastDomain", "example.test").IsSuccess());
    Advance(300);
    EXPECT_TRUE(Txn("nmosPort", "8184").IsSuccess());
    Advance(799);
    EXPECT_TRUE(Drain().empty());
    Advance(1);
    EXPECT_EQ(Drain(), ReRegistration("T-QRX-7", "T-QRX-7-123 8184", "false "));
    EXPECT_TRUE(node->IsStarted());
    EXPECT_EQ(node->GetConfigurator().GetGeneralConfig().unicastDomain, "example.test");
    Advance(5000);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(NmosNodeTest, WithoutCarrierTheReRegistrationIsRetriedEverySecond)
{
    MakeUnit(1);
    BuildAndStart();
    Drain();
    Carrier("eth0", "0");
    TestSupport::LogCapture log(CONTROLLER, true);
    EXPECT_TRUE(Txn("nmosManualPort", "9000").IsSuccess());
    // The carrier is checked within the transaction itself. While it is missing, the node remains
    // started with its old registration; the first check and two retries give the three log lines
    // expected below.
    EXPECT_EQ(log.Count("CheckNicStatus()"), 1u);
    EXPECT_TRUE(node->IsStarted());
    Advance(1000);
    Advance(1000);
    EXPECT_EQ(log.Count("Nic eth0 is down"), 3u);
    Carrier("eth0", "1");
    // This retry finds the carrier and only now begins the 800 ms delay, so the re-registration
    // comes 1800 ms after the last failed check.
    Advance(1000);
    EXPECT_FALSE(node->IsStarted());
    Advance(800);
    EXPECT_EQ(Drain(), ReRegistration("T-QRX-7", "T-QRX-7-123 8181", "false "));
    // The SetGeneralConfig line shows the node's own port, still 8181, so the changed registry
    // port has to be checked separately.
    EXPECT_EQ(node->GetConfigurator().GetGeneralConfig().registryPort, 9000);
}

TEST_F(NmosNodeTest, ConfigurationChangesWhileSwitchedOffDoNotReRegister)
{
    MakeUnit(1);
    Set("nmosStartup", "2");
    BuildAndStart();
    Drain();
    EXPECT_TRUE(Txn("nmosRegistrationMode", "2").IsSuccess());
    // The stored 2 becomes mode 1 in the configuration. The node takes the change in while off,
    // but schedules nothing.
    EXPECT_EQ(node->GetGeneralConfig().registrationMode, 1);
    EXPECT_EQ(schedule.Pending(), 0u);
    // A number only: anything but 2 registers automatically.
    EXPECT_FALSE(Txn("nmosRegistrationMode", "true").IsSuccess());
    EXPECT_EQ(node->GetGeneralConfig().registrationMode, 1);
    EXPECT_TRUE(Txn("nmosRegistrationMode", "3").IsSuccess());
    EXPECT_EQ(node->GetGeneralConfig().registrationMode, 0);
}

// Run under ThreadSanitizer too: configuration changes on the engine's
// threads race the re-registrations on the worker.
TEST_F(NmosNodeTest, ConfigurationChangesRaceReRegistrations)
{
    MakeUnit(1);
    BuildAndStart();
    Drain();
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (unsigned i = 0; i < 40; ++i) {
            Txn("nmosPort", std::to_string(9000 + i));
            Txn("nmosManualAddress", "192.0.2." + std::to_string(i));
        }
        done = true;
    });
    // Keeps the worker re-registering for as long as the other thread changes the configuration;
    // the yield gives that thread its turn.
    while (!done) {
        node->InsertNmosReRegisterEvent();
        Advance(800);
        std::this_thread::yield();
    }
    // After the join no change can follow, so the last delayed re-registration can be run off and
    // the final port is known: 9000 + 39 = 9039.
    changer.join();
    Advance(800);
    Drain();
    EXPECT_EQ(node->GetGeneralConfig().httpPort, 9039);
    // The check above reads the node's own copy. One more re-registration, with no change racing
    // it, must bring the library's copy to the same port.
    node->InsertNmosReRegisterEvent();
    Drain();
    EXPECT_EQ(node->GetConfigurator().GetGeneralConfig().httpPort, 9039);
}

} // namespace
