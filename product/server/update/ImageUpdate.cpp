// The firmware update component's frame: variables, operation dispatch,
// progress, the update thread and the end of its threads.

#include "update/ImageUpdate.h"

#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "common/UrlFetch.h"
#include "zq/Fs.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <mutex>
#include <sched.h>

// Connects the update component to the data engine and runs its threads. An operation is looked up
// by its label and handled on the engine's thread; an upload notification becomes an entry of a
// queue that the check thread drains one upload at a time, and a start request merely runs the
// update thread. m_CheckMutex guards the queue, while m_FileMutex with m_Busy keeps a check and an
// installation apart. Once StopWork has set m_Stopping, no further upload or installation is
// taken; it has to run while the whole object still exists, because the threads call its members.
const char* const CImageUpdate::VERSION_FILE = "/rfs/active/etc/version";
const char* const CImageUpdate::PRODUCT_SHARE_DIR = "/rfs/";
const char* const CImageUpdate::UPLOAD_DIR = "/mnt/upload/";

namespace {

const char* const GROUP = "ImageUpdate";
const char* const UPLOAD_LIST = "Upload";
const char* const PROCESS_FILE_LABEL = "uploadProcessFile";

// The worker threads run at real-time priority 2 where the process itself
// runs real-time; a time-sharing process keeps its policy and priority.
int WorkerPriority()
{
    return ZQ::CThread::GetPolicy() == SCHED_OTHER ? 0 : ZQ::CThread::GetValidPriority(2);
}

} // namespace

CImageUpdate::CImageUpdate(TRM::CServerDataEngine& engine, const std::string& versionFile)
    : m_Engine(engine)
    , m_Logger(log4cpp::Category::getInstance("CImageUpdate"))
    , m_CheckThread(engine, "QRL-UpdateCheck", ZQ::CThread::Body(this, &CImageUpdate::CheckThreadFunc))
    , m_UpdateThread(engine, "QRL-Update", ZQ::CThread::Body(this, &CImageUpdate::UpdateThreadFunc),
                     WorkerPriority(), ZQ::CThread::GetPolicy())
    , m_RemoteUpdateThread(engine, "QRL-UpdateFetch", ZQ::CThread::Body(this, &CImageUpdate::RemoteUpdateThreadFunc),
                           WorkerPriority(), ZQ::CThread::GetPolicy())
    , m_UploadRow(TRM::COid::Str2Oid(GROUP, false))
    , m_GroupInst(0)
    , m_VersionFile(versionFile)
{
    m_Ops["updateStart"] = &CImageUpdate::UpdateStart;
    m_Ops["updateDeleteFile"] = &CImageUpdate::DeleteFile;
    m_Ops["updateCheckFile"] = &CImageUpdate::CheckFile;
    m_Ops["updateRebootUnit"] = &CImageUpdate::RebootUnit;
    m_Ops["updateShutdownUnit"] = &CImageUpdate::ShutdownUnit;
    m_Ops["updateHardCycleUnit"] = &CImageUpdate::HardCycleUnit;
    m_Ops["updateRemoteFtpPath"] = &CImageUpdate::RemoteUpdate;

    m_Engine.CreateGroup(GROUP, m_GroupInst, this);
    m_Engine.InsertRow(UPLOAD_LIST, TRM::COid(0), m_UploadRow);
    m_Engine.RegOpDependencyValidator(this);
    m_Engine.Subscribe(PROCESS_FILE_LABEL, this, m_UploadRow.OidStr());
    // Done before the check thread runs: InitData takes no lock, and a check needs the product ID
    // it reads. An upload notified by now just waits in the queue.
    InitData();
    RemoveStaleFiles();
    // A stop of the thread must notify the condition variable, or CheckThreadFunc could sleep on.
    // With m_CheckMutex held, the notice cannot fall between the wait's test and its sleep, where
    // it would be lost.
    m_CheckThread.SetWaker(ZQ::CFunctor<void()>([this] {
        std::lock_guard<std::mutex> g(m_CheckMutex);
        m_CheckWake.notify_all();
    }));
    m_CheckThread.Run();
}

