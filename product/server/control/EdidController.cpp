// The EDID library: listing, apply, delete, restore, uploads, remote
// fetches and copies of the display's EDID.

#include "control/EdidController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/UrlFetch.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "update/ImageUpdate.h"
#include "zq/Directory.h"
#include "zq/File.h"
#include "zq/Fs.h"
#include "zq/ServiceBounds.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <system_error>

namespace {

// Keeps the EDID images of four directories as rows of a data-engine list and loads a chosen one
// into the input chip m_Rx. Operations and finished downloads become tasks on a schedule with its
// own thread, while a display's hotplug is handled on the shared schedule and a local upload on
// the notifying thread. Uploads and remote files pass the same check before they are listed; a
// remote one is then applied at once. The path of the last applied row is stored as
// edidLastAppliedEdid, which start-up, copy clean-up and deletion compare against. Chip writes,
// uploads, display copies and the download list have a mutex each.
const char* const GROUP = "Edid";
const char* const INFO_LIST = "EdidInfoList";
const char* const UPLOAD_LIST = "Upload";
const char* const PROCESS_FILE_LABEL = "uploadProcessFile";
const char* const HPD_LABEL = "hdmioutputHpdFlag";
const char* const DEFAULT_NAME = "default";
// An image has at most 256 bytes: one more tells a larger file.
const size_t MAX_READ = 257;
// One try per alternative: the others stand in for a second one.
const int FETCH_TRIES = 1;

// One file name: what NormalizeFilename keeps as it is, not "." or "..".
bool IsPlainName(const std::string& name)
{
    // Comparing with the normalized form rejects a name that would need changing instead of
    // quietly using a different one. The callers build paths and row ids from the name, so this
    // must hold before either is made.
    return !name.empty() && name == ZQ::CFs::NormalizeFilename(name) && name != "." && name != "..";
}

} // namespace

// FilePath and UploadGroupHasRoom append names directly, so each directory must end in a slash.
// ApplyLocked also uses the keys to reject a row whose group is unknown, and InitializeEdidList
// lists the groups in key order.
const std::map<EdidController::EdidGroup_e, std::string> EdidController::EDID_GROUP_PATH = {
    {EDID_GROUP_DEFAULT, "/srv/edid/default/"},
    {EDID_GROUP_PREDEFINED, "/srv/edid/pre-defined/"},
    {EDID_GROUP_COPY, "/srv/edid/copy/"},
    {EDID_GROUP_UPLOAD, "/srv/edid/upload/"},
};

// The order matters: the operation table is filled before the group names this object as its
// handler, since ExecuteOp reads the table without a lock. The upload row is inserted before its
// variable is subscribed to, and the list is filled before StartUp looks up the applied row in it.
// Tasks posted by StartUp may already run while the constructor finishes.
EdidController::EdidController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                               Lt8668sxControlHal& rx, Lt9611uxcControlHal& tx)
    : m_Logger(log4cpp::Category::getInstance("qrl.edidController"))
    , m_Oid(oid)
    , m_UploadRow(TRM::COid::Str2Oid(GROUP))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Rx(rx)
    , m_Tx(tx)
    , m_ChipSchedule(&schedule.GetClock())
    , m_ChipThread(m_DataEngine, "QRL-Edid", m_ChipSchedule,
                   ZQ::CThread::GetPriority())
{
    m_ChipThread.Run();
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    // In other unit modes the table stays empty, so an apply or delete operation ends in
    // ExecuteOp's error log. Remote fetches are not tied to the table and are accepted in every
    // mode.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        m_Ops["edidApplyEdid"] = &EdidController::HandleApplyEdid;
        m_Ops["edidDeleteEdid"] = &EdidController::HandleDeleteEdid;
    }
    m_DataEngine.CreateGroup(GROUP, m_Oid, this);
    m_DataEngine.CreateList(INFO_LIST, m_Oid, this);
    m_DataEngine.Subscribe(HPD_LABEL, this, TRM::COid(1).OidStr());
    m_DataEngine.InsertRow(UPLOAD_LIST, TRM::COid(0), m_UploadRow);
    m_DataEngine.Subscribe(PROCESS_FILE_LABEL, this, m_UploadRow.OidStr());
    InitializeEdidList();
    StartUp();
}

