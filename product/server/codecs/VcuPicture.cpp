/*
 * Moves pictures between the codec unit's reference-counted frame buffers and the media framework.
 * Decoded frames become pictures either by physical address or as views of the mapped planes, and
 * both hold a reference that returns the buffer when the last user lets go. The other direction
 * hands back the buffer behind a hardware picture or copies software channels into a given one.
 * Plane ranges that are read or written through the mapping are first checked against the buffer
 * size by FrameBytes, and failures come back as an empty picture, a null pointer or false.
 */
#include "codecs/VcuPicture.h"

#include "codecs/VcuFormats.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;

// The metadata holds the plane offsets and pitches. The pointer belongs to the frame, so callers
// use it only while they hold the frame.
const AL_TPixMapMetaData* PixMap(const AL_TBuffer* frame)
{
    const auto* meta = static_cast<const AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(frame, AL_META_TYPE_PIXMAP));
    if (!meta)
        std::printf("Request VCU encoder buffer failed: pixmap meta not found\n");
    return meta;
}

// The format of a decoded frame into record; false (printed) when its
// samples have no pixel format.
bool SetDecodedFormat(Info& record, const t_InfoDecode& info, bool hardware)
{
    // Negative dimensions are clamped to 0 first, since converting them to unsigned would give
    // enormous sizes.
    record.width = static_cast<uint64_t>(std::max(info.dimension.width, 0));
    record.height = static_cast<uint64_t>(std::max(info.dimension.height, 0));
    record.scanType = info.picStruct != 0 ? Info::SCAN_TYPE_INTERLACED : Info::SCAN_TYPE_PROGRESSIVE;
    // Only the luma depth is looked at; chroma is taken to have the same depth.
    record.pixelFormat = ConvertToPicturePixelFormat(info.chromaMode, info.lumaBitDepth, hardware);
    if (record.pixelFormat.format != Info::PIXEL_FORMAT_NONE)
        return true;
    std::printf("Unsupported pixel format\n");
    return false;
}

// The frame's bytes from offset on, when count of them lie inside it.
uint8_t* FrameBytes(const AL_TBuffer* frame, uint64_t offset, uint64_t count)
{
    const uint64_t size = AL_Buffer_GetSize(frame);
    // Comparing with size - offset avoids the overflow that offset + count could have. With size
    // 1000 and offset 900, a count of 100 passes and 200 gives null.
    if (offset > size || count > size - offset)
        return nullptr;
    return AL_Buffer_GetData(frame) + offset;
}

} // namespace

std::shared_ptr<AL_TBuffer> HoldVcuFrame(AL_TBuffer* frame)
{
    if (!frame)
        return nullptr;
    // Takes over one reference and does not add its own. A caller that wants to keep its reference
    // must call AL_Buffer_Ref first, as both frame conversions below do; otherwise the frame would
    // be released once too often.
    return std::shared_ptr<AL_TBuffer>(frame, AL_Buffer_Unref);
}

Dlv::Picture ConvertVcuFrameToHwPicture(AL_TBuffer* frame, t_InfoDecode* info)
{
    if (!frame || !info)
        return Dlv::Picture();
    auto picture = std::make_shared<VcuPictureInfo_t>();
    if (!SetDecodedFormat(*picture, *info, true))
        return Dlv::Picture();
    // The reference is taken before anything else can fail, and the picture info owns it from the
    // next line on, so the early return for a missing pixel map gives it back without extra code.
    AL_Buffer_Ref(frame);
    picture->frameBuffer = HoldVcuFrame(frame);
    const AL_TPixMapMetaData* meta = PixMap(frame);
    if (!meta)
        return Dlv::Picture();
    const uint32_t luma = AL_Buffer_GetPhysicalAddress(frame);
    // The chroma address is the luma address plus the plane's offset: 0x10000000 with an offset of
    // 0x200000 gives 0x10200000. ConvertHwPictureToSwPicture later subtracts the base again to
    // recover the offset.
    picture->planeAddresses = {luma, luma + static_cast<uint32_t>(meta->planes[AL_PLANE_UV].offset), 0};
    picture->planePitches = {static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_Y)),
        static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV)), 0};
    return Dlv::Picture(picture, Dlv::Pcr(), true);
}