CImageUpdate::~CImageUpdate()
{
    StopWork();
}

void CImageUpdate::StopWork()
{
    // The exchange lets one caller through, so the call from a derived destructor and the later
    // one from ~CImageUpdate do not end the threads twice.
    if (m_Stopping.exchange(true))
        return;
    // No operation or notification arrives from here on.
    m_Engine.Unsubscribe(PROCESS_FILE_LABEL, this, m_UploadRow.OidStr());
    m_Engine.UnregHandler(this);
    // The fetch first (it starts downloads), then its downloads (they abort
    // at once and may start an installation), then the checks and the
    // installation, which are let finish.
    m_RemoteUpdateThread.Cancel();
    ReapDownloads(true);
    {
        // m_Stopping was set without this mutex. Taking it now means the check thread either has
        // yet to test the flag or is already asleep and gets the notice.
        std::lock_guard<std::mutex> g(m_CheckMutex);
        m_CheckWake.notify_all();
    }
    // Has to come before the queue is walked below, which is done without m_CheckMutex.
    m_CheckThread.Cancel();
    m_UpdateThread.Cancel();
    // Files still queued were never taken.
    for (const auto& upload : m_CheckQueue)
        if (IsUploadDirFile(upload.first))
            ZQ::CFs::DelFile(upload.first);
    m_CheckQueue.clear();
}

void CImageUpdate::Write(const std::string& label, const TRM::COid& inst, const std::string& value)
{
    m_Engine.UpdateVar(label, inst, value, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

void CImageUpdate::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const auto handler = m_Ops.find(op.GetLabel());
    if (handler == m_Ops.end()) {
        m_Logger.error("%s() No handler registered for op. %s", "ExecuteOp", op.GetLabel().c_str());
        return;
    }
    // A remote path may carry a user and password: never logged.
    m_Logger.debug("%s() %s = %s", "ExecuteOp", op.GetLabel().c_str(), UrlFetch::Redact(op.GetValueText()).c_str());
    (this->*handler->second)(op);
    // Set whatever the handler achieved: handlers return nothing and report through the status
    // variables. An unknown label has returned above without the mark.
    op.MarkExecuted(true);
}

TRM::CRet CImageUpdate::ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e,
                                             TRM::ActionOnInvalid_e)
{
    // Read without m_FileMutex, so an installation may still start after this answer; CheckUpload
    // and DeleteFile therefore test the flag again under the lock.
    if (!m_Busy)
        return TRM::CRet::Ok();
    for (const auto& op : image.GetTxn().GetOps()) {
        if (op.GetInst() == m_GroupInst && (op.GetLabel() == "updateCheckFile" || op.GetLabel() == "updateDeleteFile"))
            return TRM::CRet::Fail("An update is being installed: %s is refused until it has ended",
                                   op.GetLabel().c_str());
    }
    return TRM::CRet::Ok();
}

void CImageUpdate::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string&,
                               const std::string& newVal, const TRM::CParam& value)
{
    if (label != PROCESS_FILE_LABEL || newVal != "1" || inst != m_UploadRow)
        return;
    // The upload names its file with the change; by now the row may already
    // name the next one.
    if (value.IsObject() && value.HasMember("path")) {
        QueueCheck(value["path"].ToString(""), value["name"].ToString(""));
        return;
    }
    // A notice without a path falls back to the path and name stored in the upload row.
    CheckFile(TRM::COp(label, inst, newVal));
}

void CImageUpdate::Progress(unsigned done, unsigned total)
{
    m_Progress = Percent(done, total);
    // Written only on a change, so frequent calls do not flood the engine: two calls in a row that
    // both come to 40 percent publish it once.
    if (m_Progress != m_PublishedProgress) {
        Write("updateProgress", m_GroupInst, TRM::NumberToText(m_Progress));
        m_PublishedProgress = m_Progress;
    }
    if (m_Stage != m_PublishedStage) {
        Write("updateStage", m_GroupInst, TRM::NumberToText(m_Stage));
        m_PublishedStage = m_Stage;
    }
}

