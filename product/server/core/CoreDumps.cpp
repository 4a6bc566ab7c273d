/*
 * Reduces the regular files of a directory to one in a single pass over its listing. Prune skips
 * other entries, ranks each file by DumpNumber and deletes the loser of each comparison at once,
 * remembering only the current winner.
 */
#include "core/CoreDumps.h"

#include "sys/Root.h"
#include "trm/Convert.h"
#include "zq/Directory.h"
#include "zq/Fs.h"

#include <sys/stat.h>

namespace CoreDumps {

const char* const CORE_DUMP_DIR = "/mnt/media/.coredump/";

uint64_t DumpNumber(const std::string& name)
{
    // For example "core-app-1700.gz" becomes "1700.gz", then "1700", and yields 1700. Without a
    // dash the whole name up to its last dot is converted.
    std::string text = name;
    const size_t dash = text.rfind('-');
    if (dash != std::string::npos)
        text = text.substr(dash + 1);
    const size_t dot = text.rfind('.');
    if (dot != std::string::npos)
        text = text.substr(0, dot);
    return TRM::TextToNumber<uint64_t>(text, 0);
}

namespace {

// Only plain files are candidates: the listing hands out links to regular
// files too, and a link is left alone.
bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return lstat(Sys::Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void Prune(const std::string& dir)
{
    ZQ::CDirectory listing;
    if (!listing.Open(dir))
        return;
    std::string base = dir;
    if (!base.empty() && base.back() != '/')
        base += '/';

    uint64_t largest = 0;
    std::string kept;
    for (std::string name = listing.GetNextFile(); !name.empty(); name = listing.GetNextFile()) {
        if (!IsRegularFile(base + name))
            continue;
        const uint64_t number = DumpNumber(name);
        // Being strict, the test lets a later file with an equal number win, and a first file
        // numbered 0 is kept too. Numbers 5, 3, 9 delete 3 at once and 5 when 9 arrives.
        if (largest > number) {
            ZQ::CFs::DelFile(base + name);
            continue;
        }
        if (!kept.empty())
            ZQ::CFs::DelFile(base + kept);
        kept = name;
        largest = number;
    }
    listing.Close();
}

} // namespace CoreDumps
