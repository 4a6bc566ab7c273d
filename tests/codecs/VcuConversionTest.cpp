// Codec-unit profiles, levels and formats as the media framework numbers
// them, and the pictures that stand for codec-unit frames: built from pool
// frames of the simulated DDR, given back, copied in and out.

#include "../drivers/Capture.h"
#include "TempRoot.h"
#include "codecs/VcuFormats.h"
#include "codecs/VcuPicture.h"
#include "hal/MemDevice.h"
#include "vcu/BufPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;
using Codec = Dlv::VideoCodecInfo_t;

// Checks the conversion tables against literal rows, numbers outside the tables included, and then
// turns pool buffers into pictures and back. FramePool supplies the buffers: it sets up the
// simulated memory, lays out the planes and holds just two frames. A frame from Get carries a
// reference that the test has to drop, while a picture made from it keeps its own. Since Get does
// not wait, a null from it shows that both frames are still held, and this is how the tests
// observe ownership. Refusals are told apart by the text they print, so those calls run inside
// CaptureStdout.
TFourCC F(const char* s)
{
    return AL_FourCC(s[0], s[1], s[2], s[3]);
}

TEST(VcuFormats, ProfilesAndTheCodecsThatTakeThem)
{
    // Each row gives the converted value and whether AVC and HEVC accept the profile. No row is
    // accepted by both, so a check that ignored its codec flag would fail.
    struct Row {
        uint32_t value;
        bool avc, hevc;
    };
    const std::map<uint32_t, Row> listed = {
        {7, {66, true, false}},
        {8, {578, true, false}},
        {9, {77, true, false}},
        {11, {100, true, false}},
        {12, {110, true, false}},
        {13, {122, true, false}},
        {15, {0x1000001, false, true}},
        {16, {0x1FA0004, false, true}},
        {17, {0x1000002, false, true}},
        {18, {0x1DA0004, false, true}},
        {19, {0x1F08004, false, true}},
        {20, {0x1D08004, false, true}},
        {21, {0x1D20004, false, true}},
        {25, {0x86E, true, false}},
        {26, {0x87A, true, false}},
    };
    // Every other number, 6, 10, 14, 22-24 and 27 among them, is refused.
    for (uint32_t p = 0; p <= 40; ++p) {
        const auto it = listed.find(p);
        // A number without a row must convert to 0xFFFFFFFF and be refused for both codecs; 14,
        // between two listed numbers, takes this path.
        const Row row = it != listed.end() ? it->second : Row{0xFFFFFFFF, false, false};
        const auto profile = static_cast<Codec::Profile_e>(p);
        EXPECT_EQ(ConvertVideoProfileToVcuProfile(profile), row.value) << p;
        EXPECT_EQ(CheckVcuCodecProfile(profile, true), row.avc) << p << " AVC";
        EXPECT_EQ(CheckVcuCodecProfile(profile, false), row.hevc) << p << " HEVC";
    }
    EXPECT_EQ(ConvertVideoProfileToVcuProfile(static_cast<Codec::Profile_e>(0xFFFFFFFF)), 0xFFFFFFFFu);
}

