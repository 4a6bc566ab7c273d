#pragma once
// The settings journal: the persisted settings' changes appended to one file
// ("journal" in the save directory) and folded into the group and list files
// ("<Container><inst>"), which stay the stored form that start-up reads.
//
// The records follow each other from the start of the file; zeros written
// ahead of them fill the rest of it.
// A record holds the whole new content of each file it changes:
//   u32 length of the body, u32 CRC-32 of the body (both little-endian),
//   body: per file u32 name length, name, u32 content length, content.
// Replaying a record again gives the same files, so folding may be
// interrupted at any point. Reading stops at the first record that is cut
// short or whose checksum or layout is wrong: what follows it is lost and
// logged, what precedes it is kept.
//
// Appends only queue the record. The first thread that waits for its record
// writes everything queued with one write and one fdatasync; the threads
// that wait meanwhile sleep until the flush that takes their record ends
// (group commit): each flush takes everything queued when it starts and, once
// durable, wakes with one call exactly the threads that sleep for its records
// (sleepers choose the bit of the batch that takes their record). The writer
// thread "TRM-Journal" flushes the records that a thread sleeps for when no
// flush runs that could take them, and after BACKSTOP those nobody waits for
// (the engine thread's own, handed to it). When several records came with or
// during its last flush and no thread waited for a record of its own for
// GATHER_QUIET, it waits a moment (at most half a flush) until as many are
// queued: the transactions the engine thread runs for the threads one flush
// woke come close together.
//
// A file that a record names and that does not exist yet is made by the
// flush that writes the record (a group's file is there from its first
// persisted value on). When the journal passes a size, the flush that
// passes it folds a few files into place; more are folded beside the
// flushes, FOLD_STEP_FILES at a time, and the journal then keeps only the
// records that came after the fold began. The engine folds it whole at start-up,
// before any file is read, and at a clean stop.

#include "zq/File.h"
#include "zq/Thread.h"
#include "zq/WakeWord.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TRM {

class CJournal {
public:
    using Files_t = std::map<std::string, std::string>; // file name -> whole content

    static const char* const FILE_NAME; // "journal"
    static const size_t FOLD_SIZE;      // bytes
    static const std::chrono::milliseconds BACKSTOP;
    static const std::chrono::seconds GATHER_QUIET; // the writer gathers when no thread waited for its own record this long
    static const size_t FOLD_BESIDE_FROM;           // a fold of more files than this goes on beside the flushes
    static const size_t FOLD_STEP_FILES;            // the files a step of a fold beside the flushes writes

    // dir: the save directory (a board path). Folds what an earlier run left
    // in the journal into the files, then starts the writer.
    explicit CJournal(const std::string& dir, size_t foldSize = FOLD_SIZE);
    // Writes what is queued and folds the journal.
    ~CJournal();
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // Queues one record; its number for WaitDurable (0: nothing to wait for).
    uint64_t Append(Files_t files);
    // Returns once the record is on the disk, or could not be written
    // (logged); flushes the queue itself when no other thread does.
    void WaitDurable(uint64_t seq);
    // For a thread that answers once the record is on the disk without
    // waiting for it (a client's session, which serves other clients
    // meanwhile): true when the record is durable, written by this thread
    // when no flush runs; otherwise false, and done is called, on the thread
    // of the flush that takes the record, once it is durable (or could not
    // be written). The writer flushes it without delay.
    bool DurableOrLater(uint64_t seq, std::function<void()> done);
    // Nobody waits for the record: the writer flushes it after BACKSTOP,
    // unless a flush took it before.
    void FlushLater(uint64_t seq);

    // For a thread that sleeps while another one runs its work (a client
    // transaction the engine thread runs): returns once ran holds and the
    // work's record is durable. The worker stores the record (0 for none)
    // before it sets ran, then wakes the sleeper with Wake(bit) when the
    // record is durable already (IsDurable); otherwise the flush that takes
    // the record wakes it, once the worker handed the record over with
    // Awaited.
    void SleepUntilRun(uint32_t bit, const std::atomic<bool>& ran, const uint64_t& record);
    bool IsDurable(uint64_t seq) const { return seq <= m_DurableNow.load(); }
    void Wake(uint32_t bit) { m_Wake.Wake(bit); }
    // Threads sleep for the records up to seq: the writer flushes them
    // without delay (or this thread, when there is no writer).
    void Awaited(uint64_t seq);
    // Writes what is queued and folds the journal into the files (clean stop).
    void Checkpoint();
    // Settings reset: drops what is queued and closes the journal; nothing is
    // written any more, so that the files can be deleted.
    void Disable();

private:
    // The sleepers' bit of a batch (a flush's records): at most two batches
    // are ahead of the durable records, one being written and one queued.
    static uint32_t BatchBit(uint64_t batch) { return 1u << (batch & 1); }

