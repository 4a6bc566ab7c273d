#pragma once
// The framework server of the core tests (TestServer) on a private system
// root of its own, on a unit whose mode is set as the server would find it:
// `unitMode` and the FPGA image link agree. Other components' groups are
// made and written as their owners would; client transactions answer with
// the refusal's message.

#include "TempRoot.h"
#include "TestServer.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

namespace CoreTest {

class UnitServer {
public:
    // unitMode: 1 receiver, 2 transmitter, 0 unset; extraModelDirs as
    // TestServer takes them.
    explicit UnitServer(unsigned unitMode, const std::string& extraModelDirs = "")
        : m_Server(new TestServer(m_Root.Dir(), extraModelDirs))
    {
        m_Root.Write("/rfs/active/boot/lite_receive.bit", "");
        m_Root.Write("/rfs/active/boot/lite_transmit.bit", "");
        if (unitMode == 1 || unitMode == 2)
            std::filesystem::create_symlink(unitMode == 1 ? "lite_receive.bit" : "lite_transmit.bit",
                                            m_Root.Host("/rfs/active/boot/system.bit"));
        Engine().CreateGroup("Unit", TRM::COid(0), nullptr);
        Set("unitMode", TRM::COid(0), std::to_string(unitMode));
    }
    ~UnitServer() { m_Server.reset(); }

    TRM::CTrmServer& Server() { return **m_Server; }
    TRM::CServerDataEngine& Engine() { return m_Server->Engine(); }
    const TestSupport::TempRoot& Root() const { return m_Root; }

    // Makes the group instance of another component (no owner) and writes
    // its values as that component would.
    void Group(const std::string& group, const TRM::COid& inst,
               std::initializer_list<std::pair<const char*, std::string>> values = {})
    {
        Engine().CreateGroup(group, inst, nullptr);
        for (const auto& v : values)
            Set(v.first, inst, v.second);
    }
    void Set(const std::string& label, const TRM::COid& inst, const std::string& value)
    {
        Engine().UpdateVar(label, inst, value, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
        Engine().Flush();
    }
    // One client transaction; followers are told before it returns.
    TRM::CRet Txn(std::initializer_list<TRM::COp> ops)
    {
        TRM::CTxnS txn("test");
        for (const auto& op : ops)
            txn.AddOp(op);
        const TRM::CRet ret = Engine().ExecuteTransaction(txn);
        Engine().Flush();
        return ret;
    }
    // "label.inst" as text, "" when it has no value.
    std::string Read(const std::string& path) { return m_Server->Read(path); }

private:
    TestSupport::TempRoot m_Root;
    std::unique_ptr<TestServer> m_Server;
};

} // namespace CoreTest