EdidController::~EdidController()
{
    // No operation or notification arrives from here on, and no task of the
    // controller runs afterwards.
    m_DataEngine.Unsubscribe(HPD_LABEL, this, TRM::COid(1).OidStr());
    // Both subscriptions and the handler go first, because HandleEvent and ExecuteOp would
    // otherwise keep adding tasks after the cancel below.
    m_DataEngine.Unsubscribe(PROCESS_FILE_LABEL, this, m_UploadRow.OidStr());
    m_DataEngine.UnregHandler(this);
    {
        // No download starts or hands its file over from here on.
        std::lock_guard<std::mutex> g(m_JobMutex);
        // GetFtpFile tests this flag and posts its task under the same mutex. A finished download
        // has therefore either posted already, and CancelAll below covers its task, or it sees the
        // flag and deletes its file.
        m_Stopping = true;
    }
    m_Events.CancelAll();
    std::vector<Download> downloads;
    {
        std::lock_guard<std::mutex> g(m_JobMutex);
        // The list is moved out so that the joins run without the mutex: a download thread takes
        // m_JobMutex near its end, and joining it while holding that mutex would deadlock. No
        // thread can be added any more, as LaunchDownload returns once m_Stopping is set.
        downloads.swap(m_Downloads);
    }
    for (auto& d : downloads)
        d.thread.join();
    m_ChipThread.Cancel();
}

TRM::COid EdidController::RowOf(EdidGroup_e group, const std::string& name) const
{
    // The id depends only on group and name, so the same pair gives the same row after a restart.
    // That is what lets the stored edidLastAppliedEdid be compared with freshly built rows.
    return m_Oid + TRM::COid(std::vector<uint32_t>{group}) + TRM::COid::Str2Oid(name);
}

std::string EdidController::FilePath(EdidGroup_e group, const std::string& name)
{
    // Expects the name without its extension: the upload group and "tv" give
    // "/srv/edid/upload/tv.bin". at() throws for a group that is not in the table.
    return EDID_GROUP_PATH.at(group) + name + ".bin";
}