    std::string PathOf(const std::string& name) const;
    void Recover();
    bool WriterBody();
    // Writes what is queued (m_Lock held by l, released meanwhile).
    void FlushLocked(std::unique_lock<std::mutex>& l, bool gather);
    // Flushes, or waits for the flush that runs, until seq is durable.
    void FlushUntilLocked(std::unique_lock<std::mutex>& l, uint64_t seq);
    // A thread sleeps until the record is durable: the writer flushes it
    // (false: the writer is not there; the caller flushes it).
    bool AwaitLocked(uint64_t seq);
    // The bits a thread that sleeps for the record sleeps on; 0 once it is
    // durable. The sleepers take no lock: woken together, they go on
    // together instead of queuing for the lock.
    uint32_t DurableBits(uint64_t seq) const;
    // What is written is durable up to last: the sleepers of bits are woken;
    // the calls for those records are moved to done, for the caller to make
    // once it released m_Lock.
    void MarkDurableLocked(uint64_t last, uint32_t bits, std::vector<std::function<void()>>& done);
    // The steps below run with m_IoLock held; WriteFilesIo with m_FilesLock.
    void WriteOutIo(bool fold);
    bool AppendToFileIo(const std::string& batch);
    // The zeros written ahead of the records at a time.
    size_t PreallocChunk() const;
    // The space the next flushes write in: true when the journal has records
    // and less than half a chunk of zeros is left ahead of them.
    bool SpaceLowIo() const;
    // Writes another chunk of zeros ahead of the records (the writer, while
    // no thread waits for a flush).
    void ExtendIo();
    // Folds every file into place and empties the journal.
    void FoldIo();
    // The journal passed its size: false when this flush folds it (a few
    // files), else a fold beside the flushes runs: the writer writes its
    // files a few at a time (FoldStep, without m_IoLock), and at its end the
    // journal keeps only the records that came after it began.
    bool StartFoldIo();
    void FoldStep();
    // The journal keeps only its records from the offset on.
    void KeepTailIo(int64_t from);
    bool WriteFilesIo(const Files_t& files);
    bool OpenIo();

    const std::string m_Dir;
    const size_t m_FoldSize;

    std::mutex m_IoLock;    // the journal file: one writer at a time
    std::mutex m_FilesLock; // the group files: one writer at a time (taken after m_IoLock)
    ZQ::CFile m_File;
    int64_t m_Size = 0;      // where the next record goes
    int64_t m_Allocated = 0; // the file's size: m_Size and zeros after it
    bool m_Direct = false; // the journal cannot be used: every flush folds

    std::mutex m_Lock;
    std::condition_variable m_Queued;   // the records a gathering flush waits for came
    std::condition_variable m_Unwaited; // a record was handed to the writer, or it is to stop
    std::condition_variable m_Written;  // m_Durable moved, or a flush ended
    std::string m_Queue;               // encoded records not written yet
    Files_t m_Latest;                  // newest content of each file not folded yet
    std::set<std::string> m_Known;     // files that exist or are being made
    std::set<std::string> m_Missing;   // files named by records that do not exist yet
    Files_t m_Folding;                 // the files of the running fold not written yet
    bool m_FoldRunning = false;
    bool m_FoldFailed = false;         // a file of the running fold could not be written
    int64_t m_FoldFrom = 0;            // where the records after the running fold's files begin
    uint64_t m_Appended = 0;
    uint64_t m_Durable = 0;
    uint64_t m_Batches = 0; // batches taken by flushes so far
    uint64_t m_Handed = 0;                    // the last record handed to the writer
    uint64_t m_Awaited = 0;                   // the last record a thread sleeps for
    uint64_t m_Committers = 0;                // records of the last flush and of those queued during it
    std::chrono::microseconds m_LastFlush{0}; // how long it took
    std::chrono::steady_clock::time_point m_OwnWaitAt; // a thread last waited for its own record
    bool m_Flushing = false;  // a thread writes what is queued
    bool m_Gathering = false; // ... and waits for more records first
    bool m_Stopping = false;
    bool m_WriterIdle = false; // the writer sleeps until a record is appended
    bool m_Extend = false;     // the writer is to write more zeros ahead of the records
    bool m_Off = false;
    bool m_WriterUp = false; // set before other threads use the journal
    std::multimap<uint64_t, std::function<void()>> m_Later; // record -> the call once it is durable (DurableOrLater)
    std::atomic<uint64_t> m_DurableNow{0}; // m_Durable, for the sleepers that take no lock
    // The last record of the batch taken last, times two, plus the parity
    // of the batch's number, for the sleepers.
    std::atomic<uint64_t> m_TakenNow{0};
    ZQ::CWakeWord m_Wake;

    ZQ::CThread m_Writer;
};

} // namespace TRM
