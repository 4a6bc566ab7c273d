// SDP files uploaded for the receive streams of IP group 1.

#include "endpoints/SdpInputController.h"

#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "update/ImageUpdate.h"
#include "zq/File.h"
#include "zq/Fs.h"
#include "zq/IpAddress.h"

#include <log4cpp/Category.hh>

namespace {

const char* const UPLOAD_LIST = "Upload";
const char* const PROCESS_FILE_LABEL = "uploadProcessFile";

// A port text as the parser gives it: plain decimal, 1-65535.
bool IsUsablePort(const std::string& text)
{
    // Converting back and comparing accepts one spelling per port: "5004" passes, while "05004" is
    // refused because a number prints without its leading zero.
    const uint32_t port = TRM::TextToNumber<uint32_t>(text);
    return port >= 1 && port <= 65535 && TRM::NumberToText(port) == text;
}

} // namespace

SdpInputController::SdpInputController(TRM::CTrmServer& server)
    : m_DataEngine(server.GetDataEngine())
    , m_VideoRow(TRM::COid::Str2Oid("VideoSdp", false))
    , m_AudioRow(TRM::COid::Str2Oid("AudioSdp", false))
    , m_Logger(log4cpp::Category::getInstance("qrl.sdpinputcontroller"))
{
    // Both rows are inserted before their subscriptions, and each subscription is narrowed to its
    // own row.
    m_DataEngine.InsertRow(UPLOAD_LIST, TRM::COid(0), m_VideoRow);
    m_DataEngine.InsertRow(UPLOAD_LIST, TRM::COid(0), m_AudioRow);
    m_DataEngine.Subscribe(PROCESS_FILE_LABEL, this, m_VideoRow.OidStr());
    m_DataEngine.Subscribe(PROCESS_FILE_LABEL, this, m_AudioRow.OidStr());
}

SdpInputController::~SdpInputController()
{
    // Label, sink and row match the constructor's subscriptions, so the engine is left with no
    // pointer to this object.
    m_DataEngine.Unsubscribe(PROCESS_FILE_LABEL, this, m_VideoRow.OidStr());
    m_DataEngine.Unsubscribe(PROCESS_FILE_LABEL, this, m_AudioRow.OidStr());
}

