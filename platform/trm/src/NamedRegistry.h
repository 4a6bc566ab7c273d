#pragma once
// A registry of named factories (functors, validators). Built on first use,
// so that creators at file scope may register during static initialisation;
// the first registration of a name wins.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TRM {

template <typename T>
class CNamedRegistry {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    static CNamedRegistry& Instance()
    {
        static CNamedRegistry registry;
        return registry;
    }

    bool Register(const std::string& name, Factory factory)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Factories.emplace(name, std::move(factory)).second;
    }

    std::unique_ptr<T> Create(const std::string& name)
    {
        Factory factory;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = m_Factories.find(name);
            if (it == m_Factories.end())
                return nullptr;
            factory = it->second;
        }
        return factory ? factory() : nullptr;
    }

    bool Exists(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Factories.count(name) != 0;
    }

private:
    std::mutex m_Lock;
    std::map<std::string, Factory> m_Factories;
};

} // namespace TRM
