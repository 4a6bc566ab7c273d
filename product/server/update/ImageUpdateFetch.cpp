// The firmware update component: fetching an archive from remote sources.
//
// A remote path names one or more sources (a few at most); each is
// downloaded on a thread of its own into a file of its own, with a bounded
// number of downloads running at once and a bounded size. The first download
// that succeeds is moved to "/mnt/upload/<file name>", checked and, when
// valid, installed, after which the unit reboots. Only when every source has
// failed is status 3 written, once.

#include "update/ImageUpdate.h"

#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "common/UrlFetch.h"
#include "zq/Fs.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace {

// Tries of each source against passing network trouble.
const int FETCH_TRIES = 6;

} // namespace

// The state of one fetch, shared by its downloads; guarded by the download
// mutex. The fetch's own pass counts as one pending source until it has
// started every download.
struct CImageUpdate::FetchState {
    bool succeeded = false;
    unsigned pending = 0;
};

void CImageUpdate::RemoteUpdate(const TRM::COp& op)
{
    m_Logger.debug("%s():", "RemoteUpdate");
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        m_RemotePath = op.GetValueText();
    }
    if (!m_Stopping)
        m_RemoteUpdateThread.Run();
}

bool CImageUpdate::RemoteUpdateThreadFunc()
{
    static const char* const F = "RemoteUpdate";
    std::string remotePath;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        remotePath = m_RemotePath;
    }
    UpdateUploadStatus(FILE_FETCH_STARTED);
    const UrlFetch::RemoteSources sources = UrlFetch::ParseRemotePath(remotePath, m_Limits.sources);
    if (sources.alternatives == 0)
        return false;
    ReapDownloads(false);

    FtpThreadArgs pass;
    pass.fileName = sources.fileName;
    pass.localPath = UPLOAD_DIR + sources.fileName;
    pass.fetch = std::make_shared<FetchState>();
    pass.fetch->pending = 1;
    if (sources.fileName.empty() || sources.fileName == "." || sources.fileName == "..") {
        m_Logger.error("%s(): the remote path names no file.", F);
    } else if (sources.alternatives > m_Limits.sources) {
        m_Logger.error("%s(): the remote path names %zu sources; at most %u are fetched.", F, sources.alternatives,
                       m_Limits.sources);
    } else {
        const int policy = ZQ::CThread::GetPolicy();
        for (const auto& url : sources.urls) {
            if (!UrlFetch::IsAllowedUrl(url)) {
                m_Logger.warn("%s(): refusing %s: only http, https and ftp sources are fetched.", F,
                              UrlFetch::Redact(url).c_str());
                continue;
            }
            FtpThreadArgs args = pass;
            args.source = url;
            {
                std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
                ++pass.fetch->pending;
            }
            if (!LaunchDownload(args, policy))
                DownloadEnded(args, false, std::string());
        }
    }
    // This pass's own share: every download has started (or could not).
    bool last = false;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        last = --pass.fetch->pending == 0 && !pass.fetch->succeeded;
    }
    if (last) {
        m_Logger.warn("%s(): every source failed.", F);
        UpdateUploadStatus(FILE_FETCH_FAILED);
    }
    return false;
}

bool CImageUpdate::LaunchDownload(const FtpThreadArgs& args, int policy)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    FtpThreadArgs started = args;
    started.downloading = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
    if (m_Stopping)
        return false;
    const auto running = std::count_if(m_Downloads.begin(), m_Downloads.end(),
                                       [](const Download& d) { return d.downloading->load(); });
    if (static_cast<unsigned>(running) >= m_Limits.downloads) {
        m_Logger.error("%s(): %u downloads run already; %s is not fetched.", "RemoteUpdate", m_Limits.downloads,
                       UrlFetch::Redact(args.source).c_str());
        return false;
    }
    try {
        std::thread thread([this, started, policy, ended] {
            GetFtpFile(started, policy);
            *ended = true;
        });
        m_Downloads.push_back(Download{std::move(thread), started.downloading, ended});
    } catch (const std::system_error& e) {
        m_Logger.error("%s(): cannot start a download thread (%s).", "RemoteUpdate", e.what());
        return false;
    }
    return true;
}

void CImageUpdate::GetFtpFile(const FtpThreadArgs& args, int policy)
{
    // A real-time caller's downloads run real-time at the lowest priority,
    // a time-sharing caller's slightly ahead of its other threads.
    if (policy != SCHED_OTHER) {
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), policy, &param);
    } else {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1);
    }
    std::string file;
    const bool downloaded =
        UrlFetch::Download(args.source, UPLOAD_DIR, m_Limits.archive, FETCH_TRIES, file, m_Stopping);
    DownloadEnded(args, downloaded, file);
}

void CImageUpdate::DownloadEnded(const FtpThreadArgs& args, bool downloaded, const std::string& tempFile)
{
    bool first = false;
    bool last = false;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        // The place is free before the outcome is reported: a fetch asked for
        // as soon as this one failed may start at once.
        if (args.downloading)
            *args.downloading = false;
        if (downloaded && !args.fetch->succeeded) {
            args.fetch->succeeded = true;
            first = true;
        }
        last = --args.fetch->pending == 0 && !args.fetch->succeeded;
    }
    if (!downloaded)
        m_Logger.warn("Get the remote ftp file failed.");
    if (downloaded && (!first || m_Stopping)) {
        ZQ::CFs::DelFile(tempFile); // another source was first, or the component ends
        return;
    }
    if (!first && !last)
        return;

    m_Engine.AttachThread();
    if (first) {
        bool valid = false;
        {
            // Nothing replaces the update file while an installation runs.
            std::lock_guard<ZQ::CMutex> g(m_FileMutex);
            if (m_Busy) {
                m_Logger.warn("%s(): an update is being installed; the download is not taken.", "RemoteUpdate");
                ZQ::CFs::DelFile(tempFile);
                Write("uploadFileStatus", m_UploadRow, TRM::NumberToText(FILE_INVALID));
            } else {
                if (!ZQ::CFs::MoveFile(tempFile, args.localPath)) {
                    m_Logger.error("%s(): cannot store the download as %s.", "RemoteUpdate", args.localPath.c_str());
                    ZQ::CFs::DelFile(tempFile);
                }
                Write("uploadFilePath", m_UploadRow, args.localPath);
                Write("uploadFileName", m_UploadRow, args.fileName);
                valid = CheckUpload(args.localPath, args.fileName);
            }
        }
        if (valid && !m_Stopping) {
            m_RebootAfterUpdate = true;
            UpdateStart(TRM::COp("updateStart", m_GroupInst, "1"));
        }
    }
    if (last) {
        m_Logger.warn("%s(): every source failed.", "RemoteUpdate");
        UpdateUploadStatus(FILE_FETCH_FAILED);
    }
    m_Engine.DetachThread();
}

void CImageUpdate::ReapDownloads(bool all)
{
    std::list<Download> ended;
    {
        std::lock_guard<ZQ::CMutex> g(m_DownloadMutex);
        for (auto it = m_Downloads.begin(); it != m_Downloads.end();) {
            auto next = std::next(it);
            if (all || *it->ended)
                ended.splice(ended.end(), m_Downloads, it);
            it = next;
        }
    }
    for (auto& download : ended)
        download.thread.join();
}
