/*
 * Talks to the server over TCP in lines of JSON, one request and its answer at a time. The request
 * methods take the lock, write the request into a shared buffer or a tree, and hand it to
 * RequestLocked, which connects when needed, adds the id, sends the line and reads until its
 * answer comes. Event lines met on the way are queued for WaitEvent. A failed send or a missing
 * answer closes the connection, and the next request opens a new one. The service names work only
 * after SetLocalServer has given an address.
 */
#include "trm/TrmClient.h"

#include "Base64.h"
#include "zq/Time.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TRM {

namespace {

// A multiple of 3, so a full chunk encodes without padding: 196608 bytes are 65536 groups of 3 and
// become 262144 characters.
const size_t UPLOAD_CHUNK = 192 * 1024; // 256 KiB of base64 per line
// Checked before each read, so the buffer can pass it by at most one read of 64 KiB.
const size_t MAX_REPLY_LINE = 64 << 20;
const size_t MAX_ANSWER_DEPTH = 512; // as CParam::Deserialize reads by default

// Made on first use, so that the lock and the address also work when called during static
// initialisation.
std::mutex& LocalLock()
{
    static std::mutex lock;
    return lock;
}

std::string& LocalServer()
{
    static std::string address;
    return address;
}

bool IsServiceName(const std::string& server)
{
    return server == "trm.webservice" || server == "trm.server";
}

// Splits at the last colon and takes the brackets off an IPv6 host, as getaddrinfo wants it:
// "[::1]:4810" gives "::1" and "4810". The port stays text and is not checked here.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return true;
}

// A passed deadline gives 0 and not a negative number, which poll would take as a wait without
// end.
int RemainingMs(uint64_t deadline)
{
    const uint64_t now = ZQ::Time::GetTicks1K();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

} // namespace

// The connection and its buffers. Methods ending in Locked expect the caller to hold the lock, and
// so do the writers of out. An fd of -1 means not connected.
struct CTrmClient::Impl {
    std::string server;
    std::string why; // of the last failed connection
    unsigned timeoutMs;
    std::mutex lock;
    int fd = -1;
    std::string in;
    std::string line; // the last line read
    std::string out;  // the request being sent
    // Not reset by a reconnect, so an id is not used twice in the life of the client.
    int64_t nextId = 1;
    // Closing the connection does not clear the queue: events already read can still be fetched.
    std::deque<CParam> events;

    // Returns at once when connected; otherwise tries the resolved addresses in turn until one
    // answers. On failure the reason is left in why for the caller's message.
    bool ConnectLocked()
    {
        if (fd >= 0)
            return true;
        std::string target = server;
        if (IsServiceName(server)) {
            // The address is copied under its own lock and looked up anew for each connection.
            // Before SetLocalServer it is empty, and the split below fails.
            std::lock_guard<std::mutex> g(LocalLock());
            target = LocalServer();
        }
        std::string host, port;
        if (!SplitHostPort(target, host, port)) {
            why = "not HOST:PORT";
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (resolved != 0) {
            why = gai_strerror(resolved);
            return false;
        }
        why = "no answer in time";
        // One deadline for all addresses, counted from after the name lookup: with 3000 ms, a
        // first address that uses 2000 leaves 1000 for the next.
        const uint64_t deadline = ZQ::Time::GetTicks1K() + timeoutMs;
        for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
            // Non-blocking, so that connect returns at once and the wait can be bounded by poll.
            const int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
            if (s < 0)
                continue;
            int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
            int err = rc == 0 ? 0 : errno;
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd pfd{s, POLLOUT, 0};
                socklen_t len = sizeof(err);
                // Set beforehand so that a poll that runs out is reported as a time-out;
                // getsockopt replaces it with the real result of the connection attempt.
                err = ETIMEDOUT;
                rc = (poll(&pfd, 1, RemainingMs(deadline)) == 1 &&
                      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                         ? 0
                         : -1;
            }
            if (rc != 0)
                why = err == ECONNREFUSED ? "nothing listens there"
                      : err == ETIMEDOUT  ? "no answer in time"
                                          : std::strerror(err);
            if (rc == 0) {
                const int on = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                // Blocking from here on, so that the wait for an answer can
                // be the read itself, bounded by the time-out.
                const timeval limit{static_cast<time_t>(timeoutMs / 1000),
                                    static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
                fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
                fd = s;
            } else {
                close(s);
            }
        }
        freeaddrinfo(found);
        // Nothing left from an earlier connection may be read as the start of a line of this one.
        in.clear();
        return fd >= 0;
    }

    void CloseLocked()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        in.clear();
    }