EdidController::Image EdidController::ReadImage(const std::string& path)
{
    ZQ::CFile file;
    std::string content;
    if (!file.Open(path, ZQ::CFile::MODE_READ) || !file.ReadAll(content, MAX_READ))
        return Image();
    // A file that cannot be opened or read gives an empty image. The read stops at 257 bytes, so
    // an oversized file is never loaded whole.
    return Image::Copy(reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

void EdidController::Write(const std::string& label, const TRM::COid& inst, const std::string& value, bool notify)
{
    m_DataEngine.UpdateVar(label, inst, value, false, TRM::CParam(TRM::CParam::TYPE_STRING), notify);
}

std::string EdidController::Read(const std::string& label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToString("");
}

void EdidController::WriteState(EdidHandleEventState_e state)
{
    Write("edidHandleEventState", m_Oid, TRM::NumberToText(state));
}

void EdidController::SetUploadStatus(uint32_t status)
{
    Write("uploadFileStatus", m_UploadRow, TRM::NumberToText(status));
}

void EdidController::MarkUpdated()
{
    // A pulse, so that the HDMI input sees every write of the chip.
    Write("edidUpdateFlag", m_Oid, "0", false);
    Write("edidUpdateFlag", m_Oid, "1");
}

void EdidController::PostChip(const ZQ::CSchedule::Task& task)
{
    // Keeping the event in m_Events is what lets the destructor cancel it; a task added to the
    // schedule directly would escape CancelAll.
    m_Events.Add(m_ChipSchedule.AddEvent(task, 0, false));
}

void EdidController::Post(void (EdidController::*task)())
{
    PostChip(ZQ::CSchedule::Task(this, task));
}

void EdidController::PostRow(void (EdidController::*task)(const TRM::COid&), const TRM::COid& row)
{
    // The row is captured by value because the caller's object, often a temporary built from the
    // operation's text, is gone when the task runs.
    PostChip([this, task, row] { (this->*task)(row); });
}

void EdidController::AddEdid(EdidGroup_e group, const std::string& name, const EdidInfo_t& info)
{
    TRM::CParam values(TRM::CParam::TYPE_OBJECT);
    values["edidinfolistFileName"] = TRM::CParam(name);
    values["edidinfolistVideoFormat"] = TRM::CParam(info.nativeFormat);
    values["edidinfolistManufacturerName"] = TRM::CParam(info.manufacturerName);
    values["edidinfolistProductCode"] = TRM::CParam(info.productCode);
    values["edidinfolistProductName"] = TRM::CParam(info.productName);
    values["edidinfolistAudioInfo"] = TRM::CParam(info.audioInfo);
    values["edidinfolistHdrSupport"] = TRM::CParam(info.hdrSupport);
    m_DataEngine.InsertRow(INFO_LIST, m_Oid, RowOf(group, name), values);
}

void EdidController::RemoveEdid(EdidGroup_e group, const std::string& name)
{
    m_DataEngine.RemoveRow(INFO_LIST, m_Oid, RowOf(group, name), false);
}

// Calls the action with the bare name of each .bin file, the form FilePath and RowOf expect. An
// empty name ends the listing, and a directory that cannot be opened is logged and treated as
// having no files.
void EdidController::ProcessEdidFile(const std::string& directory,
                                     const std::function<void(const std::string&)>& action)
{
    ZQ::CDirectory dir;
    if (!dir.Open(directory)) {
        m_Logger.error("%s Could not open edid directory: %s", "ProcessEdidFile", directory.c_str());
        return;
    }
    for (std::string name = dir.GetNextFile(); !name.empty(); name = dir.GetNextEntry())
        if (IsFileExtensionBin(name))
            action(ZQ::CFs::RemoveExtension(name));
    dir.Close();
}

void EdidController::CleanCopyEdidPath()
{
    ProcessEdidFile(EDID_GROUP_PATH.at(EDID_GROUP_COPY), [this](const std::string& name) {
        // The copy that was applied last keeps its file, so that its row can be listed again and
        // StartUp can reapply it; copies of other displays are dropped at each start.
        if (RowOf(EDID_GROUP_COPY, name).OidStr() != Read("edidLastAppliedEdid", m_Oid))
            ZQ::CFs::DelFile(FilePath(EDID_GROUP_COPY, name));
    });
}

void EdidController::InitializeEdidList()
{
    CleanCopyEdidPath();
    // A receiver still cleans the copy directory above but lists no stored files.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        return;
    for (const auto& group : EDID_GROUP_PATH)
        ProcessEdidFile(group.second, [this, &group](const std::string& name) {
            AddEdid(group.first, name, GetInfoFromEdid(ReadImage(FilePath(group.first, name))));
        });
}

// Decides whether the chip needs a write after a start. Without a stored row the default is
// restored; otherwise the product code read from the chip is compared with that of the stored row,
// and a difference posts an apply. Equal codes leave the chip alone.
void EdidController::StartUp()
{
    const std::string applied = Read("edidLastAppliedEdid", m_Oid);
    if (applied.empty()) {
        Post(&EdidController::RestoreDefaultEdid);
        return;
    }
    const TRM::COid row(applied);
    const std::string chipCode = GetProductCode(m_Rx.ReadEdid());
    const std::string rowCode = Read("edidinfolistProductCode", row);
    // The row's code is empty when the row is not in the list, for example because its file has
    // gone; nothing is reapplied then.
    if (!rowCode.empty() && rowCode != chipCode) {
        m_Logger.debug("Edid changed, reapply");
        PostRow(&EdidController::HandleApplyEdid, row);
    }
}

void EdidController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const auto handler = m_Ops.find(op.GetLabel());
    if (handler != m_Ops.end()) {
        m_Logger.debug("%s() %s = %s\n", "ExecuteOp", op.GetLabel().c_str(), op.GetValueText().c_str());
        // The operation is marked executed as soon as the task is queued. The outcome is reported
        // later through edidHandleEventState, not through the operation.
        PostRow(handler->second, TRM::COid(op.GetValueText()));
        op.MarkExecuted(true);
        return;
    }
    if (op.GetLabel() == "edidRemoteFtpPath") {
        HandleRemoteEdid(op);
        return;
    }
    m_Logger.error("%s() No handler registered for op: %s", "ExecuteOp", op.GetLabel().c_str());
}

void EdidController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                 const std::string& newVal, const TRM::CParam& value)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
    // Both subscribed variables act as triggers: the change to "1" starts the work, and any other
    // value, such as a reset to "0", is ignored.
    if (newVal != "1")
        return;
    if (label == PROCESS_FILE_LABEL) {
        // The upload names its file with the change; the row may already
        // name the next one.
        if (value.IsObject() && value.HasMember("path"))
            CheckFile(false, value["path"].ToString(""), value["name"].ToString(""));
        else
            CheckFile(false, Read("uploadFilePath", m_UploadRow), Read("uploadFileName", m_UploadRow));
    } else if (label == HPD_LABEL) {
        m_Events.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &EdidController::UpdateDownStreamEdid), 0, false));
    }
}