TEST(VcuFormats, LevelsOfEachCodec)
{
    // Level number: value, AVC, HEVC (no 1b, 1.1-1.3, 2.2, 3.2 or 4.2 in HEVC).
    struct Row {
        uint32_t value;
        bool avc, hevc;
    };
    // The value is ten times the level: number 17 is level 4.1 and gives 41. Number 6 is listed
    // although its result, 0 and refused by both codecs, is the same as for a number without a
    // row.
    const std::map<uint32_t, Row> listed = {
        {5, {10, true, true}}, {6, {0, false, false}}, {7, {11, true, false}}, {8, {12, true, false}},
        {9, {13, true, false}}, {10, {20, true, true}}, {11, {21, true, true}}, {12, {22, true, false}},
        {13, {30, true, true}}, {14, {31, true, true}}, {15, {32, true, false}}, {16, {40, true, true}},
        {17, {41, true, true}}, {18, {42, true, false}}, {19, {50, true, true}}, {20, {51, true, true}},
        {21, {52, true, true}}, {22, {60, true, true}}, {23, {61, true, true}}, {24, {62, true, true}},
    };
    for (uint32_t l = 0; l <= 40; ++l) {
        const auto it = listed.find(l);
        // Unknown levels convert to 0, unlike unknown profiles, which give 0xFFFFFFFF.
        const Row row = it != listed.end() ? it->second : Row{0, false, false};
        const auto level = static_cast<Codec::Level_e>(l);
        EXPECT_EQ(ConvertVideoLevelToVcuLevel(level), row.value) << l;
        EXPECT_EQ(CheckVcuCodecLevel(level, true), row.avc) << l << " AVC";
        EXPECT_EQ(CheckVcuCodecLevel(level, false), row.hevc) << l << " HEVC";
    }
}

TEST(VcuFormats, PixelFormatTable)
{
    // A null FourCC stands for an expected result of 0. Formats 12 and 13 show that a picture
    // format other than 0x88 does not imply a FourCC, and 15 and -1 pin the results for numbers
    // without a format of their own: 0x88, 0 and 68.
    struct Case {
        int format;
        uint32_t picFormat;
        const char* fourCC;   // flag clear
        const char* hwFourCC; // flag set
        int colorFormat;
    } cases[] = {
        {0, 0x188, "I420", nullptr, 68},
        {1, 0x88, nullptr, nullptr, 68},
        {2, 0x1AA, "I0AL", nullptr, 68},
        {3, 0x288, "I422", nullptr, 68},
        {4, 0x88, nullptr, nullptr, 68},
        {5, 0x2AA, "I2AL", nullptr, 68},
        {6, 0x388, nullptr, nullptr, 68},
        {7, 0x88, nullptr, nullptr, 68},
        {8, 0x188, "NV12", "NV12", 19},
        {9, 0x1AA, "P010", "XV15", 23},
        {10, 0x288, "NV16", "NV16", 18},
        {11, 0x2AA, "P210", "XV20", 22},
        {12, 0x288, nullptr, nullptr, 68},
        {13, 0x2AA, nullptr, nullptr, 68},
        {14, 0x88, nullptr, nullptr, 68},
        {15, 0x88, nullptr, nullptr, 68},
        {-1, 0x88, nullptr, nullptr, 68},
    };
    for (const Case& c : cases) {
        const auto format = static_cast<Info::PixelFormat_e>(c.format);
        EXPECT_EQ(ConvertVideoFormatToVcuPicFormat(format), c.picFormat) << c.format;
        // The hardware flag selects the code: format 9 gives P010 when it is clear and XV15 when
        // it is set, while format 0 has a code only when it is clear.
        EXPECT_EQ(GetVideoFormatFourCC({format, false}), c.fourCC ? F(c.fourCC) : 0u) << c.format;
        EXPECT_EQ(GetVideoFormatFourCC({format, true}), c.hwFourCC ? F(c.hwFourCC) : 0u) << c.format;
        EXPECT_EQ(ConvertPixelFormatToXilinxColorFormat(format), c.colorFormat) << c.format;
    }
}

