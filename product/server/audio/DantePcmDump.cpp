/*
 * Appends sample blocks to a dump file while a switch file exists, which it looks for again at
 * each non-empty block.
 */
#include "audio/DantePcmDump.h"

#include "zq/Fs.h"

void DantePcmDump::Write(const ZQ::CSlice<int>& samples)
{
    if (samples.IsEmpty() || !ZQ::CFs::FsNodeExists(SWITCH_FILE))
        return;
    if (!ZQ::CFs::FsNodeExists(m_Path)) {
        auto file = std::make_shared<ZQ::CFile>();
        file->Open(m_Path, ZQ::CFile::MODE_APPEND);
        m_File = file;
    }
    // The size is tested before the write, so the last block may carry the file past the limit.
    if (!m_File || !m_File->IsOpen() || m_File->GetSize() > MAX_SIZE)
        return;
    m_File->Write(samples.Data(), samples.Length() * sizeof(int));
}