void EdidController::HandleApplyEdid(const TRM::COid& row)
{
    // Taken here and not in ApplyLocked, because ApplyLocked falls back to RestoreLocked and
    // HandleDeleteEdid calls that too. The mutex is not recursive, so the Locked methods must be
    // entered with it held and must not call the public variants.
    std::lock_guard<std::mutex> g(m_ChipLock);
    ApplyLocked(row);
}

void EdidController::ApplyLocked(const TRM::COid& row)
{
    WriteState(EDID_STATE_BUSY);
    const auto group = EDID_GROUP_PATH.find(static_cast<EdidGroup_e>(row.GetDigitL(1)));
    // A row must hold at least two digits and a group of the table. The group is taken from the
    // row itself, so one handler serves default, predefined, copied and uploaded images.
    if (row.GetDigitCount() < 2 || group == EDID_GROUP_PATH.end()) {
        m_Logger.error("%s(): Edid's inst invalid, apply fail", "HandleApplyEdid");
        WriteState(EDID_STATE_FAILED);
        return;
    }
    // The name comes from the list, not from the request, so a row that is not listed yields an
    // empty name and the chip is not touched.
    const std::string name = Read("edidinfolistFileName", row);
    if (name.empty()) {
        m_Logger.error("%s(): Edid file not exist, apply fail", "HandleApplyEdid");
        WriteState(EDID_STATE_FAILED);
        return;
    }
    if (m_Rx.UpdateEdid(FilePath(group->first, name))) {
        m_Logger.debug("%s(): Edid Apply success.", "HandleApplyEdid");
        WriteState(EDID_STATE_DONE);
        // Stored before the update pulse, so whoever reacts to the pulse already reads the new
        // row.
        Write("edidLastAppliedEdid", m_Oid, row.OidStr());
        MarkUpdated();
        return;
    }
    m_Logger.error("%s(): Edid Apply fail, restore default edid.", "HandleApplyEdid");
    WriteState(EDID_STATE_FAILED);
    // The failed state is overwritten by the fallback: if the default loads, the state ends as
    // done with the default as last applied row; if that fails too, it ends as failed.
    RestoreLocked();
}

void EdidController::RestoreDefaultEdid()
{
    std::lock_guard<std::mutex> g(m_ChipLock);
    RestoreLocked();
}

