/*
 * Keeps version records in the order they were added and lists them as an array of objects, with
 * m_Lock guarding both paths.
 */
#include "trm/Versions.h"

namespace TRM {

bool CVersions::AddVersion(const std::string& key, const std::string& name, const std::string& version,
                           const std::string& text)
{
    // Held over search and insertion, so two threads cannot both add the same key. A repeated key
    // keeps its first record.
    std::lock_guard<std::mutex> g(m_Lock);
    for (const auto& r : m_Records)
        if (r.key == key)
            return false;
    m_Records.push_back(Record_t{key, name, version, text});
    return true;
}

CParam CVersions::GetVersions() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    CParam list(CParam::TYPE_ARRAY);
    for (const auto& r : m_Records) {
        CParam item;
        item["key"] = r.key;
        item["name"] = r.name;
        item["version"] = r.version;
        item["text"] = r.text;
        list.Append(item);
    }
    return list;
}

} // namespace TRM
