#pragma once
// The firmware update component: checks an uploaded (or fetched) update
// archive, installs it as the unit's new active image on its update thread
// and carries out the power actions. Clients drive it through the group
// "ImageUpdate" and its row of the upload list.
//
// Update archive: a tar archive with the members "version" (key=value lines
// `version`, `productId`, `quorlinDir`), "<quorlinDir>.tgz" (the image
// archive: "md5s" and the image directory) and, optionally, "update.sh".
//
// Threads: operations and upload notifications arrive on the data engine's
// thread, which only queues an uploaded file for its check; the checks run
// on the check thread, the installation on the update thread, a remote
// fetch on the remote-update thread and one download thread per source (a
// few at most). The update file and the busy flag are guarded by one mutex:
// a check or a deletion is refused while an installation runs.

#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "update/Update.h"
#include "zq/Mutex.h"
#include "zq/TarBall.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace log4cpp { class Category; }
namespace TRM { class CServerDataEngine; }

class CImageUpdate : public TRM::ITrmHandler, public TRM::IManagedEventSink, public CUpdate {
public:
    // A regular file directly in the upload directory (a board path): the
    // one check of every component that takes uploaded files.
    static bool IsUploadDirFile(const std::string& path);

    // State of the uploaded archive (`updateFileStatus`, `uploadFileStatus`).
    enum FileStatus_e : uint32_t {
        FILE_FETCH_STARTED = 0, // a remote fetch has started
        FILE_VALID = 1,         // the archive is valid for this unit
        FILE_DELETED = 2,       // the update file was deleted on request
        FILE_FETCH_FAILED = 3,  // every source of a remote fetch failed
        FILE_WRONG_PRODUCT = 4, // the archive is for another product
        FILE_INVALID = 5,       // no valid archive (or refused before the check)
    };
    // Result of an installation (`updateCompletionCode`).
    enum CompletionCode_e : uint32_t {
        UPDATE_RUNNING = 0,
        UPDATE_INSTALLED = 1,
        UPDATE_EXTRACT_FAILED = 2,  // the archive or the image cannot be unpacked or put in place
        UPDATE_DIGEST_FAILED = 4,   // the digest list is unreadable or a listed file differs
        UPDATE_WRONG_PRODUCT = 5,   // the archive is for another product
        UPDATE_ACTIVATE_FAILED = 6, // backup or active link, the archive's script or sync failed
        UPDATE_CONFIG_FAILED = 7,   // the configuration cannot be copied
    };

    static const char* const VERSION_FILE;      // "/rfs/active/etc/version"
    static const char* const PRODUCT_SHARE_DIR; // "/rfs/"
    static const char* const UPLOAD_DIR;        // "/mnt/upload/"

    // One source of a remote fetch; the shared state is the fetch's.
    struct FetchState;
    struct FtpThreadArgs {
        std::string source;
        std::string localPath;
        std::string fileName;
        std::shared_ptr<FetchState> fetch;
        // Set while the download holds one of the places of Limits_t::downloads
        // (none for a source that was never started).
        std::shared_ptr<std::atomic<bool>> downloading;
    };

    // Bounds on what the component takes (sizes in bytes).
    struct Limits_t {
        uint64_t archive = 512ULL << 20;  // an update archive, uploaded or downloaded
        uint64_t member = 512ULL << 20;   // one member of the archive or of its image
        uint64_t unpacked = 1ULL << 30;   // what the archive, or its image, unpacks to
        uint64_t members = 100000;        // members of the archive or of its image
        size_t versionFile = 4096;        // the "version" member, an image's etc/version
        size_t digestList = 16U << 20;    // the image's digest list
        unsigned sources = 8;             // alternatives of a remote path
        unsigned downloads = 4;           // downloads running at once
        size_t queuedChecks = 16;         // uploaded files waiting for their check
    };

    CImageUpdate(TRM::CServerDataEngine& engine, const std::string& versionFile);
    ~CImageUpdate() override;
    CImageUpdate(const CImageUpdate&) = delete;
    CImageUpdate& operator=(const CImageUpdate&) = delete;

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    // Refuses a transaction that checks or deletes the update file while an
    // installation runs.
    TRM::CRet ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e condition,
                                   TRM::ActionOnInvalid_e action) override;
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void Progress(unsigned done, unsigned total) override;
    // One installation with its stage and result variables (update thread).
    virtual int UpdateUnit() = 0;

    // Replaces the bounds (before the component is used).
    void SetLimits(const Limits_t& limits) { m_Limits = limits; }
    // Uploaded files wait for their check or one is being checked.
    bool CheckPending() const;

    void UpdateUploadStatus(const FileStatus_e& status);
    void SetUpdateFileName(const std::string& path);
    std::string GetCurrentVersion() const;
    const TRM::COid& GetUploadRow() const { return m_UploadRow; }
    // The update thread is in its pass: an installation runs, or its pass
    // has not ended yet (a start asked for then is not taken).
    bool IsUpdateThreadRunning() const { return m_UpdateThread.IsRunning(); }

    // The directory part of a board path, up to and including the last '/';
    // "" for a bare name.
    static std::string GetContainingDirectory(const std::string& path);
    // One plain path component: letters, digits, '.', '-', '_', not "." or "..".
    static bool IsPlainDirName(const std::string& name);
    // The MD5 digest of a file (a board path); false when it cannot be read.
    static bool GetMd5Value(const std::string& path, std::vector<unsigned char>& digest);
    // Verifies a digest list: every line is "digest name" (32 hexadecimal
    // digits, a name without white space; blank lines aside), every listed
    // file baseDirectory + name exists and matches, and every name of files
    // is listed.
    bool ValidateMd5sFile(const std::string& list, const std::string& baseDirectory,
                          const std::vector<std::string>& files);

