#pragma once
// The format of a picture: size, frame rate, pixel format and scan type, and
// the planes a picture of a pixel format is made of.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Dlv {

struct PictureInfo_t {
    // Pixel formats by code. Planar formats list their planes in order; 10-bit
    // samples sit in the low bits of 16-bit little-endian words unless the
    // hardware-layout flag selects the packed form (three samples in a 32-bit
    // word). Lines carry no padding.
    enum PixelFormat_e : int {
        PIXEL_FORMAT_NONE = -1,
        PIXEL_FORMAT_YUV420P = 0,   // I420: Y, Cb, Cr; chroma halved both ways
        PIXEL_FORMAT_YUVJ420P = 1,  // as 0, full range
        PIXEL_FORMAT_YUV420P10 = 2, // I0AL: as 0, 10-bit
        PIXEL_FORMAT_YUV422P = 3,   // I422: Y, Cb, Cr; chroma halved horizontally
        PIXEL_FORMAT_YUVJ422P = 4,  // as 3, full range
        PIXEL_FORMAT_YUV422P10 = 5, // I2AL: as 3, 10-bit
        PIXEL_FORMAT_YUV444P = 6,   // Y, Cb, Cr at full resolution
        PIXEL_FORMAT_YUVJ444P = 7,  // as 6, full range
        PIXEL_FORMAT_NV12 = 8,      // Y, interleaved CbCr; 4:2:0
        PIXEL_FORMAT_P010 = 9,      // as 8, 10-bit (packed: XV15)
        PIXEL_FORMAT_NV16 = 10,     // Y, interleaved CbCr; 4:2:2
        PIXEL_FORMAT_P210 = 11,     // as 10, 10-bit (packed: XV20)
        PIXEL_FORMAT_YUYV422 = 12,  // one plane, Y0 Cb Y1 Cr
        PIXEL_FORMAT_Y210 = 13,     // as 12, 10-bit in 16-bit words
        PIXEL_FORMAT_RGB24 = 14,    // one plane, three bytes per pixel
    };
    struct PixelFormat_t {
        PixelFormat_e format = PIXEL_FORMAT_NONE;
        // Set for pictures whose planes lie in a hardware unit's buffers
        // (and, for 10-bit formats, in the packed layouts).
        bool hardware = false;

        bool operator==(const PixelFormat_t& o) const { return format == o.format && hardware == o.hardware; }
        bool operator!=(const PixelFormat_t& o) const { return !(*this == o); }
    };
    enum ScanType_e : uint32_t {
        SCAN_TYPE_NONE = 0,
        SCAN_TYPE_PROGRESSIVE = 1,
        SCAN_TYPE_PROGRESSIVE_SEGMENTED = 2,
        SCAN_TYPE_INTERLACED = 3,
    };
    enum ChromaFormat_e : uint32_t {
        CHROMA_FORMAT_NONE = 0,
        CHROMA_FORMAT_420 = 1,
        CHROMA_FORMAT_422 = 2,
        CHROMA_FORMAT_444 = 3,
    };

    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t frameRateNum = 0;
    uint64_t frameRateDen = 1;
    PixelFormat_t pixelFormat;
    ScanType_e scanType = SCAN_TYPE_NONE;

    PictureInfo_t() = default;
    PictureInfo_t(const PictureInfo_t&) = default;
    PictureInfo_t& operator=(const PictureInfo_t&) = default;
    // Records of hardware pictures derive from it.
    virtual ~PictureInfo_t() = default;

    // A copy of the record; a derived record copies itself whole.
    virtual std::shared_ptr<PictureInfo_t> Clone() const { return std::make_shared<PictureInfo_t>(*this); }

    // The fields above are equal.
    bool operator==(const PictureInfo_t& o) const;
    bool operator!=(const PictureInfo_t& o) const { return !(*this == o); }
};

// One plane of a picture: bytes per line and lines.
struct PlaneLayout_t {
    uint64_t lineSize;
    uint64_t lines;

    bool operator==(const PlaneLayout_t& o) const { return lineSize == o.lineSize && lines == o.lines; }
};

// The planes of a picture of the format, in channel order; none for pixel
// format none or a size of 0. An odd width or height rounds the subsampled
// chroma up.
std::vector<PlaneLayout_t> GetPlaneLayout(const PictureInfo_t& info);

// The chroma subsampling of a pixel format (RGB counts as 4:4:4); none for
// pixel format none.
PictureInfo_t::ChromaFormat_e GetPictureChroma(const PictureInfo_t::PixelFormat_t& format);
// Bits per component: 8 or 10; 0 for pixel format none.
unsigned GetPictureBitDepth(const PictureInfo_t::PixelFormat_t& format);

// "1920x1080 60000/1001 fps, pixel format 3, scan type 1" for log lines; the
// pixel format carries " hw" when the hardware-layout flag is set.
std::string GetPictureInfoString(const PictureInfo_t& info);

} // namespace Dlv
