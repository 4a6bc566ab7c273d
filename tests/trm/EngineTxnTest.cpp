// Transactions and writes: order of callbacks, refusals, notifications,
// re-entrant use from callbacks, condition messages.

#include "EngineFixture.h"

#include "trm/TrmFunctor.h"
#include "trm/Validator.h"

#include "LogCapture.h"

#include <thread>

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;
using TRM::CRet;

// unitPort: at most 65535; "0" is refused without a message of its own.
class PortValidator : public TRM::CValidator {
public:
    CRet ValidateOp(TRM::COpS& op, TRM::CTxnS&, const TRM::CParam& value, const TRM::CDataEngine&) const override
    {
        if (value.ToString() == "0") {
            CRet ret;
            ret.SetFailure("");
            return ret;
        }
        if (value.ToUInt32() > 65535)
            return CRet::Fail("Port %s out of range", op.GetValueText().c_str());
        return CRet::Ok();
    }
};
TRM::CConcreteValidatorCreator<PortValidator> g_Port("test.port");

TEST_F(EngineTest, TransactionRunsOwnerThenStoreThenFollowersThenEvent)
{
    // What each callback sees of the store tells when the value was stored.
    unit.onExecute = [&](TRM::COpS& op, TRM::CServerDataEngine&) {
        journal.Add("  stored " + Get(op.GetLabel()));
    };
    sink.onEvent = [&](const std::string& label, const COid&, const std::string&, const TRM::CParam& value) {
        journal.Add("  stored " + Get(label) + " value " + value.ToString());
    };
    engine->RegTrmEventHandler(&unit);
    engine->RegTrmEventHandler(&other);
    ASSERT_TRUE(engine->Subscribe("unitMode", &sink, ".0"));
    ASSERT_TRUE(engine->Subscribe("unitName", &sink, "%"));

    CRet ret = Txn({COp("unitMode", COid(0), "3"), COp("unitName", COid(0), "abc"), COp("unitMode", COid(0), "4")});
    ASSERT_TRUE(ret) << ret.GetMessage();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   "unit:exec unitMode.0=3",
                                   "  stored 0",
                                   "unit:exec unitName.0=abc",
                                   "  stored qrl",
                                   "unit:exec unitMode.0=4",
                                   "  stored 3",
                                   "sink unitMode.0 0->3",
                                   "  stored 4 value 3",
                                   "sink unitName.0 qrl->abc",
                                   "  stored abc value abc",
                                   "sink unitMode.0 3->4",
                                   "  stored 4 value 4",
                                   "unit:event7",
                                   "other:event7",
                               }));
    EXPECT_EQ(Get("unitMode"), "4");

    // Operations reach followers even when the value does not change.
    journal.Clear();
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "4")}));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:exec unitMode.0=4", "  stored 4",
                                                         "sink unitMode.0 4->4", "  stored 4 value 4",
                                                         "unit:event7", "other:event7"}));
}

// A secret (a URL with a password) reaches its owner and nobody else: the
// store, readers and followers see "".
TEST_F(EngineTest, SecretValuesReachOnlyTheirOwner)
{
    ASSERT_TRUE(engine->CreateGroup("Fetch", COid(0), &unit));
    ASSERT_TRUE(engine->Subscribe("fetchUrl", &sink, ".0"));
    const std::string url = "ftp://user:pa55@10.0.0.1/image.tar";
    ASSERT_TRUE(Txn({COp("fetchUrl", COid(0), url)}));
    engine->UpdateVar("fetchUrl", COid(0), url, false, TRM::CParam(url), true);
    engine->Flush();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:exec fetchUrl.0=" + url, "sink fetchUrl.0 ->"}));
    EXPECT_EQ(engine->GetVar("test", "fetchUrl", COid(0)).GetValue().ToString("missing"), "");
    const CRet all = engine->GetVars("test", {"fetch%"});
    EXPECT_EQ(all.GetValue()["fetchUrl"][".0"].ToString("missing"), "");
}

