#include "ClientSession.h"

#include "Requests.h"
#include "trm/DataEngine.h"
#include "trm/DbThread.h"
#include "trm/Versions.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TRM {

namespace {

const char* const DEFAULT_USER = "trm.client";
const size_t READ_CHUNK = 64 * 1024;
// JSON nesting depth of a line stays small for every request.
const size_t MAX_NESTING = 64;

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.server.listener");
}

std::string ReplyLine(const CParam& id, const CRet& ret)
{
    CParam reply;
    reply["id"] = id;
    reply["ok"] = CParam(ret.IsSuccess());
    if (ret.IsSuccess())
        reply["value"] = ret.GetValue();
    else
        reply["error"] = ret.GetMessage();
    return reply.Serialize() + "\n";
}

} // namespace

CClientSession::CClientSession(CServerDataEngine& engine, CVersions& versions, int fd, const std::string& name,
                               const ListenerLimits_t& limits)
    : m_Engine(engine)
    , m_Versions(versions)
    , m_Limits(limits)
    , m_Name(name)
    , m_Fd(fd)
    , m_WakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_Upload(engine, std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)))
{
}

CClientSession::~CClientSession()
{
    Stop();
}

void CClientSession::Start()
{
    m_Thread.reset(new CDbThread(m_Engine, "TRM-Client", ZQ::CThread::Body(this, &CClientSession::Step)));
    m_Thread->Run();
}

void CClientSession::Stop()
{
    m_StopRequested.store(true);
    if (m_Thread)
        m_Thread->Cancel();
    Close();
}

bool CClientSession::Step()
{
    if (m_Closed)
        return false;
    bool overflow;
    {
        std::lock_guard<std::mutex> g(m_OutLock);
        overflow = m_Overflow;
    }
    if (m_StopRequested.load() || overflow) {
        Close();
        return false;
    }
    const bool reading = !m_Closing && !m_PeerClosed;
    const bool sending = HasOutput();
    if (!reading && !sending) {
        Close();
        return false;
    }
    if (!reading && ZQ::Time::GetTicks1K() > m_DrainDeadline) {
        Log().warn("client %s: closing with unsent replies", m_Name.c_str());
        Close();
        return false;
    }

    pollfd fds[2] = {{m_Fd, static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0},
                     {m_WakeFd, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(m_Limits.pollMs));
    if (n < 0 && errno != EINTR) {
        Close();
        return false;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!read(m_WakeFd, &count, sizeof(count));
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
        Close();
        return false;
    }
    if (reading && (fds[0].revents & (POLLIN | POLLHUP)))
        ReadInput();
    if (!Flush()) {
        Close();
        return false;
    }
    return true;
}

void CClientSession::ReadInput()
{
    char buffer[READ_CHUNK];
    size_t taken = 0;
    // Bounded per step so that answers go out while a client keeps sending.
    while (taken < m_Limits.maxLineBytes && !m_Closing && !m_PeerClosed) {
        const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0) {
            if (m_In.size() > 0)
                Log().info("client %s: left in the middle of a request", m_Name.c_str());
            m_PeerClosed = true;
            m_DrainDeadline = ZQ::Time::GetTicks1K() + m_Limits.drainMs;
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_PeerClosed = true;
                m_DrainDeadline = 0;
            }
            break;
        }
        taken += static_cast<size_t>(n);
        m_In.append(buffer, static_cast<size_t>(n));

        size_t start = 0;
        for (size_t nl = m_In.find('\n', m_Scanned); nl != std::string::npos; nl = m_In.find('\n', start)) {
            std::string line = m_In.substr(start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                HandleLine(line);
            if (m_Closing)
                break;
        }
        m_In.erase(0, start);
        m_Scanned = m_In.size();
        if (!m_Closing && m_In.size() > m_Limits.maxLineBytes) {
            Log().warn("client %s: request line longer than %zu bytes; dropping the client", m_Name.c_str(),
                       m_Limits.maxLineBytes);
            Enqueue(ReplyLine(CParam(), CRet::Fail("request line longer than %zu bytes", m_Limits.maxLineBytes)));
            m_In.clear();
            m_Closing = true;
            m_DrainDeadline = ZQ::Time::GetTicks1K() + m_Limits.drainMs;
        }
    }
}

void CClientSession::HandleLine(const std::string& line)
{
    CParam request;
    CParam id;
    CRet ret;
    if (!CParam::NestingWithin(line, MAX_NESTING))
        ret = CRet::Fail("malformed request: nested too deeply");
    else if (!request.Deserialize(line))
        ret = CRet::Fail("malformed request: not JSON");
    else if (!request.IsObject())
        ret = CRet::Fail("malformed request: not a JSON object");
    else if (!request.HasMember("id"))
        ret = CRet::Fail("malformed request: no 'id'");
    else {
        id = request["id"];
        if (!request["op"].IsString())
            ret = CRet::Fail("malformed request: no 'op'");
        else
            ret = Dispatch(request["op"].ToString(""), request);
    }
    Enqueue(ReplyLine(id, ret));
}

