// The PTP controller in process: the stack opened and started over a
// register model, the link gate closed (no socket reaches a link), the
// private schedule on a manual clock. What the controller asks of the stack
// is read from the control adapter's log lines and from the stack itself.

#include "../StackFixture.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include "ptp/PtpController.h"
#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_main.h"

#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using TRM::COid;
using TRM::COp;
using TestSupport::WaitFor;

// The adapter rows, not in index order: row ".1" is eth2, ".2" eth0, ".3" eth1.
struct Adapter {
    const char* row;
    const char* index;
    const char* ip;
    const char* mac;
};
const Adapter ADAPTERS[] = {
    {".1", "2", "192.0.2.12", "02:00:00:00:02:02"},
    {".2", "0", "192.0.2.10", "02:00:00:00:02:00"},
    {".3", "1", "192.0.2.11", "02:00:00:00:02:01"},
};

IVelmoraInterface::VelmorPtpMasterInfo_t Master(uint8_t domain = 127)
{
    IVelmoraInterface::VelmorPtpMasterInfo_t m{};
    m.domainNumber = domain;
    m.srcIpAddress = 0xC0000214;   // 192.0.2.20
    m.srcMacAddress = 0x001DC1ABCDEFull;
    m.priority1 = 100;
    m.priority2 = 128;
    m.clockIdentity = 0x02005EFFFE102030ull;
    m.clockClass = 6;
    m.clockAccuracy = 0x21;
    m.timeSource = 0x20;
    m.isSyncMaster = 1;
    return m;
}

class PtpControllerTest : public ::testing::Test {
protected:
    void Build(unsigned unitMode)
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Root().Write("/var/log/ptp.log", "");
        server->Engine().CreateList("NetworkAdapter", COid(0), nullptr);
        for (const Adapter& a : ADAPTERS) {
            TRM::CParam row;
            row["networkadapterIndex"] = a.index;
            row["networkadapterIpAddress"] = a.ip;
            row["networkadapterMacAddress"] = a.mac;
            server->Engine().InsertRow("NetworkAdapter", COid(0), COid(a.row), row);
        }
        controller.reset(new PtpController(server->Server(), shared, window, &clock));
        // The first update starts the stack on eth0.
        ASSERT_TRUE(Updated(1)) << Dump();
    }
    void TearDown() override
    {
        controller.reset();
        server.reset();
    }

    // Waits until the n-th update of the stack since the log was cleared has
    // ended (each that runs the stack ends with the announce interval).
    bool Updated(size_t n)
    {
        return WaitFor([&] { return log.Count("Ptp Log Announce Interval") >= n; }, 10000);
    }
    size_t Count(const std::string& text) const { return log.Count(text); }
    std::string Dump() const
    {
        std::string text;
        for (const std::string& line : own.Lines())
            text += line + "\n";
        for (const std::string& line : log.Lines())
            text += line + "\n";
        return text;
    }
    // The lines of the control adapter since the last Clear, in order.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        for (const std::string& line : log.Lines())
            for (const char* call : {"Velmora Interface stop", "SetNicIpAddress", "Velmora Interface start",
                                     "GM domain", "Ptp Log Announce Interval"})
                if (line.find(call) != std::string::npos)
                    calls.push_back(call);
        return calls;
    }
    // A client's change of a PTP setting; the adapters' values are written
    // as the network settings service does.
    bool Txn(const char* label, const char* inst, const std::string& value)
    {
        if (std::string(label).rfind("networkadapter", 0) == 0) {
            server->Set(label, COid(inst), value);
            return true;
        }
        return server->Txn({COp(label, COid(inst), value)}).IsSuccess();
    }
    // Moves the clock to the next status pass and waits until it has ended
    // (its last write is the nanoseconds).
    void StatusPass()
    {
        server->Engine().UpdateVar("ptpSampleOffsetNS", COid(1), "x");
        clock.Advance(PtpController::STATUS_PERIOD_MS);
        ASSERT_TRUE(WaitFor([&] { return server->Read("ptpSampleOffsetNS.1") == "0"; }, 10000));
    }
    template <typename Fn>
    static auto Locked(Fn fn)
    {
        return PtpTest::StackFixture::Locked(fn);
    }

    TestSupport::LogCapture log{"qrl.PtpControl", true};
    TestSupport::LogCapture own{"qrl.ptpController", true};
    TestSupport::RegisterModel window;
    ZQ::CManualClock clock;
    ZQ::CSchedule shared{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<PtpController> controller;
};