void EdidController::RestoreLocked()
{
    if (m_Rx.UpdateEdid(FilePath(EDID_GROUP_DEFAULT, DEFAULT_NAME))) {
        m_Logger.debug("%s(): Restore default edid success.", "RestoreDefaultEdid");
        WriteState(EDID_STATE_DONE);
        Write("edidLastAppliedEdid", m_Oid, RowOf(EDID_GROUP_DEFAULT, DEFAULT_NAME).OidStr());
        MarkUpdated();
        return;
    }
    m_Logger.error("%s(): Restore default edid fail, need reboot.", "RestoreDefaultEdid");
    WriteState(EDID_STATE_FAILED);
    // An empty value makes StartUp post another restore of the default at the next start.
    Write("edidLastAppliedEdid", m_Oid, "");
}

void EdidController::HandleDeleteEdid(const TRM::COid& row)
{
    std::lock_guard<std::mutex> g(m_ChipLock);
    WriteState(EDID_STATE_BUSY);
    // Only uploads may be deleted; default, predefined and copied images are refused here before
    // any file or row is touched.
    if (row.GetDigitCount() < 2 || row.GetDigitL(1) != EDID_GROUP_UPLOAD) {
        m_Logger.error("%s(): Wrong edid path selected.", "HandleDeleteEdid");
        return;
    }
    const std::string name = Read("edidinfolistFileName", row);
    // Only a plain name of the upload group's directory is deleted.
    if (IsPlainName(name))
        ZQ::CFs::DelFile(FilePath(EDID_GROUP_UPLOAD, name));
    RemoveEdid(EDID_GROUP_UPLOAD, name);
    WriteState(EDID_STATE_DONE);
    // The chip still holds the deleted image at this point, so the default replaces it and the
    // stored row no longer names a missing entry.
    if (Read("edidLastAppliedEdid", m_Oid) == row.OidStr()) {
        m_Logger.debug("%s(): Last apply edid was deleted, restore default edid.", "HandleDeleteEdid");
        RestoreLocked();
    }
}

bool EdidController::CheckFile(bool remote, const std::string& path, const std::string& fileName)
{
    // Held from the check to the listing. An upload on a notification thread and a remote file on
    // the chip thread could otherwise both pass the duplicate and room checks and then both be
    // added.
    std::lock_guard<std::mutex> g(m_UploadLock);
    const std::string name = ZQ::CFs::RemoveExtension(fileName);
    // For a remote file a listed name counts as success. If "tv" is already listed and "tv.bin" is
    // fetched, the validation deletes the new download and returns false, yet this returns true,
    // so the listed "tv" is applied. A local upload returns false in that case.
    if (!ValidateEdidFile(path, name, remote))
        return remote && !Read("edidinfolistFileName", RowOf(EDID_GROUP_UPLOAD, name)).empty();
    const std::string target = FilePath(EDID_GROUP_UPLOAD, name);
    ZQ::CFs::MkDir(EDID_GROUP_PATH.at(EDID_GROUP_UPLOAD));
    if (!ZQ::CFs::MoveFile(path, target)) {
        m_Logger.error("%s(): Cannot move %s", "CheckFile", path.c_str());
        ZQ::CFs::DelFile(path);
        SetUploadStatus(TRM::CTrmServer::FILE_STATUS_OPEN_FAILED);
        return false;
    }
    AddEdid(EDID_GROUP_UPLOAD, name, GetInfoFromEdid(ReadImage(target)));
    return true;
}

