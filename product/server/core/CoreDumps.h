#pragma once
// Start-up tidy-up of the core-dump directory: only the newest dump is kept.

#include <cstdint>
#include <string>

namespace CoreDumps {

// The directory where the board keeps its core dumps.
extern const char* const CORE_DUMP_DIR;

// The number a dump's name carries: the text between the last '-' and the
// last '.' after it, read with the value text conversion (0 when none).
uint64_t DumpNumber(const std::string& name);

// Keeps the regular file of the directory (a board path) with the largest
// number; of several with that number the one listed last. Every other
// regular file is deleted; directories and other entries are left alone. A
// directory that cannot be opened is left as it is.
void Prune(const std::string& dir = CORE_DUMP_DIR);

} // namespace CoreDumps
