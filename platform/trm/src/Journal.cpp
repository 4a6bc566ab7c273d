// The settings journal: record layout, append and group flush, replay at
// start-up and folding into the files.

#include "Journal.h"

#include "EngineCore.h"

#include "zq/Fs.h"

#include <log4cpp/Category.hh>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace TRM {

const char* const CJournal::FILE_NAME = "journal";
const size_t CJournal::FOLD_SIZE = 1 << 20;
const std::chrono::milliseconds CJournal::BACKSTOP(2);
const std::chrono::seconds CJournal::GATHER_QUIET(1);
const size_t CJournal::FOLD_BESIDE_FROM = 8;
const size_t CJournal::FOLD_STEP_FILES = 64;

namespace {

const size_t kHeader = 8;
// The journal's space is written with zeros ahead of the records, so that
// the flush of a record writes data only; a flush that made the file longer
// would also have to write the file's size.
const size_t kPrealloc = 256 * 1024;

uint32_t Checksum(const char* data, size_t size)
{
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

void Put32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t Get32(const std::string& in, size_t pos)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    return value;
}

std::string Encode(const CJournal::Files_t& files)
{
    std::string body;
    for (const auto& f : files) {
        Put32(body, static_cast<uint32_t>(f.first.size()));
        body += f.first;
        Put32(body, static_cast<uint32_t>(f.second.size()));
        body += f.second;
    }
    std::string record;
    record.reserve(kHeader + body.size());
    Put32(record, static_cast<uint32_t>(body.size()));
    Put32(record, Checksum(body.data(), body.size()));
    return record + body;
}

// The files of the record's body; false when its layout is wrong.
bool DecodeBody(const std::string& data, size_t pos, size_t end, CJournal::Files_t& files)
{
    auto field = [&](std::string& out) {
        if (end - pos < 4)
            return false;
        const size_t size = Get32(data, pos);
        pos += 4;
        if (end - pos < size)
            return false;
        out.assign(data, pos, size);
        pos += size;
        return true;
    };
    while (pos < end) {
        std::string name, content;
        // A name is one plain file name of the save directory.
        if (!field(name) || !field(content) || name.empty() || name.find('/') != std::string::npos ||
            name == "." || name == ".." || name == CJournal::FILE_NAME)
            return false;
        files[name] = std::move(content);
    }
    return !files.empty();
}

// Applies the whole records of data to files; the length of what was read.
size_t Replay(const std::string& data, CJournal::Files_t& files, size_t& records)
{
    size_t pos = 0;
    records = 0;
    while (data.size() - pos >= kHeader) {
        const size_t size = Get32(data, pos);
        if (size == 0 || data.size() - pos - kHeader < size ||
            Checksum(data.data() + pos + kHeader, size) != Get32(data, pos + 4))
            break;
        CJournal::Files_t record;
        if (!DecodeBody(data, pos + kHeader, pos + kHeader + size, record))
            break;
        for (auto& f : record)
            files[f.first] = std::move(f.second);
        pos += kHeader + size;
        ++records;
    }
    return pos;
}

} // namespace

CJournal::CJournal(const std::string& dir, size_t foldSize)
    : m_Dir(dir.empty() || dir.back() == '/' ? dir : dir + "/")
    , m_FoldSize(foldSize)
    , m_Writer("TRM-Journal", ZQ::CThread::Body(this, &CJournal::WriterBody))
{
    Recover();
    m_WriterUp = m_Writer.Run();
    if (!m_WriterUp)
        EngineLog().error("cannot start the journal writer; the threads that wait for their records write them");
}

CJournal::~CJournal()
{
    {
        std::lock_guard<std::mutex> l(m_Lock);
        m_Stopping = true;
        m_Unwaited.notify_all();
        m_Written.notify_all();
    }
    m_Writer.Cancel();
    Checkpoint();
}

std::string CJournal::PathOf(const std::string& name) const
{
    return m_Dir + name;
}

