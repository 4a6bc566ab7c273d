#pragma once
// One client connection of the client listener: reads request lines, answers
// them, and pushes the changes of the variables the client follows. It has
// no thread of its own: the listener's workers serve it one step at a time
// when its connection (or a notification) is ready or a deadline is due. It
// ends when the client leaves, misbehaves or the listener stops.

#include "LikePattern.h"
#include "Requests.h"
#include "UploadReceiver.h"
#include "trm/Handler.h"
#include "zq/ServiceBounds.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TRM {

class CServerDataEngine;
class CVersions;

struct ListenerLimits_t {
    size_t maxClients = ZQ::ServiceBounds::CLIENT_CONNECTIONS;
    size_t maxClientsPerAddress = ZQ::ServiceBounds::CLIENT_CONNECTIONS_PER_ADDRESS;
    size_t maxLineBytes = ZQ::ServiceBounds::CLIENT_LINE_BYTES; // a longer request line drops the client
    // unread replies and notifications per client
    size_t maxQueuedBytes = ZQ::ServiceBounds::CLIENT_QUEUED_BYTES;
    // no request is handled while more than this waits to be sent
    size_t pauseQueuedBytes = ZQ::ServiceBounds::CLIENT_PAUSE_QUEUED_BYTES;
    // a request line begun must arrive whole within this time
    unsigned requestMs = ZQ::ServiceBounds::CLIENT_REQUEST_MS;
    // time to send what is left after the client stopped sending
    unsigned drainMs = ZQ::ServiceBounds::CLIENT_DRAIN_MS;
    // a client that follows nothing and asks nothing this long is closed
    unsigned idleMs = ZQ::ServiceBounds::CLIENT_IDLE_MS;
    // a client that follows something and is idle this long may make room
    unsigned followerIdleMs = ZQ::ServiceBounds::CLIENT_FOLLOWER_IDLE_MS;
    size_t workers = ZQ::ServiceBounds::CLIENT_WORKERS; // threads that serve every client
    size_t linesPerStep = 64;   // requests handled before a client lets the others go first
    unsigned pollMs = 100;      // longest wait before a thread looks at its stop flag or a deadline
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
    // Ends the connection, after a step in progress.
    void Stop();
    // The connection is over.
    bool IsFinished() const { return m_Finished.load(); }
    const std::string& GetName() const { return m_Name; }
    // The client follows some variable (an idle watcher is kept).
    bool IsFollowing() const { return m_Following.load(); }
    // Ticks (ms) of the last request or sent answer.
    uint64_t GetLastActive() const { return m_LastActive.load(); }

    // What the listener waits on: readable while the connection or a
    // notification wants a step.
    int GetPollFd() const { return m_PollFd; }
    // The connection itself, waited on besides for its end alone: the end
    // that comes with the last bytes brings no event of the poll descriptor
    // of its own once those bytes were announced.
    int GetConnFd() const { return m_Fd; }
    // Ticks (ms) when a step is due without any event (a time limit).
    uint64_t GetDeadline() const { return m_Deadline.load(); }
    // Marks the session taken for a step; false when it is taken already
    // (the step that has it then takes one more: what brought this call
    // may have come after that step read).
    bool TakeTurn();
    // One step on a worker (after TakeTurn): true when it wants another at
    // once (or another turn was asked for meanwhile); otherwise its turn
    // ends. The poll descriptor is waited on edge-triggered: what comes
    // after the step asks for a turn of its own.
    bool Serve();

    void HandleEvent(const std::string& label, const COid& inst, const std::string& oldVal,
                     const std::string& newVal, const CParam& value) override;

private:
    enum Step_e { STEP_DONE, STEP_WAIT, STEP_AGAIN };
    Step_e Step();
    void UpdateDeadline(uint64_t now, bool sending);
    void ReadInput();
    // Handles waiting request lines; true when some are left for the next step.
    bool HandleLines();
    // Answers with an error (null id) and closes once what is queued is sent.
    void Refuse(const CRet& error);
    void HandleLine(const std::string& line);
    CRet Dispatch(const std::string& op, const CParam& request);
    CRet Watch(const CParam& request);
    CRet Unwatch(const CParam& request);
    // A transaction request: as Requests::Txn, without waiting for the disk;
    // m_Pending tells whether its answer waits for the journal.
    CRet Txn(const std::string& user, const std::vector<Requests::TxnOp_t>* ops);
    // On the thread of the flush that made the pending transaction durable:
    // true when its answer was sent and the session needs no step for what
    // follows (the client's next request brings one).
    bool AnswerDurable();
    // Sends the answer that waited for the disk; false when the connection
    // broke.
    bool AnswerPending();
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
    // The wake-up of the session: an eventfd that notifications and the
    // journal's flushes write, kept open by whoever may still write it.
    struct Waker_t {
        explicit Waker_t(int wakeFd) : fd(wakeFd) {}
        ~Waker_t();
        Waker_t(const Waker_t&) = delete;
        Waker_t& operator=(const Waker_t&) = delete;
        void Wake();
        // Empties the descriptor once a wake-up came since the last time,
        // or when it is seen ready.
        void Take(bool ready);
        // The pending answer's transaction is on the disk: answered here
        // when the session is free, else the session is woken for it.
        void Durable();
        const int fd;
        std::atomic<bool> woken{false};
        std::atomic<bool> durable{false}; // the pending answer's transaction is on the disk
        std::mutex lock;                  // over session
        CClientSession* session = nullptr; // until the session is destroyed
    };

    int m_Fd;
    const std::shared_ptr<Waker_t> m_Waker;
    const int m_WakeFd;
    int m_PollFd;            // the connection and m_WakeFd, registered once
    uint32_t m_Interest = 0; // the connection's events m_PollFd waits for

    std::string m_In;
    std::string m_Line;          // the request being handled
    Requests::Common_t m_Common; // the request, when it is of the common form
    size_t m_Scanned = 0;        // m_In holds no line end before this
    bool m_PeerClosed = false;   // the client sent its last byte
    bool m_PeerGone = false;     // the connection broke: nothing more is handled or sent
    bool m_ReadFull = false;     // the step's read filled its buffer: more may wait
    bool m_Closing = false;      // no more requests are read
    // A transaction ran whose settings are not on the disk yet: its answer,
    // and everything after it, waits until m_Waker->durable.
    bool m_Pending = false;
    CParam m_PendingId;
    CRet m_PendingRet;
    uint64_t m_DrainDeadline = 0;
    uint64_t m_PartialSince = 0; // an unfinished request line began arriving
    std::atomic<uint64_t> m_LastActive{0};
    std::atomic<uint64_t> m_Deadline{0};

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
    // TURN_FREE, TURN_TAKEN (queued for or in a step), or TURN_AGAIN (taken,
    // and another turn was asked for since).
    enum Turn_e { TURN_FREE, TURN_TAKEN, TURN_AGAIN };
    std::atomic<int> m_Turn{TURN_FREE};
    std::mutex m_StepLock;                // one step at a time; Stop waits for it
    bool m_Closed = false;
};

} // namespace TRM
