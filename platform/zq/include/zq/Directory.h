#pragma once
// Listing of one directory, in the order the system gives the entries.
// Paths are board paths, resolved under the system root.

#include <string>

struct __dirstream;

namespace ZQ {

class CDirectory {
public:
    CDirectory() = default;
    ~CDirectory();
    CDirectory(const CDirectory&) = delete;
    CDirectory& operator=(const CDirectory&) = delete;

    bool Open(const std::string& path);
    // The next regular file's name (directories, links to directories, "." and
    // ".." are skipped); "" at the end.
    std::string GetNextFile();
    // The next entry of any kind, "." and ".." excluded; "" at the end.
    std::string GetNextEntry();
    void Close();

private:
    __dirstream* m_Dir = nullptr;
    std::string m_Path;
};

} // namespace ZQ
