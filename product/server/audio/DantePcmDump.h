#pragma once
// The debug dump of the PCM a Dante component moves: while the switch file
// "/dev/shm/dante_write_pcm" exists, every block is appended (4 bytes a
// sample, in memory order) to the component's dump file, which is created
// when it does not exist (replacing the one held before), so deleting it
// starts a new dump. A dump file that exists when none is held is left
// alone, and the held one stops growing once it is above 100 MiB. Failures
// only stop the dump.
//
// Used by one thread at a time (the bridge's); paths are board paths.

#include "zq/File.h"
#include "zq/Slice.h"

#include <cstdint>
#include <memory>
#include <string>

class DantePcmDump {
public:
    static constexpr const char* SWITCH_FILE = "/dev/shm/dante_write_pcm";
    static constexpr int64_t MAX_SIZE = 104857600;

    explicit DantePcmDump(const std::string& path) : m_Path(path) {}

    void Write(const ZQ::CSlice<int>& samples);
    // Drops the held file.
    void Close() { m_File.reset(); }

private:
    const std::string m_Path;
    std::shared_ptr<ZQ::CFile> m_File;
};