TEST_F(EngineTest, RefusedTransactionStoresAndRunsNothing)
{
    engine->RegTrmEventHandler(&unit);
    engine->RegOpDependencyValidator(&other);
    other.onValidate = [&](TRM::CDBImage& image) {
        TRM::CParam found;
        EXPECT_TRUE(image.Query("test", {"unitMode.0"}, found));
        if (found["unitMode"][".0"].ToString() == "9")
            return CRet::Fail("Mode 9 needs a licence");
        return CRet::Ok();
    };
    engine->Subscribe("unitName", &sink, "%");

    struct Case {
        COp bad;
        std::string message;
    };
    const Case cases[] = {
        {COp("noSuchVar", COid(0), "1"), "Unknown variable noSuchVar"},
        {COp("unitStatus", COid(0), "2"), "unitStatus is read-only"},
        {COp("unitMode", COid(7), "1"), "unitMode.7 does not exist"},
        {COp("testmodeencodeEnable", COid(1), "1"), "testmodeencodeEnable.1 does not exist"},
        {COp("ipmxoutputName", COid(1), "x"), "ipmxoutputName.1 does not exist"},
        {COp("unitPort", COid(0), "70000"), "Port 70000 out of range"},
        {COp("unitPort", COid(0), "0"), "Invalid value"},
        {COp("unitMode", COid(0), "9"), "Mode 9 needs a licence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad.GetLabel() + c.bad.GetInst().OidStr());
        // A good operation first: it must not be stored either.
        CRet ret = Txn({COp("unitName", COid(0), "changed"), c.bad});
        EXPECT_FALSE(ret);
        EXPECT_EQ(ret.GetMessage(), c.message);
        EXPECT_EQ(Get("unitName"), "qrl");
        EXPECT_EQ(journal.Lines(), std::vector<std::string>());
    }
    EXPECT_EQ(Get("unitPort"), "80");
    EXPECT_EQ(Get("unitMode"), "0");

    // The same operations pass once the values are acceptable.
    ASSERT_TRUE(Txn({COp("unitPort", COid(0), "8080"), COp("unitMode", COid(0), "8")}));
    EXPECT_EQ(Get("unitPort"), "8080");
    EXPECT_EQ(Get("unitMode"), "8");
}

// A client cannot grow a list past its bound nor send an endless
// transaction: refused whole, with the reason, nothing stored.
TEST_F(EngineTest, ClientsFillAListOnlyToItsBoundAndTransactionsHaveAMaximumSize)
{
    ASSERT_TRUE(engine->CreateList("Alarm", COid(0), nullptr));
    const COp raise1("alarmState", COid(1), "3"), raise2("alarmState", COid(2), "3"),
        raise3("alarmState", COid(3), "3"), raise4("alarmState", COid(4), "3");
    ASSERT_TRUE(Txn({raise1, raise2}));
    struct Case {
        std::vector<COp> ops;
        bool ok;
    };
    const Case cases[] = {
        {{raise3, raise4}, false},                          // two new rows, one place left
        {{raise2, raise3}, true},                           // one new row: the list is full
        {{raise4}, false},                                  //
        {{COp("alarmState", COid(1), "1"), raise3}, true}, // rows that exist stay writable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ops.back().GetInst().OidStr());
        const CRet ret = Txn(c.ops);
        EXPECT_EQ(bool(ret), c.ok) << ret.GetMessage();
        if (!c.ok) {
            EXPECT_EQ(ret.GetMessage(), "List Alarm holds at most 3 rows");
        }
    }
    EXPECT_EQ(Get("alarmState", COid(1)), "1");
    EXPECT_EQ(Get("alarmState", COid(4)), "<none>");
    EXPECT_EQ(engine->GetVars("test", {"alarmState.%"}).GetValue().GetMemberNames().size(), 1u);
    EXPECT_EQ(engine->GetVars("test", {"alarmState.%"}).GetValue()["alarmState"].GetMemberNames(),
              (std::vector<std::string>{".1", ".2", ".3"}));

    std::vector<COp> many(TRM::CTxnS::MAX_OPS + 1, COp("unitName", COid(0), "many"));
    CRet ret = Txn(many);
    EXPECT_FALSE(ret);
    EXPECT_EQ(ret.GetMessage(), "A transaction holds at most 1024 operations (1025 given)");
    EXPECT_EQ(Get("unitName"), "qrl");
    many.pop_back();
    EXPECT_TRUE(Txn(many));
    EXPECT_EQ(Get("unitName"), "many");
}

TEST_F(EngineTest, DependencyValidatorSeesStoredValuesUnderPendingOnes)
{
    TRM::CParam seen, none;
    engine->RegOpDependencyValidator(&other);
    other.onValidate = [&](TRM::CDBImage& image) {
        EXPECT_TRUE(image.Query("test", {"unitMode", "unitName.0", "unitUpload"}, seen));
        EXPECT_TRUE(image.Query("test", {"nothing%"}, none));
        return CRet::Ok();
    };
    ASSERT_TRUE(engine->CreateGroup("Unit", COid(1), &unit));
    ASSERT_TRUE(Txn({COp("unitMode", COid(1), "5"), COp("unitUpload", COid(0), "1")}));
    EXPECT_EQ(seen.Serialize(), R"({"unitMode":{".0":"0",".1":"5"},"unitName":{".0":"qrl"},"unitUpload":{".0":"1"}})");
    EXPECT_TRUE(none.IsNull());
}

// A validator registered for a list sees only transactions with an
// operation on that list; the one without a list sees every transaction.
// A row the transaction creates is in the image with its defaults.
TEST_F(EngineTest, ListDependencyValidatorRunsForItsListOnlyAndSeesNewRowsWithDefaults)
{
    ASSERT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), nullptr));
    std::vector<std::string> images;
    other.onValidate = [&](TRM::CDBImage& image) {
        TRM::CParam found;
        EXPECT_TRUE(image.Query("test", {"ipmxinputigmpSourceIp.%"}, found));
        images.push_back(found.Serialize());
        return CRet::Ok();
    };
    int everyTxn = 0;
    unit.onValidate = [&](TRM::CDBImage&) {
        ++everyTxn;
        return CRet::Ok();
    };
    engine->RegOpDependencyValidator(&other, "IpmxInputIgmp");
    engine->RegOpDependencyValidator(&other, "IpmxInputIgmp"); // kept once
    engine->RegOpDependencyValidator(&unit);

    const char* const status = "ipmxinputigmpRowStatus";
    const struct {
        std::vector<COp> ops;
        const char* image; // "" when the list's validator is not called
    } cases[] = {
        {{COp("unitName", COid(0), "x")}, ""},
        {{COp(status, COid(3), "4")}, R"({"ipmxinputigmpSourceIp":{".3":"0.0.0.0"}})"},
        {{COp("ipmxinputigmpSourceIp", COid(4), "10.0.0.1"), COp(status, COid(4), "5")},
         R"({"ipmxinputigmpSourceIp":{".3":"0.0.0.0",".4":"10.0.0.1"}})"},
        {{COp("unitName", COid(0), "y"), COp("ipmxinputigmpSourceIp", COid(3), "10.0.0.2")},
         R"({"ipmxinputigmpSourceIp":{".3":"10.0.0.2",".4":"10.0.0.1"}})"},
        {{COp(status, COid(3), "6")}, R"({"ipmxinputigmpSourceIp":{".4":"10.0.0.1"}})"},
    };
    int txns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ops.front().GetLabel() + c.ops.front().GetInst().OidStr());
        images.clear();
        ASSERT_TRUE(Txn(c.ops));
        EXPECT_EQ(++txns, everyTxn);
        EXPECT_EQ(images, *c.image ? std::vector<std::string>{c.image} : std::vector<std::string>());
    }

    // Unregistered, it is not called again.
    engine->UnregHandler(&other);
    images.clear();
    ASSERT_TRUE(Txn({COp(status, COid(5), "4")}));
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(++txns, everyTxn);
}

