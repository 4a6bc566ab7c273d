#pragma once
// A framework server (no listener) with the framework's and the product's
// data model, storing below a private system root, on a unit whose mode is
// set as the server would find it: `unitMode` and the FPGA image link agree.
// Client transactions go through the engine as a client's would.

#include "TempRoot.h"

#include "trm/DataEngine.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace CoreTest {

class UnitServer {
public:
    // unitMode: 1 receiver, 2 transmitter, 0 unset.
    explicit UnitServer(unsigned unitMode)
    {
        m_Args = {"qrl-server", "--root", m_Root.Dir(), "--hw", "sim", "--listen", "127.0.0.1:0", "--model-dir",
                  QRL_MODEL_DIRS};
        std::vector<char*> argv;
        for (auto& a : m_Args)
            argv.push_back(&a[0]);
        m_Opts.reset(new TRM::CServerOpts(static_cast<int>(argv.size()), argv.data(), "", ""));
        m_Server.reset(new TRM::CTrmServer(*m_Opts));
        m_Root.Write("/rfs/active/boot/lite_receive.bit", "");
        m_Root.Write("/rfs/active/boot/lite_transmit.bit", "");
        if (unitMode == 1 || unitMode == 2)
            std::filesystem::create_symlink(unitMode == 1 ? "lite_receive.bit" : "lite_transmit.bit",
                                            m_Root.Host("/rfs/active/boot/system.bit"));
        Engine().CreateGroup("Unit", TRM::COid(0), nullptr);
        Set("unitMode", TRM::COid(0), std::to_string(unitMode));
    }
    ~UnitServer() { m_Server.reset(); }

    TRM::CTrmServer& Server() { return *m_Server; }
    TRM::CServerDataEngine& Engine() { return m_Server->GetDataEngine(); }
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
    std::string Read(const std::string& path)
    {
        return Engine().GetVarByPath("trm.server", path).GetValue().ToString("");
    }

private:
    TestSupport::TempRoot m_Root;
    std::vector<std::string> m_Args;
    std::unique_ptr<TRM::CServerOpts> m_Opts;
    std::unique_ptr<TRM::CTrmServer> m_Server;
};

} // namespace CoreTest