std::shared_ptr<AL_TBuffer> GetVcuFrameFromHwPicture(const Dlv::Picture& picture)
{
    const auto& info = picture.GetInfo();
    if (!info || !info->pixelFormat.hardware) {
        std::printf("Not Vcu HW frame\n");
        return nullptr;
    }
    // The flag alone does not prove that a frame is behind the picture: ConvertVcuFrameToSwPicture
    // sets it for 10-bit samples on a plain format record. The cast tells them apart, and such
    // pictures give null.
    const auto vcu = std::dynamic_pointer_cast<const VcuPictureInfo_t>(info);
    return vcu ? vcu->frameBuffer : nullptr;
}

bool GetVcuFrameFromSwPicture(const Dlv::Picture& picture, const std::shared_ptr<AL_TBuffer>& frame)
{
    const auto& info = picture.GetInfo();
    // A picture without format gets FourCC 0 and is refused below, which is why info can be
    // dereferenced further down.
    const TFourCC fourCC = info ? GetVideoFormatFourCC(info->pixelFormat) : 0;
    const TFourCC expected = AL_PixMapBuffer_GetFourCC(frame.get());
    if (fourCC != expected || fourCC == 0) {
        std::printf("Error: the picture fourcc %08x is not the expected %08x\n", fourCC, expected);
        return false;
    }
    const uint64_t capacity = AL_Buffer_GetSize(frame.get());
    // A first, coarse test on the sum of all channels, including those that no plane will receive.
    // A tightly packed 1920x1080 NV12 picture needs 2073600 + 1036800 = 3110400 bytes.
    uint64_t needed = 0;
    for (unsigned i = 0; i < Dlv::Picture::MAX_CHANNELS; ++i)
        needed += picture.GetChannel(i).Length();
    if (capacity < needed) {
        std::printf("Error: dst buffer size %" PRIu64 " is less than the src buffer size %" PRIu64 "\n", capacity,
            needed);
        return false;
    }

    // Channel i goes to plane planes[i] in one block.
    std::vector<AL_EPlaneId> planes = {AL_PLANE_Y};
    switch (AL_GetChromaOrder(expected)) {
    case AL_C_ORDER_SEMIPLANAR:
        planes.push_back(AL_PLANE_UV);
        break;
    // Channel 1 goes to U and channel 2 to V in both orders; the plane ids find the right offsets
    // whichever plane comes first in memory.
    case AL_C_ORDER_U_V:
    case AL_C_ORDER_V_U:
        planes.push_back(AL_PLANE_U);
        planes.push_back(AL_PLANE_V);
        break;
    default:
        break;
    }
    // Each block must fit between its plane's start and the buffer's end.
    const auto* meta = static_cast<const AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(frame.get(), AL_META_TYPE_PIXMAP));
    // All targets are worked out before the first copy, so a channel that does not fit leaves the
    // buffer's contents and dimensions untouched.
    std::vector<uint8_t*> targets;
    for (size_t i = 0; i < planes.size(); ++i) {
        const uint64_t length = picture.GetChannel(static_cast<unsigned>(i)).Length();
        uint8_t* target = FrameBytes(frame.get(), static_cast<uint64_t>(std::max(meta->planes[planes[i]].offset, 0)), length);
        if (!target) {
            std::printf("Error: channel %zu of %" PRIu64 " bytes does not fit plane %d of the dst buffer\n", i, length,
                static_cast<int>(planes[i]));
            return false;
        }
        targets.push_back(target);
    }

    AL_PixMapBuffer_SetDimension(frame.get(), {static_cast<int32_t>(info->width), static_cast<int32_t>(info->height)});
    for (size_t i = 0; i < planes.size(); ++i) {
        const ZQ::CSlice<uint8_t> channel = picture.GetChannel(static_cast<unsigned>(i));
        // An empty channel is skipped, leaving the old contents of its plane in place.
        if (!channel.IsEmpty())
            std::memcpy(targets[i], channel.Data(), channel.Length());
    }
    return true;
}

