// The settings journal: record layout, append and group flush, replay at
// start-up and folding into the files.

#include "Journal.h"

#include "EngineCore.h"

#include "zq/Fs.h"

#include <log4cpp/Category.hh>
#include <zlib.h>

#include <chrono>
#include <cstring>

namespace TRM {

const char* const CJournal::FILE_NAME = "journal";
const size_t CJournal::FOLD_SIZE = 1 << 20;
const std::chrono::milliseconds CJournal::BACKSTOP(2);

namespace {

const size_t kHeader = 8;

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
    if (!m_Writer.Run())
        EngineLog().error("cannot start the journal writer; the threads that wait for their records write them");
}

CJournal::~CJournal()
{
    {
        std::lock_guard<std::mutex> l(m_Lock);
        m_Stopping = true;
        m_Queued.notify_all();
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
    if (good < data.size())
        EngineLog().error("settings journal %s: %zu bytes from offset %zu are cut short or damaged; the changes they "
                    "held are lost",
                    path.c_str(), data.size() - good, good);
    if (records)
        EngineLog().notice("settings journal %s: %zu records folded into %zu files", path.c_str(), records,
                           files.size());
    if (!OpenIo())
        return;
    // The damaged tail goes, so that new records follow the good ones.
    if (WriteFilesIo(files)) {
        if (m_File.Truncate(0) && m_File.SyncData())
            m_Size = 0;
    } else if (m_File.Truncate(static_cast<int64_t>(good)) && m_File.SyncData()) {
        m_Size = static_cast<int64_t>(good);
        std::lock_guard<std::mutex> l(m_Lock);
        m_Latest = std::move(files); // folded again later
    } else {
        EngineLog().error("cannot cut the damaged tail of %s; the settings files are written directly", path.c_str());
        m_File.Close();
        m_Direct = true;
        std::lock_guard<std::mutex> l(m_Lock);
        m_Latest = std::move(files);
    }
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
        // A file that does not exist yet is made by a fold right away.
        if (m_Known.insert(f.first).second && !ZQ::CFs::FsNodeExists(PathOf(f.first)))
            m_FoldWanted = true;
        m_Latest[f.first] = std::move(f.second);
    }
    // The writer wakes for the first record after a flush; a gathering
    // leader for every record.
    if (m_Queue.empty() || m_Gathering)
        m_Queued.notify_all();
    m_Queue += record;
    return ++m_Appended;
}

void CJournal::WaitDurable(uint64_t seq)
{
    if (seq == 0)
        return;
    // The first waiter flushes everything queued; those who come during its
    // flush wait for it, and one of them flushes what they queued meanwhile.
    std::unique_lock<std::mutex> l(m_Lock);
    while (m_Durable < seq) {
        if (m_Flushing)
            m_Written.wait(l);
        else
            FlushLocked(l, true);
    }
}

void CJournal::FlushLocked(std::unique_lock<std::mutex>& l, bool gather)
{
    m_Flushing = true;
    // The clients that the last flush answered together come back
    // together: a moment (half a flush at most) lets one flush cover them
    // all again instead of the first one alone.
    if (gather && m_LastBatch > 1) {
        m_Gathering = true;
        m_Queued.wait_for(l, m_LastFlush / 2, [&] { return m_Appended - m_Durable >= m_LastBatch; });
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
    m_File.Close();
    m_Size = 0;
    std::lock_guard<std::mutex> l(m_Lock);
    m_Off = true;
    m_Queue.clear();
    m_Latest.clear();
    m_Durable = m_Appended;
    m_Written.notify_all();
}

bool CJournal::WriterBody()
{
    std::unique_lock<std::mutex> l(m_Lock);
    // Bounded waits, so that the thread can be ended.
    m_Queued.wait_for(l, std::chrono::milliseconds(100), [&] { return !m_Queue.empty() || m_Stopping; });
    if (m_Stopping)
        return false;
    if (m_Queue.empty())
        return true;
    // The records a thread waits for are flushed by that thread; the writer
    // takes those nobody waits for (the engine thread's own) a moment later.
    const uint64_t queued = m_Appended;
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
    uint64_t last;
    {
        std::lock_guard<std::mutex> l(m_Lock);
        batch.swap(m_Queue);
        last = m_Appended;
        fold = fold || m_FoldWanted;
        m_FoldWanted = false;
    }
    const auto start = std::chrono::steady_clock::now();
    // When the journal cannot take the records, the files take them.
    if (!batch.empty() && !AppendToFileIo(batch))
        fold = true;
    if (fold || m_Size >= static_cast<int64_t>(m_FoldSize))
        FoldIo();
    std::lock_guard<std::mutex> l(m_Lock);
    if (!batch.empty()) {
        m_LastBatch = last - m_Durable;
        m_LastFlush = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    if (last > m_Durable)
        m_Durable = last;
    m_Written.notify_all();
}

bool CJournal::OpenIo()
{
    if (m_File.IsOpen())
        return true;
    ZQ::CFs::MkDir(m_Dir);
    if (!m_File.Open(PathOf(FILE_NAME), ZQ::CFile::MODE_APPEND)) {
        EngineLog().error("cannot open the settings journal %s", PathOf(FILE_NAME).c_str());
        return false;
    }
    m_Size = m_File.GetSize();
    return m_Size >= 0;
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
    if (m_File.Write(batch.data(), batch.size()) == static_cast<long>(batch.size()) && m_File.SyncData()) {
        m_Size += static_cast<int64_t>(batch.size());
        return true;
    }
    EngineLog().error("cannot write the settings journal %s (%s); the settings files are written instead",
                PathOf(FILE_NAME).c_str(), std::strerror(errno));
    // A part of the batch would hide the records written after it.
    if (!m_File.Truncate(m_Size))
        m_File.Close();
    return false;
}

void CJournal::FoldIo()
{
    Files_t files;
    {
        std::lock_guard<std::mutex> l(m_Lock);
        if (m_Off)
            return;
        files.swap(m_Latest);
    }
    if (!WriteFilesIo(files)) {
        // Kept for the next fold; a newer content that came meanwhile wins.
        std::lock_guard<std::mutex> l(m_Lock);
        for (auto& f : files)
            m_Latest.emplace(f.first, std::move(f.second));
        return;
    }
    if (m_Size == 0 || !m_File.IsOpen())
        return;
    if (m_File.Truncate(0) && m_File.SyncData())
        m_Size = 0;
    else
        EngineLog().error("cannot empty the settings journal %s after folding it", PathOf(FILE_NAME).c_str());
}

bool CJournal::WriteFilesIo(const Files_t& files)
{
    if (files.empty())
        return true;
    ZQ::CFs::MkDir(m_Dir);
    bool ok = true;
    for (const auto& f : files)
        if (!ZQ::CFs::ReplaceFile(PathOf(f.first), f.second)) {
            EngineLog().error("cannot save the settings of %s", f.first.c_str());
            ok = false;
        }
    return ok;
}

} // namespace TRM
