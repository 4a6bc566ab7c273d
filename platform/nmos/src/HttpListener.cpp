/*
 * Serves HTTP over IPv4 with one reactor thread, which does all socket work once started, and a
 * pool of workers, which run the handler. A connection goes from READING to WORKING while its
 * request is queued or handled, then to WRITING, and from there back to READING or, if it is to
 * end, to LINGERING. Workers touch no connection: they get a request with an id and hand back
 * answer bytes through m_Done and the eventfd. m_Lock guards only m_Done and m_Count. Bind must
 * come before Start, and again after a Stop, which closes the listening sockets.
 */
#include "nmos/HttpListener.h"

#include "zq/Clock.h"
#include "zq/MessageQueue.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace Nmos {

namespace {

// Size of the stack buffer for one recv. With READS_PER_PASS at 8, one connection yields at most 8
// x 16 KiB = 128 KiB in a pass.
const size_t READ_BYTES = 16 * 1024;
// Reads of one connection in one pass (a peer that sends without pause
// does not hold the thread).
const int READS_PER_PASS = 8;
// Connections accepted per listener in one pass (the others wait in the
// backlog for the next).
const int ACCEPTS_PER_PASS = 64;

uint64_t Now()
{
    return ZQ::CSteadyClock::Instance().NowMs();
}

// Bytes of the peer wait to be read.
bool Waiting(int fd)
{
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// Header names are compared without regard to case, so content-type equals Content-Type.
bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace

// Belongs to the reactor thread. Closing sets fd to -1 but leaves the entry in the map until the
// end of the pass, so references and ids taken earlier in the pass stay valid.
struct HttpListener::Connection {
    enum State_e { READING, WORKING, WRITING, LINGERING };

    Connection(const HttpRequestReader::Limits_t& limits) : reader(limits) {}

    uint64_t id = 0;
    int fd = -1; // -1: closed, dropped at the end of the pass
    size_t listener = 0;
    std::string address;
    State_e state = READING;
    HttpRequestReader reader;
    std::string pending;  // bytes read past the request being answered
    std::string out;      // the answer being sent
    size_t sent = 0;
    bool closeAfter = false;
    bool continued = false; // "100 Continue" sent for this request
    uint64_t requestStart = 0;
    uint64_t since = 0; // idle, writing or lingering since
};

struct HttpListener::Job_t {
    uint64_t id = 0;
    HttpRequest_t request;
};

HttpListener::HttpListener(Handler handler, Headers headers, log4cpp::Category& log, const Limits_t& limits)
    : m_Handler(std::move(handler)), m_Headers(std::move(headers)), m_Log(log), m_Limits(limits)
{
}

HttpListener::~HttpListener()
{
    Stop();
}

// Can be called several times, for one listener each. A failure leaves the earlier listeners as
// they were.
bool HttpListener::Bind(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        m_Log.warn("cannot listen on %s:%u: not an IPv4 address", address.c_str(), unsigned(port));
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
        m_Log.warn("cannot listen on %s:%u: %s", address.c_str(), unsigned(port), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    m_Listening.push_back(fd);
    // Runs parallel to m_Listening, with the same index; 0 means not paused.
    m_PausedUntil.push_back(0);
    return true;
}

bool HttpListener::Start()
{
    // A call while running starts nothing new and gives true; with nothing bound it gives false.
    if (m_Listening.empty() || m_Reactor)
        return !m_Listening.empty();
    m_Wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_Jobs = std::make_unique<ZQ::CMessageQueue<Job_t>>(m_Limits.queued);
    m_Stopping = false;
    for (size_t i = 0; i < m_Limits.workers; ++i) {
        m_Workers.push_back(std::make_unique<ZQ::CThread>("NMOS-HTTP-W", ZQ::CThread::Body(this, &HttpListener::Work)));
        m_Workers.back()->Run();
    }
    m_Reactor = std::make_unique<ZQ::CThread>("NMOS-HTTP", ZQ::CThread::Body(this, &HttpListener::Step));
    m_Reactor->Run();
    return true;
}

void HttpListener::Stop()
{
    if (m_Reactor)
        m_Reactor->Cancel();
    // Every worker's wait for a job ends at once, not after its period.
    m_Stopping = true;
    // m_Stopping is set before the queue is closed because Work returns false on a failed Get only
    // if it is set; otherwise the worker would ask to go on.
    if (m_Jobs)
        m_Jobs->Close();
    for (auto& w : m_Workers)
        w->Cancel();
    m_Reactor.reset();
    m_Workers.clear();
    m_Jobs.reset();
    // From here the code relies on the threads having ended: it touches connections and sockets
    // without a lock. They are closed directly, not through Close, so m_Count is set to 0 below.
    for (auto& c : m_Connections)
        if (c.second->fd >= 0)
            close(c.second->fd);
    m_Connections.clear();
    for (int fd : m_Listening)
        close(fd);
    m_Listening.clear();
    m_PausedUntil.clear();
    if (m_Wake >= 0)
        close(m_Wake);
    m_Wake = -1;
    std::lock_guard<std::mutex> g(m_Lock);
    m_Count = 0;
    m_Done.clear();
}

size_t HttpListener::Connections() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Count;
}

// The reactor's pass: waits for readiness (or the next deadline), takes the
// answers the pool made, accepts, reads, writes and applies the deadlines.
bool HttpListener::Step()
{
    uint64_t now = Now();
    // The order is the wake descriptor, the listeners that are not paused, then the connections.
    // With two such listeners and three connections they take the indexes 0, 1 to 2 and 3 to 5,
    // which the loops after the poll rely on.
    std::vector<pollfd> fds = {{m_Wake, POLLIN, 0}};
    std::vector<size_t> listeners; // index of fds - 1 below listeners.size()
    for (size_t i = 0; i < m_Listening.size(); ++i)
        if (m_PausedUntil[i] <= now) {
            fds.push_back({m_Listening[i], POLLIN, 0});
            listeners.push_back(i);
        }
    // The wait lasts until the nearest deadline or paused listener's end;
    // without either, until something happens (a stop ends it too).
    uint64_t wakeAt = UINT64_MAX;
    for (size_t i = 0; i < m_Listening.size(); ++i)
        if (m_PausedUntil[i] > now)
            wakeAt = std::min(wakeAt, m_PausedUntil[i]);
    std::vector<uint64_t> ids;
    for (const auto& entry : m_Connections) {
        const Connection& c = *entry.second;
        // While a worker has the request nothing more is read, so further requests of the peer
        // wait in the socket's buffer and one connection has one request in work.
        const short events = c.state == Connection::WRITING ? POLLOUT : c.state == Connection::WORKING ? 0 : POLLIN;
        fds.push_back({c.fd, events, 0});
        ids.push_back(entry.first);
        wakeAt = std::min(wakeAt, DeadlineOf(c));
    }
    // With now at 4200 and the nearest deadline at 5000 the wait is 800 ms; a deadline already
    // past gives 0, so the pass goes straight on.
    const int waitMs = wakeAt == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(wakeAt > now ? wakeAt - now : 0, INT32_MAX));
    if (ZQ::CThread::Poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR)
        m_Log.error("HTTP listener: poll failed: %s", std::strerror(errno));
    now = Now();
    // The counter is cleared before Finished takes the answers. An answer added after that swap is
    // followed by a new write, which ends the next poll; cleared after the swap, that wake could
    // be lost and the answer would wait. Several writes add up to one wake.
    if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(m_Wake, &count, sizeof count);
    }
    Finished(now);
    for (size_t k = 0; k < ids.size(); ++k) {
        const short revents = fds[1 + listeners.size() + k].revents;
        // at() finds each id because nothing is erased before the end of the pass. The connection
        // may already be closed, though, if Finished could not send its answer.
        Connection& c = *m_Connections.at(ids[k]);
        if (!revents || c.fd < 0)
            continue;
        if (c.state == Connection::READING || c.state == Connection::LINGERING)
            Read(c, now);
        else if (c.state == Connection::WRITING)
            Write(c, now);
    }
    // After the reads: a connection whose request has begun is not idle.
    for (size_t k = 0; k < listeners.size(); ++k)
        if (fds[1 + k].revents & POLLIN)
            Accept(listeners[k], now);
    // Deadlines.
    for (auto& entry : m_Connections) {
        Connection& c = *entry.second;
        if (c.fd < 0)
            continue;
        if (now < DeadlineOf(c))
            continue;
        // Only a peer that has begun a request is told why. An idle connection, an answer not
        // taken in time and a finished linger are just closed.
        if (c.state == Connection::READING && c.reader.Started()) {
            m_Log.info("HTTP request from %s not whole after %u ms: 408", c.address.c_str(), m_Limits.requestMs);
            Refuse(c, 408, "the request did not arrive in time", now);
        } else {
            Close(c);
        }
    }
    for (auto it = m_Connections.begin(); it != m_Connections.end();)
        it = it->second->fd < 0 ? m_Connections.erase(it) : std::next(it);
    return true;
}

