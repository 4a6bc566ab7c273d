// File and text helpers. Paths are board paths, resolved under the system root.

#include "common/CommonInterface.h"

#include "sys/Root.h"
#include "zq/Directory.h"
#include "zq/File.h"

#include <cstring>
#include <unistd.h>

std::string CommonInterface::GetSoftLinkFileName(const std::string& path)
{
    char buffer[1024];
    const ssize_t n = ::readlink(Sys::Path(path).c_str(), buffer, sizeof(buffer));
    // A content that fills the buffer may have been cut short.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer))
        return "";
    // readlink writes no terminating zero, so the returned length must bound the string.
    return std::string(buffer, ::strnlen(buffer, static_cast<size_t>(n)));
}

bool CommonInterface::WriteFile(const std::string& path, const std::string& text)
{
    ZQ::CFile file;
    // Opening already empties an existing file, so after a later failure the old content is gone
    // and the file may hold only part of the text.
    if (!file.Open(path, ZQ::CFile::MODE_WRITE_CREATE, 1, true))
        return false;
    if (file.Write(text.data(), text.size()) != static_cast<long>(text.size()))
        return false;
    return file.Flush();
}

std::string CommonInterface::ReplaceString(const std::string& text, const std::string& from, const std::string& to)
{
    std::string result = text;
    if (from.empty())
        return result;
    size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.size(), to);
        // Stepping over the inserted text keeps the loop finite when to contains from: replacing
        // "a" by "aa" would otherwise find a new match for ever.
        pos += to.size();
    }
    return result;
}

std::vector<std::string> CommonInterface::GetDirectoryName(const std::string& dir, const std::string& pattern)
{
    std::vector<std::string> names;
    ZQ::CDirectory directory;
    if (!directory.Open(dir))
        return names;
    // GetNextEntry leaves out "." and "..".
    for (std::string name = directory.GetNextEntry(); !name.empty(); name = directory.GetNextEntry()) {
        // The pattern is plain text matched anywhere in the name, case-sensitively and without
        // wildcards: "eth" matches "veth0" as well. An empty name from GetNextEntry marks the end
        // of the listing.
        if (pattern.empty() || name.find(pattern) != std::string::npos)
            names.push_back(name);
    }
    directory.Close();
    return names;
}
