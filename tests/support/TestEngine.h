#pragma once
// The framework's and the product's data model, and a data engine loaded
// with it that stores its settings below the test's system root (make it
// after the TempRoot). For the test programs that link the data engine.

#include "trm/DataEngine.h"
#include "trm/Model.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

// Records every value a variable takes (on the instances of the pattern), in
// order; over several labels also "label=value" in the order of delivery.
class Follower : public TRM::IManagedEventSink {
public:
    Follower(TRM::CServerDataEngine& engine, const std::string& label, const std::string& pattern = ".%")
        : Follower(engine, std::vector<std::string>{label}, pattern)
    {
    }
    Follower(TRM::CServerDataEngine& engine, const std::vector<std::string>& labels, const std::string& pattern)
        : m_Engine(engine), m_Labels(labels), m_Pattern(pattern)
    {
        for (const auto& label : m_Labels)
            m_Engine.Subscribe(label, this, m_Pattern);
    }
    ~Follower() override
    {
        for (const auto& label : m_Labels)
            m_Engine.Unsubscribe(label, this, m_Pattern);
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    void HandleEvent(const std::string& label, const TRM::COid&, const std::string&, const std::string& newVal,
                     const TRM::CParam&) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Values.push_back(newVal);
        m_Events.push_back(label + "=" + newVal);
    }
    // The values so far, once the engine delivered what it had.
    std::vector<std::string> Values()
    {
        m_Engine.Flush();
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Values;
    }
    // "label=value" so far, once the engine delivered what it had.
    std::vector<std::string> Events()
    {
        m_Engine.Flush();
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Events;
    }
    // The labels of the values so far, in the order of delivery.
    std::vector<std::string> Labels()
    {
        std::vector<std::string> labels;
        for (const std::string& event : Events())
            labels.push_back(event.substr(0, event.find('=')));
        return labels;
    }

private:
    TRM::CServerDataEngine& m_Engine;
    const std::vector<std::string> m_Labels;
    const std::string m_Pattern;
    std::mutex m_Lock;
    std::vector<std::string> m_Values;
    std::vector<std::string> m_Events;
};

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
