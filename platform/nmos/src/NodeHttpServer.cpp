/*
 * Serves the node and connection APIs and a private control path over HTTP, on loopback and on the
 * addresses of the configured interfaces. Start binds what it can; when nothing binds and loopback
 * is taken, a thread keeps trying loopback. Requests reach Handle on the listener's threads, which
 * builds fresh NodeResources and routes by method and path. m_Lock guards the listener, the
 * endpoints, the control handler and the stop flag, and is released before a listener is started
 * or stopped, because Handle needs it.
 */
#include "nmos/NodeHttpServer.h"

#include "nmos/HttpListener.h"
#include "nmos/NodeApi.h"
#include "sys/FixedPort.h"
#include "sys/LinkGate.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace Nmos {

using nlohmann::json;

namespace {

const char* const LOOPBACK = "127.0.0.1";
const char* const NODE_API = "/x-nmos/node/v1.3";
const char* const CONNECTION_API = "/x-nmos/connection/v1.1";
const char* const PRIVATE_CONTROL = "/x-nmos-ext/privateCtl";

// Browser-based controllers: every answer allows any origin, and a
// pre-flight (OPTIONS) on any resource is answered with what it may send.
const char* const ALLOWED_METHODS = "GET, PUT, POST, PATCH, HEAD, OPTIONS, DELETE";
const char* const ALLOWED_HEADERS = "Content-Type, Accept";
const HttpListener::Headers CORS_HEADERS = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", ALLOWED_METHODS},
    {"Access-Control-Allow-Headers", ALLOWED_HEADERS},
    {"Access-Control-Max-Age", "3600"},
};

ApiReply_t Preflight(const HttpRequest_t& request)
{
    ApiReply_t reply;
    reply.status = 200;
    reply.headers.push_back({"Allow", ALLOWED_METHODS});
    // The headers a browser asks for are allowed as asked.
    if (const std::string* asked = request.Header("access-control-request-headers"))
        if (!asked->empty())
            reply.headers.push_back({"Access-Control-Allow-Headers", *asked});
    return reply;
}

// The IPv4 addresses this machine has on the interface named.
std::vector<std::string> InterfaceAddresses(const std::string& name)
{
    // Stays empty both when the system call fails and when the interface is unknown or has no IPv4
    // address; the caller cannot tell these apart.
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr may be null. An interface with several addresses has one entry for each, so the
        // search goes on after a match.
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
    // compare() cuts its range to the path's length, so a path shorter than the prefix is just
    // unequal.
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    rest = path.substr(prefix.size());
    // The prefix must end at a path boundary: "/x-nmos/node/v1.30" leaves "0" after ".../v1.3" and
    // is refused. rest has been overwritten by then, so it means something only when the result is
    // true.
    if (!rest.empty() && rest[0] != '/')
        return false;
    // "/x-nmos/node/v1.3/senders/" gives "senders"; the bare prefix gives an empty rest and true.
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    return true;
}

