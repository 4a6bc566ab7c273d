#pragma once
// A picture: its format, its time stamp and up to three channels (planes) of
// bytes with their line sizes. Channels are slices (zq/Slice.h): a picture
// either owns its planes (copies of the picture share them) or views memory
// owned elsewhere, such as a mapped capture buffer.

#include "dlv/Pcr.h"
#include "dlv/PictureInfo.h"
#include "zq/Slice.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Dlv {

class Picture {
public:
    static constexpr unsigned MAX_CHANNELS = 3;

    // An empty picture: no format, no channels, no time stamp.
    Picture() = default;

    // A picture of the format. Unless external is set, its planes are
    // allocated (zero-filled, lines without padding, GetPlaneLayout); an
    // external picture, and a picture whose pixel format has the
    // hardware-layout flag (its planes lie in a hardware unit's buffers),
    // gets no planes: its owner sets the channels. A null format gives an
    // empty picture.
    Picture(std::shared_ptr<const PictureInfo_t> info, const Pcr& pts, bool external);

    // A copy of a picture. copyData: the channels are copied into planes of
    // the copy's own, so the copy stays valid whatever happens to the memory
    // the original views; otherwise the copy shares them. copyInfo: the copy
    // gets its own format record (PictureInfo_t::Clone); otherwise it shares
    // the original's.
    Picture(const Picture& other, bool copyData, bool copyInfo);

    // Plain copies share format and channels.
    Picture(const Picture&) = default;
    Picture& operator=(const Picture&) = default;
    Picture(Picture&&) = default;
    Picture& operator=(Picture&&) = default;

    // No format.
    bool IsEmpty() const { return !m_Info; }
    const std::shared_ptr<const PictureInfo_t>& GetInfo() const { return m_Info; }

    // A channel's bytes (data and length); empty beyond the last channel.
    // The slice shares the channel's memory, so writing through it changes
    // the picture.
    ZQ::CSlice<uint8_t> GetChannel(unsigned index) const;
    // Bytes per line of a channel; 0 beyond the last channel.
    uint64_t GetLineSize(unsigned index) const;
    // Sets a channel (a view or an owning slice) with its line size; an index
    // beyond the last channel is ignored.
    void SetChannel(unsigned index, const ZQ::CSlice<uint8_t>& data, uint64_t lineSize);

    const Pcr& GetPts() const { return m_Pts; }
    void SetPts(const Pcr& pts) { m_Pts = pts; }

private:
    std::shared_ptr<const PictureInfo_t> m_Info;
    Pcr m_Pts;
    std::array<ZQ::CSlice<uint8_t>, MAX_CHANNELS> m_Channels;
    std::array<uint64_t, MAX_CHANNELS> m_LineSizes{};
};

} // namespace Dlv
