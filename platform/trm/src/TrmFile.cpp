// Framework files: JSON documents read from and written to board paths.

#include "trm/Param.h"

#include "zq/File.h"
#include "zq/Fs.h"

namespace TRM {

bool CParam::DeserializeFile(const std::string& path)
{
    ZQ::CFile file;
    std::string text;
    // A file that cannot be opened or read resets the object to a default CParam, so no earlier
    // content survives the failure.
    if (!file.Open(path, ZQ::CFile::MODE_READ) || !file.ReadAll(text)) {
        *this = CParam();
        return false;
    }
    return Deserialize(text);
}

bool CParam::SerializeToFile(const std::string& path) const
{
    return ZQ::CFs::ReplaceFile(path, Serialize(true) + "\n");
}

CTrmFile::CTrmFile(const std::string& path)
{
    CParam doc;
    m_Loaded = doc.DeserializeFile(path);
    if (!m_Loaded)
        return;
    // An object whose sole member is Body is unwrapped; {"Body":1,"x":2} has two members and is
    // kept whole.
    if (doc.IsObject() && doc.Length() == 1 && doc.HasMember("Body"))
        m_Body = doc["Body"];
    else
        m_Body = doc;
}

} // namespace TRM
