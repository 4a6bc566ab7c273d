/*
 * Writes 32-bit PCM samples into a WAV file of limited length and keeps the header's sizes in step
 * with them. Append has Start write a fresh header when the format changes, the limit would be
 * passed or no file is open. It then stores the samples and patches the sizes. Both the write
 * position and the sizes come from m_Frames.
 */
#include "simboard/WavFile.h"

#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <filesystem>
#include <utility>
#include <vector>

namespace SimBoard {

namespace {

constexpr size_t HEADER = 44;
constexpr unsigned BYTES = 4;

void Put16(uint8_t* at, unsigned v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* at, uint32_t v)
{
    Put16(at, v & 0xffff);
    Put16(at + 2, v >> 16);
}

} // namespace

WavFile::WavFile(std::string path) : m_Path(std::move(path)) {}

bool WavFile::Start(unsigned channels, unsigned rate)
{
    m_Channels = channels;
    m_Rate = rate;
    m_Frames = 0;
    m_File.Close();
    ZQ::CFs::MkDir(std::filesystem::path(m_Path).parent_path().string());
    if (!m_File.Open(m_Path, ZQ::CFile::MODE_WRITE_CREATE)) {
        if (!m_Failed)
            log4cpp::Category::getInstance("qrl.simboard.audio").error("cannot write %s", m_Path.c_str());
        m_Failed = true;
        return false;
    }
    uint8_t h[HEADER] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    Put32(h + 16, 16);
    Put16(h + 20, 1); // PCM
    Put16(h + 22, channels);
    Put32(h + 24, rate);
    // Bytes per second: 2 channels at 48000 give 384000, and the frame size below is 8.
    Put32(h + 28, rate * channels * BYTES);
    Put16(h + 32, channels * BYTES);
    Put16(h + 34, BYTES * 8);
    h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
    // With no samples yet the RIFF size is 36; the data size at offset 40 stays zero from the
    // initialiser.
    Put32(h + 4, HEADER - 8);
    return m_File.Write(h, HEADER) == static_cast<long>(HEADER);
}

void WavFile::Append(const int32_t* samples, size_t frames, unsigned channels, unsigned rate)
{
    if (channels == 0 || frames == 0)
        return;
    const bool full = m_Frames + frames > uint64_t{MAX_SECONDS} * rate;
    if ((channels != m_Channels || rate != m_Rate || full || !m_File.IsOpen()) && !Start(channels, rate))
        return;
    std::vector<uint8_t> data(frames * channels * BYTES);
    for (size_t i = 0; i < frames * channels; ++i)
        Put32(data.data() + i * BYTES, static_cast<uint32_t>(samples[i]));
    m_File.Seek(static_cast<int64_t>(HEADER + m_Frames * channels * BYTES));
    // A failed write leaves m_Frames and the sizes as they were, so the next block goes to the
    // same place.
    if (m_File.Write(data.data(), data.size()) != static_cast<long>(data.size()))
        return;
    m_Frames += frames;
    const uint64_t bytes = m_Frames * channels * BYTES;
    uint8_t size[4];
    Put32(size, static_cast<uint32_t>(bytes + HEADER - 8));
    m_File.Seek(4);
    m_File.Write(size, 4);
    Put32(size, static_cast<uint32_t>(bytes));
    m_File.Seek(40);
    m_File.Write(size, 4);
}

} // namespace SimBoard
