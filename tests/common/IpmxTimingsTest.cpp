// Raster timings and video clocks.

#include "common/DisplayTypeTables.h"
#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Timing = IpmxCommon::VideoTimingInfo_t;

// The casts are unchecked, so cases can pass numbers outside the catalogue, such as 0 or 70, and
// reach the lookups' fallbacks.
DisplayType_e D(uint32_t v) { return static_cast<DisplayType_e>(v); }
VideoTimingStandard_e S(uint32_t v) { return static_cast<VideoTimingStandard_e>(v); }

// Read from the catalogue and not from the timing record, so that the expectation doesn't rest on
// the table under test.
bool IsInterlaced(DisplayType_e type)
{
    return IpmxCommon::GetTranslateVideoInfo(type).scanType == VIDEO_SCAN_TYPE_INTERLACED;
}

// The standards a display type has records for: CTA-861 for the named
// progressive types, 0 for the interlaced ones, CVT, CVT-RB and CVT-RB2 for
// the VESA types, which also have DMT except for the sizes DMT lacks.
std::set<VideoTimingStandard_e> ExpectedStandards(DisplayType_e type)
{
    // The name table is asked before the scan type, so a type it holds is expected to have exactly
    // the CTA-861 record, whatever its scan.
    if (DisplayTypeTables::m_DisplayTypeString.count(type))
        return {VIDEO_TIMING_STANDARD_CTA861};
    if (IsInterlaced(type))
        return {VIDEO_TIMING_STANDARD_NONE};
    const auto info = IpmxCommon::GetTranslateVideoInfo(type);
    std::set<VideoTimingStandard_e> vesa = {
        VIDEO_TIMING_STANDARD_CVT, VIDEO_TIMING_STANDARD_CVT_RB, VIDEO_TIMING_STANDARD_CVT_RB2};
    // Matched by size alone, so the exception covers these two sizes at all their frame rates;
    // their expected set stays at the three CVT variants.
    const bool noDmt = (info.width == 2304 && info.height == 2880) || (info.width == 2560 && info.height == 1440);
    if (!noDmt)
        vesa.insert(VIDEO_TIMING_STANDARD_DMT);
    return vesa;
}

// Set equality makes a missing standard fail just as a surplus one does.
std::set<VideoTimingStandard_e> KeysOf(const std::map<VideoTimingStandard_e, Timing>& m)
{
    std::set<VideoTimingStandard_e> keys;
    for (const auto& e : m)
        keys.insert(e.first);
    return keys;
}

TEST(IpmxTimings, RecordsExistForTheExpectedTypesAndStandards)
{
    std::set<uint32_t> types;
    for (const auto& [type, records] : IpmxCommon::m_VideoTimingInfo) {
        SCOPED_TRACE(type);
        types.insert(type);
        EXPECT_EQ(KeysOf(records), ExpectedStandards(type));
    }
    // The loop above can only judge types that are in the table; this comparison catches one that
    // is missing. Types 1, 6 and 7 have no record of their own, which is why lookups for them end
    // at type 60.
    std::set<uint32_t> expected;
    for (uint32_t t = 2; t <= 68; ++t)
        if (t != 6 && t != 7)
            expected.insert(t);
    EXPECT_EQ(types, expected);
}