uint64_t HttpListener::DeadlineOf(const Connection& c) const
{
    if (c.fd < 0)
        return UINT64_MAX;
    switch (c.state) {
    case Connection::READING:
        // A request's time runs from its first bytes and is not extended by later ones, so sending
        // slowly gains nothing. Likewise, since is not renewed by a partial send, so the whole
        // answer must leave within sendMs.
        return c.reader.Started() ? c.requestStart + m_Limits.requestMs : c.since + m_Limits.idleMs;
    case Connection::WRITING:
        return c.since + m_Limits.sendMs;
    case Connection::LINGERING:
        return c.since + m_Limits.lingerMs;
    default:
        return UINT64_MAX; // a worker answers it
    }
}

// On a pool thread: one request answered. The wait for a job ends when Stop
// closes the queue.
bool HttpListener::Work()
{
    Job_t job;
    if (!m_Jobs->Get(job))
        return !m_Stopping;
    ApiReply_t reply;
    // The handler runs on several workers at once, so what it shares needs its own locking. A
    // std::exception costs the client a 500 but leaves the worker running.
    try {
        reply = m_Handler(job.request);
    } catch (const std::exception& e) {
        m_Log.error("HTTP %s %s: %s", job.request.method.c_str(), job.request.path.c_str(), e.what());
        reply = ErrorReply(500, "the request could not be answered");
    }
    const bool close = !job.request.KeepAlive();
    Done_t done{job.id, Answer(&job.request, reply, close), close};
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Done.push_back(std::move(done));
    }
    // Written after the answer is in m_Done, so the woken reactor finds it there.
    const uint64_t one = 1;
    (void)!write(m_Wake, &one, sizeof one);
    return true;
}