CRet CClientSession::Dispatch(const std::string& op, const CParam& request)
{
    const std::string user = request["user"].IsString() ? request["user"].ToString(DEFAULT_USER) : DEFAULT_USER;
    if (op == "get")
        return Requests::Get(m_Engine, user, request);
    if (op == "list")
        return Requests::List(m_Engine, user, request);
    if (op == "txn")
        return Requests::Txn(m_Engine, user, request);
    if (op == "watch")
        return Watch(request);
    if (op == "unwatch")
        return Unwatch(request);
    if (op == "versions")
        return Requests::Versions(m_Versions);
    if (op == "sysevents")
        return Requests::SysEvents(m_Engine);
    if (op == "upload")
        return m_Upload.Chunk(user, request);
    return CRet::Fail("unknown request '%s'", op.c_str());
}

CRet CClientSession::Watch(const CParam& request)
{
    const std::string text = request["pattern"].ToString("");
    if (!request["pattern"].IsString() || text.empty())
        return CRet::Fail("'pattern' is needed, e.g. alarmState.%%");
    const CLikePattern pattern(text);
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        for (const auto& w : m_Watches)
            if (w.Text() == text)
                return CRet::Ok();
    }
    if (pattern.HasPlainLabel() && !Requests::IsKnownLabel(m_Engine, pattern.LabelPart()))
        return CRet::Fail("unknown label '%s'", pattern.LabelPart().c_str());

    std::vector<std::string> labels;
    for (const auto& entry : m_Engine.GetModel().Containers())
        for (const auto& label : entry.second.labels)
            if (pattern.MayMatchLabel(label))
                labels.push_back(label);
    if (labels.empty())
        return CRet::Fail("no variable matches '%s'", text.c_str());
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        m_Watches.push_back(pattern);
    }
    m_Subscribed = true;
    for (const auto& label : labels)
        if (m_LabelRefs[label]++ == 0)
            m_Engine.Subscribe(label, this, ".%");
    return CRet::Ok();
}

CRet CClientSession::Unwatch(const CParam& request)
{
    const std::string text = request["pattern"].ToString("");
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        auto it = m_Watches.begin();
        while (it != m_Watches.end() && it->Text() != text)
            ++it;
        if (it == m_Watches.end())
            return CRet::Fail("'%s' is not followed", text.c_str());
        m_Watches.erase(it);
    }
    const CLikePattern pattern(text);
    for (auto it = m_LabelRefs.begin(); it != m_LabelRefs.end();) {
        if (pattern.MayMatchLabel(it->first) && --it->second == 0) {
            m_Engine.Unsubscribe(it->first, this, ".%");
            it = m_LabelRefs.erase(it);
        } else {
            ++it;
        }
    }
    return CRet::Ok();
}

void CClientSession::HandleEvent(const std::string& label, const COid& inst, const std::string& oldVal,
                                 const std::string& newVal, const CParam&)
{
    const std::string instText = inst.OidStr();
    const std::string text = label + instText;
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        bool followed = false;
        for (const auto& w : m_Watches)
            followed = followed || w.Matches(text);
        if (!followed)
            return;
    }
    CParam event;
    event["event"] = "change";
    event["label"] = label;
    event["inst"] = instText;
    event["old"] = oldVal;
    event["new"] = newVal;
    Enqueue(event.Serialize() + "\n");
}

bool CClientSession::Enqueue(const std::string& line)
{
    {
        std::lock_guard<std::mutex> g(m_OutLock);
        if (m_Overflow || m_OutClosed)
            return false;
        if (m_OutBytes + line.size() > m_Limits.maxQueuedBytes) {
            m_Overflow = true;
            Log().warn("client %s: more than %zu bytes of replies and notifications unread; dropping the client",
                       m_Name.c_str(), m_Limits.maxQueuedBytes);
        } else {
            m_Queued += line;
            m_OutBytes += line.size();
        }
    }
    Wake();
    return true;
}

bool CClientSession::HasOutput()
{
    std::lock_guard<std::mutex> g(m_OutLock);
    return m_OutBytes > 0;
}

bool CClientSession::Flush()
{
    for (;;) {
        if (m_SendOffset == m_Sending.size()) {
            std::lock_guard<std::mutex> g(m_OutLock);
            m_Sending.clear();
            m_Sending.swap(m_Queued);
            m_SendOffset = 0;
            if (m_Sending.empty())
                return true;
        }
        const ssize_t n = send(m_Fd, m_Sending.data() + m_SendOffset, m_Sending.size() - m_SendOffset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_SendOffset += static_cast<size_t>(n);
        std::lock_guard<std::mutex> g(m_OutLock);
        m_OutBytes -= static_cast<size_t>(n);
    }
}

void CClientSession::Wake()
{
    const uint64_t one = 1;
    (void)!write(m_WakeFd, &one, sizeof(one));
}

void CClientSession::Close()
{
    if (m_Closed)
        return;
    m_Closed = true;
    // After this no notification is delivered to the session any more.
    if (m_Subscribed)
        m_Engine.UnsubscribeAll(this);
    m_Upload.Abort();
    {
        std::lock_guard<std::mutex> g(m_OutLock);
        m_OutClosed = true;
    }
    shutdown(m_Fd, SHUT_RDWR);
    close(m_Fd);
    close(m_WakeFd);
    Log().info("client %s: disconnected", m_Name.c_str());
    m_Finished.store(true);
}

} // namespace TRM
