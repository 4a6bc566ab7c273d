#pragma once
// One client connection of the client listener: reads request lines, answers
// them, and pushes the changes of the variables the client follows. Its
// thread ends when the client leaves, misbehaves or the listener stops.

#include "LikePattern.h"
#include "Requests.h"
#include "UploadReceiver.h"
#include "trm/Handler.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TRM {

class CDbThread;
class CServerDataEngine;
class CVersions;

struct ListenerLimits_t {
    size_t maxClients = 256;
    size_t maxLineBytes = 1 << 20;     // a longer request line drops the client
    size_t maxQueuedBytes = 8 << 20;   // unread replies and notifications per client
    size_t pauseQueuedBytes = 1 << 20; // no request is handled while more than this waits to be sent
    unsigned drainMs = 2000;           // time to send what is left after the client stopped sending
    unsigned idleMs = 300000;          // a client that follows nothing and asks nothing this long is closed
    unsigned pollMs = 100;             // longest wait before a thread looks at its stop flag
    PatternLimits_t patterns;
};

class CClientSession : public IManagedEventSink {
public:
    CClientSession(CServerDataEngine& engine, CVersions& versions, int fd, const std::string& name,
                   const ListenerLimits_t& limits);
    ~CClientSession() override;
    CClientSession(const CClientSession&) = delete;
    CClientSession& operator=(const CClientSession&) = delete;

    void Start();
    // Ends the connection and waits for its thread.
    void Stop();
    // The connection is over (its thread is idle or gone).
    bool IsFinished() const { return m_Finished.load(); }
    const std::string& GetName() const { return m_Name; }
    // The client follows some variable (an idle watcher is kept).
    bool IsFollowing() const { return m_Following.load(); }
    // Ticks (ms) of the last request or sent answer.
    uint64_t GetLastActive() const { return m_LastActive.load(); }

    void HandleEvent(const std::string& label, const COid& inst, const std::string& oldVal,
                     const std::string& newVal, const CParam& value) override;

private:
    bool Step();
    void ReadInput();
    void HandleLines();
    void HandleLine(const std::string& line);
    CRet Dispatch(const std::string& op, const CParam& request);
    CRet Watch(const CParam& request);
    CRet Unwatch(const CParam& request);
    // wake: queued by another thread (a notification), so the session
    // thread is woken to send it; its own replies it sends right after.
    bool Enqueue(const std::string& line, bool wake);
    // The answer to a request, written into the queue of what is sent.
    void Answer(const CParam& id, const CRet& ret);
    // m_OutLock held: the queue grew from before on; past the bound of
    // unread bytes that is taken back and the client dropped.
    void CountQueuedLocked(size_t before);
    size_t QueuedBytes();
    bool Flush();
    void Wake();
    void Close();

    CServerDataEngine& m_Engine;
    CVersions& m_Versions;
    const ListenerLimits_t m_Limits;
    const std::string m_Name;
    int m_Fd;
    int m_WakeFd;
    int m_PollFd;            // the connection and m_WakeFd, registered once
    uint32_t m_Interest = 0; // the connection's events m_PollFd waits for

    std::string m_In;
    std::string m_Line;          // the request being handled
    Requests::Common_t m_Common; // the request, when it is of the common form
    size_t m_Scanned = 0;        // m_In holds no line end before this
    bool m_PeerClosed = false;   // the client sent its last byte
    bool m_PeerGone = false;     // the connection broke: nothing more is handled or sent
    bool m_Closing = false;      // no more requests are read
    uint64_t m_DrainDeadline = 0;
    std::atomic<uint64_t> m_LastActive{0};

    std::mutex m_OutLock;
    std::string m_Queued;        // replies and notifications not yet taken for sending
    size_t m_OutBytes = 0;       // queued plus being sent
    bool m_Overflow = false;
    bool m_OutClosed = false;
    std::string m_Sending;       // session thread only
    size_t m_SendOffset = 0;

    // The followed patterns of each followed label: a change is matched once,
    // against its own label's patterns only.
    struct LabelWatch_t {
        std::vector<CLikePattern> patterns;
        size_t everyInstance = 0; // patterns that match every instance of the label
    };
    std::mutex m_WatchLock;
    std::vector<CLikePattern> m_Watches;
    std::map<std::string, LabelWatch_t> m_LabelWatches;
    std::atomic<bool> m_Following{false};
    bool m_Subscribed = false;

    CUploadReceiver m_Upload;
    std::atomic<bool> m_StopRequested{false};
    std::atomic<bool> m_Finished{false};
    bool m_Closed = false;
    std::unique_ptr<CDbThread> m_Thread;
};

} // namespace TRM
