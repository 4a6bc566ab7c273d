#include "ClientSession.h"

#include "Requests.h"
#include "trm/DataEngine.h"
#include "trm/Versions.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TRM {

namespace {

const std::string DEFAULT_USER = "trm.client";
const size_t READ_CHUNK = 64 * 1024;

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.server.listener");
}

// {"id": id, "ok": true, "value": value} or {"id": id, "ok": false,
// "error": message} appended to out, without copying the value into a reply
// tree.
void AppendReply(const CParam& id, const CRet& ret, std::string& out)
{
    out += "{\"id\":";
    id.SerializeTo(out);
    if (ret.IsSuccess()) {
        out += ",\"ok\":true,\"value\":";
        ret.GetValue().SerializeTo(out);
    } else {
        out += ",\"ok\":false,\"error\":";
        CParam::SerializeString(ret.GetMessage(), out);
    }
    out += "}\n";
}

} // namespace

CClientSession::CClientSession(CServerDataEngine& engine, CVersions& versions, int fd, const std::string& name,
                               const ListenerLimits_t& limits)
    : m_Engine(engine)
    , m_Versions(versions)
    , m_Limits(limits)
    , m_Name(name)
    , m_Fd(fd)
    , m_Waker(std::make_shared<Waker_t>(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)))
    , m_WakeFd(m_Waker->fd)
    , m_PollFd(epoll_create1(EPOLL_CLOEXEC))
    , m_Upload(engine, std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)))
{
    // The connection and the wake-up stay registered: a wait is one call.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_WakeFd;
    // Requests are awaited from the start.
    epoll_event conn{};
    conn.events = EPOLLIN;
    conn.data.fd = m_Fd;
    m_Interest = EPOLLIN;
    if (m_WakeFd < 0 || m_PollFd < 0 || epoll_ctl(m_PollFd, EPOLL_CTL_ADD, m_WakeFd, &wake) != 0 ||
        epoll_ctl(m_PollFd, EPOLL_CTL_ADD, m_Fd, &conn) != 0) {
        Log().error("client %s: cannot wait for the connection: %s", m_Name.c_str(), std::strerror(errno));
        m_PeerGone = true;
    }
    m_Waker->session = this;
}

CClientSession::~CClientSession()
{
    {
        // A flush that ends from now on only wakes the (closed) session.
        std::lock_guard<std::mutex> g(m_Waker->lock);
        m_Waker->session = nullptr;
    }
    Stop();
    if (m_PollFd >= 0)
        close(m_PollFd);
}

CClientSession::Waker_t::~Waker_t()
{
    if (fd >= 0)
        close(fd);
}

void CClientSession::Waker_t::Wake()
{
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
    woken.store(true);
}

void CClientSession::Waker_t::Durable()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (session && session->AnswerDurable())
            return;
    }
    durable.store(true);
    Wake();
}

void CClientSession::Waker_t::Take(bool ready)
{
    // Set after the write: a wake-up whose flag is missed here stays
    // readable and is taken by the step its descriptor brings (or by one
    // that sees the descriptor ready: the waking thread may be held between
    // the write and the flag, and every step until then would be in vain).
    if (woken.exchange(false) || ready) {
        uint64_t count;
        (void)!read(fd, &count, sizeof(count));
    }
}

void CClientSession::Start()
{
    const uint64_t now = ZQ::Time::GetTicks1K();
    m_LastActive.store(now);
    std::lock_guard<std::mutex> g(m_StepLock);
    UpdateDeadline(now, false);
}

void CClientSession::Stop()
{
    m_StopRequested.store(true);
    std::lock_guard<std::mutex> g(m_StepLock);
    Close();
}

bool CClientSession::TakeTurn()
{
    int turn = m_Turn.load();
    for (;;) {
        if (turn == TURN_FREE && m_Turn.compare_exchange_weak(turn, TURN_TAKEN))
            return true;
        if (turn == TURN_AGAIN || (turn == TURN_TAKEN && m_Turn.compare_exchange_weak(turn, TURN_AGAIN)))
            return false;
    }
}

bool CClientSession::Serve()
{
    std::lock_guard<std::mutex> g(m_StepLock);
    const Step_e step = m_Closed ? STEP_DONE : Step();
    if (step == STEP_AGAIN)
        return true;
    // The turn ends unless another was asked for during the step: an event
    // that came after the step read would bring no other (the descriptor
    // is edge-triggered), so the step is taken again.
    int turn = TURN_TAKEN;
    if (m_Turn.compare_exchange_strong(turn, TURN_FREE))
        return false;
    m_Turn.store(TURN_TAKEN);
    return step != STEP_DONE;
}

