#pragma once
// The node's HTTP listeners serving the Node API and the Connection API:
// on 127.0.0.1 and, where the link gate is open (the board, or a test's
// network namespace), on every address that an interface of the
// configuration's name has on this machine; the others are skipped with a
// warning. One HttpListener serves them all, with its bounds; every answer
// carries the CORS headers and OPTIONS is answered on every path. A loopback
// port another unit of this machine holds (the simulated board outside a
// lab, Sys::FixedPort) is tried again every 2 s until the server stops.

#include "nmos/ConnectionApi.h"
#include "nmos/NodeResources.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace log4cpp { class Category; }

namespace Nmos {

class HttpListener;
struct HttpRequest_t;

class NodeHttpServer {
public:
    using Describe = std::function<NodeDescription_t()>;

    NodeHttpServer(Describe describe, ConnectionApi& connection, log4cpp::Category& log);
    ~NodeHttpServer();
    NodeHttpServer(const NodeHttpServer&) = delete;
    NodeHttpServer& operator=(const NodeHttpServer&) = delete;

    // Listens on the configuration's HTTP port (a running server is
    // stopped first). False when no address could be bound.
    bool Start(const GeneralConfig_t& config);
    void Stop();

    // Who answers a POST to "/x-nmos-ext/privateCtl": given the sender's
    // address and the body, gives the answer (none set: 404).
    using PrivateControl = std::function<ApiReply_t(const std::string& remote, const std::string& body)>;
    void OnPrivateControl(PrivateControl handler);

    // Where the APIs are reached: the served interface addresses, or the
    // loopback address alone; empty while stopped.
    std::vector<ApiEndpoint_t> Endpoints() const;

    // Connections the listener holds now.
    size_t Connections() const;

private:
    std::vector<std::string> Addresses(const GeneralConfig_t& config) const;
    ApiReply_t Handle(const HttpRequest_t& request);
    std::unique_ptr<HttpListener> MakeListener();
    // Tries the loopback port again until it is bound or the server stops.
    void RetryLoopback(uint16_t port);

    Describe m_Describe;
    ConnectionApi& m_Connection;
    log4cpp::Category& m_Log;
    mutable std::mutex m_Lock;
    std::unique_ptr<HttpListener> m_Listener;
    std::vector<ApiEndpoint_t> m_Endpoints;
    PrivateControl m_PrivateControl;
    std::thread m_Retry;
    std::condition_variable m_RetryWake;
    bool m_Stopping = false; // guarded by m_Lock
};

} // namespace Nmos