void CJournal::Recover()
{
    std::lock_guard<std::mutex> io(m_IoLock);
    std::lock_guard<std::mutex> filesLock(m_FilesLock);
    const std::string path = PathOf(FILE_NAME);
    std::string data;
    {
        ZQ::CFile file;
        if (!file.Open(path, ZQ::CFile::MODE_READ))
            return; // no journal: the files hold everything
        if (!file.ReadAll(data)) {
            EngineLog().error("cannot read the settings journal %s; the changes it holds are not loaded", path.c_str());
            return;
        }
    }
    Files_t files;
    size_t records = 0;
    const size_t good = Replay(data, files, records);
    // Zeros after the records are space written ahead, not damage.
    const size_t used = data.find_last_not_of('\0') + 1; // 0 when all are zeros
    if (used > good)
        EngineLog().error("settings journal %s: %zu bytes from offset %zu are cut short or damaged; the changes they "
                    "held are lost",
                    path.c_str(), used - good, good);
    if (records)
        EngineLog().notice("settings journal %s: %zu records folded into %zu files", path.c_str(), records,
                           files.size());
    // The files take what the journal held, before the engine reads them.
    const bool written = WriteFilesIo(files);
    if (!written) {
        std::lock_guard<std::mutex> l(m_Lock);
        m_Latest = std::move(files); // folded again later
    }
    // Opening cuts the damaged tail, so that new records follow the good ones.
    if (!OpenIo()) {
        EngineLog().error("cannot open or cut the settings journal %s; the settings files are written directly",
                          path.c_str());
        m_Direct = true;
        // Replayed at the next start, its records would undo what is written now.
        if (written)
            ZQ::CFs::DelFile(path);
        return;
    }
    if (written && m_File.Truncate(0) && m_File.SyncData())
        m_Size = m_Allocated = 0;
}

uint64_t CJournal::Append(Files_t files)
{
    if (files.empty())
        return 0;
    std::string record = Encode(files);
    std::lock_guard<std::mutex> l(m_Lock);
    if (m_Off)
        return 0;
    for (auto& f : files) {
        // A file that does not exist yet is made by the flush that writes the record.
        if (m_Known.insert(f.first).second && !ZQ::CFs::FsNodeExists(PathOf(f.first)))
            m_Missing.insert(f.first);
        m_Latest[f.first] = std::move(f.second);
    }
    m_Queue += record;
    ++m_Appended;
    // A gathering leader wakes once the records it waits for are there (a
    // wake-up for each would take the lock from the next appender); the
    // writer only for the records handed to it.
    if (m_Gathering && m_Appended - m_Durable >= m_Committers)
        m_Queued.notify_all();
    // A writer asleep with nothing queued looks at the new record in time.
    if (m_WriterIdle) {
        m_WriterIdle = false;
        m_Unwaited.notify_all();
    }
    return m_Appended;
}

void CJournal::FlushLater(uint64_t seq)
{
    if (seq == 0)
        return;
    std::lock_guard<std::mutex> l(m_Lock);
    if (seq <= m_Durable || seq <= m_Handed)
        return;
    m_Handed = seq;
    m_Unwaited.notify_all();
}

void CJournal::WaitDurable(uint64_t seq)
{
    if (seq == 0)
        return;
    std::unique_lock<std::mutex> l(m_Lock);
    if (m_Durable >= seq)
        return;
    m_OwnWaitAt = std::chrono::steady_clock::now();
    // The first waiter flushes everything queued at once.
    if (!m_Flushing)
        FlushLocked(l, false);
    if (m_Durable >= seq)
        return;
    // A flush runs: it covers the record, or the writer's next one does.
    if (AwaitLocked(seq)) {
        l.unlock();
        m_Wake.Sleep([&] { return DurableBits(seq); });
        return;
    }
    // No writer: the waiters take turns.
    FlushUntilLocked(l, seq);
}

bool CJournal::DurableOrLater(uint64_t seq, std::function<void()> done)
{
    if (seq == 0)
        return true;
    std::unique_lock<std::mutex> l(m_Lock);
    if (m_Durable >= seq)
        return true;
    m_OwnWaitAt = std::chrono::steady_clock::now();
    // As WaitDurable: the first one flushes everything queued at once.
    if (!m_Flushing)
        FlushLocked(l, false);
    if (m_Durable >= seq)
        return true;
    // A flush runs: the writer's next one takes the record.
    if (!AwaitLocked(seq)) {
        FlushUntilLocked(l, seq);
        return true;
    }
    m_Later.emplace(seq, std::move(done));
    return false;
}

