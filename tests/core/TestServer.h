#pragma once
// A framework server (data model, engine, framework lists; no listener) on
// the test's system root, for components built with the server. Make it
// after the TempRoot and after the board files it should find.

#include "TestEngine.h"
#include "trm/DataEngine.h"
#include "trm/ServerOpts.h"
#include "trm/TrmServer.h"

#include <memory>
#include <string>
#include <vector>

namespace CoreTest {

class TestServer {
public:
    // extraModelDirs: model directories (':' between them) read after the
    // built-in ones, for other components' variables a test stands in for.
    explicit TestServer(const std::string& rootDir, const std::string& extraModelDirs = "")
    {
        m_Args = {"qrl-server", "--root", rootDir, "--listen", "127.0.0.1:0"};
        if (!extraModelDirs.empty())
            m_Args.insert(m_Args.end(), {"--model-dir", std::string(QRL_MODEL_DIRS) + ":" + extraModelDirs});
        std::vector<char*> argv;
        for (auto& a : m_Args)
            argv.push_back(&a[0]);
        m_Opts.reset(new TRM::CServerOpts(static_cast<int>(argv.size()), argv.data(), "", ""));
        m_Server.reset(new TRM::CTrmServer(*m_Opts));
    }

    TRM::CTrmServer& operator*() { return *m_Server; }
    TRM::CServerDataEngine& Engine() { return m_Server->GetDataEngine(); }
    // The value text of "label.inst", "" when it has none.
    std::string Read(const std::string& path)
    {
        return TestSupport::ReadVar(Engine(), path);
    }
    // A client transaction of (label, instance, value) operations; true when
    // it was accepted. Returns once its notifications were delivered.
    bool Txn(const std::vector<TRM::COp>& ops)
    {
        TRM::CTxnS txn("tester");
        for (const auto& op : ops)
            txn.AddOp(op);
        const bool ok = Engine().ExecuteTransaction(txn).IsSuccess();
        Engine().Flush();
        return ok;
    }

private:
    std::vector<std::string> m_Args;
    std::unique_ptr<TRM::CServerOpts> m_Opts;
    std::unique_ptr<TRM::CTrmServer> m_Server;
};

} // namespace CoreTest