TEST(VcuFormats, PixelFormatOfDecodedSamples)
{
    // A format of -1 means refused. Only a bad bit depth prints a message; monochrome and 4:4:4 at
    // a usable depth are refused silently, leaving it to the caller to report them.
    struct Case {
        e_ChromaMode chroma;
        unsigned char depth;
        int format;
        const char* printed;
    } cases[] = {
        {AL_CHROMA_4_2_0, 8, 8, ""},
        {AL_CHROMA_4_2_0, 10, 9, ""},
        {AL_CHROMA_4_2_2, 8, 10, ""},
        {AL_CHROMA_4_2_2, 10, 11, ""},
        {AL_CHROMA_MONO, 8, -1, ""},
        {AL_CHROMA_4_4_4, 10, -1, ""},
        {AL_CHROMA_4_2_2, 12, -1, "Unsupported bit depth 12\n"},
        {AL_CHROMA_4_2_0, 0, -1, "Unsupported bit depth 0\n"},
    };
    for (const Case& c : cases)
        for (bool hardware : {false, true}) {
            Info::PixelFormat_t result;
            const std::string out = CaptureStdout([&] { result = ConvertToPicturePixelFormat(c.chroma, c.depth, hardware); });
            EXPECT_EQ(result.format, c.format) << c.chroma << "/" << int(c.depth);
            // The flag is handed through even when the format is refused, so a caller has to test
            // the format and not the flag.
            EXPECT_EQ(result.hardware, hardware);
            EXPECT_EQ(out, c.printed);
        }
}

// A pool of decoded frames laid out as the decoder engine lays them out.
class FramePool {
public:
    // Places the planes one behind the other in a single chunk and lets the pool make two such
    // buffers. With encoderSide the source-frame functions give pitch and sizes, otherwise the
    // decoder's do, and the results differ: a 64x16 NV12 source frame has a pitch of 64 and 1536
    // bytes in all, while a decoded one of that size has a pitch of 256.
    FramePool(e_ChromaMode chroma, uint8_t depth, AL_TDimension size, bool encoderSide = false)
    {
        EXPECT_TRUE(MemDevice::CreateSim());
        m_Allocator = AL_DmaAlloc_Create("/dev/allegroDecodeIP");
        const AL_TPicFormat format = encoderSide ? AL_EncGetSrcPicFormat(chroma, depth, AL_FB_RASTER, false)
                                                 : AL_GetDecPicFormat(chroma, depth, AL_FB_RASTER, false);
        const TFourCC fourCC = AL_GetDecFourCC(format);
        const int32_t pitch = encoderSide ? AL_EncGetMinPitch(size.width, depth, AL_FB_RASTER)
                                          : AL_Decoder_GetMinPitch(size.width, depth, AL_FB_RASTER);
        m_Pool.SetFormat(size, fourCC);
        AL_EPlaneId planes[AL_PLANE_MAX_ENUM];
        const int n = AL_Plane_GetBufferPixelPlanes(format.chromaOrder, planes);
        std::vector<AL_TPlaneDescription> descriptions;
        // Running start of the next plane. For decoded 1920x1080 10-bit 4:2:2 frames luma takes
        // 2560 * 1088 bytes, so chroma starts at 2785280.
        int32_t offset = 0;
        for (int i = 0; i < n; ++i) {
            const int32_t p = planes[i] == AL_PLANE_Y ? pitch : AL_GetChromaPitch(fourCC, pitch);
            descriptions.push_back({planes[i], offset, p});
            // The source-frame function is given the luma pitch for each plane, the decoder's the
            // plane's own pitch p.
            offset += encoderSide
                ? static_cast<int32_t>(AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, pitch, size.height, chroma, planes[i]))
                : static_cast<int32_t>(AL_DecGetAllocSize_Frame_PixPlane(AL_FB_RASTER, size, p, chroma, planes[i]));
        }
        // After the loop the offset is the sum of the plane sizes and thus the size of the whole
        // chunk.
        EXPECT_TRUE(m_Pool.AddChunk(static_cast<size_t>(offset), descriptions));
        EXPECT_TRUE(m_Pool.Init(m_Allocator, 2, "dec_sink_buf"));
    }
    // The pool goes first because its buffers come from the allocator. Pictures and frame holders
    // must be gone by then, so tests declare the pool before them and let reverse destruction
    // order do the rest.
    ~FramePool()
    {
        m_Pool.Uninit();
        AL_Allocator_Destroy(m_Allocator);
    }

    // Returns null at once when both frames are in use. Otherwise the caller owns one reference
    // and has to give it back with AL_Buffer_Unref or pass it to a holder.
    AL_TBuffer* Get() { return m_Pool.GetBuffer(AL_BUF_MODE_NONBLOCK); }
    PixMapBufPool& Pool() { return m_Pool; }

