// The ST 2059-2 profile's arithmetic: the alignment points, and time code
// and date checked against independent oracles (libavutil's time-code
// labels, the C library's civil date).

#include "LogSink.h"
#include "TimeValue.h"
#include "virivi/src/core/profile/ptp_st2059.h"

extern "C" {
#include <libavutil/timecode.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using PtpTest::Ns;

// Checks the profile's alignment points, time code and date for given times, without a running
// stack. Each test opens a fresh profile, gives a channel a rate and asks for the next point after
// a "now". Small cases compare with numbers worked out by hand. The large sweep recomputes the
// frame in 128-bit integers and lets libavutil and gmtime_r name it. Tests set the jam, jump and
// offset fields straight in the profile, as an SM TLV would.
constexpr int64_t MS = 1000000;
constexpr int64_t SECOND = 1000000000;
constexpr int64_t DAY = 86400;

// The profile as opened.
struct Profile : testing::Test {
    // Declared before the profile, so the sink is in place when the constructor opens it and its
    // lines can be cleared.
    PtpTest::LogSink log{PTP_LOG_LEVEL_DEBUG};
    ptp_profile_state_t profile;

    Profile()
    {
        // The fill pattern makes a field that the open leaves unset differ from its expected
        // default.
        memset(&profile, 0xA5, sizeof profile);
        EXPECT_EQ(ptp_profile_open(&profile), 0);
        log.Clear();
    }
    ~Profile() override
    {
        // The open profile is reached through gp_profile, which points into this fixture, so it is
        // closed before the member goes away.
        ptp_profile_close();
    }
    int Lines(const std::string& text) const
    {
        const auto lines = log.Taken();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

};

TEST_F(Profile, OpenSetsTheDefaults)
{
    EXPECT_EQ(gp_profile, &profile);
    EXPECT_EQ(profile.smEnable, 1);
    EXPECT_EQ(profile.masterLockingStatus, 1);
    EXPECT_EQ(profile.masterRateCode, 0u);
    EXPECT_EQ(profile.timeOfPreviousJam, 0u);
    // Channel 15 is the last one; 16 is refused in AlignmentPointRefusals.
    EXPECT_EQ(profile.channel[15].videoRate, 0u);
    EXPECT_EQ(profile.channel[15].aligned, 0);
    uint8_t id[6];
    EXPECT_EQ(ptp_profile_get_profile_identifier(id), id);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{0x68, 0x97, 0xE8, 0x00, 0x01, 0x00}));
}

TEST_F(Profile, AlignmentPoints)
{
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(3, 0), 0);
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(2, 1), 0);
    ASSERT_EQ(ptp_st2059_set_audio_sample_rate(48000, 2), 0);
    EXPECT_EQ(Lines("set video frame rate: ch_num=1 video_frame_rate=2"), 1);
    EXPECT_EQ(Lines("set audio sample rate: ch_num=2 audio_sample_rate=48000"), 1);
    // The result lies strictly after now, and ahead skips that many further points. At 50 frames a
    // second, 1010 ms gives 1020, and two ahead gives 1060. At 48 kHz the audio points are 4 ms
    // apart, which is 192 samples: 10 ms gives 12, and 12 gives 16. Each start is rounded up from
    // the exact product: the second frame of 60/1.001 begins at 33366667, not at twice 16683334.
    struct Point {
        bool video;
        uint32_t channel;
        int64_t now;
        uint32_t ahead;
        int64_t next;
        uint32_t code;
    } points[] = {
        {true, 0, 1010 * MS, 0, 1020 * MS, 3},   // frame 51
        {true, 0, 1020 * MS, 0, 1040 * MS, 3},   // on a frame: the one after
        {true, 0, 1010 * MS, 2, 1060 * MS, 3},
        {true, 1, 0, 0, 16683334, 2},            // 1001000000 / 60, rounded up
        {true, 1, 16683334, 0, 33366667, 2},
        {false, 2, 10 * MS, 0, 12 * MS, 1},
        {false, 2, 10 * MS, 1, 16 * MS, 1},
        {false, 2, 12 * MS, 0, 16 * MS, 1},
        // Five days in, beyond what 64 bits hold of t x m.
        {true, 0, 5 * DAY * SECOND + 1, 0, 5 * DAY * SECOND + 20 * MS, 3},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(testing::Message() << p.channel << " at " << p.now << " ahead " << p.ahead);
        ptp_int128_t next{0, 0};
        uint32_t code = 0;
        const ptp_int128_t now = Ns(p.now);
        // The outputs are optional: a null pointer leaves out the time code, the date or the
        // drop-frame flag.
        const int ret = p.video ? ptp_st2059_get_next_video_alignment_point(&next, nullptr, nullptr, &code, nullptr,
                                                                            &now, p.ahead, p.channel)
                                : ptp_st2059_get_next_audio_alignment_point(&next, &code, &now, p.ahead, p.channel);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(Ns(next), p.next);
        EXPECT_EQ(code, p.code);
    }
}

