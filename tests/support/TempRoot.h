#pragma once
// A private system root for one test: a fresh temporary directory that the
// path resolver maps every board path into; removed again at the end.

#include <string>

namespace TestSupport {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Dir() const { return m_Dir; }
    // The host path of a board path.
    std::string Host(const std::string& boardPath) const;

    // Writes a file (parents created) at a board path.
    void Write(const std::string& boardPath, const std::string& content) const;
    // Reads a whole file at a board path; "" when missing.
    std::string Read(const std::string& boardPath) const;
    bool Exists(const std::string& boardPath) const;

private:
    std::string m_Dir;
};

} // namespace TestSupport
