/*
 * Appends raw data to a dump file while a switch file exists, up to a size limit.
 */
#include "audio/AudioDumpFile.h"

#include "zq/Fs.h"

AudioDumpFile::AudioDumpFile(const std::string& switchPath, uint64_t maxBytes)
    : m_Switch(switchPath), m_MaxBytes(maxBytes)
{
}

void AudioDumpFile::Write(const std::string& path, const void* data, size_t size)
{
    if (size == 0 || !ZQ::CFs::FsNodeExists(m_Switch))
        return;
    if (!ZQ::CFs::FsNodeExists(path)) {
        auto file = std::make_shared<ZQ::CFile>();
        file->Open(path, ZQ::CFile::MODE_APPEND);
        m_File = file;
    }
    // The size is checked before writing, so the last block may pass the limit.
    if (m_File && m_File->IsOpen() && m_File->GetSize() <= static_cast<int64_t>(m_MaxBytes))
        m_File->Write(data, size);
}
