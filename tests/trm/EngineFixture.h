/*
 * Gives tests a live engine whose callbacks can be read back as lines of text. The JSON model is
 * loaded into each new engine; writes and transactions then reach TestHandler as the owner and
 * TestSink as the follower, and both add to one shared Journal, so its lines show the order across
 * components and threads. Each can be given hooks that add behaviour for a single test. Deliveries
 * may come later on the engine's thread, so flush the engine before comparing the journal.
 */
#pragma once
// A small model, recording test components and a fixture with a running
// engine below a private system root.

#include "trm/DataEngine.h"

#include "TempRoot.h"

#include <log4cpp/Category.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TrmTest {

// Tests spell these defaults out in their expectations: the first write of 1 to unitMode is
// followed as "0->1". Names count as well, since tests read and follow by patterns such as
// "unit%".
inline const char* const kModel = R"({
  "groups": {
    "Unit": {"variables": {
      "unitMode":      {"kind": "setting", "default": "0"},
      "unitName":      {"kind": "setting", "default": "qrl"},
      "unitStatus":    {"kind": "status",  "default": "1"},
      "unitUidLed":    {"kind": "setting", "default": "2", "persist": false},
      "unitUpload":    {"kind": "command"},
      "unitTemp":      {"kind": "status",  "volatile": true},
      "unitAlarmCond": {"kind": "status",  "default": "0"},
      "unitPort":      {"kind": "setting", "default": "80", "validator": "test.port"}
    }},
    "Fetch": {"variables": {
      "fetchUrl": {"kind": "command", "default": "", "secret": true}
    }},
    "TestModeEncode": {"variables": {
      "testmodeencodeEnable":  {"kind": "setting", "default": "0", "values": ["0", "1", "2"]},
      "testmodeencodePattern": {"kind": "setting"}
    }}
  },
  "lists": {
    "IpmxOutput": {"variables": {
      "ipmxoutputState": {"kind": "status", "default": "idle"},
      "ipmxoutputName":  {"kind": "setting"}
    }},
    "Alarm": {"maxRows": 3, "variables": {
      "alarmState": {"kind": "setting", "default": "1", "persist": false}
    }},
    "IpmxInputIgmp": {"rowStatus": true, "persistRows": true, "variables": {
      "ipmxinputigmpSourceIp": {"kind": "setting", "default": "0.0.0.0"},
      "ipmxinputigmpState":    {"kind": "status", "default": "0"}
    }}
  }
})";

inline TRM::CModel TestModel()
{
    // EXPECT, not ASSERT: the latter returns without a value and does not compile in a function
    // that returns one. A model that fails to load marks the test as failed and is still returned.
    TRM::CModel model;
    EXPECT_TRUE(model.LoadText(kModel, "test model"));
    return model;
}

// The callbacks seen, in order, from every thread.
class Journal {
public:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Lines.push_back(line);
    }
    // Returns a copy, so the caller can walk it while other threads go on adding.
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Lines.clear();
    }

private:
    // Mutable so that the const Lines() can lock it.
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// A follower: "<name> <label><inst> <old>-><new>".
class TestSink : public TRM::IManagedEventSink {
public:
    // The journal is held by reference and must outlive the sink; the name is copied.
    TestSink(Journal& journal, const std::string& name) : m_Journal(journal), m_Name(name) {}
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override
    {
        // Noted before the hook runs, so whatever the hook causes comes later in the journal. A
        // line reads "sink unitMode.0 0->1".
        m_Journal.Add(m_Name + " " + label + inst.OidStr() + " " + oldVal + "->" + newVal);
        if (onEvent)
            onEvent(label, inst, newVal, value);
    }
    // Called on the delivering thread with no lock held; set it before subscribing.
    std::function<void(const std::string&, const TRM::COid&, const std::string&, const TRM::CParam&)> onEvent;

private:
    Journal& m_Journal;
    std::string m_Name;
};