TEST_F(EngineTest, UpdateVarNotifiesOnChangeClientOpsAlways)
{
    engine->Subscribe("unitMode", &sink, ".%");
    engine->Subscribe("unitStatus", &sink, ".0");

    EXPECT_TRUE(engine->UpdateVar("unitMode", COid(0), "0")); // the default: no change
    EXPECT_TRUE(engine->UpdateVar("unitMode", COid(0), "1"));
    EXPECT_TRUE(engine->UpdateVar("unitMode", COid(0), "1"));
    EXPECT_TRUE(engine->UpdateVar("unitStatus", COid(0), "5")); // the server writes status
    EXPECT_TRUE(engine->UpdateVar("unitMode", COid(0), "2", false, TRM::CParam(), false)); // quietly
    engine->Flush();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"sink unitMode.0 0->1", "sink unitStatus.0 1->5"}));
    EXPECT_EQ(Get("unitMode"), "2");

    // A client operation goes to the owner and to followers, changed or not.
    journal.Clear();
    EXPECT_TRUE(engine->UpdateVar("unitMode", COid(0), "2", true));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:exec unitMode.0=2", "sink unitMode.0 2->2"}));

    // Unknown labels and containers that were never made fail quietly.
    EXPECT_FALSE(engine->UpdateVar("noSuchVar", COid(0), "1"));
    EXPECT_FALSE(engine->UpdateVar("unitMode", COid(3), "1"));
    EXPECT_FALSE(engine->UpdateVar("testmodeencodeEnable", COid(1), "1"));
    EXPECT_FALSE(engine->UpdateVar("ipmxoutputName", COid(1), "x"));
    EXPECT_FALSE(engine->UpdateVar("unitStatus", COid(0), "2", true)); // as a client: read-only
    engine->Flush();
    EXPECT_EQ(journal.Lines().size(), 2u);
}