private:
    // Declared first and therefore destroyed last, after the pool and the allocator are gone.
    TestSupport::TempRoot m_Root;
    AL_TAllocator* m_Allocator = nullptr;
    PixMapBufPool m_Pool;
};

// Describes a decoded frame with the same bit depth for luma and chroma. A picStruct of 0 comes
// out as progressive and 1 as interlaced.
t_InfoDecode Decoded(e_ChromaMode chroma, uint8_t depth, int32_t width, int32_t height, uint32_t picStruct = 0)
{
    t_InfoDecode info;
    info.dimension = {width, height};
    info.chromaMode = chroma;
    info.lumaBitDepth = depth;
    info.chromaBitDepth = depth;
    info.picStruct = picStruct;
    return info;
}

TEST(VcuPicture, ADecoded10Bit422FrameBecomesAHardwarePictureThatKeepsItAlive)
{
    FramePool frames(AL_CHROMA_4_2_2, 10, {1920, 1080});
    AL_TBuffer* frame = frames.Get();
    ASSERT_NE(frame, nullptr);
    t_InfoDecode decoded = Decoded(AL_CHROMA_4_2_2, 10, 1920, 1080);

    Dlv::Picture picture = ConvertVcuFrameToHwPicture(frame, &decoded);
    ASSERT_FALSE(picture.IsEmpty());
    // The derived info type marks a picture that stands for a codec-unit frame; the software copy
    // below must fail this same cast.
    auto info = std::dynamic_pointer_cast<const VcuPictureInfo_t>(picture.GetInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->width, 1920u);
    EXPECT_EQ(info->height, 1080u);
    EXPECT_EQ(info->scanType, Info::SCAN_TYPE_PROGRESSIVE);
    EXPECT_EQ(info->pixelFormat, (Info::PixelFormat_t{Info::PIXEL_FORMAT_P210, true}));
    EXPECT_EQ(GetVideoFormatFourCC(info->pixelFormat), F("XV20"));
    EXPECT_EQ(ConvertPixelFormatToXilinxColorFormat(info->pixelFormat.format), XVIDC_CSF_MEM_Y_UV10);
    const uint32_t luma = AL_Buffer_GetPhysicalAddress(frame);
    EXPECT_GE(luma, Vcu::DMA_BASE);
    EXPECT_EQ(info->planeAddresses[0], luma);
    EXPECT_EQ(info->planeAddresses[1], luma + 2560u * 1088) << "the chroma plane follows the 1088 luma lines";
    EXPECT_EQ(info->planeAddresses[2], 0u);
    // Three 10-bit samples share four bytes, so 1920 samples need 1920 / 3 * 4 = 2560 bytes and
    // the lines have no padding at their end.
    EXPECT_EQ(info->planePitches[0], 2560u);
    EXPECT_EQ(info->planePitches[1], 2560u);
    EXPECT_EQ(info->planePitches[2], 0u);
    EXPECT_FALSE(picture.GetPts().IsValid());
    EXPECT_TRUE(picture.GetChannel(0).IsEmpty()) << "no pixels of its own";
    EXPECT_EQ(GetVcuFrameFromHwPicture(picture).get(), frame) << "the same buffer comes back";

    // A software copy keeps the packed 10-bit layout, without the padding.
    Dlv::Picture packed;
    // Only the 8 extra lines up to 1088 are dropped here: 2560 * 1080 = 2764800 bytes a plane. The
    // printed line gives bytes per line, lines, their product and the source pitch.
    EXPECT_EQ(CaptureStdout([&] { packed = ConvertHwPictureToSwPicture(picture); }),
        "plane0: 2560x1080=2764800, 2560\nplane1: 2560x1080=2764800, 2560\n");
    ASSERT_FALSE(packed.IsEmpty());
    EXPECT_EQ(packed.GetInfo()->pixelFormat, (Info::PixelFormat_t{Info::PIXEL_FORMAT_P210, true}));
    EXPECT_EQ(packed.GetChannel(1).Length(), 2764800u);
    EXPECT_EQ(std::dynamic_pointer_cast<const VcuPictureInfo_t>(packed.GetInfo()), nullptr);

    // The unit gets the frame back and the decoder drops its hold; copies of
    // the picture keep it from returning to the pool.
    AL_Buffer_Unref(frame);
    // The copy is made before the original is cleared, so the frame is held without a gap.
    Dlv::Picture copy(picture, false, false);
    picture = Dlv::Picture();
    // This pointer is another owner of the picture's info. Without the reset, the copy would not
    // be the last holder when it is cleared below.
    info.reset();
    // One of the two frames is still pictured, so the pool can give only the other one and then
    // null.
    AL_TBuffer* other = frames.Get();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, frame);
    EXPECT_EQ(frames.Get(), nullptr) << "the pictured frame is not back";
    copy = Dlv::Picture();
    AL_TBuffer* back = frames.Get();
    EXPECT_EQ(back, frame) << "back in the pool with the last copy";
    AL_Buffer_Unref(other);
    AL_Buffer_Unref(back);

    // A field picture.
    AL_TBuffer* field = frames.Get();
    ASSERT_NE(field, nullptr);
    // The buffer is still laid out for 10-bit 4:2:2, yet NV12 and interlaced are expected: pixel
    // format and scan type follow the decode info, not the buffer.
    t_InfoDecode interlaced = Decoded(AL_CHROMA_4_2_0, 8, 1920, 540, 1);
    const Dlv::Picture fieldPicture = ConvertVcuFrameToHwPicture(field, &interlaced);
    EXPECT_EQ(fieldPicture.GetInfo()->scanType, Info::SCAN_TYPE_INTERLACED);
    EXPECT_EQ(fieldPicture.GetInfo()->pixelFormat, (Info::PixelFormat_t{Info::PIXEL_FORMAT_NV12, true}));
    AL_Buffer_Unref(field);
}