void CJournal::FlushUntilLocked(std::unique_lock<std::mutex>& l, uint64_t seq)
{
    while (m_Durable < seq) {
        if (m_Flushing)
            m_Written.wait(l);
        else
            FlushLocked(l, false);
    }
}

void CJournal::Awaited(uint64_t seq)
{
    std::unique_lock<std::mutex> l(m_Lock);
    if (m_Durable >= seq || AwaitLocked(seq))
        return;
    // No writer: written here, as the sleepers cannot.
    FlushUntilLocked(l, seq);
}

void CJournal::SleepUntilRun(uint32_t bit, const std::atomic<bool>& ran, const uint64_t& record)
{
    m_Wake.Sleep([&] {
        // Before the work runs: its own bit, and the bit of the batch that
        // takes the records appended from now on (when the record is not in
        // it, the sleeper wakes in vain once and sleeps for its own batch).
        if (!ran.load())
            return bit | BatchBit((m_TakenNow.load() & 1) + 1);
        return DurableBits(record);
    });
}

uint32_t CJournal::DurableBits(uint64_t seq) const
{
    // Read without the lock, after the sleeper read the wake-up word: a
    // flush that ends meanwhile changes the word, and the sleeper asks again.
    if (seq <= m_DurableNow.load())
        return 0;
    const uint64_t taken = m_TakenNow.load();
    return BatchBit((taken & 1) + (seq <= taken >> 1 ? 0 : 1));
}

bool CJournal::AwaitLocked(uint64_t seq)
{
    if (!m_WriterUp || m_Stopping)
        return false;
    if (seq > m_Awaited) {
        m_Awaited = seq;
        m_Unwaited.notify_all();
    }
    return true;
}

void CJournal::FlushLocked(std::unique_lock<std::mutex>& l, bool gather)
{
    m_Flushing = true;
    // The engine thread runs the transactions of the threads that a flush
    // woke one after another: a moment (half a flush at most) lets one flush
    // cover them all instead of the first ones alone. Not while threads
    // wait for records of their own (client connections): they come back
    // one by one, each after its answer and the client's next request, and
    // waiting for them left the disk idle.
    if (gather && m_Committers > 1 && std::chrono::steady_clock::now() - m_OwnWaitAt > GATHER_QUIET) {
        m_Gathering = true;
        m_Queued.wait_for(l, m_LastFlush / 2, [&] { return m_Appended - m_Durable >= m_Committers; });
        m_Gathering = false;
    }
    l.unlock();
    {
        std::lock_guard<std::mutex> io(m_IoLock);
        WriteOutIo(false);
    }
    l.lock();
    m_Flushing = false;
    m_Written.notify_all();
}

void CJournal::Checkpoint()
{
    std::lock_guard<std::mutex> io(m_IoLock);
    WriteOutIo(true);
}

void CJournal::Disable()
{
    std::lock_guard<std::mutex> io(m_IoLock);
    std::lock_guard<std::mutex> filesLock(m_FilesLock);
    m_File.Close();
    m_Size = m_Allocated = 0;
    std::vector<std::function<void()>> done;
    {
        std::lock_guard<std::mutex> l(m_Lock);
        m_Off = true;
        m_Queue.clear();
        m_Latest.clear();
        m_Folding.clear();
        m_Missing.clear();
        m_FoldRunning = false;
        MarkDurableLocked(m_Appended, BatchBit(0) | BatchBit(1), done);
    }
    for (auto& call : done)
        call();
}