TEST_F(PtpControllerTest, StartsOnTheChosenPortWithItsAddressesFirstAndTheSettingsAfter)
{
    Build(1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Velmora Interface stop", "SetNicIpAddress",
                                                 "Velmora Interface start", "GM domain", "Ptp Log Announce Interval"}));
    EXPECT_TRUE(log.Contains("IP Address : 192.0.2.10"));
    EXPECT_TRUE(log.Contains("Velmora Interface start: eth0 0"));
    EXPECT_TRUE(log.Contains("GM domain set!"));
    EXPECT_TRUE(log.Contains("Ptp Log Announce Interval set!"));
    // The identity is made from the port's own MAC, and the settings stand.
    EXPECT_EQ(Locked([] { return gp_defaultDS->clockIdentity; }), 0x020000FFFE000200ull);
    uint8_t domain = 0;
    ASSERT_EQ(virivi_get_domainNumber(&domain), 0);
    EXPECT_EQ(domain, 127);
    EXPECT_EQ(ptp_get_log_level(), 3);

    // Connector 2: a restart on eth1, port 1 in the MAC unit's port register.
    log.Clear();
    ASSERT_TRUE(Txn("ptpPortConnector", ".1", "2"));
    ASSERT_TRUE(Updated(1));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Velmora Interface stop", "SetNicIpAddress",
                                                 "Velmora Interface start", "GM domain", "Ptp Log Announce Interval"}));
    EXPECT_TRUE(log.Contains("Velmora Interface start: eth1 0"));
    EXPECT_TRUE(log.Contains("IP Address : 192.0.2.11"));
    EXPECT_EQ(window.Peek(PtpControl::MAC_BASE + 0x30), 1u);
    EXPECT_EQ(Locked([] { return gp_defaultDS->clockIdentity; }), 0x020000FFFE000201ull);

    // A domain change restarts with the new domain.
    log.Clear();
    ASSERT_TRUE(Txn("ptpDomain", ".1", "5"));
    ASSERT_TRUE(Updated(1));
    EXPECT_EQ(Count("Velmora Interface stop"), 1u);
    ASSERT_EQ(virivi_get_domainNumber(&domain), 0);
    EXPECT_EQ(domain, 5);
}

TEST_F(PtpControllerTest, EachNotificationRestartsReconfiguresOrLeavesTheStackAlone)
{
    Build(2);
    const std::vector<std::string> restart = {"Velmora Interface stop", "SetNicIpAddress", "Velmora Interface start",
                                              "GM domain", "Ptp Log Announce Interval"};
    const std::vector<std::string> reconfigure = {"GM domain", "Ptp Log Announce Interval", "SetNicIpAddress"};
    const std::vector<std::string> nothing;
    const struct {
        const char* name;
        const char* label;
        const char* inst;
        const char* value;
        std::vector<std::string> calls;
        const char* line; // in the control adapter's log, "" for none
    } cases[] = {
        {"the chosen port's IP", "networkadapterIpAddress", ".2", "192.0.2.50", reconfigure, "IP Address : 192.0.2.50"},
        {"the chosen port's MAC", "networkadapterMacAddress", ".2", "02:00:00:00:09:09", reconfigure,
         "MAC Address : 0x02 0x00 0x00 0x00 0x09 0x09"},
        {"another port's IP", "networkadapterIpAddress", ".3", "192.0.2.51", nothing, ""},
        {"the announce interval", "ptpLogAnnounceInterval", ".1", "-3", restart, ""},
        {"sync mode 2", "ptpSyncMode", ".1", "2", restart, ""},
        {"sync mode 0 is ignored", "ptpSyncMode", ".1", "0", nothing, ""},
        {"connector 0 is ignored", "ptpPortConnector", ".1", "0", nothing, ""},
        {"sync mode 3 stops", "ptpSyncMode", ".1", "3", {"Velmora Interface stop"}, ""},
        {"an address change while stopped", "networkadapterIpAddress", ".2", "192.0.2.52", nothing, ""},
        {"sync mode 0 still ignored", "ptpSyncMode", ".1", "0", nothing, ""},
        {"sync mode 1 starts again", "ptpSyncMode", ".1", "1", restart, "IP Address : 192.0.2.52"},
        {"log level 8", "ptpLogLevel", ".1", "8", nothing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        own.Clear();
        ASSERT_TRUE(Txn(c.label, c.inst, c.value));
        if (!c.calls.empty()) {
            ASSERT_TRUE(WaitFor([&] { return own.Contains("UpdatePtp reset") && Calls().size() >= c.calls.size(); },
                                10000));
        }
        // Whatever was scheduled has run once a status pass has.
        StatusPass();
        EXPECT_EQ(Calls(), c.calls);
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line));
        }
        EXPECT_EQ(ptp_get_log_level(), 3);
    }
    ASSERT_TRUE(Txn("ptpLogLevel", ".1", "5"));
    EXPECT_EQ(ptp_get_log_level(), 5);
}