CClientSession::Step_e CClientSession::Step()
{
    bool overflow;
    {
        std::lock_guard<std::mutex> g(m_OutLock);
        overflow = m_Overflow;
    }
    if (m_StopRequested.load() || overflow || m_PeerGone) {
        Close();
        return STEP_DONE;
    }
    // The answer that waited for the disk goes first, sent at once: the
    // connection is waited on for room to write only while some of it is
    // left (otherwise a writable connection brought one more step).
    if (m_Pending && m_Waker->durable.load() && !AnswerPending()) {
        Close();
        return STEP_DONE;
    }
    uint64_t now = ZQ::Time::GetTicks1K();
    size_t queued = QueuedBytes();
    bool paused = queued > m_Limits.pauseQueuedBytes;
    // Requests wait unread while the client does not read its answers, and
    // nothing is read or sent while an answer waits for the disk.
    bool reading = !m_Closing && !m_PeerClosed && !paused && !m_Pending;
    const bool waiting = !m_Closing && (m_Pending || m_In.find('\n', m_Scanned) != std::string::npos);
    bool sending = queued > 0 && !m_Pending;
    if (!reading && !sending && !waiting) {
        Close();
        return STEP_DONE;
    }
    if ((m_Closing || m_PeerClosed) && sending && now > m_DrainDeadline) {
        Log().warn("client %s: closing with unsent replies", m_Name.c_str());
        Close();
        return STEP_DONE;
    }
    if (!m_Following.load() && now - m_LastActive.load() > m_Limits.idleMs) {
        Log().info("client %s: idle for %u s and following nothing; closing", m_Name.c_str(), m_Limits.idleMs / 1000);
        Close();
        return STEP_DONE;
    }
    if (reading && m_PartialSince != 0 && now - m_PartialSince > m_Limits.requestMs) {
        Log().warn("client %s: request line not complete within %u ms; dropping the client", m_Name.c_str(),
                   m_Limits.requestMs);
        Refuse(CRet::Fail("request line not complete within %u ms", m_Limits.requestMs));
        sending = true;
        reading = false;
    }

    const uint32_t interest = (reading ? uint32_t(EPOLLIN) : 0u) | (sending ? uint32_t(EPOLLOUT) : 0u);
    const auto setInterest = [&] {
        if (interest == m_Interest)
            return true;
        epoll_event conn{};
        conn.events = interest;
        conn.data.fd = m_Fd;
        if (epoll_ctl(m_PollFd, EPOLL_CTL_MOD, m_Fd, &conn) != 0)
            return false;
        m_Interest = interest;
        return true;
    };
    if (m_Pending) {
        // Nothing is read or sent: only a broken connection ends the wait.
        // The connection is waited on as before until it is ready (a request
        // behind the transaction, room to write): a step that a late wake-up
        // brings leaves it as it is.
        epoll_event ready[2];
        const int n = epoll_wait(m_PollFd, ready, 2, 0);
        if (n < 0 && errno != EINTR) {
            Close();
            return STEP_DONE;
        }
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd != m_Fd) {
                woken = true;
                continue;
            }
            if ((ready[i].events & (EPOLLERR | EPOLLHUP)) || !setInterest()) {
                Close();
                return STEP_DONE;
            }
        }
        m_Waker->Take(woken);
        // The wake-up of the flush may have been taken above.
        UpdateDeadline(now, false);
        return m_Waker->durable.load() ? STEP_AGAIN : STEP_WAIT;
    }
    if (!setInterest()) {
        Close();
        return STEP_DONE;
    }
    // A wake-up is taken before what it announces is sent below; the
    // connection is read without asking which descriptor is ready (a read
    // that finds nothing costs what the question would).
    m_Waker->Take(false);
    m_ReadFull = false;
    if (reading)
        ReadInput();
    if (!Flush()) {
        Close();
        return STEP_DONE;
    }
    const bool more = HandleLines();
    now = ZQ::Time::GetTicks1K();
    queued = QueuedBytes();
    paused = queued > m_Limits.pauseQueuedBytes;
    // The time a request line may take runs while its bytes are read.
    if (m_Closing || m_PeerClosed || paused || m_In.empty() || m_Scanned < m_In.size())
        m_PartialSince = 0;
    else if (m_PartialSince == 0)
        m_PartialSince = now;
    UpdateDeadline(now, queued > 0);
    if (more && !paused)
        return STEP_AGAIN;
    // The descriptor is edge-triggered: no event comes for what is there
    // already. Another step is taken at once when this one left bytes
    // unread, or when the connection is not waited on for what the state
    // now asks (the end of the connection read, answers left to send,
    // reading paused or resumed): the next one sets that before it reads or
    // sends. Behind a transaction that waits for the disk the connection
    // is left as it is (the next step, its wake-up or a request, sees to it).
    if (m_ReadFull || m_PeerGone)
        return STEP_AGAIN;
    if (!m_Pending) {
        const bool readNext = !m_Closing && !m_PeerClosed && !paused;
        const uint32_t wanted = (readNext ? uint32_t(EPOLLIN) : 0u) | (queued > 0 ? uint32_t(EPOLLOUT) : 0u);
        if (wanted == 0 || wanted != m_Interest)
            return STEP_AGAIN;
    }
    return STEP_WAIT;
}