// Checks in order of path, place and name, duplicate, readability, format and room, and sets the
// upload status for each outcome. From the duplicate check on, a refused file is deleted; before
// that it is left where it is, as it may not be an upload at all.
bool EdidController::ValidateEdidFile(const std::string& path, const std::string& name, bool remote)
{
    m_Logger.debug("%s(): Uploaded edid name is: %s", "ValidateEdidFile", name.c_str());
    if (path.empty()) {
        m_Logger.error("%s(): File path is empty", "ValidateEdidFile");
        SetUploadStatus(TRM::CTrmServer::FILE_STATUS_NO_PATH);
        return false;
    }
    // Only a regular file directly in the upload directory, under a plain
    // name, is taken; nothing else is moved or deleted.
    if (!CImageUpdate::IsUploadDirFile(path) || !IsPlainName(name)) {
        m_Logger.error("%s(): '%s' is no file of the upload directory under a plain name", "ValidateEdidFile",
                       path.c_str());
        SetUploadStatus(TRM::CTrmServer::FILE_STATUS_OPEN_FAILED);
        return false;
    }
    if (!Read("edidinfolistFileName", RowOf(EDID_GROUP_UPLOAD, name)).empty()) {
        m_Logger.error("%s(): File already exist", "ValidateEdidFile");
        ZQ::CFs::DelFile(path);
        // A remote request for a listed name will be applied by the caller, so it is reported as
        // valid; a local upload gets the status that tells the user the name is taken.
        SetUploadStatus(remote ? TRM::CTrmServer::FILE_STATUS_VALID : TRM::CTrmServer::FILE_STATUS_EXISTS);
        return false;
    }
    ZQ::CFile file;
    if (!file.Open(path, ZQ::CFile::MODE_READ)) {
        m_Logger.error("%s(): Cannot open file", "ValidateEdidFile");
        SetUploadStatus(TRM::CTrmServer::FILE_STATUS_OPEN_FAILED);
        ZQ::CFs::DelFile(path);
        return false;
    }
    std::string content;
    file.ReadAll(content, MAX_READ);
    file.Close();
    const Image image = Image::Copy(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    if (!IsEdidValid(image)) {
        m_Logger.debug("%s(): Upload edid file has an invalid format, deleted.", "ValidateEdidFile");
        SetUploadStatus(TRM::CTrmServer::FILE_STATUS_INVALID);
        ZQ::CFs::DelFile(path);
        return false;
    }
    size_t files = 0;
    uint64_t bytes = 0;
    if (!UploadGroupHasRoom(content.size(), files, bytes)) {
        m_Logger.error("%s(): Upload edid library full (%zu files, %llu bytes), deleted.", "ValidateEdidFile", files,
                       static_cast<unsigned long long>(bytes));
        // A full library reports the same status as a malformed file; the log line above, with the
        // file count and bytes, tells the two apart.
        SetUploadStatus(TRM::CTrmServer::FILE_STATUS_INVALID);
        ZQ::CFs::DelFile(path);
        return false;
    }
    m_Logger.debug("%s(): Upload edid file valid", "ValidateEdidFile");
    SetUploadStatus(TRM::CTrmServer::FILE_STATUS_VALID);
    return true;
}

// Adds up what is on disk, not the list's rows. A file that cannot be opened counts as a file with
// no bytes, and a directory that does not exist yet counts as empty.
bool EdidController::UploadGroupHasRoom(size_t size, size_t& files, uint64_t& bytes) const
{
    files = 0;
    bytes = 0;
    const std::string& directory = EDID_GROUP_PATH.at(EDID_GROUP_UPLOAD);
    ZQ::CDirectory dir;
    if (dir.Open(directory)) {
        for (std::string name = dir.GetNextFile(); !name.empty(); name = dir.GetNextEntry()) {
            if (!IsFileExtensionBin(name))
                continue;
            ++files;
            ZQ::CFile file;
            if (file.Open(directory + name, ZQ::CFile::MODE_READ))
                bytes += static_cast<uint64_t>(std::max<int64_t>(file.GetSize(), 0));
        }
        dir.Close();
    }
    // The count excludes the new file, hence the strict comparison: with a limit of 10, nine
    // stored files leave room for one more and ten do not. The byte limit includes the new file
    // and may be met exactly.
    return files < ZQ::ServiceBounds::EDID_UPLOADS && bytes + size <= ZQ::ServiceBounds::EDID_UPLOAD_BYTES;
}

void EdidController::SaveEdidFile(const Image& edid, const std::string& name)
{
    ZQ::CFs::MkDir(EDID_GROUP_PATH.at(EDID_GROUP_COPY));
    const std::string content(reinterpret_cast<const char*>(edid.Data()), edid.Length());
    if (!ZQ::CFs::ReplaceFile(FilePath(EDID_GROUP_COPY, name), content)) {
        m_Logger.error("%s(): Cannot open file", "SaveEdidFile");
        return;
    }
    m_Logger.debug("%s(): Save new edid file, fileName: %s", "SaveEdidFile", name.c_str());
}

void EdidController::UpdateDownStreamEdid()
{
    std::lock_guard<std::mutex> g(m_CopyLock);
    const Image edid = m_Tx.GetDownstreamEdid();
    // No image means no display to copy from, so its row goes. The file, m_CopyName and the cache
    // stay, and if the same display returns only the row has to be added again.
    if (edid.IsEmpty()) {
        RemoveEdid(EDID_GROUP_COPY, m_CopyName);
        return;
    }
    if (!IsEdidValid(edid)) {
        m_Logger.error("%s(): Downstream display's edid invalid", "UpdateDownStreamEdid");
        return;
    }
    const EdidInfo_t info = GetInfoFromEdid(edid);
    // The lengths are compared first, so std::equal never reads past the end of a shorter cached
    // image.
    const bool same = edid.Length() == m_DownstreamCache.Length() &&
                      std::equal(edid.Data(), edid.Data() + edid.Length(), m_DownstreamCache.Data());
    if (!same) {
        m_DownstreamCache = Image::Copy(edid.Data(), edid.Length());
        // Builds the visible name, which is also the file name. Manufacturer "ABC", code "1234"
        // and format "1080p60" with audio "--" and "Non-HDR" give "ABC-1234 1080p60", shown on a
        // transmitter as "Loop through (ABC-1234 1080p60)".
        std::string name = info.manufacturerName + "-" + info.productCode + " " + info.nativeFormat;
        if (info.audioInfo != "--")
            name += " " + info.audioInfo;
        if (info.hdrSupport != "Non-HDR")
            name += " " + info.hdrSupport;
        if (m_UnitMode == UNIT_MODE_TRANSMITTER)
            name = "Loop through (" + name + ")";
        // The previous display's copy is dropped unless it is the applied one, whose file and row
        // must outlast the display. This runs before m_CopyName changes, as it needs the old name.
        if (!m_CopyName.empty() && Read("edidLastAppliedEdid", m_Oid) != RowOf(EDID_GROUP_COPY, m_CopyName).OidStr()) {
            ZQ::CFs::DelFile(FilePath(EDID_GROUP_COPY, m_CopyName));
            RemoveEdid(EDID_GROUP_COPY, m_CopyName);
        }
        m_CopyName = name;
        SaveEdidFile(edid, name);
    }
    AddEdid(EDID_GROUP_COPY, m_CopyName, info);
}

void EdidController::HandleRemoteEdid(const TRM::COpS& op)
{
    m_Logger.debug("%s():", "HandleRemoteEdid");
    const std::string remotePath = op.GetValueText();
    // The text is copied into the task because the operation may be gone by the time it runs.
    PostChip([this, remotePath] { ApplyRemoteEdid(remotePath); });
}

void EdidController::ApplyRemoteEdid(const std::string& remotePath)
{
    static const char* const F = "ApplyRemoteEdidThreadFunc";
    const UrlFetch::RemoteSources sources = UrlFetch::ParseRemotePath(remotePath, MAX_ALTERNATIVES);
    // The file name becomes a path and a row: a plain name only.
    if (!IsPlainName(sources.fileName)) {
        m_Logger.error("%s(): the remote path %s names no plain file name; nothing is fetched.", F,
                       UrlFetch::Redact(remotePath).c_str());
        return;
    }
    if (sources.alternatives > MAX_ALTERNATIVES) {
        m_Logger.error("%s(): the remote path names %zu alternatives; at most %zu are fetched.", F,
                       sources.alternatives, MAX_ALTERNATIVES);
        return;
    }
    FtpThreadArgs args;
    args.localPath = CImageUpdate::UPLOAD_DIR + sources.fileName;
    args.fileName = sources.fileName;
    // One flag shared by the copies of args that the alternatives' threads hold; it is read and
    // set under m_JobMutex in GetFtpFile.
    args.done = std::make_shared<bool>(false);
    for (const std::string& url : sources.urls) {
        if (!UrlFetch::IsAllowedUrl(url)) {
            m_Logger.warn("%s(): refusing %s: only http, https and ftp are fetched.", F,
                          UrlFetch::Redact(url).c_str());
            continue;
        }
        args.url = url;
        // The alternatives are fetched in parallel, one thread each. A refused address is skipped,
        // but a failed launch ends the loop, since stopping, a full list or a missing thread would
        // likely stop the next one as well.
        if (!LaunchDownload(args))
            return;
    }
}

bool EdidController::LaunchDownload(const FtpThreadArgs& args)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(m_JobMutex);
    if (m_Stopping)
        return false;
    // Those that ended are joined here; the others stay until they end.
    for (auto it = m_Downloads.begin(); it != m_Downloads.end();) {
        if (*it->ended) {
            // Joining under m_JobMutex cannot deadlock here: the flag is set after GetFtpFile has
            // returned, so the thread no longer needs the mutex. Clearing ended threads first also
            // keeps them out of the limit check below.
            it->thread.join();
            it = m_Downloads.erase(it);
        } else {
            ++it;
        }
    }
    if (m_Downloads.size() >= MAX_DOWNLOADS) {
        m_Logger.error("%s(): %u downloads run already; %s is not fetched.", "ApplyRemoteEdidThreadFunc",
                       MAX_DOWNLOADS, UrlFetch::Redact(args.url).c_str());
        return false;
    }
    try {
        // args is captured by value, because the caller puts the next address into the same object
        // while this thread is running.
        std::thread thread([this, args, ended] {
            GetFtpFile(args);
            *ended = true;
        });
        m_Downloads.push_back(Download{std::move(thread), ended});
    } catch (const std::system_error& e) {
        m_Logger.error("%s(): cannot start a download thread (%s).", "ApplyRemoteEdidThreadFunc", e.what());
        return false;
    }
    return true;
}