TEST(VcuPicture, UnsupportedFramesGiveEmptyPicturesAndKeepNoReference)
{
    FramePool frames(AL_CHROMA_4_2_0, 8, {64, 16});
    AL_TBuffer* frame = frames.Get();
    ASSERT_NE(frame, nullptr);

    // Two messages are expected, the first from the bit depth check and the second from the frame
    // conversion that got no format. The monochrome case below has a valid depth and prints only
    // the second.
    t_InfoDecode twelveBit = Decoded(AL_CHROMA_4_2_2, 12, 64, 16);
    Dlv::Picture picture;
    std::string out = CaptureStdout([&] { picture = ConvertVcuFrameToHwPicture(frame, &twelveBit); });
    EXPECT_TRUE(picture.IsEmpty());
    EXPECT_EQ(out, "Unsupported bit depth 12\nUnsupported pixel format\n");

    t_InfoDecode mono = Decoded(AL_CHROMA_MONO, 8, 64, 16);
    out = CaptureStdout([&] { picture = ConvertVcuFrameToHwPicture(frame, &mono); });
    EXPECT_TRUE(picture.IsEmpty());
    EXPECT_EQ(out, "Unsupported pixel format\n");

    // A buffer without pixel map (a plain host buffer).
    AL_TBuffer* plain = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 4096);
    // A supported format, so the conversion gets past the format check and fails on the missing
    // pixel map.
    t_InfoDecode nv12 = Decoded(AL_CHROMA_4_2_0, 8, 64, 16);
    out = CaptureStdout([&] { picture = ConvertVcuFrameToHwPicture(plain, &nv12); });
    EXPECT_TRUE(picture.IsEmpty());
    EXPECT_EQ(out, "Request VCU encoder buffer failed: pixmap meta not found\n");
    AL_Buffer_Unref(plain); // the only reference left: ASan reports a leak otherwise

    // The frame took no reference from the failed conversions.
    AL_Buffer_Unref(frame);
    // With both frames free, two calls must return both. A reference left behind would keep the
    // frame out and make one result null. Either order is accepted.
    AL_TBuffer* a = frames.Get();
    AL_TBuffer* b = frames.Get();
    EXPECT_TRUE(a == frame || b == frame);
    AL_Buffer_Unref(a);
    AL_Buffer_Unref(b);
}