void CClientSession::UpdateDeadline(uint64_t now, bool sending)
{
    uint64_t deadline = UINT64_MAX;
    if (!m_Following.load())
        deadline = m_LastActive.load() + m_Limits.idleMs + 1;
    if ((m_Closing || m_PeerClosed) && sending)
        deadline = std::min(deadline, m_DrainDeadline + 1);
    if (m_PartialSince != 0)
        deadline = std::min(deadline, m_PartialSince + m_Limits.requestMs + 1);
    m_Deadline.store(std::max(deadline, now));
}

void CClientSession::ReadInput()
{
    char buffer[READ_CHUNK];
    for (;;) {
        const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        m_ReadFull = n == static_cast<ssize_t>(sizeof(buffer));
        if (n == 0) {
            if (!m_In.empty() && m_In.back() != '\n')
                Log().info("client %s: left in the middle of a request", m_Name.c_str());
            m_PeerClosed = true;
            m_DrainDeadline = ZQ::Time::GetTicks1K() + m_Limits.drainMs;
        } else if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                m_PeerGone = true;
        } else {
            m_In.append(buffer, static_cast<size_t>(n));
        }
        return;
    }
}

bool CClientSession::HandleLines()
{
    // One request at a time, its answer sent before the next: a pipelining
    // client reads answers while it sends. The batch stops while the answers
    // wait unread, once the client is gone or the server stops, and after
    // its share of requests (the rest waits for the next step).
    size_t start = 0;
    size_t handled = 0;
    bool more = false;
    while (!m_Closing && !m_PeerGone && !m_Pending && !m_StopRequested.load() &&
           QueuedBytes() <= m_Limits.pauseQueuedBytes) {
        const size_t nl = m_In.find('\n', std::max(start, m_Scanned));
        if (nl == std::string::npos)
            break;
        if (handled == m_Limits.linesPerStep) {
            more = true;
            break;
        }
        m_Line.assign(m_In, start, nl - start);
        start = nl + 1;
        if (!m_Line.empty() && m_Line.back() == '\r')
            m_Line.pop_back();
        if (!m_Line.empty()) {
            ++handled;
            m_LastActive.store(ZQ::Time::GetTicks1K());
            HandleLine(m_Line);
            if (!m_Pending && !Flush())
                m_PeerGone = true;
        }
    }
    m_In.erase(0, start);
    m_Scanned = m_Scanned > start ? m_Scanned - start : 0;
    if (m_In.find('\n', m_Scanned) == std::string::npos)
        m_Scanned = m_In.size();
    if (!m_Closing && m_Scanned == m_In.size() && m_In.size() > m_Limits.maxLineBytes) {
        Log().warn("client %s: request line longer than %zu bytes; dropping the client", m_Name.c_str(),
                   m_Limits.maxLineBytes);
        Refuse(CRet::Fail("request line longer than %zu bytes", m_Limits.maxLineBytes));
    }
    return more;
}

void CClientSession::Refuse(const CRet& error)
{
    Answer(CParam(), error);
    m_In.clear();
    m_Scanned = 0;
    m_PartialSince = 0;
    m_Closing = true;
    m_DrainDeadline = ZQ::Time::GetTicks1K() + m_Limits.drainMs;
}

