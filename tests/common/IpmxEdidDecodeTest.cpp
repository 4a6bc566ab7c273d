// Cross-checks the raster timings against edid-decode, which computes
// CTA-861 (by VIC), DMT and CVT timings on its own. Skipped when the tool is
// missing or cannot list timings.

#include "common/DisplayTypeTables.h"
#include "common/IpmxCommon.h"
#include "sys/Backend.h"
#include "RealPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// A timing as edid-decode prints it.
struct Reported {
    uint32_t width = 0, height = 0;
    bool interlaced = false;
    double refresh = 0; // fields per second when interlaced
    // Porches and sync are lengths in pixels or lines, whereas the records of IpmxCommon hold
    // positions. ExpectSame converts between the two.
    uint32_t hFront = 0, hSync = 0, hBack = 0;
    uint32_t vFront = 0, vSync = 0, vBack = 0;
};

// Runs edid-decode for real (it only computes and prints) through the
// command runner, answers its output; results are kept per argument list.
std::string EdidDecode(const std::vector<std::string>& args)
{
    // The cache lasts as long as the process, so the probes that SetUp repeats before each test
    // start the tool only once per argument list. Empty results of failed runs are kept too and
    // not tried again.
    static std::map<std::vector<std::string>, std::string> cache;
    auto it = cache.find(args);
    if (it != cache.end())
        return it->second;
    Sys::Argv argv{"edid-decode"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = TestSupport::RunPeer(argv, out);
    // Output of a failed run is dropped, so that Parse refuses it and partial text is not taken
    // for a timing.
    if (rc != 0)
        out.clear();
    return cache[args] = out;
}

// Takes the first match of each pattern and returns false, with r unchanged, unless all three are
// found. The matches point into the text, which must therefore live until the numbers are read.
bool Parse(const std::string& text, Reported& r)
{
    static const std::regex head(R"((\d+)x(\d+)(i?)\s+([0-9.]+) Hz)");
    static const std::regex horizontal(R"(Hfront\s+(\d+)\s+Hsync\s+(\d+)\s+Hback\s+(\d+))");
    static const std::regex vertical(R"(Vfront\s+(\d+)\s+Vsync\s+(\d+)\s+Vback\s+(\d+))");
    std::smatch h, x, v;
    if (!std::regex_search(text, h, head) || !std::regex_search(text, x, horizontal) ||
        !std::regex_search(text, v, vertical))
        return false;
    r.width = std::stoul(h[1]);
    r.height = std::stoul(h[2]);
    // The group is empty for a progressive timing, which still matches because the letter is
    // optional in the pattern.
    r.interlaced = h[3] == "i";
    r.refresh = std::stod(h[4]);
    r.hFront = std::stoul(x[1]);
    r.hSync = std::stoul(x[2]);
    r.hBack = std::stoul(x[3]);
    r.vFront = std::stoul(v[1]);
    r.vSync = std::stoul(v[2]);
    r.vBack = std::stoul(v[3]);
    return true;
}

class EdidDecodeCrossCheck : public ::testing::Test {
protected:
    // Runs before each test and tries one call of each kind the tests need. If one of them fails,
    // the test body is skipped, so a mismatch further on is a difference in timing and not a
    // missing feature of the tool.
    void SetUp() override
    {
        Reported r;
        if (!Parse(EdidDecode({"--vic", "16"}), r) || EdidDecode({"--list-dmts"}).find("DMT 0x") == std::string::npos ||
            !Parse(EdidDecode({"--cvt", "w=800,h=600,fps=60,rb=2"}), r))
            GTEST_SKIP() << "edid-decode is missing or cannot list CTA-861, DMT and CVT timings";
    }

    // The record must be the reported timing (line numbers as in the
    // record: the front porch runs from the end of the active picture over
    // the frame's end to the first sync line).
    static void ExpectSame(const IpmxCommon::VideoTimingInfo_t& t, const Reported& r)
    {
        EXPECT_EQ(t.hActive, r.width);
        EXPECT_EQ(t.vActive, r.height);
        // Horizontal positions count from the end of the active pixels, so the sync start is
        // already the front porch.
        EXPECT_EQ(t.hSyncStart, r.hFront);
        EXPECT_EQ(t.hSyncEnd - t.hSyncStart, r.hSync);
        EXPECT_EQ(t.hTotal, r.width + r.hFront + r.hSync + r.hBack);
        EXPECT_EQ(t.vSyncEnd - t.vSyncStart, r.vSync);
        EXPECT_EQ(t.vBlankEnd - t.vSyncEnd + 1, r.vBack);
        EXPECT_EQ((t.vTotal - t.vBlankStart + 1) + (t.vSyncStart - 1), r.vFront);
        const uint32_t blanking = r.vFront + r.vSync + r.vBack;
        // The tool gives the blanking of one field but the height of the frame. An interlaced
        // frame holds that blanking twice plus one line for the two half lines: 1080 + 2 * 22 + 1
        // = 1125.
        EXPECT_EQ(t.vTotal, r.interlaced ? r.height + 2 * blanking + 1 : r.height + blanking);
    }
};

TEST_F(EdidDecodeCrossCheck, Cta861TimingsMatchTheirVics)
{
    for (const auto& [type, vic] : DisplayTypeTables::m_DisplayTypeVic) {
        SCOPED_TRACE("display type " + std::to_string(type) + ", VIC " + std::to_string(vic));
        Reported r;
        // A failed parse has to end the test, since r would still hold zeros and every comparison
        // below would fail for the wrong reason.
        ASSERT_TRUE(Parse(EdidDecode({"--vic", std::to_string(vic)}), r));
        const auto info = IpmxCommon::GetTranslateVideoInfo(type);
        EXPECT_FALSE(r.interlaced);
        EXPECT_EQ(info.width, r.width);
        EXPECT_EQ(info.height, r.height);
        // The catalogue holds whole rates, so the reported one is rounded: 59.94 compares as 60.
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(info.frameRate), static_cast<unsigned>(std::lround(r.refresh)));
        ExpectSame(IpmxCommon::m_VideoTimingInfo.at(type).at(VIDEO_TIMING_STANDARD_CTA861), r);
    }
}