Dlv::Picture ConvertVcuFrameToSwPicture(AL_TBuffer* frame, t_InfoDecode* info)
{
    if (!frame || !info)
        return Dlv::Picture();
    // A plain format record, not VcuPictureInfo_t: the picture owns no frame as a hardware picture
    // does, and the buffer is kept alive by its channels instead.
    auto format = std::make_shared<Info>();
    if (!SetDecodedFormat(*format, *info, info->lumaBitDepth == 10))
        return Dlv::Picture();
    const AL_TPixMapMetaData* meta = PixMap(frame);
    if (!meta)
        return Dlv::Picture();

    // The channels view planes 0 and 3 and hold a reference on the frame.
    AL_Buffer_Ref(frame);
    // Each channel shares this owner. If a plane is refused below, the local copies go out of
    // scope and the reference is given back.
    const std::shared_ptr<const void> keeper = HoldVcuFrame(frame);
    const uint64_t lines = format->height;
    // Only 4:2:0 and 4:2:2 get past SetDecodedFormat, so these two cases suffice: 1080 luma lines
    // give 540 chroma lines for 4:2:0 and 1080 for 4:2:2.
    const uint64_t chromaLines = info->chromaMode == AL_CHROMA_4_2_0 ? lines / 2 : lines;
    Dlv::Picture picture(format, Dlv::Pcr(), true);
    const struct {
        AL_EPlaneId plane;
        uint64_t lines;
    } planes[] = {{AL_PLANE_Y, lines}, {AL_PLANE_UV, chromaLines}};
    for (unsigned i = 0; i < 2; ++i) {
        const AL_TPlane& plane = meta->planes[planes[i].plane];
        const uint64_t pitch = static_cast<uint64_t>(std::max(plane.pitch, 0));
        // The view spans whole pitches, row padding included. With a pitch of 2048 and 1080 lines
        // the luma channel is 2211840 bytes, and readers must step by the pitch passed to
        // SetChannel.
        const uint64_t length = pitch * planes[i].lines;
        uint8_t* bytes = FrameBytes(frame, static_cast<uint64_t>(std::max(plane.offset, 0)), length);
        if (!bytes) {
            std::printf("Error: plane %d of %" PRIu64 " bytes lies outside the frame buffer\n",
                static_cast<int>(planes[i].plane), length);
            return Dlv::Picture();
        }
        picture.SetChannel(i, ZQ::CSlice<uint8_t>(keeper, bytes, length), pitch);
    }
    return picture;
}

Dlv::Picture ConvertHwPictureToSwPicture(const Dlv::Picture& picture)
{
    const auto& info = picture.GetInfo();
    const auto vcu = info && info->pixelFormat.hardware ? std::dynamic_pointer_cast<const VcuPictureInfo_t>(info)
                                                        : nullptr;
    if (!vcu || !vcu->frameBuffer) {
        std::printf("Not Vcu HW frame\n");
        return Dlv::Picture();
    }
    // Copying only the base part leaves out the frame reference and the plane addresses, so the
    // result does not keep the buffer in use.
    auto format = std::make_shared<Info>(static_cast<const Info&>(*vcu));
    format->pixelFormat.hardware = Dlv::GetPictureBitDepth(format->pixelFormat) == 10;
    const std::vector<Dlv::PlaneLayout_t> layout = Dlv::GetPlaneLayout(*vcu);
    // The addresses and pitches describe two planes, luma and interleaved chroma, so any other
    // layout is refused.
    if (layout.size() != 2)
        return Dlv::Picture();

    Dlv::Picture copy(format, picture.GetPts(), true);
    const AL_TBuffer* frame = vcu->frameBuffer.get();
    for (unsigned i = 0; i < 2; ++i) {
        const uint64_t row = layout[i].lineSize;
        const uint64_t lines = layout[i].lines;
        const uint64_t pitch = vcu->planePitches[i];
        std::printf("plane%u: %dx%d=%" PRIu64 ", %d\n", i, static_cast<int>(row), static_cast<int>(lines), row * lines,
            static_cast<int>(pitch));
        // The plane lies in the frame from its address on, pitch by pitch.
        const uint64_t offset = static_cast<uint64_t>(vcu->planeAddresses[i]) - AL_Buffer_GetPhysicalAddress(frame);
        // The last row needs only its own bytes, not a full pitch: with a pitch of 2048, a row of
        // 1920 and 1080 lines, 2048 * 1079 + 1920 = 2211712 bytes must lie in the frame. A pitch
        // shorter than the row would make rows overlap and is refused.
        const uint8_t* source = pitch >= row ? FrameBytes(frame, offset, pitch * (lines - 1) + row) : nullptr;
        if (!source)
            return Dlv::Picture();
        // Rows are packed without padding, so the channel's pitch equals the row length; 1080 rows
        // of 1920 bytes take 2073600.
        ZQ::CSlice<uint8_t> plane(static_cast<size_t>(row * lines));
        for (uint64_t y = 0; y < lines; ++y)
            std::memcpy(plane.Data() + y * row, source + y * pitch, row);
        copy.SetChannel(i, plane, row);
    }
    return copy;
}
