// Framework files: JSON documents read from and written to board paths.

#include "trm/Param.h"

#include "sys/Root.h"
#include "zq/Fs.h"

#include <fstream>
#include <sstream>

namespace TRM {

bool CParam::DeserializeFile(const std::string& path)
{
    std::ifstream in(Sys::Path(path), std::ios::binary);
    if (!in) {
        *this = CParam();
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Deserialize(text.str());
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
    if (doc.IsObject() && doc.Length() == 1 && doc.HasMember("Body"))
        m_Body = doc["Body"];
    else
        m_Body = doc;
}

} // namespace TRM
