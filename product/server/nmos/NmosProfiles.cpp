// Remote and temporary profiles. A remote path (one group of alternatives
// "{a,b}" at most) is fetched into "/mnt/upload/<file name>", each
// alternative on a download thread of its own; the first complete download
// fills the profile row of the upload list, whose owner then adds it to the
// profile list; that change makes the worker apply the profile and delete
// it from the store. Only when every alternative failed is status 3 written.
// A temporary profile is created and deleted on request.
//
// The profile store is reached through client operations, which only the
// worker and the download threads make: an operation's own handler runs on
// the engine's thread, which would have to answer it. The store is another
// component's: while the unit has none (its operations or the upload row
// do not exist) a remote profile fails at once (status 3, with the reason
// logged), a temporary profile is refused by the validator, and no
// operation is sent to a variable that does not exist.

#include "nmos/NmosSubsystemController.h"

#include "common/UrlFetch.h"
#include "nmos/NmosClient.h"
#include "trm/DataEngine.h"
#include "update/ImageUpdate.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <pthread.h>
#include <sched.h>
#include <system_error>

namespace {

const TRM::COid ZERO(0);
const char* const PROFILE_ROW = "Profile";
// One try per alternative: the others stand in for a second one.
const int FETCH_TRIES = 1;
const uint64_t MAX_PROFILE_SIZE = 16u << 20;
// Upload row states written here.
const char* const STATUS_FETCHING = "0";
const char* const STATUS_FAILED = "3";

TRM::COid ProfileRow()
{
    return TRM::COid::Str2Oid(PROFILE_ROW);
}

// The file name becomes a path below the upload directory: one plain name,
// not the name of an unfinished download.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.compare(0, 6, ".part-") != 0;
}

} // namespace

bool NmosSubsystemController::DownloadRemoteProfile()
{
    static const char* const F = "DownloadRemoteProfile";
    std::string remotePath;
    unsigned request = 0;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        remotePath = m_RemoteProfilePath;
        request = m_RemoteProfileRequests;
    }
    const std::string missing = MissingProfileStore({APPLY_PROFILE, DELETE_PROFILE});
    if (!missing.empty()) {
        m_Logger.error("%s(): the unit has no profile store (%s does not exist): %s is not fetched.", F,
                       missing.c_str(), UrlFetch::Redact(remotePath).c_str());
        SetVar("uploadFileStatus", ProfileRow(), STATUS_FAILED);
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        return request != m_RemoteProfileRequests && !m_StopDownloads;
    }
    SetVar("uploadFileStatus", ProfileRow(), STATUS_FETCHING);
    const UrlFetch::RemoteSources sources = UrlFetch::ParseRemotePath(remotePath, MAX_PROFILE_ALTERNATIVES);
    FtpThreadArgs pass;
    pass.fileName = sources.fileName;
    pass.localPath = CImageUpdate::UPLOAD_DIR + sources.fileName;
    pass.done = std::make_shared<unsigned>(0);
    // The pass counts as one pending alternative until it has started all.
    pass.pending = std::make_shared<unsigned>(1);
    if (!IsPlainName(sources.fileName)) {
        m_Logger.error("%s(): the remote path %s names no plain file name; nothing is fetched.", F,
                       UrlFetch::Redact(remotePath).c_str());
    } else if (sources.alternatives > MAX_PROFILE_ALTERNATIVES) {
        m_Logger.error("%s(): the remote path names %zu alternatives; at most %zu are fetched.", F,
                       sources.alternatives, MAX_PROFILE_ALTERNATIVES);
    } else {
        for (const std::string& url : sources.urls) {
            if (!UrlFetch::IsAllowedUrl(url)) {
                m_Logger.warn("%s(): refusing %s: only http, https and ftp are fetched.", F,
                              UrlFetch::Redact(url).c_str());
                continue;
            }
            FtpThreadArgs args = pass;
            args.url = url;
            {
                std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
                ++*args.pending;
            }
            LaunchProfileDownload(args);
        }
    }
    ProfileDownloadEnded(pass, false, std::string());
    // A request that came during this pass gets a pass of its own.
    std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
    return request != m_RemoteProfileRequests && !m_StopDownloads;
}

void NmosSubsystemController::LaunchProfileDownload(const FtpThreadArgs& args)
{
    const int policy = ZQ::CThread::GetPolicy();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::list<Download_t> finished;
    bool started = false;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        for (auto it = m_Downloads.begin(); it != m_Downloads.end();) {
            auto next = std::next(it);
            if (*it->ended)
                finished.splice(finished.end(), m_Downloads, it);
            it = next;
        }
        if (!m_StopDownloads) {
            try {
                std::thread thread([this, args, policy, ended] {
                    // A real-time caller's downloads run real-time at the lowest priority.
                    if (policy != SCHED_OTHER) {
                        sched_param param{};
                        param.sched_priority = 1;
                        pthread_setschedparam(pthread_self(), policy, &param);
                    }
                    GetFtpFileThread(args);
                    *ended = true;
                });
                m_Downloads.push_back(Download_t{std::move(thread), ended});
                started = true;
            } catch (const std::system_error& e) {
                m_Logger.error("%s(): cannot start a download thread (%s).", "DownloadRemoteProfile", e.what());
            }
        }
    }
    for (auto& download : finished)
        download.thread.join();
    if (!started)
        ProfileDownloadEnded(args, false, std::string());
}

