#pragma once
// A debugging dump of an audio stage: while a switch file exists, what the
// stage passes is appended to a dump file, up to a size limit. A dump file
// that has been deleted starts a new one at the next write; a file above the
// limit takes nothing more until it is removed. Paths are board paths
// (below the system root). Used by one thread at a time.

#include "zq/File.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class AudioDumpFile {
public:
    AudioDumpFile(const std::string& switchPath, uint64_t maxBytes);

    // Appends the bytes to the file at path, when the switch exists.
    void Write(const std::string& path, const void* data, size_t size);

private:
    const std::string m_Switch;
    const uint64_t m_MaxBytes;
    std::shared_ptr<ZQ::CFile> m_File;
};
