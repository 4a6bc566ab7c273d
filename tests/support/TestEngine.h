#pragma once
// The framework's and the product's data model, and a data engine loaded
// with it that stores its settings below the test's system root (make it
// after the TempRoot). For the test programs that link the data engine.

#include "trm/DataEngine.h"
#include "trm/Model.h"

#include <memory>
#include <sstream>
#include <string>

namespace TestSupport {

// The model of the directories in QRL_MODEL_DIRS (separated by ':').
inline TRM::CModel ProductModel()
{
    TRM::CModel model;
    std::stringstream dirs(QRL_MODEL_DIRS);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        model.LoadDir(dir);
    return model;
}

// The value text of "label.inst", "" when it has none.
inline std::string ReadVar(const TRM::CServerDataEngine& engine, const std::string& path)
{
    return engine.GetVarByPath("trm.server", path).GetValue().ToString("");
}

class TestEngine {
public:
    TestEngine() : m_Engine(new TRM::CServerDataEngine(ProductModel())) {}
    ~TestEngine() { m_Engine->Stop(); }
    TRM::CServerDataEngine& operator*() { return *m_Engine; }
    TRM::CServerDataEngine* operator->() { return m_Engine.get(); }
    std::string Read(const std::string& path) const { return ReadVar(*m_Engine, path); }

private:
    std::unique_ptr<TRM::CServerDataEngine> m_Engine;
};

} // namespace TestSupport