// The port of 127.0.0.1 is another socket's (a probe bind says so).
bool LoopbackTaken(uint16_t port)
{
    // Only EADDRINUSE counts as taken; if the socket cannot be made or bind fails for another
    // reason, the answer is false. The probe never listens and is closed again, which leaves the
    // port to the real bind.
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

NodeHttpServer::NodeHttpServer(Describe describe, ConnectionApi& connection, log4cpp::Category& log)
    : m_Describe(std::move(describe)), m_Connection(connection), m_Log(log)
{
}

NodeHttpServer::~NodeHttpServer()
{
    Stop();
}

// The interface addresses to serve besides loopback; none while the link gate is closed, so that
// Start then tries loopback alone.
std::vector<std::string> NodeHttpServer::Addresses(const GeneralConfig_t& config) const
{
    std::vector<std::string> out;
    if (!Sys::LinkGate::IsOpen())
        return out;
    for (const auto& nic : config.nics) {
        const std::vector<std::string> found = InterfaceAddresses(nic.name);
        if (found.empty())
            m_Log.warn("interface %s has no address on this machine: the APIs are not served on it", nic.name.c_str());
        // Loopback is left out because Start puts it first by itself; twice in the list, its
        // second bind would meet the first.
        for (const auto& a : found)
            if (a != LOOPBACK)
                out.push_back(a);
    }
    return out;
}

std::unique_ptr<HttpListener> NodeHttpServer::MakeListener()
{
    // The listener's callback holds this object's address, so the listener must be stopped before
    // the object goes; the destructor does so through Stop.
    return std::make_unique<HttpListener>([this](const HttpRequest_t& r) { return Handle(r); }, CORS_HEADERS,
                                          m_Log);
}

// True when at least one address was bound. False can still leave the retry thread running, so
// Stop is needed to end it in that case as well.
bool NodeHttpServer::Start(const GeneralConfig_t& config)
{
    Stop();
    const std::vector<std::string> interfaces = Addresses(config);
    std::vector<std::string> addresses = {LOOPBACK};
    addresses.insert(addresses.end(), interfaces.begin(), interfaces.end());

    auto listener = MakeListener();
    std::vector<ApiEndpoint_t> endpoints;
    bool bound = false;
    bool loopbackTaken = false;
    for (const auto& address : addresses) {
        // Loopback is passed over only when both checks report it taken; the other addresses are
        // still tried.
        if (address == LOOPBACK && LoopbackTaken(config.httpPort) &&
            Sys::FixedPort::Taken(config.httpPort, "NMOS APIs")) {
            loopbackTaken = true;
            continue;
        }
        if (!listener->Bind(address, config.httpPort))
            continue;
        bound = true;
        m_Log.info("serving the node's APIs on %s:%u", address.c_str(), unsigned(config.httpPort));
        // Loopback is no use to other machines, so it becomes an endpoint only when nothing else
        // was bound.
        if (address != LOOPBACK)
            endpoints.push_back({address, config.httpPort});
    }
    if (!bound) {
        // Only the loopback port was to be served: it is taken up again
        // once the other unit lets it go.
        if (loopbackTaken) {
            m_Log.debug("%s:%u taken: tried again every 2 s", LOOPBACK, unsigned(config.httpPort));
            // The new thread begins by taking m_Lock, so it cannot go on until m_Retry is
            // assigned.
            std::lock_guard<std::mutex> g(m_Lock);
            m_Retry = std::thread([this, port = config.httpPort] { RetryLoopback(port); });
        }
        return false;
    }
    if (endpoints.empty())
        endpoints.push_back({LOOPBACK, config.httpPort});
    {
        // Published before the listener starts, so the first request already finds its endpoints.
        std::lock_guard<std::mutex> g(m_Lock);
        m_Endpoints = std::move(endpoints);
    }
    listener->Start();
    std::lock_guard<std::mutex> g(m_Lock);
    m_Listener = std::move(listener);
    return true;
}

void NodeHttpServer::RetryLoopback(uint16_t port)
{
    std::unique_lock<std::mutex> g(m_Lock);
    // wait_for returns the predicate: true ends the loop at a stop, false after 2 s leads to
    // another try. It tests m_Stopping before it sleeps, so a stop signalled while the lock was
    // released is not missed.
    while (!m_RetryWake.wait_for(g, std::chrono::seconds(2), [this] { return m_Stopping; })) {
        // Binding and starting run unlocked, since a request arriving at once needs m_Lock in
        // Handle.
        g.unlock();
        std::unique_ptr<HttpListener> listener;
        if (!LoopbackTaken(port)) {
            listener = MakeListener();
            if (!listener->Bind(LOOPBACK, port) || !listener->Start())
                listener.reset();
        }
        g.lock();
        if (!listener)
            continue;
        m_Log.info("serving the node's APIs on %s:%u", LOOPBACK, unsigned(port));
        m_Endpoints = {{LOOPBACK, port}};
        // Stop may have begun during the try. It joins this thread before it takes m_Listener, so
        // a listener stored here is still found and stopped.
        m_Listener = std::move(listener);
        return;
    }
}

// Can be called repeatedly and without a Start. The retry thread is joined without m_Lock, which
// it needs to leave its wait.
void NodeHttpServer::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Stopping = true;
    }
    m_RetryWake.notify_all();
    if (m_Retry.joinable())
        m_Retry.join();
    std::unique_ptr<HttpListener> listener;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Reset only after the join, otherwise the retry thread could miss the stop; left set, it
        // would end the next retry thread at once.
        m_Stopping = false;
        listener.swap(m_Listener);
        m_Endpoints.clear();
    }
    if (!listener)
        return;
    listener->Stop(); // its threads take m_Lock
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

size_t NodeHttpServer::Connections() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Listener ? m_Listener->Connections() : 0;
}

// On a pool thread of the listener.
ApiReply_t NodeHttpServer::Handle(const HttpRequest_t& request)
{
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (method == "POST" && path == PRIVATE_CONTROL) {
        PrivateControl handler;
        {
            // The handler is copied under the lock and called outside it, so a slow one does not
            // hold up other requests, and OnPrivateControl may replace it meanwhile.
            std::lock_guard<std::mutex> g(m_Lock);
            handler = m_PrivateControl;
        }
        return handler ? handler(request.remote, request.body) : ErrorReply(404, "no such resource");
    }
    if (method == "OPTIONS")
        return Preflight(request);
    if (method != "GET" && method != "HEAD" && method != "PATCH" && method != "POST" && method != "PUT")
        return ErrorReply(404, "no such resource");
    // Described anew for each request, so answers follow the present configuration. m_Describe
    // runs on the listener's threads without m_Lock and must cope with that.
    const NodeDescription_t description = m_Describe();
    NodeResources resources(description, Endpoints());
    resources.SetSubscriptions(m_Connection.Subscriptions());
    std::string rest;
    if (method == "PATCH")
        return Below(path, CONNECTION_API, rest) ? m_Connection.Patch(rest, request.body, resources)
                                                 : ErrorReply(404, "no such resource");
    if (method == "POST")
        return Below(path, CONNECTION_API, rest) ? m_Connection.Post(rest, request.body, resources)
                                                 : ErrorReply(404, "no such resource");
    if (method == "PUT")
        return Below(path, NODE_API, rest) ? NodeApi::Put(rest, resources) : ErrorReply(404, "no such resource");
    // GET and HEAD arrive here. The versioned roots come first; the shorter paths below match only
    // with nothing after them, so "/x-nmos/node/v1.2" leaves "v1.2" and ends in the 404.
    if (Below(path, NODE_API, rest))
        return NodeApi::Get(rest, resources);
    if (Below(path, CONNECTION_API, rest))
        return m_Connection.Get(rest, resources);
    if (Below(path, "/x-nmos/node", rest) && rest.empty())
        return JsonReply({"v1.3/"});
    if (Below(path, "/x-nmos/connection", rest) && rest.empty())
        return JsonReply({"v1.1/"});
    if (Below(path, "/x-nmos", rest) && rest.empty())
        return JsonReply({"node/", "connection/"});
    if (path == "/")
        return JsonReply({"x-nmos/"});
    return ErrorReply(404, "no such resource");
}

} // namespace Nmos