TEST_F(PtpControllerTest, AnUnchangedDomainRestartsWhileAnAddressChangeIsPending)
{
    Build(1);
    log.Clear();
    // The private schedule's thread is held in a status pass (the stack's
    // lock) while the two notifications arrive.
    ptp_sys_get_sem_app();
    clock.Advance(PtpController::STATUS_PERIOD_MS);
    controller->HandleEvent("networkadapterIpAddress", COid(".2"), "192.0.2.10", "192.0.2.60", TRM::CParam());
    controller->HandleEvent("ptpDomain", COid(".1"), "127", "127", TRM::CParam());
    ptp_sys_put_sem_app();
    ASSERT_TRUE(WaitFor([&] { return Count("Velmora Interface start") == 1; }, 10000));
    ASSERT_TRUE(Updated(2));
    EXPECT_EQ(Count("Velmora Interface stop"), 1u);
    EXPECT_TRUE(log.Contains("IP Address : 192.0.2.60"));

    // Without a pending change the same notification does nothing.
    log.Clear();
    controller->HandleEvent("ptpDomain", COid(".1"), "127", "127", TRM::CParam());
    StatusPass();
    EXPECT_TRUE(Calls().empty());
}

TEST_F(PtpControllerTest, WhileUnlockedEveryPassPublishesStateTwoNoReferenceClockAndZeroOffsets)
{
    Build(2);
    window.Preset(PtpPreciseLock::LOCKED_STATUS_REGISTER, 1);
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        for (const char* label : {"ptpState", "ptpRefClock", "ptpSampleOffsetS"})
            server->Engine().UpdateVar(label, COid(1), "stale");
        StatusPass();
        EXPECT_EQ(server->Read("ptpState.1"), "2");
        EXPECT_EQ(server->Read("ptpRefClock.1"), "");
        EXPECT_EQ(server->Read("ptpSampleOffsetS.1"), "0");
        EXPECT_EQ(server->Read("ptpSampleOffsetNS.1"), "0");
    }
    // Unlocked samples at a count of 0 write nothing; the stale register
    // from before is cleared by the next restart.
    EXPECT_EQ(window.Peek(PtpPreciseLock::LOCKED_STATUS_REGISTER), 1u);
    window.Preset(PtpPreciseLock::VIDEO_SYNC_REGISTER, 0xff);
    log.Clear();
    ASSERT_TRUE(Txn("ptpDomain", ".1", "4"));
    ASSERT_TRUE(Updated(1));
    EXPECT_EQ(window.Peek(PtpPreciseLock::LOCKED_STATUS_REGISTER), 0u);
    EXPECT_EQ(window.Peek(PtpPreciseLock::VIDEO_SYNC_REGISTER), 0xf7u);

    // By hand: the flag and bit 3 follow the argument.
    controller->SetVideoOutputSyncToPtp(true);
    EXPECT_EQ(window.Peek(PtpPreciseLock::VIDEO_SYNC_REGISTER), 0xffu);
    controller->SetVideoOutputSyncToPtp(false);
    EXPECT_EQ(window.Peek(PtpPreciseLock::VIDEO_SYNC_REGISTER), 0xf7u);
}

