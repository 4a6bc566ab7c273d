#pragma once
// Receives one file at a time for a client connection, in chunks, into the
// upload directory "/mnt/upload/", and then hands it to the component that
// owns the `Upload` row: `uploadFilePath`, `uploadFileName`, then
// `uploadProcessFile` = 1 are written on the row. The change of
// `uploadProcessFile` carries the file as its value ({"path", "name"}): by
// the time the owner handles it, the row may name the connection's next
// file already.

#include "trm/Param.h"
#include "trm/Ret.h"
#include "zq/File.h"

#include <cstdint>
#include <string>

namespace TRM {

class CServerDataEngine;

class CUploadReceiver {
public:
    static const char* const UPLOAD_DIR;
    // Unfinished files of the upload directory begin with this; no stored
    // name does.
    static const char* const UNFINISHED_PREFIX;
    static const uint64_t MAX_FILE_SIZE;

    // tag: makes the connection's partial file name unique; maxSize: the
    // largest file taken.
    CUploadReceiver(CServerDataEngine& engine, const std::string& tag, uint64_t maxSize = MAX_FILE_SIZE);
    ~CUploadReceiver();
    CUploadReceiver(const CUploadReceiver&) = delete;
    CUploadReceiver& operator=(const CUploadReceiver&) = delete;

    // One chunk: {"row", "name", "offset", "data" (base64), "last"}. The
    // chunk at offset 0 starts a file (dropping an unfinished one); later
    // chunks continue it at the offset received so far. The last chunk's
    // answer is {"path", "size"}.
    CRet Chunk(const std::string& user, const CParam& request);
    // Drops an unfinished file.
    void Abort();

    // A stored file name is one plain name: not empty, not "." or "..", no
    // '/' and no NUL, not beginning with UNFINISHED_PREFIX.
    static bool IsPlainName(const std::string& name);

private:
    CRet Start(const std::string& user, const std::string& row, const std::string& name);
    CRet Finish(const std::string& user);

    CServerDataEngine& m_Engine;
    std::string m_Tag;
    uint64_t m_MaxSize;
    ZQ::CFile m_File;
    std::string m_Row;
    std::string m_Name;
    std::string m_PartPath;
    uint64_t m_Received = 0;
};

} // namespace TRM