// An owner: records "<name>:exec <label><inst>=<value>", "<name>:event7",
// row callbacks; optional behaviour for each.
class TestHandler : public TRM::ITrmHandler {
public:
    TestHandler(Journal& journal, const std::string& name) : m_Journal(journal), m_Name(name) {}

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine& engine) override
    {
        m_Journal.Add(m_Name + ":exec " + op.GetLabel() + op.GetInst().OidStr() + "=" + op.GetValueText());
        // Marked before the hook, which therefore sees an operation already executed. No lock is
        // held here, so a hook may start a nested transaction that enters ExecuteOp again on the
        // same thread.
        op.MarkExecuted();
        if (onExecute)
            onExecute(op, engine);
    }
    void HandleTrmEvent(TrmEvent_e event) override
    {
        // The event is written as its number, as in the "unit:event7" lines that tests look for.
        m_Journal.Add(m_Name + ":event" + std::to_string(event));
        if (onEvent)
            onEvent(event);
    }
    TRM::CRet ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e, TRM::ActionOnInvalid_e) override
    {
        // Leaves no line in the journal; without a hook every image is accepted.
        return onValidate ? onValidate(image) : TRM::CRet::Ok();
    }
    void RecordRowCreate(TRM::CRowS& row, TRM::CTxnS&, TRM::CServerDataEngine& engine) override
    {
        m_Journal.Add(m_Name + ":recordCreate " + row.GetInst().OidStr() + " " + row.GetRowData().Serialize());
        // With recordRows set, the handler marks the row and inserts it into rowList itself;
        // otherwise the call is only noted. RecordRowDestroy mirrors this with RemoveRow.
        if (recordRows) {
            row.MarkRecorded();
            engine.InsertRow(rowList, TRM::COid(0), row.GetInst(), row.GetRowData());
        }
    }
    void RecordRowDestroy(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine& engine) override
    {
        m_Journal.Add(m_Name + ":recordDestroy " + op.GetInst().OidStr());
        if (recordRows) {
            op.MarkRecorded();
            engine.RemoveRow(rowList, TRM::COid(0), op.GetInst());
        }
    }
    void ExecuteRowCreate(TRM::CRowS& row, TRM::CTxnS&, TRM::CServerDataEngine&) override
    {
        m_Journal.Add(m_Name + ":executeCreate " + row.GetInst().OidStr() + " " + row.GetRowData().Serialize());
    }
    void ExecuteRowDestroy(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&) override
    {
        m_Journal.Add(m_Name + ":executeDestroy " + op.GetInst().OidStr());
    }
    TRM::CParam GetVolatileVal(const std::string& label, const TRM::COid& inst, TRM::CDataEngine&) override
    {
        m_Journal.Add(m_Name + ":volatile " + label + inst.OidStr());
        // Volatile values may be asked for by several threads at once, so the thread id is written
        // under the lock. A test reads it without one and should do so after those reads have
        // ended.
        std::lock_guard<std::mutex> g(m_Lock);
        volatileThread = std::this_thread::get_id();
        return volatileValue;
    }

    std::function<void(TRM::COpS&, TRM::CServerDataEngine&)> onExecute;
    std::function<void(TrmEvent_e)> onEvent;
    std::function<TRM::CRet(TRM::CDBImage&)> onValidate;
    bool recordRows = false; // as record handler: mark, and insert or remove the row of rowList
    std::string rowList = "IpmxInputIgmp";
    TRM::CParam volatileValue;
    std::thread::id volatileThread;

private:
    Journal& m_Journal;
    std::string m_Name;
    std::mutex m_Lock;
};

// Sets a log category's priority for one test.
class LogLevel {
public:
    // m_Old is read through m_Category, which works because members are initialised in the order
    // of their declaration, not of this list. Keep m_Category first.
    LogLevel(const std::string& category, log4cpp::Priority::Value priority)
        : m_Category(log4cpp::Category::getInstance(category)), m_Old(m_Category.getPriority())
    {
        m_Category.setPriority(priority);
    }
    // log4cpp keeps one category for each name in the process, so a level left changed would carry
    // over into later tests.
    ~LogLevel() { m_Category.setPriority(m_Old); }

private:
    log4cpp::Category& m_Category;
    log4cpp::Priority::Value m_Old;
};

// A running engine over the test model; Unit.0 owned by `unit`. Components
// are members declared before the engine, so the engine stops first.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() { Start(); }

    void Start()
    {
        engine.reset(new TRM::CServerDataEngine(TestModel()));
        EXPECT_TRUE(engine->CreateGroup("Unit", TRM::COid(0), &unit));
    }
    void Restart()
    {
        // The old engine must be gone before the new one is built, so that two never share the
        // root. Start() alone would build the new one first, as reset() destroys the old object
        // only after new has finished.
        engine.reset();
        Start();
    }

    // The value text, or "<none>" when the read fails.
    std::string Get(const std::string& label, const TRM::COid& inst = TRM::COid(0)) const
    {
        TRM::CRet ret = engine->GetVar("test", label, inst);
        return ret ? ret.GetValue().ToString() : "<none>";
    }
    // Puts all operations, in the given order, into one transaction, so they get one common
    // answer.
    TRM::CRet Txn(const std::vector<TRM::COp>& ops)
    {
        TRM::CTxnS txn("tester");
        for (const auto& op : ops)
            txn.AddOp(op);
        return engine->ExecuteTransaction(txn);
    }

    // Declared first, so the private root is in place before the engine starts and is removed
    // after it has stopped.
    TestSupport::TempRoot root;
    Journal journal;
    TestHandler unit{journal, "unit"};
    TestHandler other{journal, "other"};
    TestSink sink{journal, "sink"};
    std::unique_ptr<TRM::CServerDataEngine> engine;
};

} // namespace TrmTest