TEST_F(Profile, AlignmentPointRefusals)
{
    const ptp_int128_t now = Ns(SECOND);
    ptp_int128_t next;
    // 16 is the first channel number past the end, and both setters and both queries must refuse
    // it.
    EXPECT_EQ(ptp_st2059_set_video_frame_rate(3, 16), -5);
    EXPECT_EQ(ptp_st2059_set_audio_sample_rate(48000, 16), -5);
    EXPECT_EQ(ptp_st2059_get_next_video_alignment_point(&next, nullptr, nullptr, nullptr, nullptr, &now, 0, 16), -5);
    EXPECT_EQ(ptp_st2059_get_next_audio_alignment_point(&next, nullptr, &now, 0, 16), -5);
    // No video rate, no audio rate.
    EXPECT_EQ(ptp_st2059_get_next_video_alignment_point(&next, nullptr, nullptr, nullptr, nullptr, &now, 0, 0), -5);
    EXPECT_EQ(ptp_st2059_get_next_audio_alignment_point(&next, nullptr, &now, 0, 0), -5);
    // The master's rate before any SM TLV, then after one.
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(PTP_ST2059_RATE_MASTER, 3), 0);
    // The odd start value shows that a refused query leaves the caller's output alone.
    uint32_t code = 99;
    EXPECT_EQ(ptp_st2059_get_next_video_alignment_point(&next, nullptr, nullptr, &code, nullptr, &now, 0, 3), -5);
    EXPECT_EQ(code, 99u);
    // The channel follows masterRateCode at the time of the query, so no second call of the setter
    // is needed.
    profile.masterRateCode = 7;   // as an SM TLV of 30000/1001 sets it
    EXPECT_EQ(ptp_st2059_get_next_video_alignment_point(&next, nullptr, nullptr, &code, nullptr, &now, 0, 3), 0);
    EXPECT_EQ(code, 7u);
    // One second holds 29.97 frames of this rate, so the next is frame 30, at 30 x 1001000000 / 30
    // ns.
    EXPECT_EQ(Ns(next), 1001000000);   // frame 30 of 29.97
    ptp_int128_t frames;
    // A zero is refused in either place of the rate, as the first number here and as the second
    // below.
    EXPECT_EQ(ptp_st2059_frames(&frames, &now, 0, 1), -5);
    EXPECT_EQ(ptp_st2059_frame_start(&frames, &now, 1, 0), -5);
}

// The oracle's side of a rate code: frame rate and time-code rate.
struct Rate {
    uint32_t code;
    // Code 2 reads as 60 frames in 1001000000 ns, that is 59.94 a second, with no fraction rounded
    // off.
    int64_t m, n;        // frames per n ns
    // For codes 1 to 5 this is half the video rate: at 50 frames a second the labels count 25, so
    // two video frames share one.
    AVRational tcRate;   // the time code's rate
};
const Rate RATES[] = {
    {1, 60, 1000000000, {30, 1}},       {2, 60, 1001000000, {30000, 1001}}, {3, 50, 1000000000, {25, 1}},
    {4, 48, 1000000000, {24, 1}},       {5, 48, 1001000000, {24000, 1001}}, {6, 30, 1000000000, {30, 1}},
    {7, 30, 1001000000, {30000, 1001}}, {8, 25, 1000000000, {25, 1}},       {9, 24, 1000000000, {24, 1}},
    {10, 24, 1001000000, {24000, 1001}},
};

using i128 = __int128;
// Division in C++ rounds towards zero, so a negative quotient with a remainder goes one lower: -7
// / 2 gives -3, and this gives -4. The divisor must be positive.
i128 FloorDiv(i128 a, i128 b)
{
    return a / b - ((a % b != 0 && a < 0) ? 1 : 0);
}
// Negating before and after turns the floor into a ceiling: 7 / 2 becomes -FloorDiv(-7, 2) = 4.
i128 CeilDiv(i128 a, i128 b)
{
    return -FloorDiv(-a, b);
}

