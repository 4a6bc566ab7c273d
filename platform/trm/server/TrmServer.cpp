/*
 * Builds a data model from a colon-separated directory list, puts a data engine on top of it,
 * creates the framework's own lists there and sets up a client listener over the same engine.
 * Starting to listen hands the listener's address to CTrmClient and, if a port file is configured,
 * writes it there too. Teardown runs from the outside in: listener, handler registration, engine.
 */
#include "trm/TrmServer.h"

#include "ClientListener.h"
#include "trm/TrmClient.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <sstream>

namespace TRM {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.server");
}

// Owner of the framework's own lists; rows belong to the components that
// insert them.
class CFrameworkLists : public ITrmHandler {
};

std::vector<std::string> SplitDirs(const std::string& text)
{
    std::vector<std::string> dirs;
    std::stringstream s(text);
    std::string dir;
    // Empty pieces are dropped, so "/a::/b:" yields "/a" and "/b".
    while (std::getline(s, dir, ':'))
        if (!dir.empty())
            dirs.push_back(dir);
    return dirs;
}

CModel LoadModel(const std::string& dirs)
{
    CModel model;
    const std::vector<std::string> list = SplitDirs(dirs);
    // Neither an empty list nor a failed directory ends the start; each is logged and the model is
    // returned with what was loaded.
    if (list.empty())
        Log().error("no data-model directory given");
    for (const auto& dir : list)
        if (!model.LoadDir(dir))
            Log().error("data model %s not completely loaded", dir.c_str());
    return model;
}

} // namespace

CTrmServer::CTrmServer(CServerOpts& opts)
    : m_Opts(opts)
    , m_Engine(new CServerDataEngine(LoadModel(opts.GetModelDir())))
    , m_FrameworkLists(new CFrameworkLists)
    , m_Listener(new CClientListener(*m_Engine, m_Versions))
{
    m_Engine->CreateList("Upload", COid(0), m_FrameworkLists.get());
    if (m_Engine->GetModel().FindContainer("Syscond"))
        m_Engine->CreateList("Syscond", COid(0), m_FrameworkLists.get());
}

CTrmServer::~CTrmServer()
{
    StopListening();
    // The listener was built on a reference to the engine, so it must go while the engine still
    // exists.
    m_Listener.reset();
    m_Engine->UnregHandler(m_FrameworkLists.get());
    m_Engine->Stop();
}

bool CTrmServer::StartServer()
{
    // The engine's core was already started by its constructor; only the flag changes here.
    m_Started = true;
    Log().info("server started");
    return true;
}

bool CTrmServer::StartListening()
{
    if (!m_Listener->Start(m_Opts.GetListenHost(), m_Opts.GetListenPort()))
        return false;
    const std::string address = m_Listener->GetAddress();
    CTrmClient::SetLocalServer(address);
    // Written whole or not at all: readers poll for the file.
    if (!m_Opts.GetPortFile().empty() && !ZQ::CFs::ReplaceHostFile(m_Opts.GetPortFile(), address + "\n"))
        Log().error("cannot write the listener address to %s", m_Opts.GetPortFile().c_str());
    return true;
}

void CTrmServer::StopListening()
{
    m_Listener->Stop();
    CTrmClient::SetLocalServer("");
}

std::string CTrmServer::GetListenAddress() const
{
    return m_Listener->GetAddress();
}

} // namespace TRM
