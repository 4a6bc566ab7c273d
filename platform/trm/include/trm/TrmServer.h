#pragma once
// The framework server: the data engine loaded with the data model and the
// persisted settings, the client listener (see README "Client protocol"), the
// version registry and the event-handler registry.

#include "trm/DataEngine.h"
#include "trm/ServerOpts.h"
#include "trm/Versions.h"

#include <memory>
#include <string>

namespace TRM {

class CClientListener;

class CTrmServer {
public:
    // Values of `uploadFileStatus` used by the framework's upload handling.
    enum FileStatus_e {
        FILE_STATUS_NONE = 0,
        FILE_STATUS_VALID = 1,
        FILE_STATUS_NO_PATH = 3,
        FILE_STATUS_INVALID = 4,
        FILE_STATUS_OPEN_FAILED = 5,
        FILE_STATUS_EXISTS = 8,
    };

    // Loads the data model (the options' model directories) and creates the
    // data engine with the persisted settings from "/var/config/save/", so
    // that components read their settings while they are built; creates the
    // framework's own lists ("Upload", and "Syscond" when the model has it).
    explicit CTrmServer(CServerOpts& opts);
    ~CTrmServer();
    CTrmServer(const CTrmServer&) = delete;
    CTrmServer& operator=(const CTrmServer&) = delete;

    CServerDataEngine& GetDataEngine() { return *m_Engine; }
    const CServerOpts& GetOpts() const { return m_Opts; }

    // Marks the server started: every component exists.
    bool StartServer();
    bool IsStarted() const { return m_Started; }
    // Opens the client listener (the options' address; the bound address is
    // written to the options' port file and becomes this process's
    // "trm.server" / "trm.webservice"); false when it cannot listen.
    bool StartListening();
    // Closes the listener and every client connection and waits for their
    // threads; no client operation arrives afterwards.
    void StopListening();
    // The address the listener is bound to ("127.0.0.1:4810"); "" when closed.
    std::string GetListenAddress() const;

    void RegTrmEventHandler(ITrmHandler* handler) { m_Engine->RegTrmEventHandler(handler); }
    void UnregTrmEventHandler(ITrmHandler* handler) { m_Engine->UnregTrmEventHandler(handler); }

    CVersions& GetVersions() { return m_Versions; }

private:
    CServerOpts& m_Opts;
    std::unique_ptr<CServerDataEngine> m_Engine;
    std::unique_ptr<ITrmHandler> m_FrameworkLists;
    bool m_Started = false;
    CVersions m_Versions;
    std::unique_ptr<CClientListener> m_Listener;
};

} // namespace TRM
