/*
 * Reads KEY=value lines into a map that the getters look up. Each load replaces the earlier
 * values, but a file that cannot be read leaves them as they were. Blank lines, comments and lines
 * without a key are skipped, and a repeated key keeps its last value.
 */
#include "zq/EnvBlock.h"

#include "zq/File.h"

#include <sstream>

namespace ZQ {

namespace {
std::string Trim(const std::string& s)
{
    const char* space = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(space);
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}
} // namespace

bool CEnvBlock::LoadFile(const std::string& path)
{
    CFile file;
    std::string text;
    if (!file.Open(path, CFile::MODE_READ) || !file.ReadAll(text))
        return false;
    LoadText(text);
    return true;
}

void CEnvBlock::LoadText(const std::string& text)
{
    m_Values.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' separates: A=b=c gives key A and value b=c.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (key.empty())
            continue;
        // Strips one matching pair: "a b" loses its quotes, while a lone quote is kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        m_Values[key] = value;
    }
}

std::string CEnvBlock::GetValue(const std::string& key, const std::string& def) const
{
    const auto it = m_Values.find(key);
    return it == m_Values.end() ? def : it->second;
}

bool CEnvBlock::HasKey(const std::string& key) const
{
    return m_Values.count(key) != 0;
}

} // namespace ZQ