void HttpListener::Finished(uint64_t now)
{
    // Swapped out so that the lock is free during the sends: Write can end in Close, which takes
    // m_Lock itself, and a std::mutex locked twice by one thread would hang the reactor.
    std::vector<Done_t> done;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        done.swap(m_Done);
    }
    for (Done_t& d : done) {
        const auto it = m_Connections.find(d.id);
        if (it == m_Connections.end() || it->second->fd < 0 || it->second->state != Connection::WORKING)
            continue;
        Connection& c = *it->second;
        c.out = std::move(d.bytes);
        c.sent = 0;
        c.closeAfter = d.close;
        c.state = Connection::WRITING;
        c.since = now;
        Write(c, now);
    }
}

void HttpListener::Accept(size_t listener, uint64_t now)
{
    for (int k = 0; k < ACCEPTS_PER_PASS; ++k) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(m_Listening[listener], reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // The connection that could not be accepted stays in the backlog and keeps the
            // listener readable, so without the pause poll would return at once again and again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_Log.warn("HTTP listener: cannot accept (%s): paused for %u ms", std::strerror(errno),
                           ZQ::ServiceBounds::HTTP_ACCEPT_PAUSE_MS);
                m_PausedUntil[listener] = now + ZQ::ServiceBounds::HTTP_ACCEPT_PAUSE_MS;
            }
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string address = text;
        if (!Admit(listener, address)) {
            m_Log.info("HTTP connection from %s refused: 503", address.c_str());
            const std::string answer = Answer(nullptr, ErrorReply(503, "too many connections"), true);
            (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto c = std::make_unique<Connection>(m_Limits.request);
        c->id = m_NextId++;
        c->fd = fd;
        c->listener = listener;
        c->address = address;
        c->since = now;
        m_Connections[c->id] = std::move(c);
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_Count;
    }
}