// libavutil's label of a frame count since local midnight.
std::string AvLabel(AVRational rate, bool dropFrame, int64_t frames)
{
    AVTimecode tc;
    const int flags = AV_TIMECODE_FLAG_24HOURSMAX | (dropFrame ? AV_TIMECODE_FLAG_DROPFRAME : 0);
    EXPECT_EQ(av_timecode_init(&tc, rate, flags, 0, nullptr), 0);
    char text[AV_TIMECODE_STR_SIZE];
    // The cast is wide enough for the cases here, which stay within one day: 30 labels a second
    // make 2592000.
    return av_timecode_make_string(&tc, text, static_cast<int>(frames));
}

// libavutil puts a semicolon before the frames of a drop-frame label, so the same is done here to
// compare the texts directly.
std::string Label(const ptp_timecode_t& tc, bool dropFrame)
{
    char text[32];
    snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", tc.hours, tc.minutes, tc.seconds, dropFrame ? ';' : ':',
             tc.frames);
    return text;
}

struct Civil {
    uint64_t mjd;
    int year, month, day;
};
Civil CivilOf(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    // 40587 is the Modified Julian Date of 1970-01-01. FloorDiv puts a time before 1970 on the
    // earlier day.
    return {static_cast<uint64_t>(FloorDiv(seconds, DAY) + 40587), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

struct TimecodeCase {
    const char* what;
    int64_t jamSeconds;   // timeOfPreviousJam, local midnight
    int64_t intoDay;      // ns after the jam of "now"
};

TEST_F(Profile, TimeCodeAndDateMatchTheOracles)
{
    const int64_t today = 20801 * DAY; // 2026-12-14
    // Drop-frame counting skips labels 00 and 01 at the start of each minute except every tenth.
    // The cases therefore sit just before minutes 1, 10 and 11 and before a full hour, and the
    // last two try the calendar.
    const TimecodeCase cases[] = {
        {"epoch", 0, 0},
        {"first minute", today, 59 * SECOND + 900 * MS},
        {"minute 1", today, 60 * SECOND - 40 * MS},
        {"minute 9 to 10", today, 600 * SECOND - 100 * MS},
        {"minute 10 to 11", today, 660 * SECOND - 100 * MS},
        {"hour", today, 3600 * SECOND - 50 * MS},
        {"late", today, 23 * 3600 * SECOND + 58 * 60 * SECOND},
        {"leap day", 21243 * DAY, 12 * 3600 * SECOND + 7},      // 2028-02-29
        {"year end", 47481 * DAY, 17 * SECOND},                   // 2099-12-31
    };
    for (bool drop : {false, true}) {
        profile.timeAddressFlags = drop ? 1 : 0;
        for (const Rate& r : RATES) {
            ASSERT_EQ(ptp_st2059_set_video_frame_rate(r.code, 5), 0);
            for (const TimecodeCase& c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << " code " << r.code << (drop ? " drop" : ""));
                // One step is about a frame of 59.94, so the seven steps walk some 50 ms to either
                // side and cross the boundary that the case names.
                for (int64_t step = -3; step <= 3; ++step) {
                    profile.timeOfPreviousJam = static_cast<uint64_t>(c.jamSeconds);
                    const int64_t now = c.jamSeconds * SECOND + c.intoDay + step * 16683334;
                    // Times before the jam have no label counted from it; this drops the negative
                    // steps of the epoch case.
                    if (now < c.jamSeconds * SECOND)
                        continue;
                    ptp_timecode_t tc{};
                    ptp_date_t date{};
                    uint8_t df = 9;
                    ptp_int128_t next;
                    const ptp_int128_t nowNs = Ns(now);
                    ASSERT_EQ(ptp_st2059_get_next_video_alignment_point(&next, &tc, &date, nullptr, &df, &nowNs, 0, 5),
                              0);
                    // The flag repeats the profile's setting even at rates whose labels drop
                    // nothing, such as 25.
                    EXPECT_EQ(df, drop ? 1 : 0);

                    // The time-code frame after now, counted from the jam's
                    // first time-code frame.
                    i128 k = FloorDiv(i128(now) * r.m, r.n) + 1;
                    int64_t m = r.m;
                    // At codes 1 to 5 the video frame is reduced to the time-code frame it lies
                    // in. With code 3 and now at 1010 ms, k is 51, then 25, and with m = 25 the
                    // frame starts at exactly 1 s.
                    if (r.code <= 5) {
                        k /= 2;
                        m /= 2;
                    }
                    const i128 f = CeilDiv(k * r.n, m);
                    // The inner division finds the first time-code frame at or after the jam, the
                    // outer one its start in ns. At 30000/1001 a jam at midnight rarely falls on a
                    // frame, so the count cannot start from the jam itself.
                    const i128 ref = CeilDiv(CeilDiv(i128(c.jamSeconds) * SECOND * m, r.n) * r.n, m);
                    const int64_t frames = static_cast<int64_t>(FloorDiv((f - ref) * m, r.n));
                    // Both 59.94 and 29.97 label at 30000/1001, the one time-code rate here that
                    // drops labels.
                    const bool dropFrame = drop && r.tcRate.num == 30000;
                    EXPECT_EQ(Label(tc, dropFrame), AvLabel(r.tcRate, dropFrame, frames)) << "frames " << frames;

                    // The date belongs to the frame, not to now, so a frame that starts after
                    // midnight carries the new day.
                    const Civil civil = CivilOf(static_cast<int64_t>(FloorDiv(f, SECOND)));
                    EXPECT_EQ(date.mjd, civil.mjd);
                    EXPECT_EQ(date.year, civil.year);
                    EXPECT_EQ(date.month, civil.month);
                    EXPECT_EQ(date.day, civil.day);
                }
            }
        }
    }
}

TEST_F(Profile, AnyTimeGivesAValidLabel)
{
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(2, 0), 0);
    profile.timeAddressFlags = 1;
    // Times far out on both sides, the second one negative. Only the ranges are checked: a
    // remainder taken with the wrong sign would show as a field out of range.
    for (const ptp_int128_t now : {ptp_int128_t{int64_t{1} << 36, 0}, ptp_int128_t{-(int64_t{1} << 36), 0}}) {
        ptp_timecode_t tc{};
        ptp_date_t date{};
        ASSERT_EQ(ptp_st2059_get_next_video_alignment_point(nullptr, &tc, &date, nullptr, nullptr, &now, 0, 0), 0);
        EXPECT_LT(tc.hours, 24);
        EXPECT_LT(tc.minutes, 60);
        EXPECT_LT(tc.seconds, 60);
        EXPECT_LT(tc.frames, 30);
        EXPECT_TRUE(date.month >= 1 && date.month <= 12);
    }
}