void CClientSession::HandleLine(const std::string& line)
{
    // Reads and transactions as they usually come, without a document.
    if (Requests::ReadCommon(line, m_Common)) {
        const std::string& user = m_Common.hasUser ? m_Common.user : DEFAULT_USER;
        const CRet ret = m_Common.txn ? Txn(user, &m_Common.ops) : Requests::Get(m_Engine, user, &m_Common.path);
        if (m_Pending) {
            m_PendingId = m_Common.id;
            m_PendingRet = ret;
        } else {
            Answer(m_Common.id, ret);
        }
        return;
    }
    CParam request;
    CParam id;
    CRet ret = Requests::Parse(line, request, id);
    if (ret)
        ret = Dispatch(request["op"].ToString(""), request);
    if (m_Pending) {
        m_PendingId = id;
        m_PendingRet = ret;
    } else {
        Answer(id, ret);
    }
}

CRet CClientSession::Txn(const std::string& user, const std::vector<Requests::TxnOp_t>* ops)
{
    // The worker serves other clients while the journal writes the
    // transaction; its flush answers, or wakes the session for the answer.
    m_Waker->durable.store(false);
    const std::shared_ptr<Waker_t> waker = m_Waker;
    const std::function<void()> durable = [waker] { waker->Durable(); };
    bool pending = false;
    CRet ret = Requests::Txn(m_Engine, user, ops, &durable, &pending);
    m_Pending = pending;
    return ret;
}

bool CClientSession::AnswerDurable()
{
    // The answer goes out from the flush's thread, as soon as it can, when
    // no step runs; a step that runs (or is about to take the transaction's
    // answer over) sees the wake-up instead.
    std::unique_lock<std::mutex> g(m_StepLock, std::try_to_lock);
    if (!g.owns_lock() || m_Closed || !m_Pending)
        return false;
    if (!AnswerPending()) {
        m_PeerGone = true;
        return false;
    }
    UpdateDeadline(ZQ::Time::GetTicks1K(), false);
    // Waiting for the client's next request needs no step: the connection is
    // waited on for it, nothing is left to send and no request waits read.
    return m_Interest == EPOLLIN && QueuedBytes() == 0 && m_In.find('\n', m_Scanned) == std::string::npos &&
           !m_StopRequested.load();
}

bool CClientSession::AnswerPending()
{
    m_Pending = false;
    Answer(m_PendingId, m_PendingRet);
    return Flush();
}

CRet CClientSession::Dispatch(const std::string& op, const CParam& request)
{
    const std::string user = request["user"].IsString() ? request["user"].ToString(DEFAULT_USER) : DEFAULT_USER;
    if (op == "get") {
        const std::string path = request["path"].ToString("");
        return Requests::Get(m_Engine, user, request["path"].IsString() ? &path : nullptr);
    }
    if (op == "list")
        return Requests::List(m_Engine, user, request, m_Limits.patterns);
    if (op == "txn") {
        std::vector<Requests::TxnOp_t> ops;
        return Txn(user, Requests::TxnOps(request, ops) ? &ops : nullptr);
    }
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
    const std::string given = request["pattern"].ToString("");
    if (!request["pattern"].IsString() || given.empty())
        return CRet::Fail("'pattern' is needed, e.g. alarmState.%%");
    if (given.size() > m_Limits.patterns.maxBytes)
        return CRet::Fail("a pattern is longer than %zu characters", m_Limits.patterns.maxBytes);
    const CLikePattern pattern(given);
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        for (const auto& w : m_Watches)
            if (w.Text() == pattern.Text())
                return CRet::Ok();
        if (m_Watches.size() >= m_Limits.patterns.maxWatches)
            return CRet::Fail("at most %zu patterns are followed per client", m_Limits.patterns.maxWatches);
    }
    if (pattern.HasPlainLabel() && !Requests::IsKnownLabel(m_Engine, pattern.LabelPart()))
        return CRet::Fail("unknown label '%s'", pattern.LabelPart().c_str());

    std::vector<std::string> labels;
    for (const auto& entry : m_Engine.GetModel().Containers())
        for (const auto& label : entry.second.labels)
            if (pattern.MayMatchLabel(label))
                labels.push_back(label);
    if (labels.empty())
        return CRet::Fail("no variable matches '%s'", pattern.Text().c_str());
    std::vector<std::string> added;
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        m_Watches.push_back(pattern);
        for (const auto& label : labels) {
            LabelWatch_t& watch = m_LabelWatches[label];
            if (watch.patterns.empty())
                added.push_back(label);
            watch.patterns.push_back(pattern);
            watch.everyInstance += pattern.MatchesEveryInstance(label) ? 1 : 0;
        }
    }
    m_Following.store(true);
    m_Subscribed = true;
    for (const auto& label : added)
        m_Engine.Subscribe(label, this, ".%");
    return CRet::Ok();
}