// Every record agrees with the catalogue and is a consistent raster.
TEST(IpmxTimings, EveryRecordIsAConsistentRasterOfItsCatalogueEntry)
{
    for (const auto& [type, records] : IpmxCommon::m_VideoTimingInfo) {
        const auto info = IpmxCommon::GetTranslateVideoInfo(type);
        const bool interlaced = info.scanType == VIDEO_SCAN_TYPE_INTERLACED;
        for (const auto& [standard, t] : records) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(standard));
            // Standard-definition interlaced pictures are sent pixel-doubled.
            const uint32_t repeat = interlaced && info.width == 720 ? 2 : 1;
            // A 720-wide interlaced picture is expected to have 1440 active samples. The active
            // height is that of the whole frame, not of one field.
            EXPECT_EQ(t.hActive, info.width * repeat);
            EXPECT_EQ(t.vActive, info.height);
            EXPECT_EQ(t.pixelFormat, 0xA1u);
            // The width is tested first: a 720-wide picture has class 3 in either scan, and only
            // then do the 1080-line interlaced types get class 1.
            EXPECT_EQ(t.formatClass, info.width == 720 ? 3u : info.height == 1080 && interlaced ? 1u : 0u);
            EXPECT_EQ(t.hBlankStart, 1u);
            // Horizontal positions count from the start of blanking. For type 42 blanking ends at
            // 2200 - 1920 = 280, and sync runs from 88 to 132 inside it.
            EXPECT_EQ(t.hBlankEnd, t.hTotal - t.hActive);
            EXPECT_LT(t.hSyncStart, t.hSyncEnd);
            EXPECT_LT(t.hSyncEnd, t.hTotal - t.hActive);
            EXPECT_LT(t.vSyncStart, t.vSyncEnd);
            // Vertical sync may last up to the end of blanking, while the horizontal sync above
            // must end before it.
            EXPECT_LE(t.vSyncEnd, t.vBlankEnd);
            EXPECT_LE(t.vBlankStart, t.vTotal);
            if (interlaced) {
                // Two fields of half the picture; field 2's sync lies
                // between the two active parts.
                EXPECT_EQ((t.vBlankStartF1 - t.vBlankEnd - 1) + (t.vBlankStart - t.vBlankEndF2 - 1), t.vActive);
                // With the sum checked above, this also fixes field 2 at half the height, so 1080
                // lines split into 540 and 540.
                EXPECT_EQ(t.vBlankStartF1 - t.vBlankEnd - 1, t.vActive / 2);
                EXPECT_LT(t.vBlankStartF1, t.vSyncStartF2);
                EXPECT_LT(t.vSyncStartF2, t.vSyncEndF2);
                EXPECT_LE(t.vSyncEndF2, t.vBlankEndF2);
                // Both fields need a sync of the same length; for type 33 field 2's is 568 - 563 =
                // 5 lines.
                EXPECT_EQ(t.vSyncEndF2 - t.vSyncStartF2, t.vSyncEnd - t.vSyncStart);
            } else {
                // Both bounds are blank lines themselves, hence the extra 1. For type 42 the
                // active lines are 42 to 1121, and 1122 - 41 - 1 = 1080.
                EXPECT_EQ(t.vBlankStart - t.vBlankEnd - 1, t.vActive);
                // The OR is zero only if all four second-field values are zero, so a progressive
                // record can't carry a leftover one.
                EXPECT_EQ(t.vSyncStartF2 | t.vSyncEndF2 | t.vBlankStartF1 | t.vBlankEndF2, 0u);
            }
        }
    }
}

// The reverse lookup of a record's own totals gives its standard, except
// where DMT and CVT share the totals (CVT wins) and for interlaced types
// (whose standard is 0, as for no match).
TEST(IpmxTimings, TimingStandardOfOwnTotals)
{
    // The display types whose DMT record has the same totals as their CVT record. A type whose
    // totals become equal, or cease to be, has to be added or removed here.
    const std::set<uint32_t> dmtEqualsCvt = {26, 27, 30, 31, 43, 44, 51, 52};
    for (const auto& [type, records] : IpmxCommon::m_VideoTimingInfo) {
        for (const auto& [standard, t] : records) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(standard));
            const auto found = IpmxCommon::GetVideoTimingStd(type, static_cast<int32_t>(t.hTotal),
                static_cast<int32_t>(t.vTotal));
            // The exception is for the DMT record alone; the other standards of these types must
            // still be found as themselves.
            if (standard == VIDEO_TIMING_STANDARD_DMT && dmtEqualsCvt.count(type))
                EXPECT_EQ(found, VIDEO_TIMING_STANDARD_CVT);
            else
                EXPECT_EQ(found, standard);
        }
    }
}

