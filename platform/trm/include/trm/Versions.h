#pragma once
// The server's version records, listed to clients.

#include "trm/Param.h"

#include <mutex>
#include <string>
#include <vector>

namespace TRM {

class CVersions {
public:
    // False when the key exists already (the first record stays).
    bool AddVersion(const std::string& key, const std::string& name, const std::string& version,
                    const std::string& text);
    // [{"key", "name", "version", "text"}] in the order added.
    CParam GetVersions() const;

private:
    struct Record_t {
        std::string key, name, version, text;
    };
    mutable std::mutex m_Lock;
    std::vector<Record_t> m_Records;
};

} // namespace TRM