    // Sends the whole line, going on after partial sends. After a false part of the line may
    // already be out, so the caller has to close the connection.
    bool SendLocked(const std::string& line, uint64_t deadline)
    {
        size_t sent = 0;
        while (sent < line.size()) {
            // The socket is blocking, so MSG_DONTWAIT is needed to keep the wait in poll, where
            // the deadline holds. MSG_NOSIGNAL turns a closed peer into an error instead of a
            // SIGPIPE that could end the process.
            const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pfd{fd, POLLOUT, 0};
                if (poll(&pfd, 1, RemainingMs(deadline)) == 1)
                    continue;
            }
            return false;
        }
        return true;
    }

    // The next line from the server; false on time-out or a closed
    // connection. wholeTimeout: the deadline is a whole time-out away, so
    // the first read may simply wait (a call saved per answer).
    bool ReadLineLocked(std::string& line, uint64_t deadline, bool wholeTimeout = false)
    {
        for (;;) {
            // Bytes after the line end stay in the buffer for the next call: "a\nb" gives "a" and
            // keeps "b". Lines already buffered are thus returned without touching the socket or
            // the deadline.
            const size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                line.assign(in, 0, nl);
                in.erase(0, nl + 1);
                return true;
            }
            if (in.size() > MAX_REPLY_LINE)
                return false;
            // The socket's receive time-out equals timeoutMs, so a plain read is allowed only
            // while that much time is really left; otherwise it would overrun the deadline. A
            // time-out of 0 has to go to poll, because SO_RCVTIMEO takes 0 as no limit.
            if (wholeTimeout && timeoutMs > 0 && RemainingMs(deadline) >= static_cast<int>(timeoutMs)) {
                wholeTimeout = false;
                char buffer[65536];
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    in.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                    return false;
                continue; // interrupted, or the time-out passed: the deadline decides
            }
            pollfd pfd{fd, POLLIN, 0};
            const int rc = poll(&pfd, 1, RemainingMs(deadline));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0)
                return false;
            char buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            // Readiness reported by poll may be gone by the time of the read; the loop then waits
            // again for what is left of the time.
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            in.append(buffer, static_cast<size_t>(n));
        }
    }

    // The request line: the request with its "id" last, as the request
    // tree with the member added would be written.
    static void RequestLine(const CParam& request, int64_t id, std::string& line)
    {
        // An id the caller put in is overwritten in a copy, since the answer is matched by our own
        // number.
        if (!request.IsObject() || request.HasMember("id")) {
            CParam copy = request;
            copy["id"] = CParam(id);
            line = copy.Serialize() + "\n";
            return;
        }
        line.clear();
        request.SerializeTo(line);
        line.pop_back(); // the closing brace
        // An empty object takes no comma: {} becomes {"id":7}, while {"op":"get"} becomes
        // {"op":"get","id":7}.
        line += request.Length() ? ",\"id\":" : "\"id\":";
        line += std::to_string(id);
        line += "}\n";
    }

    // The usual requests are written straight into out, as RequestLine
    // writes their trees: {"op":op,"user":user, then members, and the id
    // closes them.
    void BeginRequest(const char* op, const std::string& user)
    {
        out = "{\"op\":\"";
        out += op;
        out += "\",\"user\":";
        CParam::SerializeString(user, out);
    }
    void AddMember(const char* name, const std::string& value, bool first = false)
    {
        // The first member opens an object of its own, the others continue the open one.
        out += first ? "{\"" : ",\"";
        out += name;
        out += "\":";
        CParam::SerializeString(value, out);
    }
    // An element of "ops" (after the first: comma first).
    void AddOp(const std::string& label, const std::string& inst, const std::string& value, bool first)
    {
        if (!first)
            out += ',';
        AddMember("label", label, true);
        AddMember("inst", inst);
        AddMember("value", value);
        out += '}';
    }

    // The answer to request idText as the server writes it,
    // {"id":<id>,"ok":true,"value":<value>} or {"id":<id>,"ok":false,
    // "error":<message>}, read without a tree of the whole line; false for
    // any other line (the general reading takes it).
    static bool ReadOwnAnswer(const std::string& line, const std::string& idText, CRet& answer)
    {
        static const char HEAD[] = "{\"id\":";
        static const char OK[] = ",\"ok\":true,\"value\":";
        static const char FAILED[] = ",\"ok\":false,\"error\":";
        size_t at = sizeof(HEAD) - 1;
        // The id may match as a mere beginning: for request 1 a line with id 12 passes here, but
        // then "2" stands where ",\"ok\"" has to follow, and the line is turned down below.
        if (line.size() < at + idText.size() + 2 || line.compare(0, at, HEAD) != 0 ||
            line.compare(at, idText.size(), idText) != 0)
            return false;
        at += idText.size();
        bool ok = true;
        if (line.compare(at, sizeof(OK) - 1, OK) == 0) {
            at += sizeof(OK) - 1;
        } else if (line.compare(at, sizeof(FAILED) - 1, FAILED) == 0) {
            at += sizeof(FAILED) - 1;
            ok = false;
        } else {
            return false;
        }
        if (line.size() <= at || line.back() != '}')
            return false;
        // The value is one level inside the answer.
        CParam value;
        // The last byte is the closing brace of the answer and is left out, so only the value is
        // parsed.
        if (!value.DeserializePart(line.data() + at, line.size() - at - 1, MAX_ANSWER_DEPTH - 1))
            return false;
        // The message goes through "%s" so that a percent sign in it is not taken as a format.
        answer = ok ? CRet::Ok(value) : CRet::Fail("%s", value.ToString("refused").c_str());
        return true;
    }

    // Sends request, or when it is null the request in out (its members
    // written, the object not closed), and waits for its answer.
    CRet RequestLocked(const CParam* request)
    {
        if (!ConnectLocked())
            return CRet::Fail("cannot connect to %s: %s", server.c_str(), why.c_str());
        const int64_t id = nextId++;
        const std::string idText = std::to_string(id);
        if (request) {
            RequestLine(*request, id, out);
        } else {
            out += ",\"id\":";
            out += idText;
            out += "}\n";
        }
        // Sending and waiting share this one deadline.
        const uint64_t deadline = ZQ::Time::GetTicks1K() + timeoutMs;
        if (!SendLocked(out, deadline)) {
            CloseLocked();
            return CRet::Fail("connection to %s lost", server.c_str());
        }
        for (bool first = true;; first = false) {
            if (!ReadLineLocked(line, deadline, first)) {
                // Closed so that an answer that comes late cannot turn up among the lines of a
                // later request.
                CloseLocked();
                return CRet::Fail("no answer from %s", server.c_str());
            }
            CRet answer;
            if (ReadOwnAnswer(line, idText, answer))
                return answer;
            CParam reply;
            // A line that is no JSON object is skipped, and the wait goes on until the deadline.
            if (!reply.Deserialize(line, MAX_ANSWER_DEPTH) || !reply.IsObject())
                continue;
            if (reply.HasMember("event")) {
                events.push_back(reply);
                continue;
            }
            // An answer without our id is the server's last word (refused or
            // dropped connection).
            if (reply["id"].IsNull() && !reply["ok"].ToBool(false)) {
                CloseLocked();
                return CRet::Fail("%s", reply["error"].ToString("refused").c_str());
            }
            if (reply["id"].ToInt64(-1) != id)
                continue;
            if (reply["ok"].ToBool(false))
                return CRet::Ok(reply["value"]);
            return CRet::Fail("%s", reply["error"].ToString("refused").c_str());
        }
    }
};