void CImageUpdate::UpdateUploadStatus(const FileStatus_e& status)
{
    const std::string text = TRM::NumberToText(status);
    Write("updateFileStatus", m_GroupInst, text);
    Write("uploadFileStatus", m_UploadRow, text);
}

void CImageUpdate::SetUpdateFileName(const std::string& path)
{
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    m_UpdateFile = path;
}

std::string CImageUpdate::GetCurrentVersion() const
{
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    return m_CurrentVersion;
}

void CImageUpdate::QueueCheck(const std::string& path, const std::string& name)
{
    std::unique_lock<std::mutex> g(m_CheckMutex);
    // Only waiting files count, not the one being checked: with the default bound of 16, a notice
    // that finds 16 queued is refused. The lock is given up before the slower file and engine
    // calls.
    if (m_CheckQueue.size() >= m_Limits.queuedChecks || m_Stopping) {
        g.unlock();
        m_Logger.warn("%s(): too many uploads wait for their check; %s is not taken", "CheckFile", path.c_str());
        // The path comes from the notification and may name any file, so it is deleted only when
        // it lies directly in the upload directory.
        if (IsUploadDirFile(path))
            ZQ::CFs::DelFile(path);
        Write("uploadFileStatus", m_UploadRow, TRM::NumberToText(FILE_INVALID));
        return;
    }
    m_CheckQueue.emplace_back(path, name);
    m_CheckWake.notify_all();
}

bool CImageUpdate::CheckPending() const
{
    std::lock_guard<std::mutex> g(m_CheckMutex);
    // The check thread sets m_Checking under the same lock that removes the entry, so an upload is
    // never missed between the queue and its check.
    return m_Checking || !m_CheckQueue.empty();
}

bool CImageUpdate::CheckThreadFunc()
{
    std::pair<std::string, std::string> upload;
    {
        std::unique_lock<std::mutex> g(m_CheckMutex);
        m_Checking = false;
        // Until an upload comes or the work stops; the thread's end also
        // ends the wait (its waker).
        m_CheckWake.wait(g, [this] { return m_Stopping || !m_CheckQueue.empty() || ZQ::CThread::StopRequested(); });
        // On m_Stopping the remaining entries stay queued for StopWork to delete. With only the
        // thread's own stop requested and nothing queued, this returns true and leaves the ending
        // to the thread.
        if (m_Stopping || m_CheckQueue.empty())
            return !m_Stopping;
        upload = std::move(m_CheckQueue.front());
        m_CheckQueue.pop_front();
        m_Checking = true;
    }
    CheckUpload(upload.first, upload.second);
    std::lock_guard<std::mutex> g(m_CheckMutex);
    m_Checking = false;
    return true;
}

void CImageUpdate::UpdateStart(const TRM::COp& op)
{
    const int32_t value = TRM::TextToNumber<int32_t>(op.GetValueText(), 0);
    m_Logger.debug("%s() val=%i", "UpdateStart", value);
    if (value != 1 && value != 2) {
        m_Logger.error("%s(): Unknown enum value, %d", "UpdateStart", value);
        return;
    }
    if (!m_Stopping)
        m_UpdateThread.Run();
}

bool CImageUpdate::UpdateThreadFunc()
{
    {
        std::lock_guard<ZQ::CMutex> g(m_FileMutex);
        if (m_Busy || m_Stopping)
            return false;
        // Set under m_FileMutex, which a check or deletion holds from start to end: one under way
        // finishes first, and a later one finds the flag and gives up. The mutex is not held here
        // across UpdateUnit, so later requests need not wait for the installation.
        m_Busy = true;
    }
    UpdateUnit();
    // The reboot is requested while m_Busy is still set, so no check or deletion can slip in
    // before it.
    if (m_RebootAfterUpdate)
        RebootUnit();
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    m_Busy = false;
    return false;
}
