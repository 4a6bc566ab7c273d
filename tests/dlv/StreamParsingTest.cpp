// Bit rates, and access units with frame types and codec information from
// AVC/HEVC streams made by ffmpeg and cut into fragments anywhere.

#include "dlv/BitrateCalculator.h"
#include "dlv/Defragmenter.h"
#include "dlv/VideoDataExtractor.h"
#include "MovedClock.h"
#include "RealPeer.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

TEST(DlvBitrate, MeanRateOverEachPeriod)
{
    TestSupport::MovedClock clock;
    Dlv::BitrateCalculator calc;
    calc.AddBytes(100000);
    calc.AddBytes(25000);
    clock.AdvanceUs(1000000);
    EXPECT_EQ(calc.CalculateBitrate(), 1000000u);
    // A new period begins at each calculation.
    calc.AddBytes(50000);
    clock.AdvanceUs(500000);
    EXPECT_EQ(calc.CalculateBitrate(), 800000u);
    EXPECT_EQ(calc.CalculateBitrate(), 0u); // no time, no bytes
    calc.AddBytes(1000000);
    calc.Reset();
    clock.AdvanceUs(1000000);
    EXPECT_EQ(calc.CalculateBitrate(), 0u);
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Result {
    std::vector<Dlv::VideoAccessUnit> units;
    std::vector<Dlv::VideoCodecInfo_t> infos;
    std::vector<uint8_t> bytes;
};

Result Parse(bool hevc, const std::vector<uint8_t>& stream, size_t cut)
{
    std::unique_ptr<Dlv::VideoDefragmenter> defrag;
    std::unique_ptr<Dlv::VideoDataExtractor> extractor;
    if (hevc) {
        defrag = std::make_unique<Dlv::HevcDefragmenter>();
        extractor = std::make_unique<Dlv::HevcDataExtractor>();
    } else {
        defrag = std::make_unique<Dlv::AvcDefragmenter>();
        extractor = std::make_unique<Dlv::AvcDataExtractor>();
    }
    Result r;
    defrag->SubscribeAu(Dlv::VideoDefragmenter::AuFunctor(extractor.get(), &Dlv::VideoDataExtractor::PutAu));
    extractor->SubscribeAu([&](const Dlv::VideoAccessUnit& au) {
        r.units.push_back(au);
        r.bytes.insert(r.bytes.end(), au.GetData().begin(), au.GetData().end());
    });
    extractor->SubscribeCodecInfo([&](const Dlv::VideoCodecInfo_t& info) { r.infos.push_back(info); });
    for (size_t off = 0; off < stream.size(); off += cut) {
        const size_t n = std::min(cut, stream.size() - off);
        defrag->PutFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>::Copy(stream.data() + off, n), Dlv::Pcr(), 0));
    }
    defrag->Flush();
    return r;
}

