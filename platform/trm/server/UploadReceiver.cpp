/*
 * Writes one upload at a time to a partial file and moves it to its final name when the last chunk
 * has arrived. Chunk drives the sequence: offset 0 leads to Start, later offsets must match the
 * bytes received so far, and the chunk marked last leads to Finish, which updates the row in the
 * engine. A non-empty m_PartPath means that an unfinished file exists, and Abort relies on this to
 * decide whether there is anything to drop.
 */
#include "UploadReceiver.h"

#include "Base64.h"
#include "Requests.h"
#include "trm/DataEngine.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

namespace TRM {

const char* const CUploadReceiver::UPLOAD_DIR = "/mnt/upload/";
const char* const CUploadReceiver::UNFINISHED_PREFIX = ".part-";
// 512 shifted left by 20 is 536870912 bytes, or 512 MiB.
const uint64_t CUploadReceiver::MAX_FILE_SIZE = 512ULL << 20;

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.server.upload");
}

// Fills the value argument of UpdateVar where the text argument already carries the content.
CParam TextValue()
{
    return CParam(CParam::TYPE_STRING);
}

} // namespace

CUploadReceiver::CUploadReceiver(CServerDataEngine& engine, const std::string& tag, uint64_t maxSize)
    : m_Engine(engine), m_Tag(tag), m_MaxSize(maxSize)
{
}

CUploadReceiver::~CUploadReceiver()
{
    Abort();
}

bool CUploadReceiver::IsPlainName(const std::string& name)
{
    // The name is appended to UPLOAD_DIR unchanged, so it must not lead elsewhere or collide with
    // a partial file: "a.bin" passes, "../a.bin" fails on the slash and ".part-a" on the prefix.
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.compare(0, std::char_traits<char>::length(UNFINISHED_PREFIX), UNFINISHED_PREFIX) != 0;
}

void CUploadReceiver::Abort()
{
    // Makes repeated calls harmless, including the destructor's call after a finished upload.
    if (m_PartPath.empty())
        return;
    m_File.Close();
    ZQ::CFs::DelFile(m_PartPath);
    m_PartPath.clear();
    m_Row.clear();
    m_Name.clear();
    m_Received = 0;
}

CRet CUploadReceiver::Chunk(const std::string& user, const CParam& request)
{
    const std::string row = request["row"].ToString("");
    const std::string name = request["name"].ToString("");
    // A missing offset reads as 0 and therefore starts a new file.
    const uint64_t offset = request["offset"].ToUInt64(0);
    if (offset == 0) {
        // The earlier upload is dropped before the new one is checked, so it is lost even if Start
        // then refuses.
        Abort();
        CRet started = Start(user, row, name);
        if (!started)
            return started;
    } else if (m_PartPath.empty() || row != m_Row || name != m_Name || offset != m_Received) {
        // Worked out before Abort, which clears the fields it reads. After a first chunk of 4096
        // bytes the next offset must be 4096; any other non-zero offset drops the file, and the
        // client has to begin again at 0.
        const uint64_t expected = (row == m_Row && name == m_Name) ? m_Received : 0;
        Abort();
        return CRet::Fail("upload chunk at offset %llu does not continue the upload (expected offset %llu)",
                          static_cast<unsigned long long>(offset), static_cast<unsigned long long>(expected));
    }

    std::string data;
    if (!Base64::Decode(request["data"].ToString(""), data)) {
        Abort();
        return CRet::Fail("upload chunk data is not base64");
    }
    // Subtracting avoids an overflowing sum, and cannot go below zero because m_Received never
    // passes m_MaxSize. With a limit of 100 and 90 received, 10 more bytes fit and 11 are refused.
    if (data.size() > m_MaxSize - m_Received) {
        Abort();
        return CRet::Fail("the uploaded file is larger than %llu bytes", static_cast<unsigned long long>(m_MaxSize));
    }
    if (!data.empty() && m_File.Write(data.data(), data.size()) != static_cast<long>(data.size())) {
        Abort();
        return CRet::Fail("cannot write the uploaded file");
    }
    m_Received += data.size();

    if (!request["last"].ToBool(false)) {
        CParam progress;
        progress["received"] = CParam(static_cast<int64_t>(m_Received));
        return CRet::Ok(progress);
    }
    return Finish(user);
}

CRet CUploadReceiver::Start(const std::string& user, const std::string& row, const std::string& name)
{
    if (!IsPlainName(name))
        return CRet::Fail("invalid upload file name '%s': one plain file name is needed", name.c_str());
    const COid rowInst(row);
    if (rowInst.IsEmpty())
        return CRet::Fail("invalid upload row: %s", Requests::InstanceRefusal(row).c_str());
    // Every row of the upload list has a processing flag; no flag, no row.
    if (!m_Engine.GetVar(user, "uploadProcessFile", rowInst))
        return CRet::Fail("no upload row %s", rowInst.OidStr().c_str());
    if (!ZQ::CFs::MkDir(UPLOAD_DIR))
        return CRet::Fail("cannot create the upload directory");
    m_PartPath = std::string(UPLOAD_DIR) + UNFINISHED_PREFIX + m_Tag;
    if (!m_File.Open(m_PartPath, ZQ::CFile::MODE_WRITE_TRUNCATE)) {
        // Without a path the receiver counts as idle, so later chunks are refused and Abort does
        // nothing.
        m_PartPath.clear();
        return CRet::Fail("cannot create the uploaded file");
    }
    // Later chunks are compared with this OidStr form of the row, not with the text the first
    // chunk sent.
    m_Row = rowInst.OidStr();
    m_Name = name;
    m_Received = 0;
    return CRet::Ok();
}

CRet CUploadReceiver::Finish(const std::string& user)
{
    m_File.Close();
    const std::string path = std::string(UPLOAD_DIR) + m_Name;
    if (!ZQ::CFs::MoveFile(m_PartPath, path)) {
        Abort();
        return CRet::Fail("cannot store the uploaded file");
    }
    // The partial file no longer exists under this path; clearing it keeps a later Abort from
    // trying to delete it. Abort will then return early, which is why the other fields are reset
    // separately below.
    m_PartPath.clear();
    const COid row(m_Row);
    const uint64_t size = m_Received;
    Log().info("stored upload %s (%llu bytes) for row %s", path.c_str(), static_cast<unsigned long long>(size),
               m_Row.c_str());

    // Path and name are written before the flag, so an owner reacting to the flag finds them on
    // the row.
    m_Engine.UpdateVar("uploadFilePath", row, path, false, TextValue(), true);
    m_Engine.UpdateVar("uploadFileName", row, m_Name, false, TextValue(), true);
    // The owner acts when the flag becomes 1; a flag still at 1 from an
    // earlier file is put back quietly first so that this file is seen too.
    if (m_Engine.GetVar(user, "uploadProcessFile", row).GetValue().ToString("") == "1")
        m_Engine.UpdateVar("uploadProcessFile", row, "0", false, TextValue(), false);
    CParam file;
    file["path"] = path;
    file["name"] = m_Name;
    m_Engine.UpdateVar("uploadProcessFile", row, "1", false, file, true);

    m_Row.clear();
    m_Name.clear();
    m_Received = 0;
    CParam result;
    result["path"] = path;
    result["size"] = CParam(static_cast<int64_t>(size));
    return CRet::Ok(result);
}

} // namespace TRM