protected:
    // The installation: a CompletionCode_e value.
    int PerformUpdate();
    // Ends the threads and the downloads; the most derived destructor calls
    // it first, so that no thread reaches a part of the object already gone.
    void StopWork();

    TRM::CServerDataEngine& m_Engine;
    log4cpp::Category& m_Logger;

private:
    using Handler = void (CImageUpdate::*)(const TRM::COp&);

    // Operations.
    void UpdateStart(const TRM::COp& op);
    void DeleteFile(const TRM::COp& op);
    void CheckFile(const TRM::COp& op);
    // Queues an uploaded file for the check thread.
    void QueueCheck(const std::string& path, const std::string& name);
    void RebootUnit(const TRM::COp& op);
    void ShutdownUnit(const TRM::COp& op);
    void HardCycleUnit(const TRM::COp& op);
    void RemoteUpdate(const TRM::COp& op);

    // Archive checks.
    void InitData();
    void RemoveStaleFiles();
    // Takes an uploaded file and checks it; true when it is valid.
    bool CheckUpload(const std::string& path, const std::string& name);
    bool TakeUploadedFile(const std::string& path, const std::string& name);
    bool ReadVersionFile(const std::string& path, std::string& version, std::string& product,
                         std::string& directory) const;
    bool FitsFreeSpace(const ZQ::CTarBall& archive, const std::string& dir) const;
    ZQ::CTarBall::Limits_t ArchiveLimits() const;
    bool ValidateUpdateFile();
    void Reject(FileStatus_e status, bool deleteFile);
    void DeleteFile();
    void ClearArchiveVariables();

    // Installation.
    int ZUpdate(const std::string& imageArchive, const std::string& versionFile, const std::string& script,
                const std::string& oldDirectory);
    bool RenameActiveDirectory(const std::string& from, const std::string& to);
    bool DeleteDirectory(const std::string& path);
    void RaiseUpdateFailed();

    // Power actions.
    void RebootUnit();
    void ShutdownUnit();
    bool SetWakeTimer(int seconds);

    // Threads.
    bool CheckThreadFunc();
    bool UpdateThreadFunc();
    bool RemoteUpdateThreadFunc();
    bool LaunchDownload(const FtpThreadArgs& args, int policy);
    void GetFtpFile(const FtpThreadArgs& args, int policy);
    void DownloadEnded(const FtpThreadArgs& args, bool downloaded, const std::string& tempFile);
    void ReapDownloads(bool all);

    void Write(const std::string& label, const TRM::COid& inst, const std::string& value);

    Limits_t m_Limits;
    TRM::CDbThread m_CheckThread;
    TRM::CDbThread m_UpdateThread;
    TRM::CDbThread m_RemoteUpdateThread;
    const TRM::COid m_UploadRow;
    const TRM::COid m_GroupInst;
    std::map<std::string, Handler> m_Ops;

    // Guards the update file and the busy flag (a check or deletion holds it
    // throughout; an installation only while it starts and ends).
    mutable ZQ::CMutex m_FileMutex;
    std::string m_UpdateFile;
    std::atomic<bool> m_Busy{false};

    // Uploaded files (path, name) waiting for the check thread.
    mutable std::mutex m_CheckMutex;
    std::condition_variable m_CheckWake;
    std::deque<std::pair<std::string, std::string>> m_CheckQueue;
    bool m_Checking = false;

    // The installed image, as read at construction and after every
    // installation (guarded by the file mutex).
    std::string m_ProductId;
    std::string m_CurrentVersion;
    std::string m_ImageDir;
    const std::string m_VersionFile;

    std::atomic<bool> m_RebootAfterUpdate{false};
    std::atomic<bool> m_Stopping{false};

    // Guards the remote path, the download threads and every fetch's state.
    ZQ::CMutex m_DownloadMutex;
    std::string m_RemotePath;
    struct Download {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> downloading; // holds its place
        std::shared_ptr<std::atomic<bool>> ended;       // the thread may be joined
    };
    std::list<Download> m_Downloads;
};