TEST_F(EngineTest, FollowPatternsAndDuplicates)
{
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    ASSERT_TRUE(engine->CreateList("IpmxOutput", COid(0), &unit));
    TestSink exact(journal, "exact"), all(journal, "all"), sub(journal, "sub");
    EXPECT_TRUE(engine->Subscribe("ipmxoutputState", &exact, ".1.2"));
    EXPECT_TRUE(engine->Subscribe("ipmxoutputState", &exact, ".1.2")); // kept once
    EXPECT_TRUE(engine->Subscribe("ipmxoutputState", &all, "%"));
    EXPECT_TRUE(engine->Subscribe("ipmxoutputState", &sub, ".1.%"));
    EXPECT_TRUE(engine->Subscribe("ipmxoutputState", &sub, "%")); // two patterns, one delivery
    EXPECT_FALSE(engine->Subscribe("", &exact, "%"));

    for (const char* inst : {".1.2", ".1.3", ".2.1"})
        engine->UpdateVar("ipmxoutputState", COid(inst), "up");
    engine->Flush();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   "exact ipmxoutputState.1.2 idle->up", "all ipmxoutputState.1.2 idle->up",
                                   "sub ipmxoutputState.1.2 idle->up", "all ipmxoutputState.1.3 idle->up",
                                   "sub ipmxoutputState.1.3 idle->up", "all ipmxoutputState.2.1 idle->up",
                                   "sub ipmxoutputState.2.1 idle->up"}));

    journal.Clear();
    EXPECT_TRUE(engine->Unsubscribe("ipmxoutputState", &sub, "%"));
    EXPECT_FALSE(engine->Unsubscribe("ipmxoutputState", &sub, "%"));
    engine->UnsubscribeAll(&all);
    engine->UpdateVar("ipmxoutputState", COid(".1.2"), "down");
    engine->UpdateVar("ipmxoutputState", COid(".2.1"), "down");
    engine->Flush();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"exact ipmxoutputState.1.2 up->down",
                                                         "sub ipmxoutputState.1.2 up->down"}));
    engine->UnsubscribeAll(&exact);
    engine->UnsubscribeAll(&sub);
}

