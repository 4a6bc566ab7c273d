#pragma once
// A WAV file that grows while it is written: PCM, signed 32-bit
// little-endian samples, the channels of a frame interleaved; the sizes in
// its header are brought up to date after every append, so that the file is
// a whole WAV file at any moment. So that a unit that plays for days does
// not fill its disk, a file that holds MAX_SECONDS of sound starts afresh
// with the next append. The path is resolved below the system root. Not
// thread-safe.

#include "zq/File.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace SimBoard {

class WavFile {
public:
    static constexpr unsigned MAX_SECONDS = 60;

    explicit WavFile(std::string path);
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Appends frames of channels samples at rate Hz; a change of channels
    // or rate, or a full file, starts the file afresh.
    void Append(const int32_t* samples, size_t frames, unsigned channels, unsigned rate);
    // Frames written since the file was last started.
    uint64_t Frames() const { return m_Frames; }

private:
    bool Start(unsigned channels, unsigned rate);

    const std::string m_Path;
    ZQ::CFile m_File;
    unsigned m_Channels = 0;
    unsigned m_Rate = 0;
    uint64_t m_Frames = 0;
    bool m_Failed = false; // logged once
};

} // namespace SimBoard