bool CJournal::WriterBody()
{
    std::unique_lock<std::mutex> l(m_Lock);
    const auto due = [&] {
        return m_Handed > m_Durable || m_Awaited > m_Durable || m_FoldRunning || m_Extend || m_Stopping;
    };
    // With nothing queued the writer sleeps until there is work (the first
    // record appended wakes it); a record left queued 100 ms is written too.
    if (m_Queue.empty() && !due()) {
        m_WriterIdle = true;
        m_Unwaited.wait(l, [&] { return due() || !m_WriterIdle; });
        m_WriterIdle = false;
    }
    const bool handed = m_Unwaited.wait_for(l, std::chrono::milliseconds(100), due);
    if (m_Stopping)
        return false;
    if (m_Awaited > m_Durable) {
        // Threads sleep for these: written now, after the flush that runs.
        if (m_Flushing)
            m_Written.wait(l);
        else
            FlushLocked(l, true);
        return true;
    }
    if (m_FoldRunning) {
        // A file of the fold at a time, so that flushes go on beside it;
        // the records nobody waits for do not wait for its end.
        if (m_Handed > m_Durable && !m_Flushing) {
            FlushLocked(l, false);
            return true;
        }
        l.unlock();
        FoldStep();
        return true;
    }
    if (m_Extend) {
        // More space for the next flushes, written between them, so that
        // the flush that would run out of it does not write it first.
        if (m_Flushing) {
            m_Written.wait(l);
            return true;
        }
        m_Extend = false;
        l.unlock();
        std::lock_guard<std::mutex> io(m_IoLock);
        ExtendIo();
        return true;
    }
    if (m_Queue.empty())
        return true;
    // The records a thread waits for are flushed by that thread; the writer
    // takes those nobody waits for (the engine thread's own) a moment later,
    // unless a flush of a waiting thread took them meanwhile.
    const uint64_t queued = handed ? m_Handed : m_Appended;
    m_Written.wait_for(l, BACKSTOP, [&] { return m_Durable >= queued || m_Stopping; });
    if (m_Stopping)
        return false;
    if (m_Durable < queued && !m_Flushing)
        FlushLocked(l, false);
    return true;
}

