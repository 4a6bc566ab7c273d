#pragma once
// A data engine loaded with the framework's and the product's data model,
// storing its settings below the test's system root (make it after the
// TempRoot).

#include "trm/DataEngine.h"
#include "trm/Model.h"

#include <memory>
#include <sstream>
#include <string>

namespace CoreTest {

inline TRM::CModel ProductModel()
{
    TRM::CModel model;
    std::stringstream dirs(QRL_MODEL_DIRS);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        model.LoadDir(dir);
    return model;
}

class TestEngine {
public:
    TestEngine() : m_Engine(new TRM::CServerDataEngine(ProductModel())) {}
    ~TestEngine() { m_Engine->Stop(); }
    TRM::CServerDataEngine& operator*() { return *m_Engine; }
    TRM::CServerDataEngine* operator->() { return m_Engine.get(); }
    // The value text of "label.inst", "" when it has none.
    std::string Read(const std::string& path) const
    {
        return m_Engine->GetVarByPath("trm.server", path).GetValue().ToString("");
    }

private:
    std::unique_ptr<TRM::CServerDataEngine> m_Engine;
};

} // namespace CoreTest