// Room for a new connection from address on listener: past a bound the
// oldest idle connection in its way is closed; false when none is idle.
bool HttpListener::Admit(size_t listener, const std::string& address)
{
    // Each round closes at most one connection and counts again. If both bounds are full and no
    // idle connection lies in both groups, the first round frees the address, the second the
    // listener, and the third finds room. A single connection that is in both groups frees both in
    // one round.
    for (int round = 0; round < 3; ++round) {
        size_t onListener = 0, fromAddress = 0;
        for (const auto& entry : m_Connections) {
            onListener += entry.second->fd >= 0 && entry.second->listener == listener;
            fromAddress += entry.second->fd >= 0 && entry.second->address == address;
        }
        const bool listenerFull = onListener >= m_Limits.perListener;
        const bool addressFull = fromAddress >= m_Limits.perAddress;
        if (!listenerFull && !addressFull)
            return true;
        Connection* pick = nullptr;
        int pickScore = -1;
        for (const auto& entry : m_Connections) {
            Connection& c = *entry.second;
            // Idle also means that no bytes wait in the socket: a request that has arrived but not
            // yet been read must not be lost by making room.
            const bool idle = c.fd >= 0 && c.state == Connection::READING && !c.reader.Started() && c.pending.empty() &&
                              !Waiting(c.fd);
            // When the address is full only its own connections help, on whichever listener they
            // are; otherwise only those of this listener do.
            if (!idle || (addressFull && c.address != address) || (listenerFull && !addressFull && c.listener != listener))
                continue;
            // Both full: one that frees both first.
            const int score = (c.address == address) + (c.listener == listener);
            if (score > pickScore || (score == pickScore && c.since < pick->since)) {
                pick = &c;
                pickScore = score;
            }
        }
        if (!pick)
            return false;
        m_Log.info("HTTP connection from %s closed to make room for %s", pick->address.c_str(), address.c_str());
        Close(*pick);
    }
    return false;
}

void HttpListener::Read(Connection& c, uint64_t now)
{
    char buffer[READ_BYTES];
    for (int k = 0; k < READS_PER_PASS; ++k) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            Close(c);
            return;
        }
        if (c.state == Connection::LINGERING)
            continue; // dropped until the peer closes or the time is up
        c.pending.append(buffer, size_t(n));
        Take(c, now);
        // Take may have queued the request, refused it or closed the connection; what the peer
        // sent after it stays in the socket for now.
        if (c.fd < 0 || c.state != Connection::READING)
            return;
    }
}