void NmosSubsystemController::GetFtpFileThread(const FtpThreadArgs& args)
{
    m_Logger.debug("fetch: %s -> %s", UrlFetch::Redact(args.url).c_str(), args.localPath.c_str());
    std::string file;
    const bool downloaded =
        UrlFetch::Download(args.url, CImageUpdate::UPLOAD_DIR, MAX_PROFILE_SIZE, FETCH_TRIES, file, m_StopDownloads);
    if (!downloaded)
        m_Logger.warn("Get the remote ftp file failed.");
    ProfileDownloadEnded(args, downloaded, file);
}

// One alternative (or the pass itself, with an empty url) has ended.
void NmosSubsystemController::ProfileDownloadEnded(const FtpThreadArgs& args, bool downloaded,
                                                   const std::string& tempFile)
{
    bool first = false;
    bool last = false;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        if (downloaded && *args.done == 0) {
            *args.done = 1;
            first = true;
        }
        last = --*args.pending == 0 && *args.done == 0;
    }
    if (downloaded && (!first || m_StopDownloads)) {
        ZQ::CFs::DelFile(tempFile); // another alternative was first, or the node ends
        return;
    }
    if (!first && !last)
        return;
    m_DataEngine.AttachThread();
    if (first) {
        if (ZQ::CFs::MoveFile(tempFile, args.localPath)) {
            m_RemoteProfilePending = true;
            SetVar("uploadFilePath", ProfileRow(), args.localPath);
            SetVar("uploadFileName", ProfileRow(), args.fileName);
            SetVar("uploadProcessFile", ProfileRow(), "1");
        } else {
            m_Logger.error("%s(): cannot store the download as %s.", "GetFtpFileThread", args.localPath.c_str());
            ZQ::CFs::DelFile(tempFile);
            SetVar("uploadFileStatus", ProfileRow(), STATUS_FAILED);
        }
    }
    if (last) {
        m_Logger.warn("%s(): no alternative of the remote profile was fetched.", "DownloadRemoteProfile");
        SetVar("uploadFileStatus", ProfileRow(), STATUS_FAILED);
    }
    m_DataEngine.DetachThread();
}

void NmosSubsystemController::StopProfileDownloads()
{
    m_StopDownloads = true;
    m_DownloadThread.Cancel();
    std::list<Download_t> all;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        all.swap(m_Downloads);
    }
    for (auto& download : all)
        download.thread.join();
}

std::string NmosSubsystemController::MissingProfileStore(std::initializer_list<const char*> operations) const
{
    for (const char* label : operations)
        if (!VariableExists(m_DataEngine, label, ZERO))
            return label;
    // The store takes fetched profiles from its row of the upload list.
    if (!VariableExists(m_DataEngine, "uploadProcessFile", ProfileRow()))
        return std::string("the upload row ") + PROFILE_ROW;
    return "";
}

void NmosSubsystemController::ApplyRemoteProfile()
{
    const std::string name = ZQ::CFs::RemoveExtension(ReadText("uploadFileName", ProfileRow()));
    const std::string missing = MissingProfileStore({APPLY_PROFILE, DELETE_PROFILE});
    if (!missing.empty()) {
        m_Logger.error("%s(): the unit has no profile store (%s does not exist): %s is not applied.",
                       "ApplyRemoteProfile", missing.c_str(), name.c_str());
        return;
    }
    NmosClient client;
    client.Send(APPLY_PROFILE, ZERO.OidStr(), name);
    client.Send(DELETE_PROFILE, ZERO.OidStr(), name);
}

void NmosSubsystemController::SendProfileOperation(const std::string& label, const std::string& name)
{
    if (!VariableExists(m_DataEngine, label, ZERO)) {
        m_Logger.error("%s(): the unit has no profile store (%s does not exist): %s not sent.",
                       "SendProfileOperation", label.c_str(), name.c_str());
        return;
    }
    NmosClient().Send(label, ZERO.OidStr(), name);
}

void NmosSubsystemController::CreateProfile(const std::string& name)
{
    InsertProfileEvent(CREATE_PROFILE, name);
}

void NmosSubsystemController::DeleteProfile(const std::string& name)
{
    InsertProfileEvent(DELETE_PROFILE, name);
}

void NmosSubsystemController::InsertProfileEvent(const std::string& label, const std::string& name)
{
    NmosEvent_t event;
    event.type = 9;
    event.label = label;
    event.value = name;
    InsertNmosEvent(event);
}

void NmosSubsystemController::HandleTemporaryProfile(const std::string& value)
{
    if (value == TEMPORARY_NONE) {
        if (!m_TemporaryProfile.empty())
            DeleteProfile(m_TemporaryProfile);
        m_TemporaryProfile.clear();
    } else {
        CreateProfile(value);
        m_TemporaryProfile = value;
    }
}

void NmosSubsystemController::HandleRemoteProfilePath(const std::string& value)
{
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        m_RemoteProfilePath = value;
        ++m_RemoteProfileRequests;
    }
    if (!m_StopDownloads)
        m_DownloadThread.Run();
}
