#pragma once
// Pictures that stand for frame buffers of the codec unit (hardware
// pictures: their planes stay in the buffer and are passed by physical
// address), and the conversions between codec-unit frames and pictures.
// Failures are reported on standard output.

#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"
#include "vcu/Buffer.h"

#include <array>
#include <cstdint>
#include <memory>

// The format of a hardware picture: the buffer it lies in, which it keeps
// referenced while the picture (or a copy) exists, and its planes.
struct VcuPictureInfo_t : Dlv::PictureInfo_t {
    std::shared_ptr<AL_TBuffer> frameBuffer;
    // Physical addresses of the luma and the interleaved chroma plane; third 0.
    std::array<uint32_t, 3> planeAddresses{};
    // Pitches in bytes of the luma and the chroma plane; third 0.
    std::array<uint32_t, 3> planePitches{};

    std::shared_ptr<Dlv::PictureInfo_t> Clone() const override { return std::make_shared<VcuPictureInfo_t>(*this); }
};

// Shares a reference to a frame that the caller holds: the last owner gives
// it back with AL_Buffer_Unref. Null for a null frame.
std::shared_ptr<AL_TBuffer> HoldVcuFrame(AL_TBuffer* frame);

// A hardware picture of a decoded frame (its own reference on the frame, no
// time stamp, no pixels of its own); empty for an unsupported format or a
// frame without pixel map.
Dlv::Picture ConvertVcuFrameToHwPicture(AL_TBuffer* frame, t_InfoDecode* info);
// The frame behind a hardware picture; empty for any other picture.
std::shared_ptr<AL_TBuffer> GetVcuFrameFromHwPicture(const Dlv::Picture& picture);
// Copies a software picture into a frame buffer of the same FourCC, one
// block per channel (the channels must already have the buffer's pitches);
// false, with nothing written, when the FourCC differs or a channel does not
// fit its plane's place in the buffer.
bool GetVcuFrameFromSwPicture(const Dlv::Picture& picture, const std::shared_ptr<AL_TBuffer>& frame);

// Software pictures of codec-unit frames. ConvertVcuFrameToSwPicture views
// the frame's planes in place and keeps the frame referenced while the
// picture's channels exist; ConvertHwPictureToSwPicture copies a hardware
// picture's planes into tightly packed memory of its own. Their pixel format
// keeps the unit's layout: the hardware-layout flag is set for 10-bit
// samples, which stay packed. Empty when the format or the planes do not fit.
Dlv::Picture ConvertVcuFrameToSwPicture(AL_TBuffer* frame, t_InfoDecode* info);
Dlv::Picture ConvertHwPictureToSwPicture(const Dlv::Picture& picture);
