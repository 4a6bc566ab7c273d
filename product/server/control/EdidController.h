#pragma once
// The EDID library of the receiver bridge: keeps the EDID files of
// "/srv/edid/{default,pre-defined,copy,upload}/", lists them with their
// descriptions in `EdidInfoList`, applies, deletes and restores EDIDs in the
// LT8668SX's flash, takes uploads through its `Upload` row "Edid" and copies
// the display's EDID when the HDMI output reports a hot plug.
//
// The checks and descriptions of images (static) keep no state, read
// nothing but the image they are given and may run on any thread at once.
//
// Remote fetch: `edidRemoteFtpPath` names one file as prefix "{"
// alternatives "}" suffix (a path without "{" is one alternative); each
// alternative is downloaded through libcurl (http, https, ftp; one try, a
// size cap) into a file of its own, the first complete download is checked
// like an upload and applied, the others are discarded.
//
// Threads: ExecuteOp, HandleEvent and local upload checks run on the
// engine's thread; hot-plug copies on the shared schedule; applies, deletes,
// restores and the remote fetches' expansion and processing on the
// controller's own worker ("QRL-Edid"), since a write of the chip's flash
// takes seconds on the board; downloads each on a thread of their own. The
// destructor cancels the tasks, stops and joins the downloads and ends the
// worker. One mutex serialises every write of the chip's EDID.

#include "common/MediaTypes.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"
#include "zq/Slice.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Lt8668sxControlHal;
class Lt9611uxcControlHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class EdidController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    enum EdidGroup_e : uint32_t { EDID_GROUP_DEFAULT = 0, EDID_GROUP_PREDEFINED, EDID_GROUP_COPY, EDID_GROUP_UPLOAD };
    static const std::map<EdidGroup_e, std::string> EDID_GROUP_PATH;

    enum EdidHandleEventState_e : uint32_t { EDID_STATE_BUSY = 1, EDID_STATE_FAILED = 2, EDID_STATE_DONE = 3 };

    // The six texts that describe one image.
    struct EdidInfo_t {
        std::string manufacturerName;
        std::string productCode;
        std::string nativeFormat;
        std::string audioInfo;
        std::string productName;
        std::string hdrSupport;
    };

    // CTA-861 short audio descriptor format codes.
    enum AudioFormatDescriptor_e : uint8_t {
        AUDIO_FORMAT_LPCM = 1,
        AUDIO_FORMAT_AC3,
        AUDIO_FORMAT_MPEG1,
        AUDIO_FORMAT_MP3,
        AUDIO_FORMAT_MPEG2,
        AUDIO_FORMAT_AAC,
        AUDIO_FORMAT_DTS,
        AUDIO_FORMAT_ATRAC,
        AUDIO_FORMAT_ONE_BIT_AUDIO,
        AUDIO_FORMAT_EAC3,
        AUDIO_FORMAT_DTS_HD,
        AUDIO_FORMAT_MAT,
        AUDIO_FORMAT_DST,
        AUDIO_FORMAT_WMA_PRO,
    };
    static const std::map<AudioFormatDescriptor_e, std::string> AUDIO_FORMAT_NAME;

    using Image = ZQ::CSlice<unsigned char>;

    static bool IsBlockSizeValid(uint64_t size);
    static bool IsHeaderValid(const Image& edid);
    static bool IsExtenstionFlagValid(const Image& edid);
    static bool IsCheckSumValid(const Image& edid);
    // Header, extension flag and checksums, in that order.
    static bool IsEdidValid(const Image& edid);
    static uint8_t CalculateCheckSum(const Image& edid, uint64_t start, uint64_t end);
    static bool IsFileExtensionBin(const std::string& fileName);

    static std::string GetManufacturerName(const Image& edid);
    static std::string GetProductCode(const Image& edid);
    static std::string GetNativeFormat(const Image& edid);
    static std::string GetAudioInfo(const Image& edid);
    static std::string GetProductName(const Image& edid);
    static std::string GetHdrSupport(const Image& edid);
    static EdidInfo_t GetInfoFromEdid(const Image& edid);

    EdidController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, Lt8668sxControlHal& rx,
                   Lt9611uxcControlHal& tx);
    ~EdidController() override;
    EdidController(const EdidController&) = delete;
    EdidController& operator=(const EdidController&) = delete;

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    // Follows `hdmioutputHpdFlag` ".1" and `uploadProcessFile` of the row.
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    void HandleApplyEdid(const TRM::COid& row);
    void HandleDeleteEdid(const TRM::COid& row);
    void RestoreDefaultEdid();
    // The upload row's file (or the one the change named) into the upload
    // group. True when the upload group holds the EDID of that name
    // afterwards for the caller to apply: taken now, or, for a remote
    // fetch, there already.
    bool CheckFile(bool remote, const std::string& path, const std::string& name);
    void UpdateDownStreamEdid();
    // Takes the remote path of the operation and starts its fetch.
    void HandleRemoteEdid(const TRM::COpS& op);

    // The worker of the chip writes (tests wait for it).
    ZQ::CSchedule& GetChipSchedule() { return m_ChipSchedule; }

    // Bounds of one remote fetch.
    static constexpr size_t MAX_ALTERNATIVES = 8;
    static constexpr unsigned MAX_DOWNLOADS = 8;       // running at once
    static constexpr uint64_t MAX_DOWNLOAD_SIZE = 4096; // bytes

    // The row instance of a group's file.
    TRM::COid RowOf(EdidGroup_e group, const std::string& name) const;