TEST_F(EdidDecodeCrossCheck, InterlacedTimingsMatchTheirVics)
{
    // These types are listed by hand because the test above accepts only progressive timings from
    // the VIC table. Two types may share a VIC, as 4 and 5 do.
    const std::map<uint32_t, int> vicOfType = {{4, 6}, {5, 6}, {10, 21}, {32, 20}, {33, 5}, {34, 5}};
    for (const auto& [type, vic] : vicOfType) {
        SCOPED_TRACE("display type " + std::to_string(type) + ", VIC " + std::to_string(vic));
        Reported r;
        ASSERT_TRUE(Parse(EdidDecode({"--vic", std::to_string(vic)}), r));
        const auto info = IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(type));
        EXPECT_TRUE(r.interlaced);
        // The catalogue counts frames and the tool fields, so 25 frames per second must match 50
        // fields.
        EXPECT_EQ(2 * IpmxCommon::GetTranslateFrameRate(info.frameRate), static_cast<unsigned>(std::lround(r.refresh)));
        // The interlaced records are filed under the NONE standard, not under CTA861.
        ExpectSame(IpmxCommon::m_VideoTimingInfo.at(static_cast<DisplayType_e>(type)).at(VIDEO_TIMING_STANDARD_NONE),
            r);
    }
}

TEST_F(EdidDecodeCrossCheck, DmtTimings)
{
    // The DMT id of each size at 60 Hz without reduced blanking.
    std::map<std::pair<uint32_t, uint32_t>, std::string> dmtOfSize;
    std::istringstream list(EdidDecode({"--list-dmts"}));
    static const std::regex line(R"(DMT (0x[0-9a-f]+):\s+(\d+)x(\d+)\s+([0-9.]+) Hz)");
    for (std::string text; std::getline(list, text);) {
        std::smatch m;
        // Listed rates are seldom exactly 60, so anything less than 1 Hz away counts. Reduced
        // blanking entries have to be left out, or they could replace the normal timing of the
        // same size in the map.
        if (std::regex_search(text, m, line) && std::fabs(std::stod(m[4]) - 60) < 1 &&
            text.find("(RB") == std::string::npos)
            dmtOfSize[{std::stoul(m[2]), std::stoul(m[3])}] = m[1];
    }
    // Types without a DMT record are passed over, so the count at the end proves that the
    // comparisons took place.
    int checked = 0;
    for (const auto& [type, records] : IpmxCommon::m_VideoTimingInfo) {
        const auto record = records.find(VIDEO_TIMING_STANDARD_DMT);
        if (record == records.end())
            continue;
        SCOPED_TRACE("display type " + std::to_string(type));
        const auto info = IpmxCommon::GetTranslateVideoInfo(type);
        const auto id = dmtOfSize.find({info.width, info.height});
        // Must stop the test when the size is not listed, because id is dereferenced below.
        ASSERT_NE(id, dmtOfSize.end());
        Reported r;
        ASSERT_TRUE(Parse(EdidDecode({"--dmt", id->second}), r));
        ExpectSame(record->second, r);
        ++checked;
    }
    EXPECT_EQ(checked, 16);
}

TEST_F(EdidDecodeCrossCheck, CvtTimings)
{
    // Maps each CVT standard to the value of the rb option that asks the tool for it.
    const std::map<VideoTimingStandard_e, std::string> reducedBlanking = {
        {VIDEO_TIMING_STANDARD_CVT, "0"}, {VIDEO_TIMING_STANDARD_CVT_RB, "1"}, {VIDEO_TIMING_STANDARD_CVT_RB2, "2"}};
    int checked = 0;
    for (const auto& [type, records] : IpmxCommon::m_VideoTimingInfo) {
        const auto info = IpmxCommon::GetTranslateVideoInfo(type);
        // One type can hold records for several CVT standards, and each is compared with a
        // calculation of its own.
        for (const auto& [standard, rb] : reducedBlanking) {
            const auto record = records.find(standard);
            if (record == records.end())
                continue;
            SCOPED_TRACE("display type " + std::to_string(type) + ", standard " + std::to_string(standard));
            // The result has the form w=800,h=600,fps=60,rb=2. The rate is the whole one of the
            // catalogue, so the tool computes for 60 and not 59.94.
            const std::string format = "w=" + std::to_string(info.width) + ",h=" + std::to_string(info.height) +
                                       ",fps=" + std::to_string(IpmxCommon::GetTranslateFrameRate(info.frameRate)) +
                                       ",rb=" + rb;
            Reported r;
            ASSERT_TRUE(Parse(EdidDecode({"--cvt", format}), r));
            ExpectSame(record->second, r);
            ++checked;
        }
    }
    // Counts records, not types, and fails when entries are added or removed without adjusting the
    // number.
    EXPECT_EQ(checked, 60);
}

} // namespace