TEST_F(EngineTest, CallbacksMayUseTheEngineWithoutRecursion)
{
    std::atomic<int> depth{0}, deepest{0};
    sink.onEvent = [&](const std::string& label, const COid&, const std::string& newVal, const TRM::CParam&) {
        const int d = ++depth;
        deepest = std::max(deepest.load(), d);
        if (label == "unitMode") {
            // A write from inside a delivery: queued, delivered after this one.
            engine->UpdateVar("unitName", COid(0), "mode" + newVal);
            journal.Add("  name now " + Get("unitName"));
        }
        --depth;
    };
    std::string seenInEvent;
    unit.onEvent = [&](TRM::ITrmHandler::TrmEvent_e) { seenInEvent = Get("unitMode"); };
    unit.onExecute = [&](TRM::COpS& op, TRM::CServerDataEngine& e) {
        // Owners commonly mirror a setting into a status.
        e.UpdateVar("unitStatus", COid(0), "busy" + op.GetValueText());
    };
    engine->RegTrmEventHandler(&unit);
    engine->Subscribe("unitMode", &sink, "%");
    engine->Subscribe("unitName", &sink, "%");
    engine->Subscribe("unitStatus", &sink, "%");

    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "7")}));
    engine->Flush();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   "unit:exec unitMode.0=7",
                                   "sink unitMode.0 0->7",
                                   "  name now mode7",
                                   "unit:event7",
                                   "sink unitStatus.0 1->busy7",
                                   "sink unitName.0 qrl->mode7",
                               }));
    EXPECT_EQ(seenInEvent, "7");
    EXPECT_EQ(deepest.load(), 1);

    // A transaction started from a callback runs at once, on the engine thread.
    journal.Clear();
    unit.onExecute = nullptr;
    sink.onEvent = [&](const std::string& label, const COid&, const std::string&, const TRM::CParam&) {
        if (label == "unitName") {
            CRet nested = engine->UpdateVar("unitUpload", COid(0), "1", true);
            journal.Add(std::string("  nested ") + (nested ? "ok" : nested.GetMessage()));
        }
    };
    engine->UpdateVar("unitName", COid(0), "x");
    engine->Flush();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"sink unitName.0 mode7->x", "unit:exec unitUpload.0=1",
                                                         "unit:event7", "  nested ok"}));
    engine->UnsubscribeAll(&sink);
}

TEST_F(EngineTest, VolatileValuesComeFromTheOwnerOnTheReadingThread)
{
    unit.volatileValue = TRM::CParam("41");
    EXPECT_EQ(Get("unitTemp"), "41");
    EXPECT_EQ(unit.volatileThread, std::this_thread::get_id());

    // An instance without a handler of its own is answered by the group's first handler.
    ASSERT_TRUE(engine->CreateGroup("Unit", COid(1), nullptr));
    EXPECT_EQ(Get("unitTemp", COid(1)), "41");
    EXPECT_EQ(engine->GetVars("test", {"unitTemp"}).GetValue().Serialize(), R"({"unitTemp":{".0":"41",".1":"41"}})");
    EXPECT_EQ(engine->GetObjectVars("test", TRM::CParam("Unit.1")).GetValue()["Unit.1"][".1"]["unitTemp"].ToString(),
              "41");

    unit.volatileValue = TRM::CParam(int64_t(12));
    EXPECT_EQ(Get("unitTemp"), "12");
    // An empty answer is a failed read; no instance, no read.
    unit.volatileValue = TRM::CParam();
    EXPECT_EQ(Get("unitTemp"), "<none>");
    unit.volatileValue = TRM::CParam("");
    EXPECT_EQ(Get("unitTemp"), "<none>");
    EXPECT_TRUE(engine->GetVars("test", {"unitTemp"}).GetValue().IsNull());
    journal.Clear();
    EXPECT_EQ(Get("unitTemp", COid(5)), "<none>");
    EXPECT_EQ(journal.Lines(), std::vector<std::string>());
    // Without any handler there is nobody to ask.
    engine->UnregHandler(&unit);
    unit.volatileValue = TRM::CParam("41");
    EXPECT_EQ(Get("unitTemp"), "<none>");
}