TEST(PtpControllerText, ClockIdentityAndReferenceClock)
{
    const struct {
        uint64_t identity;
        uint8_t domain;
        const char* dashed;
        const char* refClock;
    } cases[] = {
        {0x02005EFFFE102030ull, 127, "02-00-5E-FF-FE-10-20-30", "ptp=IEEE1588-2008:02-00-5E-FF-FE-10-20-30:127"},
        {0, 0, "00-00-00-00-00-00-00-00", "ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0"},
        {0xFFFFFFFFFFFFFFFFull, 255, "FF-FF-FF-FF-FF-FF-FF-FF", "ptp=IEEE1588-2008:FF-FF-FF-FF-FF-FF-FF-FF:255"},
        {0x00000000000000ABull, 8, "00-00-00-00-00-00-00-AB", "ptp=IEEE1588-2008:00-00-00-00-00-00-00-AB:8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PtpController::GetTranslateClockIdentity(c.identity), c.dashed);
        EXPECT_EQ(PtpController::GetRefClock(c.domain, c.identity), c.refClock);
    }
}

TEST_F(PtpControllerTest, TheAdapterRowOfAConnectorIsFoundByItsIndex)
{
    Build(0);
    const struct {
        NetworkConnector_e connector;
        const char* row;
    } cases[] = {{NETWORK_CONNECTOR_ETH0, ".2"}, {NETWORK_CONNECTOR_ETH1, ".3"}, {NETWORK_CONNECTOR_ETH2, ".1"},
                 {NETWORK_CONNECTOR_NONE, ".2"}, {static_cast<NetworkConnector_e>(7), ".2"}};
    for (const auto& c : cases)
        EXPECT_EQ(controller->GetNetworkConnectNicOid(c.connector).OidStr(), c.row) << c.connector;
    server->Engine().RemoveRow("NetworkAdapter", COid(0), COid(".1"));
    EXPECT_TRUE(controller->GetNetworkConnectNicOid(NETWORK_CONNECTOR_ETH2).IsEmpty());
}

TEST_F(PtpControllerTest, TheMastersReportedAreMirroredIntoPtpMaster)
{
    Build(1);
    const COid row(0xFE102030u, 0x02005EFFu);
    auto field = [&](const char* label) { return server->Read(label + row.OidStr()); };
    auto report = [&](void* user, const IVelmoraInterface::VelmorPtpMasterInfo_t& m, int kind) {
        PtpController::VelmoraMasterCb(user, m, static_cast<IVelmoraInterface::VelmoraPtpMasterEventType_e>(kind));
        server->Engine().Flush();
    };

    // Without a user pointer nothing happens.
    report(nullptr, Master(), 0);
    EXPECT_EQ(field("ptpmasterDomainNumber"), "");
    EXPECT_EQ(server->Read("ptpCurrentClockIdentity.1"), "");

    // Added: the ten fields.
    IVelmoraInterface::VelmorPtpMasterInfo_t m = Master();
    report(controller.get(), m, 0);
    const std::vector<std::pair<const char*, const char*>> added = {
        {"ptpmasterDomainNumber", "127"},           {"ptpmasterSrcIpAddress", "192.0.2.20"},
        {"ptpmasterSrcMacAddress", "00:1d:c1:ab:cd:ef"}, {"ptpmasterPriority1", "100"},
        {"ptpmasterPriority2", "128"},              {"ptpmasterClockIdentity", "144219641647996976"},
        {"ptpmasterClockClass", "6"},               {"ptpmasterClockAccuracy", "33"},
        {"ptpmasterTimeSource", "32"},              {"ptpmasterIsSyncMaster", "1"},
    };
    for (const auto& f : added)
        EXPECT_EQ(field(f.first), f.second) << f.first;
    EXPECT_EQ(server->Read("ptpCurrentClockIdentity.1"), "02-00-5E-FF-FE-10-20-30");

    // Changed: only the fields that differ from what was published are
    // written (a field changed behind the controller's back stays).
    server->Engine().UpdateVar("ptpmasterPriority2", row, "elsewhere");
    m.priority1 = 90;
    m.isSyncMaster = 0;
    report(controller.get(), m, 2);
    EXPECT_EQ(field("ptpmasterPriority1"), "90");
    EXPECT_EQ(field("ptpmasterIsSyncMaster"), "0");
    EXPECT_EQ(field("ptpmasterPriority2"), "elsewhere");

    // Removed: the row goes; the identity stays.
    report(controller.get(), m, 1);
    EXPECT_EQ(field("ptpmasterDomainNumber"), "");
    EXPECT_EQ(server->Read("ptpCurrentClockIdentity.1"), "02-00-5E-FF-FE-10-20-30");

    // A change for a row the controller never inserted writes all ten.
    const COid stray(0x00000001u, 0x00000002u);
    TRM::CParam stale;
    for (const auto& f : added)
        stale[f.first] = "stale";
    server->Engine().InsertRow("PtpMaster", COid(1), stray, stale);
    IVelmoraInterface::VelmorPtpMasterInfo_t other = Master();
    other.clockIdentity = 0x0000000200000001ull;
    report(controller.get(), other, 2);
    for (const auto& f : added)
        EXPECT_NE(server->Read(f.first + stray.OidStr()), "stale") << f.first;
    EXPECT_EQ(server->Read("ptpmasterClockIdentity" + stray.OidStr()), "8589934593");
    EXPECT_EQ(server->Read("ptpCurrentClockIdentity.1"), "00-00-00-02-00-00-00-01");

    // A master of the domain that is not followed: a row, but it does not
    // take the name of the followed one.
    IVelmoraInterface::VelmorPtpMasterInfo_t standby = Master();
    standby.clockIdentity = 0x0102030405060708ull;
    standby.isSyncMaster = 0;
    for (int kind : {0, 2, 1})
        report(controller.get(), standby, kind);
    EXPECT_EQ(server->Read("ptpCurrentClockIdentity.1"), "00-00-00-02-00-00-00-01");

    // Another domain: a row, but not the current identity.
    IVelmoraInterface::VelmorPtpMasterInfo_t foreign = Master(5);
    foreign.clockIdentity = 0x0A0B0C0D0E0F1011ull;
    report(controller.get(), foreign, 0);
    const COid foreignRow(0x0E0F1011u, 0x0A0B0C0Du);
    EXPECT_EQ(server->Read("ptpmasterDomainNumber" + foreignRow.OidStr()), "5");
    EXPECT_EQ(server->Read("ptpCurrentClockIdentity.1"), "00-00-00-02-00-00-00-01");
}

TEST_F(PtpControllerTest, ARestartOrAStopLeavesNoRowOfTheStoppedStacksMasters)
{
    Build(1);
    auto report = [&](const IVelmoraInterface::VelmorPtpMasterInfo_t& m, int kind) {
        PtpController::VelmoraMasterCb(controller.get(), m,
                                       static_cast<IVelmoraInterface::VelmoraPtpMasterEventType_e>(kind));
        server->Engine().Flush();
    };
    IVelmoraInterface::VelmorPtpMasterInfo_t followed = Master();
    IVelmoraInterface::VelmorPtpMasterInfo_t foreign = Master(5);
    foreign.clockIdentity = 0x0A0B0C0D0E0F1011ull;
    foreign.isSyncMaster = 0;
    const std::string rows[] = {COid(0xFE102030u, 0x02005EFFu).OidStr(), COid(0x0E0F1011u, 0x0A0B0C0Du).OidStr()};
    auto listed = [&] {
        size_t n = 0;
        for (const std::string& row : rows)
            n += server->Read("ptpmasterDomainNumber" + row).empty() ? 0 : 1;
        return n;
    };

    // A stack stopped by a restart (here a domain change) takes its master
    // list with it without reporting a removal: its rows go, and the new
    // stack's reports of the same masters make them again.
    const struct {
        const char* name;
        const char* label;
        const char* value;
    } stops[] = {{"restart", "ptpDomain", "5"}, {"stop", "ptpSyncMode", "3"}, {"start", "ptpSyncMode", "1"}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        report(followed, 0);
        report(foreign, 0);
        report(followed, 2);
        ASSERT_EQ(listed(), 2u);
        own.Clear();
        ASSERT_TRUE(Txn(stop.label, ".1", stop.value));
        ASSERT_TRUE(WaitFor([&] { return own.Contains("UpdatePtp reset=1"); }, 10000));
        StatusPass();
        EXPECT_EQ(listed(), 0u) << Dump();
        EXPECT_EQ(server->Read("ptpmasterIsSyncMaster" + rows[0]), "");
    }
    report(followed, 0);
    EXPECT_EQ(server->Read("ptpmasterIsSyncMaster" + rows[0]), "1");
}

} // namespace