private:
    // One remote download; done is shared by the downloads of one request
    // and guarded by the job mutex.
    struct FtpThreadArgs {
        std::string url;
        std::string localPath;
        std::string fileName;
        std::shared_ptr<bool> done;
    };
    struct Download {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void ApplyRemoteEdid(const std::string& remotePath);
    bool LaunchDownload(const FtpThreadArgs& args);
    void GetFtpFile(const FtpThreadArgs& args);
    void ProcessRemoteFile(const FtpThreadArgs& args, const std::string& file);
    void AddEdid(EdidGroup_e group, const std::string& name, const EdidInfo_t& info);
    void RemoveEdid(EdidGroup_e group, const std::string& name);
    void SaveEdidFile(const Image& edid, const std::string& name);
    bool ValidateEdidFile(const std::string& path, const std::string& name, bool remote);
    // Whether the upload group takes one more EDID of size bytes within its
    // bounds (zq/ServiceBounds.h); the files and bytes it holds now.
    bool UploadGroupHasRoom(size_t size, size_t& files, uint64_t& bytes) const;
    void ProcessEdidFile(const std::string& directory, const std::function<void(const std::string&)>& action);
    void CleanCopyEdidPath();
    void InitializeEdidList();
    void StartUp();
    void ApplyLocked(const TRM::COid& row);
    void RestoreLocked();
    // Tasks of the chip worker.
    void Post(void (EdidController::*task)());
    void PostRow(void (EdidController::*task)(const TRM::COid&), const TRM::COid& row);
    void PostChip(const ZQ::CSchedule::Task& task);
    void Write(const std::string& label, const TRM::COid& inst, const std::string& value, bool notify = true);
    std::string Read(const std::string& label, const TRM::COid& inst) const;
    void WriteState(EdidHandleEventState_e state);
    void SetUploadStatus(uint32_t status);
    void MarkUpdated();
    static std::string FilePath(EdidGroup_e group, const std::string& name);
    static Image ReadImage(const std::string& path);

    using Op = void (EdidController::*)(const TRM::COid&);
    std::map<std::string, Op> m_Ops;
    log4cpp::Category& m_Logger;
    const TRM::COid m_Oid;
    const TRM::COid m_UploadRow;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    Lt8668sxControlHal& m_Rx;
    Lt9611uxcControlHal& m_Tx;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    ZQ::CSchedule m_ChipSchedule;
    TRM::CDbThread m_ChipThread;
    std::mutex m_ChipLock;   // every write of the chip's EDID
    std::mutex m_UploadLock; // the checks of uploaded and fetched files
    std::mutex m_JobMutex;   // the downloads and the done flags of requests
    std::vector<Download> m_Downloads;
    std::atomic<bool> m_Stopping{false};
    std::mutex m_CopyLock;   // the downstream cache and the copy name
    Image m_DownstreamCache;
    std::string m_CopyName;
    ZQ::CEventSet m_Events;
};