// Only stores the settings; the connection is opened by Connect or by the first request.
CTrmClient::CTrmClient(const std::string& server, unsigned timeoutMs) : m_Impl(new Impl)
{
    m_Impl->server = server;
    m_Impl->timeoutMs = timeoutMs;
}

CTrmClient::~CTrmClient()
{
    Close();
}

bool CTrmClient::Connect()
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    return m_Impl->ConnectLocked();
}

bool CTrmClient::IsConnected() const
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    return m_Impl->fd >= 0;
}

void CTrmClient::Close()
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->CloseLocked();
}

CRet CTrmClient::Request(const CParam& request)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    return m_Impl->RequestLocked(&request);
}

// One operation as a transaction; the line sent looks like
// {"op":"txn","user":"u","ops":[{"label":"a","inst":".0","value":"1"}],"id":5}.
CRet CTrmClient::SendOp(const std::string& user, const std::string& label, const std::string& inst,
                        const std::string& value)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->BeginRequest("txn", user);
    m_Impl->out += ",\"ops\":[";
    m_Impl->AddOp(label, inst, value, true);
    m_Impl->out += ']';
    return m_Impl->RequestLocked(nullptr);
}

// The operations travel in one request and keep their order. An empty list is still sent, as
// "ops":[], which Requests::Txn refuses.
CRet CTrmClient::SendTxn(const std::string& user, const std::vector<Op_t>& ops)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->BeginRequest("txn", user);
    m_Impl->out += ",\"ops\":[";
    for (size_t i = 0; i < ops.size(); ++i)
        m_Impl->AddOp(ops[i].label, ops[i].inst, ops[i].value, i == 0);
    m_Impl->out += ']';
    return m_Impl->RequestLocked(nullptr);
}