TEST_F(Profile, LocalTimeFollowsTheJamOffsets)
{
    // Jammed at local midnight of 2026-12-14 in UTC+1 (23:00 UTC before).
    const int64_t midnight = 20801 * DAY;
    profile.timeOfPreviousJam = static_cast<uint64_t>(midnight - 3600);
    profile.previousJamLocalOffset = 3600;
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(8, 0), 0);
    ptp_timecode_t tc{};
    ptp_date_t date{};
    // 01:00 UTC is two hours after the jam and 02:00 local. The label ends in frame 01 because the
    // next frame, not the one starting at now, is asked for.
    ptp_int128_t now = Ns((midnight - 3600 + 2 * 3600) * SECOND);
    ASSERT_EQ(ptp_st2059_get_next_video_alignment_point(nullptr, &tc, &date, nullptr, nullptr, &now, 0, 0), 0);
    EXPECT_EQ(Label(tc, false), "02:00:00:01");
    EXPECT_EQ(date.day, 14);
    EXPECT_EQ(date.mjd, uint64_t(20801 + 40587));

    // The next jam, at the next local midnight, with the summer offset.
    profile.timeOfNextJam = static_cast<uint64_t>(midnight + DAY - 7200);
    profile.currentLocalOffset = 7200;
    // Five minutes after the new jam at 22:00 UTC the count starts again from zero, so the label
    // is 00:05 on the 15th.
    now = Ns((midnight + DAY - 7200 + 5 * 60) * SECOND);
    ASSERT_EQ(ptp_st2059_get_next_video_alignment_point(nullptr, &tc, &date, nullptr, nullptr, &now, 0, 0), 0);
    EXPECT_EQ(Label(tc, false), "00:05:00:01");
    EXPECT_EQ(date.day, 15);

    // A jump due before f adds its seconds to the new jam's offset.
    profile.timeOfNextJump = static_cast<uint64_t>(midnight + DAY - 7200 - 60);
    profile.jumpSeconds = -3600;
    ASSERT_EQ(ptp_st2059_get_next_video_alignment_point(nullptr, &tc, &date, nullptr, nullptr, &now, 0, 0), 0);
    EXPECT_EQ(Label(tc, false), "23:05:00:01");
    EXPECT_EQ(date.day, 14);
}

} // namespace