void EdidController::GetFtpFile(const FtpThreadArgs& args)
{
    std::string file;
    const bool downloaded =
        UrlFetch::Download(args.url, CImageUpdate::UPLOAD_DIR, MAX_DOWNLOAD_SIZE, FETCH_TRIES, file, m_Stopping);
    if (!downloaded) {
        m_Logger.warn("Get the remote ftp file failed.");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_JobMutex);
        // The first complete download of the request is taken, on the worker.
        if (!*args.done && !m_Stopping) {
            *args.done = true;
            PostChip([this, args, file] { ProcessRemoteFile(args, file); });
            return;
        }
    }
    // Reached by a download that finished after another alternative was taken, or during shutdown;
    // its file would otherwise stay in the upload directory.
    ZQ::CFs::DelFile(file);
}

// Runs on the chip thread. It gives the download its requested name and sends it through the same
// check as a local upload.
void EdidController::ProcessRemoteFile(const FtpThreadArgs& args, const std::string& file)
{
    if (!ZQ::CFs::MoveFile(file, args.localPath)) {
        m_Logger.error("%s(): Cannot move the download to %s", "GetFtpFileThread", args.localPath.c_str());
        ZQ::CFs::DelFile(file);
        return;
    }
    Write("uploadFilePath", m_UploadRow, args.localPath);
    Write("uploadFileName", m_UploadRow, args.fileName);
    // Called directly, as this is already the chip thread. CheckFile has released m_UploadLock by
    // now, so the upload and chip locks are not held together.
    if (CheckFile(true, args.localPath, args.fileName))
        HandleApplyEdid(RowOf(EDID_GROUP_UPLOAD, ZQ::CFs::RemoveExtension(args.fileName)));
}
