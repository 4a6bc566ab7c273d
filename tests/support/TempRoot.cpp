#include "TempRoot.h"

#include "sys/Root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace TestSupport {

TempRoot::TempRoot()
{
    std::string pattern = (fs::temp_directory_path() / "qrl-root-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    m_Dir = made;
    Sys::Root::Set(m_Dir);
}

TempRoot::~TempRoot()
{
    // Only the root this one set is taken back: a fixture replacing its
    // server makes the new server (and its root) first, and that root must
    // stay, or the new server would read and write the machine's own files.
    if (Sys::Root::Get() == m_Dir)
        Sys::Root::Set("");
    std::error_code ec;
    fs::remove_all(m_Dir, ec);
}

std::string TempRoot::Host(const std::string& boardPath) const
{
    return m_Dir + boardPath;
}

void TempRoot::Write(const std::string& boardPath, const std::string& content) const
{
    fs::path p = Host(boardPath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempRoot::Read(const std::string& boardPath) const
{
    std::ifstream in(Host(boardPath), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempRoot::Exists(const std::string& boardPath) const
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(Host(boardPath), ec));
}

} // namespace TestSupport
