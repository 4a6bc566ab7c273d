#pragma once
// The node's HTTP/1.1 listener with the bounds of zq/ServiceBounds.h: one
// thread ("NMOS-HTTP") accepts connections on every bound address and reads
// and writes them without blocking; each whole request is answered by a
// small pool of threads ("NMOS-HTTP-W"), one request per connection at a
// time. What it refuses it answers with the APIs' error object: a request
// past a size bound (413, 414, 431) or the syntax (400, 501, 505), a
// request that does not arrive whole in time (408), a connection past the
// per-listener or per-address bound when no idle one can give way, and a
// request past the pool's queue (503). The answers to HEAD carry no body.

#include "nmos/ApiReply.h"
#include "nmos/HttpRequestReader.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace log4cpp { class Category; }
namespace ZQ { class CThread; template <typename T> class CMessageQueue; }

namespace Nmos {

// What the listener holds and how long it waits (the bounds by default).
struct HttpListenerLimits_t {
    HttpRequestLimits_t request;
    uint32_t requestMs = ZQ::ServiceBounds::HTTP_REQUEST_MS;
    uint32_t idleMs = ZQ::ServiceBounds::HTTP_IDLE_MS;
    uint32_t sendMs = ZQ::ServiceBounds::HTTP_SEND_MS;
    uint32_t lingerMs = ZQ::ServiceBounds::HTTP_LINGER_MS;
    size_t perListener = ZQ::ServiceBounds::HTTP_CONNECTIONS_PER_LISTENER;
    size_t perAddress = ZQ::ServiceBounds::HTTP_CONNECTIONS_PER_ADDRESS;
    size_t workers = ZQ::ServiceBounds::HTTP_WORKERS;
    size_t queued = ZQ::ServiceBounds::HTTP_QUEUED_REQUESTS;
};

class HttpListener {
public:
    // Called on a pool thread; its answer gets the common headers too.
    using Handler = std::function<ApiReply_t(const HttpRequest_t&)>;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using Limits_t = HttpListenerLimits_t;

    // headers: sent with every answer (the handler's own headers of the same
    // name take their place).
    HttpListener(Handler handler, Headers headers, log4cpp::Category& log, const Limits_t& limits = Limits_t());
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Listens on an IPv4 address and port (before Start); false with a log
    // line when it cannot.
    bool Bind(const std::string& address, uint16_t port);
    // Starts the threads; false when nothing is bound.
    bool Start();
    // Closes every connection and listening socket and ends the threads.
    void Stop();

    // Connections held now.
    size_t Connections() const;

private:
    struct Connection;
    struct Job_t;
    struct Done_t {
        uint64_t id = 0;
        std::string bytes;
        bool close = false;
    };

    bool Step();
    bool Work();
    void Accept(size_t listener, uint64_t now);
    bool Admit(size_t listener, const std::string& address);
    void Read(Connection& c, uint64_t now);
    void Take(Connection& c, uint64_t now);
    void Write(Connection& c, uint64_t now);
    void Refuse(Connection& c, int status, const std::string& error, uint64_t now);
    void Queue(Connection& c, HttpRequest_t request, uint64_t now);
    void Close(Connection& c);
    std::string Answer(const HttpRequest_t* request, const ApiReply_t& reply, bool close) const;
    void Finished(uint64_t now);
    // When the connection's current deadline passes (UINT64_MAX: none).
    uint64_t DeadlineOf(const Connection& c) const;

    Handler m_Handler;
    Headers m_Headers;
    log4cpp::Category& m_Log;
    const Limits_t m_Limits;
    std::vector<int> m_Listening;
    std::vector<uint64_t> m_PausedUntil; // accepting paused per listener (no descriptor)
    int m_Wake = -1;                     // eventfd: answers are ready
    std::map<uint64_t, std::unique_ptr<Connection>> m_Connections; // the reactor thread's
    uint64_t m_NextId = 1;
    mutable std::mutex m_Lock;
    size_t m_Count = 0;           // guarded by m_Lock: connections held
    std::vector<Done_t> m_Done;   // guarded by m_Lock: answers for the reactor
    std::unique_ptr<ZQ::CMessageQueue<Job_t>> m_Jobs;
    std::unique_ptr<ZQ::CThread> m_Reactor;
    std::vector<std::unique_ptr<ZQ::CThread>> m_Workers;
    std::atomic<bool> m_Stopping{false}; // the jobs queue is closed: workers end
};

} // namespace Nmos