TEST(DlvStreamParsing, AccessUnitsFrameTypesAndCodecInfo)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TestSupport::TempRoot root;
    const struct {
        const char* name;
        Sys::Argv encoder;
        bool hevc;
        Dlv::PictureInfo_t::PixelFormat_e format;
        bool bFrames;
    } cases[] = {
        {"avc.h264", {"-c:v", "libx264", "-bf", "0"}, false, Dlv::PictureInfo_t::PIXEL_FORMAT_YUV420P, false},
        {"avcb.h264", {"-c:v", "libx264", "-bf", "2"}, false, Dlv::PictureInfo_t::PIXEL_FORMAT_YUV420P, true},
        {"avc422.h264", {"-c:v", "libx264", "-pix_fmt", "yuv422p"}, false, Dlv::PictureInfo_t::PIXEL_FORMAT_YUV422P,
            true},
        {"hevc10.hevc", {"-c:v", "libx265", "-pix_fmt", "yuv420p10le"}, true,
            Dlv::PictureInfo_t::PIXEL_FORMAT_YUV420P10, true},
    };
    const int frames = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.Dir() + "/" + c.name;
        ASSERT_EQ(TestSupport::MakeTestStream(path, "320x176", frames, c.encoder), 0);
        const auto stream = ReadFile(path);
        for (size_t cut : {size_t(1016), size_t(7), stream.size()}) {
            SCOPED_TRACE(cut);
            const Result r = Parse(c.hevc, stream, cut);
            // The stream passes unchanged, one access unit per picture.
            EXPECT_EQ(r.bytes, stream);
            ASSERT_EQ(r.units.size(), size_t(frames));
            ASSERT_EQ(r.infos.size(), 1u);
            EXPECT_EQ(r.infos[0].pictureInfo.width, 320u);
            EXPECT_EQ(r.infos[0].pictureInfo.height, 176u);
            EXPECT_EQ(r.infos[0].pictureInfo.pixelFormat.format, c.format);
            EXPECT_EQ(r.infos[0].pictureInfo.scanType, Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
            EXPECT_NE(r.infos[0].profile, Dlv::VideoCodecInfo_t::PROFILE_NONE);
            EXPECT_NE(r.infos[0].level, Dlv::VideoCodecInfo_t::LEVEL_NONE);
            EXPECT_EQ(r.units[0].GetCodecInfo(), r.infos[0]);
            // Key frames at 0 and 60 (in decode order the second may come
            // earlier), B-frames only where the encoder made them.
            EXPECT_EQ(r.units[0].GetFrameType(), Dlv::VideoAccessUnit::FRAME_TYPE_I);
            int b = 0, p = 0, i = 0;
            for (const auto& u : r.units) {
                EXPECT_NE(u.GetFrameType(), Dlv::VideoAccessUnit::FRAME_TYPE_UNKNOWN);
                b += u.GetFrameType() == Dlv::VideoAccessUnit::FRAME_TYPE_B;
                p += u.GetFrameType() == Dlv::VideoAccessUnit::FRAME_TYPE_P;
                i += u.GetFrameType() == Dlv::VideoAccessUnit::FRAME_TYPE_I;
            }
            EXPECT_EQ(b > 0, c.bFrames);
            EXPECT_GT(p, 0);
            EXPECT_EQ(i, 2);
        }
    }
}

TEST(DlvStreamParsing, TheExtractorTakesADescribedAccessUnitWithoutParsingItAgain)
{
    // Bytes that parse as nothing: what comes out is the description given.
    const std::vector<uint8_t> bytes(64, 0xAB);
    Dlv::VideoCodecInfo_t described;
    described.codec = 27; // libavcodec's id of H.264, as the AVC defragmenter marks its units
    described.pictureInfo.width = 1280;
    described.pictureInfo.height = 720;
    described.pictureInfo.pixelFormat.format = Dlv::PictureInfo_t::PIXEL_FORMAT_YUV420P;
    Dlv::AvcDataExtractor extractor;
    std::vector<Dlv::VideoAccessUnit> units;
    std::vector<Dlv::VideoCodecInfo_t> infos;
    extractor.SubscribeAu([&](const Dlv::VideoAccessUnit& au) { units.push_back(au); });
    extractor.SubscribeCodecInfo([&](const Dlv::VideoCodecInfo_t& info) { infos.push_back(info); });
    const Dlv::AccessUnit au(ZQ::CSlice<uint8_t>::Copy(bytes.data(), bytes.size()), Dlv::Pcr(), Dlv::Pcr());
    extractor.PutAu(Dlv::VideoAccessUnit(au, described, Dlv::VideoAccessUnit::FRAME_TYPE_B));
    // A plain access unit of the same bytes is parsed: the parser's own
    // guess, not the description before.
    extractor.PutAu(au);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].GetFrameType(), Dlv::VideoAccessUnit::FRAME_TYPE_B);
    EXPECT_EQ(units[0].GetCodecInfo(), described);
    EXPECT_EQ(units[0].GetData(), au.GetData());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], described);
    EXPECT_NE(units[1].GetFrameType(), Dlv::VideoAccessUnit::FRAME_TYPE_B);
}

} // namespace