CRet CClientSession::Unwatch(const CParam& request)
{
    const CLikePattern pattern(request["pattern"].ToString(""));
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        auto it = m_Watches.begin();
        while (it != m_Watches.end() && it->Text() != pattern.Text())
            ++it;
        if (it == m_Watches.end())
            return CRet::Fail("'%s' is not followed", pattern.Text().c_str());
        m_Watches.erase(it);
        m_Following.store(!m_Watches.empty());
        for (auto entry = m_LabelWatches.begin(); entry != m_LabelWatches.end();) {
            auto& patterns = entry->second.patterns;
            auto found = patterns.begin();
            while (found != patterns.end() && found->Text() != pattern.Text())
                ++found;
            if (found != patterns.end()) {
                entry->second.everyInstance -= found->MatchesEveryInstance(entry->first) ? 1 : 0;
                patterns.erase(found);
            }
            if (patterns.empty()) {
                removed.push_back(entry->first);
                entry = m_LabelWatches.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (const auto& label : removed)
        m_Engine.Unsubscribe(label, this, ".%");
    return CRet::Ok();
}

void CClientSession::HandleEvent(const std::string& label, const COid& inst, const std::string& oldVal,
                                 const std::string& newVal, const CParam&)
{
    const std::string instText = inst.OidStr();
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        auto found = m_LabelWatches.find(label);
        if (found == m_LabelWatches.end())
            return;
        bool followed = found->second.everyInstance > 0;
        if (!followed) {
            for (const auto& w : found->second.patterns)
                if ((followed = w.Matches(label, inst)))
                    break;
        }
        if (!followed)
            return;
    }
    CParam event;
    event["event"] = "change";
    event["label"] = label;
    event["inst"] = instText;
    event["old"] = oldVal;
    event["new"] = newVal;
    Enqueue(event.Serialize() + "\n", true);
}

bool CClientSession::Enqueue(const std::string& line, bool wake)
{
    {
        std::lock_guard<std::mutex> g(m_OutLock);
        if (m_Overflow || m_OutClosed)
            return false;
        const size_t before = m_Queued.size();
        m_Queued += line;
        CountQueuedLocked(before);
    }
    if (wake)
        Wake();
    return true;
}

void CClientSession::Answer(const CParam& id, const CRet& ret)
{
    std::lock_guard<std::mutex> g(m_OutLock);
    if (m_Overflow || m_OutClosed)
        return;
    const size_t before = m_Queued.size();
    AppendReply(id, ret, m_Queued);
    CountQueuedLocked(before);
}

void CClientSession::CountQueuedLocked(size_t before)
{
    const size_t added = m_Queued.size() - before;
    if (m_OutBytes + added > m_Limits.maxQueuedBytes) {
        m_Queued.resize(before);
        m_Overflow = true;
        Log().warn("client %s: more than %zu bytes of replies and notifications unread; dropping the client",
                   m_Name.c_str(), m_Limits.maxQueuedBytes);
        return;
    }
    m_OutBytes += added;
}

size_t CClientSession::QueuedBytes()
{
    std::lock_guard<std::mutex> g(m_OutLock);
    return m_OutBytes;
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
        // Taken before the send: the client sees the answer after this time.
        const uint64_t now = ZQ::Time::GetTicks1K();
        const ssize_t n = send(m_Fd, m_Sending.data() + m_SendOffset, m_Sending.size() - m_SendOffset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_SendOffset += static_cast<size_t>(n);
        m_LastActive.store(now);
        if (m_Closing || m_PeerClosed)
            m_DrainDeadline = now + m_Limits.drainMs;
        std::lock_guard<std::mutex> g(m_OutLock);
        m_OutBytes -= static_cast<size_t>(n);
    }
}

void CClientSession::Wake()
{
    m_Waker->Wake();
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
    // The poll descriptor lives as long as the session: the worker whose
    // step ended may still be arming it, after the step's lock is released.
    Log().info("client %s: disconnected", m_Name.c_str());
    m_Finished.store(true);
}

} // namespace TRM
