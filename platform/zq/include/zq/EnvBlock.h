#pragma once
// A block of "key=value" lines (blank lines and lines starting with '#' are
// ignored; white space around keys and values is trimmed; a value in double
// or single quotes loses the quotes).

#include <map>
#include <string>

namespace ZQ {

class CEnvBlock {
public:
    CEnvBlock() = default;
    // Reads the block from a file (a board path); false when unreadable.
    bool LoadFile(const std::string& path);
    // Reads the block from text.
    void LoadText(const std::string& text);
    std::string GetValue(const std::string& key, const std::string& def = "") const;
    bool HasKey(const std::string& key) const;

private:
    std::map<std::string, std::string> m_Values;
};

} // namespace ZQ
