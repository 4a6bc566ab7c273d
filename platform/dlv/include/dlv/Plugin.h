#pragma once
// Plug-ins of the media framework: implementations of a framework interface
// (a picture scaler, an encoder, ...) created by name through the factory of
// that interface. A plug-in set is loaded by its name once per process
// (Plugin::Initialize); loading registers the set's registrars with the
// factories of the interfaces they implement. The sets are built into the
// framework's libraries: "ffmpeg" (libswscale and libavcodec).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Dlv {

// Creates one implementation of T under a name.
template <typename T>
class IPluginRegistrar {
public:
    virtual ~IPluginRegistrar() = default;
    virtual std::string GetName() const = 0;
    virtual std::unique_ptr<T> Create() const = 0;
};

// The registrars of one interface by name, process-wide. Registrars must
// outlive their registration.
template <typename T>
class PluginFactory {
public:
    static PluginFactory& Instance()
    {
        static PluginFactory factory;
        return factory;
    }

    // A second registrar of a name replaces the first.
    void Register(const IPluginRegistrar<T>* registrar)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Registrars[registrar->GetName()] = registrar;
    }
    void Unregister(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Registrars.erase(name);
    }
    // Null when no registrar has the name.
    const IPluginRegistrar<T>* Find(const std::string& name) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        const auto it = m_Registrars.find(name);
        return it == m_Registrars.end() ? nullptr : it->second;
    }
    // Null when no registrar has the name.
    std::unique_ptr<T> Create(const std::string& name) const
    {
        const IPluginRegistrar<T>* registrar = Find(name);
        return registrar ? registrar->Create() : nullptr;
    }

private:
    PluginFactory() = default;
    mutable std::mutex m_Lock;
    std::map<std::string, const IPluginRegistrar<T>*> m_Registrars;
};

// The loader of plug-in sets.
class Plugin {
public:
    static Plugin& Instance();

    // Loads the set of the name unless it is loaded already. False for a
    // name no library of the framework provides.
    bool Initialize(const std::string& name);

private:
    Plugin() = default;
    std::mutex m_Lock;
    std::set<std::string> m_Loaded;
};

} // namespace Dlv
