#include "nmos/NodeHttpServer.h"

#include "nmos/NodeApi.h"
#include "sys/FixedPort.h"
#include "sys/LinkGate.h"

#include <httplib.h>
#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Nmos {

using nlohmann::json;

namespace {

const char* const LOOPBACK = "127.0.0.1";
const int HANDLER_THREADS = 4;

// The IPv4 addresses this machine has on the interface named.
std::vector<std::string> InterfaceAddresses(const std::string& name)
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

// The path below prefix without the slashes around it; false when the path
// is not below it.
bool Below(const std::string& path, const std::string& prefix, std::string& rest)
{
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    rest = path.substr(prefix.size());
    if (!rest.empty() && rest[0] != '/')
        return false;
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    return true;
}

void Answer(httplib::Response& res, const ApiReply_t& reply)
{
    res.status = reply.status;
    res.set_content(reply.body, reply.type.c_str());
}

// The port of 127.0.0.1 is another socket's (a probe bind says so).
bool LoopbackTaken(uint16_t port)
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 &&
                       errno == EADDRINUSE;
    if (probe >= 0)
        close(probe);
    return taken;
}

} // namespace

struct NodeHttpServer::Listener {
    std::string address;
    httplib::Server server;
    std::thread thread;
};

NodeHttpServer::NodeHttpServer(Describe describe, ConnectionApi& connection, log4cpp::Category& log)
    : m_Describe(std::move(describe)), m_Connection(connection), m_Log(log)
{
}

NodeHttpServer::~NodeHttpServer()
{
    Stop();
}

std::vector<std::string> NodeHttpServer::Addresses(const GeneralConfig_t& config) const
{
    std::vector<std::string> out;
    if (!Sys::LinkGate::IsOpen())
        return out;
    for (const auto& nic : config.nics) {
        const std::vector<std::string> found = InterfaceAddresses(nic.name);
        if (found.empty())
            m_Log.warn("interface %s has no address on this machine: the APIs are not served on it", nic.name.c_str());
        for (const auto& a : found)
            if (a != LOOPBACK)
                out.push_back(a);
    }
    return out;
}

bool NodeHttpServer::Start(const GeneralConfig_t& config)
{
    Stop();
    const std::vector<std::string> interfaces = Addresses(config);
    std::vector<std::string> addresses = {LOOPBACK};
    addresses.insert(addresses.end(), interfaces.begin(), interfaces.end());

    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<ApiEndpoint_t> endpoints;
    bool retry = false;
    for (const auto& address : addresses) {
        auto l = std::make_unique<Listener>();
        l->address = address;
        Mount(*l);
        if (!l->server.bind_to_port(address.c_str(), config.httpPort)) {
            if (address == LOOPBACK && LoopbackTaken(config.httpPort) &&
                Sys::FixedPort::Taken(config.httpPort, "NMOS APIs")) {
                m_Log.debug("%s:%u taken: tried again every 2 s", address.c_str(), unsigned(config.httpPort));
                retry = true;
            } else {
                m_Log.warn("cannot listen on %s:%u", address.c_str(), unsigned(config.httpPort));
            }
            continue;
        }
        m_Log.info("serving the node's APIs on %s:%u", address.c_str(), unsigned(config.httpPort));
        if (address != LOOPBACK)
            endpoints.push_back({address, config.httpPort});
        listeners.push_back(std::move(l));
    }
    if (endpoints.empty() && !listeners.empty())
        endpoints.push_back({LOOPBACK, config.httpPort});
    for (auto& l : listeners)
        Serve(*l);
    std::lock_guard<std::mutex> g(m_Lock);
    m_Listeners = std::move(listeners);
    m_Endpoints = std::move(endpoints);
    if (retry)
        m_Retry = std::thread([this, port = config.httpPort] { RetryLoopback(port); });
    return !m_Listeners.empty();
}