TEST(IpmxTimings, TimingStandardExamples)
{
    struct Case {
        uint32_t type;
        int32_t hTotal, vTotal;
        uint32_t standard;
    };
    // Both totals have to come from one record: 1600 x 934 mixes two standards of type 26 and
    // gives 0. Negative totals don't match by magnitude. Types 0 and 1 are answered from type 60,
    // but type 42 has its own record, so type 60's totals give 0 there.
    const Case cases[] = {
        {26, 1904, 934, 2}, {26, 1600, 926, 3}, {26, 1600, 934, 0}, {0, 4400, 2250, 1}, {1, 4400, 2250, 1},
        {14, 1344, 806, 5}, {14, -1344, -806, 0}, {42, 2200, 1125, 1}, {42, 4400, 2250, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(IpmxCommon::GetVideoTimingStd(D(c.type), c.hTotal, c.vTotal), c.standard);
    }
}

TEST(IpmxTimings, TimingLookupExamplesAndFallbacks)
{
    // The raster test above checks how the values relate to each other; these literals pin the
    // actual numbers of one record.
    const Timing t42 = IpmxCommon::GetVideoTimingInfo(D(42), S(1));
    EXPECT_EQ(t42.hTotal, 2200u);
    EXPECT_EQ(t42.vTotal, 1125u);
    EXPECT_EQ(t42.hSyncStart, 88u);
    EXPECT_EQ(t42.hSyncEnd, 132u);
    EXPECT_EQ(t42.vSyncStart, 1u);
    EXPECT_EQ(t42.vSyncEnd, 6u);
    EXPECT_EQ(t42.vBlankStart, 1122u);
    EXPECT_EQ(t42.vBlankEnd, 41u);

    struct Case {
        uint32_t type, standard;
        uint32_t hTotal, vTotal;
    };
    // The case of type 0 with standard 5 takes both fallbacks: type 60 replaces the type, then
    // that type's own record replaces the absent standard.
    const Case cases[] = {
        {14, 1, 1328, 798}, // absent standard: the lowest one (CVT)
        {14, 5, 1344, 806},
        {14, 0, 1328, 798},
        {1, 1, 4400, 2250}, // types without a record: type 60
        {6, 0, 4400, 2250},
        {0, 5, 4400, 2250},
        {70, 1, 4400, 2250},
        {33, 1, 2200, 1125}, // the interlaced record under any standard
        {33, 4, 2200, 1125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.standard));
        const Timing t = IpmxCommon::GetVideoTimingInfo(D(c.type), S(c.standard));
        EXPECT_EQ(t.hTotal, c.hTotal);
        EXPECT_EQ(t.vTotal, c.vTotal);
    }
    const Timing t33 = IpmxCommon::GetVideoTimingInfo(D(33), S(3));
    EXPECT_EQ(t33.vSyncStartF2, 563u);
    EXPECT_EQ(t33.vSyncEndF2, 568u);
}

TEST(IpmxClocks, EntriesMatchTheTimingRecordsAndFrameRates)
{
    std::set<uint32_t> types;
    for (const auto& [type, clocks] : IpmxCommon::m_VideoClockInfo) {
        types.insert(type);
        const auto info = IpmxCommon::GetTranslateVideoInfo(type);
        // The result may be the end iterator, since types 6 and 7 have a clock but no timing
        // record; it must be compared before use.
        const auto timing = IpmxCommon::m_VideoTimingInfo.find(type);
        std::set<VideoTimingStandard_e> standards;
        for (const auto& [standard, c] : clocks) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(standard));
            standards.insert(standard);
            // The three fractional rates are the whole rate times 1000/1001, so the denominator
            // carries the fraction and the reference clock can stay that of the whole rate.
            const bool fractional = info.frameRate == VIDEO_FRAME_RATE_23_98 ||
                                    info.frameRate == VIDEO_FRAME_RATE_29_97 || info.frameRate == VIDEO_FRAME_RATE_59_94;
            EXPECT_EQ(c.denominator, fractional ? 1001u : 1000u);
            // The reference over the divider is a quarter of the pixel
            // clock at the whole frame rate; the standard-definition clocks
            // below 720 lines follow their own convention.
            if (c.divider != 1) {
                EXPECT_EQ(c.refClock, 148500000u);
            }
            // A clock with divider 1 is checked at any height; what is skipped are divided clocks
            // below 720 lines.
            if (c.divider == 1 || info.height >= 720) {
                // Fatal on purpose: the next line dereferences the iterator.
                ASSERT_NE(timing, IpmxCommon::m_VideoTimingInfo.end());
                const Timing& t = timing->second.at(standard);
                // For type 41, 2200 x 1125 x 60 / 4 = 37125000, and times the divider 4 this is
                // 148500000. The rate used is the whole 60, although the type runs at 59.94.
                EXPECT_EQ(uint64_t{c.refClock},
                    uint64_t{t.hTotal} * t.vTotal * IpmxCommon::GetTranslateFrameRate(info.frameRate) / 4 * c.divider);
            }
        }
        // Clocks and timings must offer the same standards per type, or a standard could find its
        // timing but fall back to another standard's clock.
        if (timing != IpmxCommon::m_VideoTimingInfo.end())
            EXPECT_EQ(standards, KeysOf(timing->second));
        else
            EXPECT_EQ(standards, std::set<VideoTimingStandard_e>{VIDEO_TIMING_STANDARD_NONE});
    }
    std::set<uint32_t> expected;
    // Unlike the timing table, this one includes types 6 and 7; type 1 alone is left to the
    // fallback.
    for (uint32_t t = 2; t <= 68; ++t)
        expected.insert(t);
    EXPECT_EQ(types, expected);
}

