#pragma once
// The picture-scaler plug-in interface: every picture put in comes out once,
// scaled to the output size and converted to the output pixel format, to the
// subscribers (on the caller's thread, before PutPicture returns).

#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"
#include "zq/Delegate.h"
#include "zq/Functor.h"

#include <cstdint>

namespace Dlv {

class PictureScaler {
public:
    using PictureFunctor = ZQ::CFunctor<void(const Picture&)>;

    PictureScaler() = default;
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;
    virtual ~PictureScaler() = default;

    // The size and pixel format of the pictures that come out.
    virtual void SetOutput(uint64_t width, uint64_t height, const PictureInfo_t::PixelFormat_t& format) = 0;
    // False (nothing delivered) when the picture or the output cannot be
    // converted (no output set, a size of 0, a pixel format it lacks).
    virtual bool PutPicture(const Picture& picture) = 0;

    void Subscribe(const PictureFunctor& f) { m_Output.Subscribe(f); }
    void Unsubscribe(const PictureFunctor& f) { m_Output.Unsubscribe(f); }

protected:
    void Deliver(const Picture& picture) { m_Output(picture); }

private:
    ZQ::CDelegate<void(const Picture&)> m_Output;
};

} // namespace Dlv