// Records the condition functor's calls.
std::mutex g_CondLock;
std::vector<std::string> g_CondCalls;

class AlarmMessage : public TRM::CTrmFunctor {
public:
    CRet Execute(const TRM::CParam& args, TRM::CDataEngine&) override
    {
        {
            std::lock_guard<std::mutex> g(g_CondLock);
            g_CondCalls.push_back(args.Serialize());
        }
        TRM::CParam out;
        if (args["newVal"].ToString() != "0")
            out["msg"] = "Unit alarm raised (" + args["newVal"].ToString() + ")";
        return CRet(out);
    }
};
TRM::CTrmFunctorCreator<AlarmMessage> g_Alarm("quorlin.logmsg.unitAlarmCond");

TEST_F(EngineTest, ConditionChangesCallTheirMessageFunctor)
{
    LogLevel level("trm.engine", log4cpp::Priority::NOTICE);
    TestSupport::LogCapture log("trm.engine");
    {
        std::lock_guard<std::mutex> g(g_CondLock);
        g_CondCalls.clear();
    }
    engine->UpdateVar("unitAlarmCond", COid(0), "0"); // no change
    engine->UpdateVar("unitAlarmCond", COid(0), "3");
    engine->UpdateVar("unitAlarmCond", COid(0), "3", false, TRM::CParam(), false); // same again
    engine->UpdateVar("unitMode", COid(0), "3");                                    // not a condition
    engine->Flush();
    engine->UpdateVar("unitAlarmCond", COid(0), "0");
    engine->Flush();
    std::lock_guard<std::mutex> g(g_CondLock);
    EXPECT_EQ(g_CondCalls, (std::vector<std::string>{R"({"newVal":"3","label":"unitAlarmCond","inst":".0"})",
                                                     R"({"newVal":"0","label":"unitAlarmCond","inst":".0"})"}));
    EXPECT_EQ(log.Count("Unit alarm raised (3)"), 1u);
    EXPECT_EQ(log.Count("Unit alarm raised"), 1u);
}

TEST_F(EngineTest, SystemEventsKeepTheLast256)
{
    for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(engine->RaiseSysEvent("linkDown", COid(i % 3), TRM::CParam(std::to_string(i))));
    const TRM::CParam events = engine->GetSysEvents();
    ASSERT_EQ(events.Length(), 256u);
    EXPECT_EQ(events[0]["value"].ToString(), "44");
    EXPECT_EQ(events[255]["value"].ToString(), "299");
    EXPECT_EQ(events[255]["name"].ToString(), "linkDown");
    EXPECT_EQ(events[255]["inst"].ToString(), ".2");
    EXPECT_GT(events[255]["time"].ToInt64(), 0);
}

TEST_F(EngineTest, StoppedEngineStoresWithoutNotifying)
{
    engine->Subscribe("unitMode", &sink, "%");
    engine->Stop();
    EXPECT_TRUE(engine->UpdateVar("unitMode", COid(0), "6"));
    EXPECT_EQ(Get("unitMode"), "6");
    CRet ret = Txn({COp("unitMode", COid(0), "7")});
    EXPECT_FALSE(ret);
    EXPECT_EQ(ret.GetMessage(), "Data engine stopped");
    engine->Flush();
    EXPECT_EQ(journal.Lines(), std::vector<std::string>());
}

} // namespace
} // namespace TrmTest