void NodeHttpServer::Serve(Listener& l)
{
    httplib::Server* server = &l.server;
    l.thread = std::thread([server] { server->listen_after_bind(); });
    // The library's stop() only ends a server that runs: wait for it.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void NodeHttpServer::RetryLoopback(uint16_t port)
{
    std::unique_lock<std::mutex> g(m_Lock);
    while (!m_RetryWake.wait_for(g, std::chrono::seconds(2), [this] { return m_Stopping; })) {
        g.unlock();
        auto l = std::make_unique<Listener>();
        l->address = LOOPBACK;
        Mount(*l);
        const bool bound = l->server.bind_to_port(LOOPBACK, port);
        if (bound)
            Serve(*l);
        g.lock();
        if (!bound)
            continue;
        m_Log.info("serving the node's APIs on %s:%u", LOOPBACK, unsigned(port));
        if (m_Endpoints.empty())
            m_Endpoints.push_back({LOOPBACK, port});
        m_Listeners.push_back(std::move(l));
        return;
    }
}

void NodeHttpServer::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Stopping = true;
    }
    m_RetryWake.notify_all();
    if (m_Retry.joinable())
        m_Retry.join();
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Stopping = false;
    }
    {
        std::lock_guard<std::mutex> g(m_Lock);
        listeners.swap(m_Listeners);
        m_Endpoints.clear();
    }
    for (auto& l : listeners) {
        l->server.stop();
        if (l->thread.joinable())
            l->thread.join();
    }
    if (!listeners.empty())
        m_Log.info("the node's APIs are no longer served");
}

void NodeHttpServer::OnPrivateControl(PrivateControl handler)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_PrivateControl = std::move(handler);
}

std::vector<ApiEndpoint_t> NodeHttpServer::Endpoints() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Endpoints;
}

void NodeHttpServer::Mount(Listener& l)
{
    httplib::Server& s = l.server;
    s.new_task_queue = [] { return new httplib::ThreadPool(HANDLER_THREADS); };
    // The port is this node's alone (no SO_REUSEPORT sharing with another
    // listener on it).
    s.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_payload_max_length(MAX_BODY);
    s.set_keep_alive_timeout(1);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);

    auto resources = [this](auto&& use) {
        const NodeDescription_t description = m_Describe();
        NodeResources r(description, Endpoints());
        r.SetSubscriptions(m_Connection.Subscriptions());
        return use(r);
    };
    s.Get(R"(/.*)", [this, resources](const httplib::Request& req, httplib::Response& res) {
        std::string rest;
        const std::string& path = req.path;
        if (Below(path, "/x-nmos/node/v1.3", rest))
            return Answer(res, resources([&](const NodeResources& r) { return NodeApi::Get(rest, r); }));
        if (Below(path, "/x-nmos/connection/v1.1", rest))
            return Answer(res, resources([&](const NodeResources& r) { return m_Connection.Get(rest, r); }));
        if (Below(path, "/x-nmos/node", rest) && rest.empty())
            return Answer(res, JsonReply({"v1.3/"}));
        if (Below(path, "/x-nmos/connection", rest) && rest.empty())
            return Answer(res, JsonReply({"v1.1/"}));
        if (Below(path, "/x-nmos", rest) && rest.empty())
            return Answer(res, JsonReply({"node/", "connection/"}));
        if (path == "/")
            return Answer(res, JsonReply({"x-nmos/"}));
        Answer(res, ErrorReply(404, "no such resource"));
    });
    s.Patch(R"(/.*)", [this, resources](const httplib::Request& req, httplib::Response& res) {
        std::string rest;
        if (!Below(req.path, "/x-nmos/connection/v1.1", rest))
            return Answer(res, ErrorReply(404, "no such resource"));
        Answer(res, resources([&](const NodeResources& r) { return m_Connection.Patch(rest, req.body, r); }));
    });
    s.Post("/x-nmos-ext/privateCtl", [this](const httplib::Request& req, httplib::Response& res) {
        PrivateControl handler;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            handler = m_PrivateControl;
        }
        Answer(res, handler ? handler(req.remote_addr, req.body) : ErrorReply(404, "no such resource"));
    });
    // Errors the library answers itself (a body too large, a method not
    // served) get the APIs' error object too.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            Answer(res, ErrorReply(res.status, "HTTP status " + std::to_string(res.status)));
    });
}

} // namespace Nmos
