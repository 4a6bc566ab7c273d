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

// The stream's NAL units (the bytes between start codes) joined again with
// start codes of the given length (3 or 4; 0 keeps each unit's own).
std::vector<uint8_t> WithStartCodes(const std::vector<uint8_t>& stream, size_t length)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            const bool four = !out.empty() && out.back() == 0;
            if (length == 3 && four)
                out.pop_back();
            if (length == 4 && !four)
                out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
            i += 3;
        } else {
            out.push_back(stream[i++]);
        }
    }
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(i), stream.end());
    return out;
}

std::vector<Dlv::VideoAccessUnit::FrameType_e> Types(const Result& r)
{
    std::vector<Dlv::VideoAccessUnit::FrameType_e> types;
    for (const auto& u : r.units)
        types.push_back(u.GetFrameType());
    return types;
}

TEST(DlvStreamParsing, StartCodesOfEitherLengthCutAnywhereAndAShortLastUnit)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TestSupport::TempRoot root;
    const int frames = 12;
    for (const bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "hevc" : "avc");
        const std::string path = root.Dir() + (hevc ? "/s.hevc" : "/s.h264");
        ASSERT_EQ(TestSupport::MakeTestStream(path, "320x176", frames,
                      {"-c:v", hevc ? "libx265" : "libx264", "-bf", "2"}),
            0);
        const auto made = ReadFile(path);
        // What the whole stream in one piece gives.
        const Result whole = Parse(hevc, made, made.size());
        ASSERT_EQ(whole.units.size(), size_t(frames));
        const struct {
            const char* name;
            std::vector<uint8_t> stream;
            size_t units;
        } cases[] = {
            {"as made", made, frames},
            {"three-byte start codes", WithStartCodes(made, 3), frames},
            {"four-byte start codes", WithStartCodes(made, 4), frames},
            // The last unit cut short still ends the last access unit.
            {"last unit cut short", std::vector<uint8_t>(made.begin(), made.end() - 2), frames},
            // A parameter set's start code and first bytes at the very end:
            // an access unit of its own after the last picture.
            {"a bare start code at the end", [&] {
                 auto s = made;
                 s.insert(s.end(), {0, 0, 0, 1, uint8_t(hevc ? 0x40 : 0x67), uint8_t(hevc ? 0x01 : 0x42), 0x0C});
                 return s;
             }(),
                frames + 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Cuts through every position of a start code and of the bytes
            // after it that end an access unit.
            for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(6), size_t(1016),
                     c.stream.size()}) {
                SCOPED_TRACE(cut);
                const Result r = Parse(hevc, c.stream, cut);
                EXPECT_EQ(r.bytes, c.stream);
                ASSERT_EQ(r.units.size(), c.units);
                auto types = Types(r);
                types.resize(frames);
                EXPECT_EQ(types, Types(whole));
                ASSERT_EQ(r.infos.size(), 1u);
                EXPECT_EQ(r.infos[0], whole.infos[0]);
            }
        }
    }
}

TEST(DlvStreamParsing, StartCodesAtEveryOffsetAmongPairsOfZerosThatBeginNone)
{
    // Access units of a delimiter (four-byte start code) and a slice whose
    // first macroblock is 0, its data of a growing length with pairs of
    // zeros that begin no start code (00 00 03, 00 00 02, a zero at the end
    // of the data) at shifting places: the start codes fall at every offset
    // from where the scan goes on.
    const std::vector<uint8_t> pattern = {0x00, 0x00, 0x03, 0x01, 0x00, 0x7F, 0x00, 0x00, 0x03, 0x00, 0x55, 0xAA,
        0x00, 0x00, 0x02, 0x9C, 0x00};
    std::vector<std::vector<uint8_t>> expected;
    std::vector<uint8_t> stream;
    for (size_t k = 0; k < 80; ++k) {
        std::vector<uint8_t> au = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x01, 0x65, 0xB8};
        for (size_t i = 0; i < k; ++i)
            au.push_back(pattern[(i + 3 * k) % pattern.size()]);
        stream.insert(stream.end(), au.begin(), au.end());
        expected.push_back(std::move(au));
    }
    for (size_t cut : {size_t(1), size_t(7), size_t(33), size_t(1016), stream.size()}) {
        SCOPED_TRACE(cut);
        Dlv::AvcDefragmenter defrag;
        std::vector<std::vector<uint8_t>> units;
        defrag.SubscribeAu([&](const Dlv::AccessUnit& au) {
            units.emplace_back(au.GetData().begin(), au.GetData().end());
        });
        for (size_t off = 0; off < stream.size(); off += cut) {
            const size_t n = std::min(cut, stream.size() - off);
            defrag.PutFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>::Copy(stream.data() + off, n), Dlv::Pcr(), 0));
        }
        defrag.Flush();
        EXPECT_EQ(units, expected);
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