// Builds a plain info even when hardware is true, never the derived type of a codec-unit frame.
// The tests use this to separate the flag from the type.
std::shared_ptr<Info> Format(Info::PixelFormat_e format, uint64_t width, uint64_t height, bool hardware = false)
{
    auto info = std::make_shared<Info>();
    info->width = width;
    info->height = height;
    info->pixelFormat = {format, hardware};
    return info;
}

TEST(VcuPicture, OnlyHardwarePicturesGiveAFrameBack)
{
    const Dlv::Picture software(Format(Info::PIXEL_FORMAT_NV12, 64, 16), Dlv::Pcr(), false);
    std::shared_ptr<AL_TBuffer> frame;
    EXPECT_EQ(CaptureStdout([&] { frame = GetVcuFrameFromHwPicture(software); }), "Not Vcu HW frame\n");
    EXPECT_EQ(frame, nullptr);
    // An empty picture is reported in the same way as a software one.
    EXPECT_EQ(CaptureStdout([&] { frame = GetVcuFrameFromHwPicture(Dlv::Picture()); }), "Not Vcu HW frame\n");
    EXPECT_EQ(frame, nullptr);

    // The hardware flag on a format that is not a codec-unit frame's.
    const Dlv::Picture other(Format(Info::PIXEL_FORMAT_NV12, 64, 16, true), Dlv::Pcr(), false);
    // With the flag set but the plain info type, the result is null without a message, so callers
    // have to test the pointer.
    EXPECT_EQ(CaptureStdout([&] { frame = GetVcuFrameFromHwPicture(other); }), "");
    EXPECT_EQ(frame, nullptr);
}