TEST(IpmxClocks, ClockLookupExamplesAndFallbacks)
{
    struct Case {
        uint32_t type, standard;
        uint32_t refClock, denominator, divider;
    };
    // Type 7 gives the same clock for standards 0 and 5, because its one entry is stored under 0
    // and serves as the fallback.
    const Case cases[] = {
        {1, 1, 148500000, 1000, 1},  // type 60
        {0, 0, 148500000, 1000, 1},
        {7, 0, 148500000, 1000, 44},
        {7, 5, 148500000, 1000, 44},
        {4, 0, 148500000, 1001, 44},
        {10, 0, 148500000, 1000, 44},
        {8, 1, 148500000, 1001, 22},
        {11, 1, 148500000, 1000, 22},
        {41, 1, 148500000, 1001, 4},
        {12, 1, 9584640, 1001, 1},   // absent standard: CVT
        {12, 5, 9947520, 1001, 1},
        {47, 1, 49500000, 1001, 1},
        {16, 1, 148500000, 1001, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.standard));
        const auto k = IpmxCommon::GetVideoClockInfo(D(c.type), S(c.standard));
        EXPECT_EQ(k.refClock, c.refClock);
        EXPECT_EQ(k.denominator, c.denominator);
        EXPECT_EQ(k.divider, c.divider);
    }
    // Video clock of type 41: 148500000 / 1001 * 1000 / 4.
    const auto k41 = IpmxCommon::GetVideoClockInfo(D(41), S(1));
    // The order of the integer steps matters: 148500000 / 1001 truncates to 148351, then 148351000
    // / 4 = 37087750. Multiplying by 1000 first would give 37087912, but the product wouldn't fit
    // in 32 bits.
    EXPECT_EQ(k41.refClock / k41.denominator * 1000 / k41.divider, 37087750u);
}

TEST(IpmxClocks, GreatestCommonDivisor)
{
    struct Case {
        uint64_t a, b, gcd;
    };
    // Zero with zero gives 0, and zero with another value gives that value. The powers of two need
    // the full 64-bit width, and the last pair are neighbours, which share no divisor but 1.
    const Case cases[] = {
        {0, 0, 0}, {12, 18, 6}, {7, 0, 7}, {0, 9, 9}, {148500000, 148351648, 32},
        {1ull << 63, 1ull << 40, 1ull << 40}, {~0ull, ~0ull - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
        EXPECT_EQ(IpmxCommon::GetGreatestCommonDivisor(c.a, c.b), c.gcd);
        // Swapped arguments must give the same result, whichever is larger or zero.
        EXPECT_EQ(IpmxCommon::GetGreatestCommonDivisor(c.b, c.a), c.gcd);
    }
}

} // namespace