void CJournal::WriteOutIo(bool fold)
{
    std::string batch;
    uint64_t last, number;
    Files_t missing; // files that do not exist yet, with their latest content
    {
        std::lock_guard<std::mutex> l(m_Lock);
        batch.swap(m_Queue);
        last = m_Appended;
        number = ++m_Batches;
        m_TakenNow = last << 1 | (number & 1);
        for (const auto& name : m_Missing) {
            auto latest = m_Latest.find(name);
            if (latest != m_Latest.end())
                missing.emplace(name, latest->second);
            else if ((latest = m_Folding.find(name)) != m_Folding.end())
                missing.emplace(name, latest->second);
        }
        m_Missing.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    // When the journal cannot take the records, the files take them.
    if (!batch.empty() && !AppendToFileIo(batch))
        fold = true;
    if (fold) {
        FoldIo();
    } else {
        if (!missing.empty()) {
            // A file that does not exist yet is made at once, with the newest
            // content; the records stay in the journal.
            std::lock_guard<std::mutex> filesLock(m_FilesLock);
            WriteFilesIo(missing);
        }
        if (m_Size >= static_cast<int64_t>(m_FoldSize) && !StartFoldIo())
            FoldIo();
    }
    const bool low = SpaceLowIo();
    std::vector<std::function<void()>> done;
    {
        std::lock_guard<std::mutex> l(m_Lock);
        if (low && !m_Extend) {
            m_Extend = true;
            m_Unwaited.notify_all();
        }
        if (!batch.empty()) {
            // The records of this flush and those queued during it: as many
            // clients commit side by side.
            m_Committers = last - m_Durable + (m_Appended - last);
            m_LastFlush =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        }
        MarkDurableLocked(last, BatchBit(number), done);
    }
    for (auto& call : done)
        call();
}

void CJournal::MarkDurableLocked(uint64_t last, uint32_t bits, std::vector<std::function<void()>>& done)
{
    if (last > m_Durable)
        m_Durable = last;
    m_DurableNow = m_Durable;
    m_Written.notify_all();
    m_Wake.Wake(bits);
    const auto end = m_Later.upper_bound(m_Durable);
    for (auto it = m_Later.begin(); it != end; ++it)
        done.push_back(std::move(it->second));
    m_Later.erase(m_Later.begin(), end);
}

bool CJournal::OpenIo()
{
    if (m_File.IsOpen())
        return true;
    ZQ::CFs::MkDir(m_Dir);
    if (!m_File.Open(PathOf(FILE_NAME), ZQ::CFile::MODE_READ_WRITE_CREATE)) {
        EngineLog().error("cannot open the settings journal %s", PathOf(FILE_NAME).c_str());
        return false;
    }
    // New records go right after the good ones: whatever follows them
    // (zeros written ahead, a damaged tail) is cut.
    std::string data;
    Files_t files;
    size_t records = 0;
    const int64_t good = m_File.ReadAll(data) ? static_cast<int64_t>(Replay(data, files, records)) : -1;
    if (good < 0 || (static_cast<size_t>(good) < data.size() && !(m_File.Truncate(good) && m_File.SyncData()))) {
        m_File.Close();
        return false;
    }
    m_Size = m_Allocated = good;
    return true;
}

bool CJournal::AppendToFileIo(const std::string& batch)
{
    {
        std::lock_guard<std::mutex> l(m_Lock);
        if (m_Off)
            return true;
    }
    if (m_Direct || !OpenIo())
        return false;
    const int64_t end = m_Size + static_cast<int64_t>(batch.size());
    bool ok = m_File.Seek(m_Size) && m_File.Write(batch.data(), batch.size()) == static_cast<long>(batch.size());
    if (ok && end > m_Allocated) {
        // More space, written in the same flush; without it the records go
        // on at the end of the file.
        const size_t chunk = PreallocChunk();
        const int64_t allocated = (end + static_cast<int64_t>(chunk) - 1) / static_cast<int64_t>(chunk) *
                                  static_cast<int64_t>(chunk);
        const std::string zeros(static_cast<size_t>(allocated - end), '\0');
        if (m_File.Write(zeros.data(), zeros.size()) == static_cast<long>(zeros.size()))
            m_Allocated = allocated;
        else
            ok = m_File.Truncate(m_Allocated = end);
    }
    if (ok && m_File.SyncData()) {
        m_Size = end;
        return true;
    }
    EngineLog().error("cannot write the settings journal %s (%s); the settings files are written instead",
                PathOf(FILE_NAME).c_str(), std::strerror(errno));
    // A part of the batch would hide the records written after it.
    if (m_File.Truncate(m_Size))
        m_Allocated = m_Size;
    else
        m_File.Close();
    return false;
}

size_t CJournal::PreallocChunk() const
{
    // No more than the journal holds before it is folded (a small one in tests).
    return std::min(kPrealloc, std::max<size_t>(m_FoldSize, 4096));
}

bool CJournal::SpaceLowIo() const
{
    const int64_t chunk = static_cast<int64_t>(PreallocChunk());
    // An empty journal (folded) gets its space with its first record.
    return m_File.IsOpen() && !m_Direct && m_Size > 0 && m_Allocated - m_Size < chunk / 2;
}

void CJournal::ExtendIo()
{
    if (!SpaceLowIo())
        return;
    const size_t chunk = PreallocChunk();
    const std::string zeros(chunk, '\0');
    // Zeros left half written are zeros still: the records end before them.
    if (m_File.Seek(m_Allocated) && m_File.Write(zeros.data(), zeros.size()) == static_cast<long>(zeros.size()) &&
        m_File.SyncData())
        m_Allocated += static_cast<int64_t>(chunk);
}

bool CJournal::StartFoldIo()
{
    std::lock_guard<std::mutex> l(m_Lock);
    if (m_FoldRunning)
        return true; // it ends soon
    // A few files are folded by this flush.
    if (m_Off || m_Latest.size() <= FOLD_BESIDE_FROM)
        return false;
    m_FoldRunning = true;
    m_FoldFailed = false;
    m_Folding.swap(m_Latest);
    m_FoldFrom = m_Size;
    m_Unwaited.notify_all();
    return true;
}

void CJournal::FoldStep()
{
    {
        std::lock_guard<std::mutex> filesLock(m_FilesLock);
        Files_t step;
        {
            std::lock_guard<std::mutex> l(m_Lock);
            if (!m_FoldRunning || m_Off || m_Folding.empty())
                return;
            while (!m_Folding.empty() && step.size() < FOLD_STEP_FILES) {
                auto next = m_Folding.begin();
                step.emplace(next->first, std::move(next->second));
                m_Folding.erase(next);
            }
        }
        const bool written = WriteFilesIo(step);
        std::lock_guard<std::mutex> l(m_Lock);
        if (!written) {
            // Kept for the next fold (a newer content that came meanwhile
            // wins), and the journal keeps its records.
            for (auto& f : step)
                m_Latest.emplace(f.first, std::move(f.second));
            m_FoldFailed = true;
        }
        if (!m_Folding.empty())
            return;
    }
    // Every file is written: the journal keeps what came after the fold
    // began, unless a fold of everything took this one over meanwhile.
    std::lock_guard<std::mutex> io(m_IoLock);
    {
        std::lock_guard<std::mutex> l(m_Lock);
        if (!m_FoldRunning || !m_Folding.empty())
            return;
        m_FoldRunning = false;
        if (m_FoldFailed)
            return;
    }
    KeepTailIo(m_FoldFrom);
}

void CJournal::KeepTailIo(int64_t from)
{
    if (!m_File.IsOpen() || m_Size == 0)
        return;
    if (from >= m_Size) {
        if (m_File.Truncate(0) && m_File.SyncData())
            m_Size = m_Allocated = 0;
        else
            EngineLog().error("cannot empty the settings journal %s after folding it", PathOf(FILE_NAME).c_str());
        return;
    }
    // The records that came after the fold began, as the whole journal.
    std::string tail(static_cast<size_t>(m_Size - from), '\0');
    if (!m_File.Seek(from) || m_File.Read(&tail[0], tail.size()) != static_cast<long>(tail.size()) ||
        !ZQ::CFs::ReplaceFile(PathOf(FILE_NAME), tail)) {
        EngineLog().error("cannot shorten the settings journal %s after folding it; it is replayed whole",
                          PathOf(FILE_NAME).c_str());
        return;
    }
    m_File.Close();
    if (!OpenIo()) {
        EngineLog().error("cannot open the settings journal %s again; the settings files are written directly",
                          PathOf(FILE_NAME).c_str());
        m_Direct = true;
    }
}

void CJournal::FoldIo()
{
    {
        std::lock_guard<std::mutex> filesLock(m_FilesLock);
        Files_t files;
        {
            std::lock_guard<std::mutex> l(m_Lock);
            if (m_Off)
                return;
            // A fold that runs beside the flushes ends here: its files are older.
            files.swap(m_Folding);
            for (auto& f : m_Latest)
                files[f.first] = std::move(f.second);
            m_Latest.clear();
            m_FoldRunning = false;
        }
        if (!WriteFilesIo(files)) {
            // Kept for the next fold; a newer content that came meanwhile wins.
            std::lock_guard<std::mutex> l(m_Lock);
            for (auto& f : files)
                m_Latest.emplace(f.first, std::move(f.second));
            return;
        }
    }
    KeepTailIo(m_Size);
}

bool CJournal::WriteFilesIo(const Files_t& files)
{
    if (files.empty())
        return true;
    ZQ::CFs::MkDir(m_Dir);
    // All together: written and synced before any is renamed into place,
    // and the directory synced once for every rename.
    std::vector<std::pair<std::string, std::string>> paths;
    paths.reserve(files.size());
    for (const auto& f : files)
        paths.emplace_back(PathOf(f.first), f.second);
    if (ZQ::CFs::ReplaceFiles(paths))
        return true;
    // None was replaced: each on its own, so that one that cannot be
    // written does not keep the others back.
    bool ok = true;
    for (const auto& f : files)
        if (!ZQ::CFs::ReplaceFile(PathOf(f.first), f.second)) {
            EngineLog().error("cannot save the settings of %s", f.first.c_str());
            ok = false;
        }
    return ok;
}

} // namespace TRM