CRet CTrmClient::Get(const std::string& user, const std::string& path)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->BeginRequest("get", user);
    m_Impl->AddMember("path", path);
    return m_Impl->RequestLocked(nullptr);
}

CRet CTrmClient::List(const std::string& user, const std::string& pattern)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->BeginRequest("list", user);
    m_Impl->AddMember("pattern", pattern);
    return m_Impl->RequestLocked(nullptr);
}

// The pattern is not remembered here, and ConnectLocked does not send it again for a new
// connection.
CRet CTrmClient::Watch(const std::string& user, const std::string& pattern)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->BeginRequest("watch", user);
    m_Impl->AddMember("pattern", pattern);
    return m_Impl->RequestLocked(nullptr);
}

CRet CTrmClient::Unwatch(const std::string& user, const std::string& pattern)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    m_Impl->BeginRequest("unwatch", user);
    m_Impl->AddMember("pattern", pattern);
    return m_Impl->RequestLocked(nullptr);
}

// Returns a queued event first, even when the connection is closed, and never opens a connection
// itself. The lock is held during the wait, so other calls on this client, Close included, wait
// too.
bool CTrmClient::WaitEvent(CParam& event, unsigned timeoutMs)
{
    std::lock_guard<std::mutex> g(m_Impl->lock);
    const uint64_t deadline = ZQ::Time::GetTicks1K() + timeoutMs;
    for (;;) {
        if (!m_Impl->events.empty()) {
            event = m_Impl->events.front();
            m_Impl->events.pop_front();
            return true;
        }
        if (m_Impl->fd < 0)
            return false;
        if (!m_Impl->ReadLineLocked(m_Impl->line, deadline)) {
            // Time left after a failed read means the connection ended; a mere time-out keeps it
            // open for the next call.
            if (RemainingMs(deadline) > 0)
                m_Impl->CloseLocked(); // the connection ended
            return false;
        }
        CParam reply;
        // Lines that carry no event are dropped.
        if (reply.Deserialize(m_Impl->line) && reply.IsObject() && reply.HasMember("event"))
            m_Impl->events.push_back(reply);
    }
}

CRet CTrmClient::Upload(const std::string& user, const std::string& row, const std::string& localFile,
                        const std::string& storedName)
{
    std::ifstream file(localFile, std::ios::binary);
    if (!file)
        return CRet::Fail("cannot read %s", localFile.c_str());
    // Held for the whole file, so no other request of this client comes between two chunks.
    std::lock_guard<std::mutex> g(m_Impl->lock);
    std::string chunk(UPLOAD_CHUNK, '\0');
    uint64_t offset = 0;
    for (;;) {
        file.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
        const size_t n = static_cast<size_t>(file.gcount());
        // Only bad() is a read error here, since a short read at the end of the file sets the fail
        // bit as well.
        if (file.bad())
            return CRet::Fail("cannot read %s", localFile.c_str());
        // A file of 200000 bytes goes as 196608 bytes at offset 0 and 3392 at 196608, the second
        // marked last. A file of exactly 196608 bytes does not show its end in the first read, so
        // an empty chunk marked last follows.
        const bool last = file.eof() || n < chunk.size();
        CParam request;
        request["op"] = "upload";
        request["user"] = user;
        request["row"] = row;
        request["name"] = storedName;
        request["offset"] = CParam(static_cast<int64_t>(offset));
        request["data"] = Base64::Encode(chunk.substr(0, n));
        request["last"] = CParam(last);
        CRet ret = m_Impl->RequestLocked(&request);
        // The first refusal stops the upload and is returned; otherwise the caller gets the answer
        // to the last chunk.
        if (!ret || last)
            return ret;
        offset += n;
    }
}

// Open connections stay as they are; the address is used at the next connect of a client made with
// a service name.
void CTrmClient::SetLocalServer(const std::string& hostPort)
{
    std::lock_guard<std::mutex> g(LocalLock());
    LocalServer() = hostPort;
}

} // namespace TRM
