#pragma once
// Converts pictures between sizes and pixel formats with libswscale, for the
// picture scaler and the encode chain. Limited-range YUV formats (0, 3, 6)
// and full-range ones (1, 4, 7) differ only in range; both use the BT.601
// matrix. One converter per user thread; the conversion context is kept
// while the geometry stays.

#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"

struct SwsContext;

namespace Dlv {

class SwsPicture {
public:
    SwsPicture() = default;
    ~SwsPicture();
    SwsPicture(const SwsPicture&) = delete;
    SwsPicture& operator=(const SwsPicture&) = delete;

    // A new picture of the format out (width, height, pixel format; the
    // rest copied from the input) holding the input converted, with the
    // input's time stamp. False when either format is not convertible or
    // the input's planes are shorter than its format needs.
    bool Convert(const Picture& in, const PictureInfo_t& out, Picture& result);

    // The picture's planes hold every line its format needs.
    static bool IsComplete(const Picture& picture);

private:
    struct Geometry_t {
        int srcWidth, srcHeight, srcFormat;
        bool srcFull;
        int dstWidth, dstHeight, dstFormat;
        bool dstFull;
        bool operator==(const Geometry_t& o) const
        {
            return srcWidth == o.srcWidth && srcHeight == o.srcHeight && srcFormat == o.srcFormat &&
                   srcFull == o.srcFull && dstWidth == o.dstWidth && dstHeight == o.dstHeight &&
                   dstFormat == o.dstFormat && dstFull == o.dstFull;
        }
    };
    static SwsContext* Open(const Geometry_t& geometry);

    SwsContext* m_Context = nullptr;
    Geometry_t m_Geometry{};
};

} // namespace Dlv