// Feeds what was read to the request reader; a whole request goes to the
// pool, a broken one is refused.
void HttpListener::Take(Connection& c, uint64_t now)
{
    while (c.fd >= 0 && c.state == Connection::READING && !c.pending.empty()) {
        if (!c.reader.Started())
            c.requestStart = now;
        size_t used = 0;
        const HttpRequestReader::Result_e result = c.reader.Feed(c.pending.data(), c.pending.size(), used);
        // Of 300 bytes read that hold a request of 200, the other 100 stay in pending until the
        // answer is sent and Write calls Take. Feed must use at least one byte whenever it wants
        // more, or this loop would not end.
        c.pending.erase(0, used);
        if (result == HttpRequestReader::FAILED) {
            m_Log.info("HTTP request from %s refused: %d %s", c.address.c_str(), c.reader.Status(),
                       c.reader.Error().c_str());
            Refuse(c, c.reader.Status(), c.reader.Error(), now);
            return;
        }
        if (result == HttpRequestReader::DONE) {
            Queue(c, std::move(c.reader.Request()), now);
            return;
        }
        if (c.reader.WantsContinue() && !c.continued) {
            c.continued = true;
            static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!send(c.fd, CONTINUE, sizeof CONTINUE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

void HttpListener::Queue(Connection& c, HttpRequest_t request, uint64_t now)
{
    request.remote = c.address;
    c.state = Connection::WORKING;
    c.since = now;
    Job_t job;
    job.id = c.id;
    job.request = std::move(request);
    // The wait of 0 keeps the reactor from blocking on a full queue; the client gets a 503 and the
    // connection closes after it.
    if (!m_Jobs->Put(job, 0)) {
        m_Log.warn("HTTP request from %s refused: %zu requests wait", c.address.c_str(), m_Limits.queued);
        Refuse(c, 503, "too many requests wait", now);
    }
}

void HttpListener::Write(Connection& c, uint64_t now)
{
    // If the socket takes 6000 of 10000 bytes, sent stays at 6000 and the rest follows when poll
    // reports the socket writable.
    while (c.sent < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            Close(c);
            return;
        }
        c.sent += size_t(n);
    }
    c.out.clear();
    c.sent = 0;
    c.since = now;
    if (c.closeAfter) {
        // The rest of what the peer sends is read and dropped until it
        // closes: a close with unread input would reset the connection and
        // lose the answer.
        shutdown(c.fd, SHUT_WR);
        c.state = Connection::LINGERING;
        c.pending.clear();
        return;
    }
    c.state = Connection::READING;
    c.reader.Reset();
    c.continued = false;
    // Needed because poll does not report bytes already in pending. Take can lead back here
    // through Refuse, but a refusal sets closeAfter, so that inner Write returns before this call.
    Take(c, now); // a request sent behind the last one
}

// Answers without a worker and ends the connection. Pending input is dropped, since after a broken
// or late request the start of the next one is not known.
void HttpListener::Refuse(Connection& c, int status, const std::string& error, uint64_t now)
{
    c.out = Answer(nullptr, ErrorReply(status, error), true);
    c.sent = 0;
    c.closeAfter = true;
    c.state = Connection::WRITING;
    c.since = now;
    c.pending.clear();
    Write(c, now);
}

// A second call does nothing, so m_Count falls once per connection. It takes m_Lock, so the caller
// must not hold it; Step erases the entry later.
void HttpListener::Close(Connection& c)
{
    if (c.fd < 0)
        return;
    close(c.fd);
    c.fd = -1;
    std::lock_guard<std::mutex> g(m_Lock);
    --m_Count;
}

std::string HttpListener::Answer(const HttpRequest_t* request, const ApiReply_t& reply, bool close) const
{
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (reply.status != 204 && reply.status != 304) {
        if (!reply.body.empty())
            text += "Content-Type: " + reply.type + "\r\n";
        text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& h : reply.headers)
        text += h.first + ": " + h.second + "\r\n";
    for (const auto& common : m_Headers) {
        // A header set by the reply takes the place of the common one with the same name, so that
        // it is not sent twice.
        bool replaced = false;
        for (const auto& h : reply.headers)
            replaced = replaced || SameName(h.first, common.first);
        if (!replaced)
            text += common.first + ": " + common.second + "\r\n";
    }
    // HTTP/1.1 keeps a connection open by default, so keeping it is stated only to an HTTP/1.0
    // client.
    if (close)
        text += "Connection: close\r\n";
    else if (request && request->minor == 0)
        text += "Connection: keep-alive\r\n";
    text += "\r\n";
    // The answer to HEAD still states the length of the body it leaves out.
    if (!(request && request->method == "HEAD"))
        text += reply.body;
    return text;
}

} // namespace Nmos
