/*
 * Holds a picture's shared format information, its timestamp and up to MAX_CHANNELS planes with
 * their line sizes. The constructor allocates planes as GetPlaneLayout describes them, except for
 * external or hardware pictures, whose planes stay empty until SetChannel fills them.
 */
#include "dlv/Picture.h"

namespace Dlv {

Picture::Picture(std::shared_ptr<const PictureInfo_t> info, const Pcr& pts, bool external)
    : m_Info(std::move(info)), m_Pts(pts)
{
    if (!m_Info || external || m_Info->pixelFormat.hardware)
        return;
    const std::vector<PlaneLayout_t> planes = GetPlaneLayout(*m_Info);
    for (unsigned i = 0; i < planes.size() && i < MAX_CHANNELS; ++i) {
        uint64_t bytes = 0;
        // A plane whose byte count does not fit stays empty, and its line size is not set.
        if (__builtin_mul_overflow(planes[i].lineSize, planes[i].lines, &bytes) || bytes > SIZE_MAX)
            continue;
        m_Channels[i] = ZQ::CSlice<uint8_t>(static_cast<size_t>(bytes));
        m_LineSizes[i] = planes[i].lineSize;
    }
}

// Starts from the copy constructor's result, then replaces the information, the plane data or both
// with separate copies as asked. Empty planes are skipped.
Picture::Picture(const Picture& other, bool copyData, bool copyInfo) : Picture(other)
{
    if (copyInfo && m_Info)
        m_Info = m_Info->Clone();
    if (copyData)
        for (auto& channel : m_Channels)
            if (!channel.IsEmpty())
                channel = ZQ::CSlice<uint8_t>::Copy(channel.Data(), channel.Length());
}

ZQ::CSlice<uint8_t> Picture::GetChannel(unsigned index) const
{
    return index < MAX_CHANNELS ? m_Channels[index] : ZQ::CSlice<uint8_t>();
}

uint64_t Picture::GetLineSize(unsigned index) const
{
    return index < MAX_CHANNELS ? m_LineSizes[index] : 0;
}

void Picture::SetChannel(unsigned index, const ZQ::CSlice<uint8_t>& data, uint64_t lineSize)
{
    if (index >= MAX_CHANNELS)
        return;
    m_Channels[index] = data;
    m_LineSizes[index] = lineSize;
}

} // namespace Dlv
