/*
 * Lists a directory one name per call, either regular files only or every entry but "." and "..".
 * Both ways of reading advance the same stream, so mixing them skips names. An empty string means
 * the end, or that no directory is open.
 */
#include "zq/Directory.h"

#include "sys/Root.h"

#include <dirent.h>
#include <sys/stat.h>

namespace ZQ {

namespace {
bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}
} // namespace

CDirectory::~CDirectory()
{
    Close();
}

bool CDirectory::Open(const std::string& path)
{
    Close();
    const std::string host = Sys::Path(path);
    m_Dir = ::opendir(host.c_str());
    if (!m_Dir)
        return false;
    // Kept as the host path, because GetNextFile builds the paths it passes to stat from it.
    m_Path = host;
    return true;
}

std::string CDirectory::GetNextFile()
{
    if (!m_Dir)
        return "";
    while (const dirent* e = ::readdir(m_Dir)) {
        if (IsDotOrDotDot(e->d_name))
            continue;
        // The type in the entry saves a stat call for plain files.
        if (e->d_type == DT_REG)
            return e->d_name;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            // The file system does not tell, or a link: look at what it is
            // (a link to a regular file counts as one).
            struct stat st {};
            const std::string full = m_Path + "/" + e->d_name;
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return e->d_name;
        }
    }
    return "";
}

std::string CDirectory::GetNextEntry()
{
    if (!m_Dir)
        return "";
    while (const dirent* e = ::readdir(m_Dir)) {
        if (!IsDotOrDotDot(e->d_name))
            return e->d_name;
    }
    return "";
}

void CDirectory::Close()
{
    if (m_Dir)
        ::closedir(m_Dir);
    m_Dir = nullptr;
    m_Path.clear();
}

} // namespace ZQ