void SdpInputController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                     const std::string& newVal, const TRM::CParam& value)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
    // Only the value "1" starts processing; other writes to the variable are ignored.
    if (label != PROCESS_FILE_LABEL || newVal != "1")
        return;
    // The upload names its file with the change; the row may already name
    // the next one.
    const std::string path = value.IsObject() && value.HasMember("path")
                                 ? value["path"].ToString("")
                                 : m_DataEngine.GetVar(DB_AUTH_USER, "uploadFilePath", inst).GetValue().ToString("");
    uint32_t status;
    // The row decides the kind, not the file: an SDP text with video and audio uploaded to the
    // video row changes video input rows only.
    if (inst == m_VideoRow)
        status = ApplyVideoInfo(path);
    else if (inst == m_AudioRow)
        status = ApplyAudioInfo(path);
    else
        return;
    // Only a file of the upload directory is ever deleted.
    if (!path.empty() && CImageUpdate::IsUploadDirFile(path))
        ZQ::CFs::DelFile(path);
    // Published last, so a client that sees the status finds the rows written and the upload
    // already handled.
    m_DataEngine.UpdateVar("uploadFileStatus", inst, TRM::NumberToText(status), false,
                           TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// FILE_STATUS_VALID means here only that the text was read and handed to the model. Whether it
// describes a stream is decided in ApplyInfo by counting the records.
uint32_t SdpInputController::ParseSdpFile(const std::string& path, Dlv::Sdp& model)
{
    if (path.empty()) {
        m_Logger.error("File path is empty");
        return TRM::CTrmServer::FILE_STATUS_NO_PATH;
    }
    ZQ::CFile file;
    // The directory test comes first and short-circuits, so a path outside the upload directory is
    // not opened at all.
    if (!CImageUpdate::IsUploadDirFile(path) || !file.Open(path, ZQ::CFile::MODE_READ)) {
        m_Logger.error("File %s is not valid", path.c_str());
        return TRM::CTrmServer::FILE_STATUS_OPEN_FAILED;
    }
    // The limit is tested on the size and passed to the read as well, since the file can grow
    // between the two calls. A file of 4096 bytes passes the size test; one of 4097 is refused.
    std::string text;
    // At most one byte more than a file may have is read.
    if (file.GetSize() > MAX_FILE_SIZE || !file.ReadAll(text, MAX_FILE_SIZE)) {
        m_Logger.error("File size %ld is more than %ld", long(file.GetSize()), MAX_FILE_SIZE);
        return TRM::CTrmServer::FILE_STATUS_INVALID;
    }
    // The model's own verdict is not needed: a text it cannot parse gives
    // no record.
    model.Parse(text);
    return TRM::CTrmServer::FILE_STATUS_VALID;
}

// Works for both record types because it uses only the path index, destination and port they
// share. Operations are collected first and executed together at the end.
template <typename Info>
unsigned SdpInputController::ApplyRecords(const std::vector<Info>& records, uint32_t type)
{
    TRM::CTxnS txn(DB_AUTH_USER);
    unsigned usable = 0;
    for (const Info& record : records) {
        // The index counts from 0 and there are two paths, so a third description of the kind is
        // passed over without an error.
        if (record.pathIndex > 1)
            continue;
        // A bad record drops only itself: if path 1 is usable and path 2 has port "0", path 1 is
        // written, path 2's row gets no operation and the upload still counts as valid.
        ZQ::CIpAddress destination;
        if (!destination.Parse(record.destination) || !IsUsablePort(record.port)) {
            m_Logger.error("%s(): path %lu: '%s' port '%s' is no usable destination", "ApplySdpInfo",
                           record.pathIndex + 1, record.destination.c_str(), record.port.c_str());
            continue;
        }
        // For path index 1 and a type t, the row becomes ".1.2.t.1".
        TRM::COid row(1);
        row.Append(uint32_t(record.pathIndex + 1)).Append(type).Append(1);
        txn.AddOp(TRM::COp("ipmxinputIpAddress", row, destination.GetIp(false)));
        txn.AddOp(TRM::COp("ipmxinputPort", row, record.port));
        ++usable;
    }
    // Leaves before an empty transaction would be executed.
    if (usable == 0)
        return 0;
    // One transaction: the IPMX input applies the rows when it commits.
    const TRM::CRet ret = m_DataEngine.ExecuteTransaction(txn);
    // A refused transaction counts as nothing written, so the client is told the file is invalid
    // instead of seeing a success.
    if (!ret) {
        m_Logger.error("%s(): the input rows were not taken: %s", "ApplySdpInfo", ret.GetMessage().c_str());
        return 0;
    }
    return usable;
}

uint32_t SdpInputController::ApplyVideoInfo(const std::string& path)
{
    return ApplyInfo(path, IpmxCommon::IPMX_TYPE_VIDEO);
}

uint32_t SdpInputController::ApplyAudioInfo(const std::string& path)
{
    return ApplyInfo(path, IpmxCommon::IPMX_TYPE_AUDIO);
}

// Shared by both kinds. A failure to read keeps the parser's own code, while a text without
// records and one with only unusable records both give FILE_STATUS_INVALID and differ in the log
// alone.
uint32_t SdpInputController::ApplyInfo(const std::string& path, uint32_t type)
{
    const char* const kind = type == IpmxCommon::IPMX_TYPE_VIDEO ? "video" : "audio";
    Dlv::Sdp model;
    const uint32_t parsed = ParseSdpFile(path, model);
    if (parsed != TRM::CTrmServer::FILE_STATUS_VALID) {
        m_Logger.error("Parse %s sdp failed", kind);
        return parsed;
    }
    const size_t found = type == IpmxCommon::IPMX_TYPE_VIDEO ? model.GetVideoInfos().size() : model.GetAudioInfos().size();
    if (found == 0) {
        m_Logger.error("No %s info in sdp", kind);
        return TRM::CTrmServer::FILE_STATUS_INVALID;
    }
    const unsigned written = type == IpmxCommon::IPMX_TYPE_VIDEO ? ApplyRecords(model.GetVideoInfos(), type)
                                                                 : ApplyRecords(model.GetAudioInfos(), type);
    // One written path is enough for success.
    return written > 0 ? TRM::CTrmServer::FILE_STATUS_VALID : TRM::CTrmServer::FILE_STATUS_INVALID;
}