TEST(VcuPicture, ASoftwarePictureIsCopiedIntoASourceFrame)
{
    // Source frames of 64x16 NV12: pitch 64, luma 1024 bytes, chroma 512.
    FramePool sources(AL_CHROMA_4_2_0, 8, {64, 16}, true);
    // The shared pointer carries the hold, so no Unref follows. It is declared after the pool and
    // lets go before the pool is torn down.
    const std::shared_ptr<AL_TBuffer> frame = HoldVcuFrame(sources.Get());
    ASSERT_NE(frame, nullptr);
    AL_Buffer_MemSet(frame.get(), 0xEE);

    Dlv::Picture picture(Format(Info::PIXEL_FORMAT_NV12, 64, 16), Dlv::Pcr(5), false);
    ASSERT_EQ(picture.GetChannel(0).Length(), 1024u);
    ASSERT_EQ(picture.GetChannel(1).Length(), 512u);
    for (size_t i = 0; i < 1024; ++i)
        picture.GetChannel(0)[i] = static_cast<uint8_t>(i);
    // Chroma repeats every 7 bytes and luma every 256, so swapped or shifted planes would not
    // compare equal.
    for (size_t i = 0; i < 512; ++i)
        picture.GetChannel(1)[i] = static_cast<uint8_t>(0x80 + i % 7);
    // A deliberately wrong size: the 64x16 read back further down can only have been set by the
    // copy.
    AL_PixMapBuffer_SetDimension(frame.get(), {1, 1});

    EXPECT_EQ(CaptureStdout([&] { EXPECT_TRUE(GetVcuFrameFromSwPicture(picture, frame)); }), "");
    const uint8_t* y = AL_PixMapBuffer_GetPlaneAddress(frame.get(), AL_PLANE_Y);
    const uint8_t* uv = AL_PixMapBuffer_GetPlaneAddress(frame.get(), AL_PLANE_UV);
    EXPECT_EQ(std::memcmp(y, picture.GetChannel(0).Data(), 1024), 0);
    EXPECT_EQ(std::memcmp(uv, picture.GetChannel(1).Data(), 512), 0);
    EXPECT_EQ(AL_PixMapBuffer_GetDimension(frame.get()).width, 64);
    EXPECT_EQ(AL_PixMapBuffer_GetDimension(frame.get()).height, 16);

    // Refused, with nothing written: another FourCC, a picture too large,
    // a chroma channel that would run past the buffer's end.
    AL_Buffer_MemSet(frame.get(), 0xEE);
    struct Case {
        Dlv::Picture picture;
        std::string printed;
    };
    // The 16 + 1000 bytes pass the check against the 1536 byte total, so only the check of the
    // single channel can refuse this picture.
    Dlv::Picture skewed(Format(Info::PIXEL_FORMAT_NV12, 64, 16), Dlv::Pcr(), true);
    skewed.SetChannel(0, ZQ::CSlice<uint8_t>(16), 16);
    skewed.SetChannel(1, ZQ::CSlice<uint8_t>(1000), 64); // 1016 bytes in all, but 512 room after the chroma offset
    // The messages also fix the order of the checks. The NV16 picture needs 2048 bytes and would
    // be too large as well, but the FourCC is reported first. The codes are printed as numbers
    // with the first letter lowest: 3231564e is 4e 56 31 32 from the low end, NV12. The 64x32
    // picture has the right code and fails on size, 64 * 32 * 3 / 2 = 3072.
    std::vector<Case> refused = {
        {Dlv::Picture(Format(Info::PIXEL_FORMAT_NV16, 64, 16), Dlv::Pcr(), false),
            "Error: the picture fourcc 3631564e is not the expected 3231564e\n"},
        {Dlv::Picture(Format(Info::PIXEL_FORMAT_P010, 64, 16), Dlv::Pcr(), false),
            "Error: the picture fourcc 30313050 is not the expected 3231564e\n"},
        {Dlv::Picture(), "Error: the picture fourcc 00000000 is not the expected 3231564e\n"},
        {Dlv::Picture(Format(Info::PIXEL_FORMAT_NV12, 64, 32), Dlv::Pcr(), false),
            "Error: dst buffer size 1536 is less than the src buffer size 3072\n"},
        {skewed, "Error: channel 1 of 1000 bytes does not fit plane 3 of the dst buffer\n"},
    };
    for (const Case& c : refused) {
        // Starts as true so that the false expected below has to come from the call.
        bool copied = true;
        EXPECT_EQ(CaptureStdout([&] { copied = GetVcuFrameFromSwPicture(c.picture, frame); }), c.printed);
        EXPECT_FALSE(copied);
    }
    // Checked once after all the refusals and over the whole buffer, so a partial copy by one of
    // them would show.
    const uint8_t* bytes = AL_Buffer_GetData(frame.get());
    EXPECT_TRUE(std::all_of(bytes, bytes + AL_Buffer_GetSize(frame.get()), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_FALSE(GetVcuFrameFromSwPicture(picture, nullptr)) << "no frame";
}

TEST(VcuPicture, SoftwarePicturesOfAFrame)
{
    FramePool frames(AL_CHROMA_4_2_0, 8, {64, 16});
    AL_TBuffer* frame = frames.Get();
    ASSERT_NE(frame, nullptr);
    // Decoded frames: pitch 256, 16 luma lines, then 8 chroma lines.
    uint8_t* y = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_Y);
    uint8_t* uv = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_UV);
    // Each line is filled over the full pitch with its own number, so a copy using a wrong pitch
    // or plane start picks up a wrong value.
    for (int line = 0; line < 16; ++line)
        std::memset(y + line * 256, line, 256);
    for (int line = 0; line < 8; ++line)
        std::memset(uv + line * 256, 0x40 + line, 256);

    // In place: the channels view the planes and hold the frame.
    t_InfoDecode decoded = Decoded(AL_CHROMA_4_2_0, 8, 64, 16);
    Dlv::Picture view = ConvertVcuFrameToSwPicture(frame, &decoded);
    ASSERT_FALSE(view.IsEmpty());
    EXPECT_EQ(view.GetInfo()->pixelFormat, (Info::PixelFormat_t{Info::PIXEL_FORMAT_NV12, false}));
    EXPECT_EQ(view.GetChannel(0).Data(), y);
    // The length counts the padding, 256 bytes a line and not 64, because the channel views the
    // plane itself. Readers have to step by the line size.
    EXPECT_EQ(view.GetChannel(0).Length(), 256u * 16);
    EXPECT_EQ(view.GetChannel(1).Data(), uv);
    EXPECT_EQ(view.GetChannel(1).Length(), 256u * 8);
    EXPECT_EQ(view.GetLineSize(0), 256u);

    // The decoder's hold goes: the view alone keeps the frame from the pool.
    AL_Buffer_Unref(frame);
    AL_TBuffer* other = frames.Get();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(frames.Get(), nullptr) << "the view holds the frame";

    // Copied out of a hardware picture, line by line without the padding.
    const Dlv::Picture hardware = ConvertVcuFrameToHwPicture(frame, &decoded);
    view = Dlv::Picture();
    EXPECT_EQ(frames.Get(), nullptr) << "the hardware picture holds it now";
    AL_Buffer_Unref(other);
    Dlv::Picture packed;
    const std::string out = CaptureStdout([&] { packed = ConvertHwPictureToSwPicture(hardware); });
    EXPECT_EQ(out, "plane0: 64x16=1024, 256\nplane1: 64x8=512, 256\n");
    ASSERT_FALSE(packed.IsEmpty());
    EXPECT_EQ(packed.GetInfo()->pixelFormat, (Info::PixelFormat_t{Info::PIXEL_FORMAT_NV12, false}));
    ASSERT_EQ(packed.GetChannel(0).Length(), 1024u);
    ASSERT_EQ(packed.GetChannel(1).Length(), 512u);
    EXPECT_EQ(packed.GetLineSize(1), 64u);
    EXPECT_EQ(packed.GetChannel(0)[64 * 5 + 63], 5);
    EXPECT_EQ(packed.GetChannel(1)[64 * 7], 0x47);
    // Keeps the packed picture as an input, since packed is overwritten by the next conversions.
    const Dlv::Picture software = packed;

    // Not a hardware picture; a pitch shorter than a line.
    EXPECT_EQ(CaptureStdout([&] { packed = ConvertHwPictureToSwPicture(software); }), "Not Vcu HW frame\n");
    EXPECT_TRUE(packed.IsEmpty());
    // A copy, so that the changes below leave the hardware picture's own info alone. The cast
    // relies on that picture coming from ConvertVcuFrameToHwPicture, which gives it the derived
    // info type.
    auto narrow = std::make_shared<VcuPictureInfo_t>(
        static_cast<const VcuPictureInfo_t&>(*hardware.GetInfo()));
    narrow->planePitches = {32, 256, 0};
    // A pitch of 32 cannot hold a 64 byte line. The plane's figures are printed before the check,
    // and the refusal ends the conversion, so plane 1 is not mentioned.
    EXPECT_EQ(CaptureStdout([&] { packed = ConvertHwPictureToSwPicture(Dlv::Picture(narrow, Dlv::Pcr(), true)); }),
        "plane0: 64x16=1024, 32\n");
    EXPECT_TRUE(packed.IsEmpty());
    // Planes that would be read beyond the frame.
    narrow->planePitches = {256, 256, 0};
    narrow->planeAddresses[1] += 4096;
    EXPECT_EQ(CaptureStdout([&] { packed = ConvertHwPictureToSwPicture(Dlv::Picture(narrow, Dlv::Pcr(), true)); }),
        "plane0: 64x16=1024, 256\nplane1: 64x8=512, 256\n");
    EXPECT_TRUE(packed.IsEmpty());
}

} // namespace
