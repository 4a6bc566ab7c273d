// The ST 2059-2 profile: SM TLV, media channels, alignment points and time
// code. Frame arithmetic is exact integer arithmetic on the stack's 128-bit
// nanosecond counters (48-bit seconds x 10^9 x m exceeds 64 bits).

#include "virivi/src/core/profile/ptp_st2059.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_mng.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstring>

// The caller's state between ptp_profile_open and ptp_profile_close, null outside that span. The
// functions below that read or write profile data go through this pointer, so the profile must be
// open first.
ptp_profile_state_t* gp_profile = nullptr;

namespace {

const uint32_t NS_PER_S = 1000000000u;
const uint32_t SECONDS_PER_DAY = 86400u;
const uint32_t SECONDS_PER_HOUR = 3600u;
// The first reference of a lock lies this far after the epoch.
const uint32_t LOCK_LEAD_NS = 100000000u;
// A lock that meets PTP_DEV_PULSE_TOO_LATE this many times gives up and reports 0.
const uint32_t LOCK_REFERENCES = 5;
// Channels 0 to 14 take part in locking.
const uint32_t LOCK_CHANNELS = PTP_PROFILE_CHANNELS - 1;
// The TLV length field counts the value only: 52 octets less 2 of type and 2 of length.
const uint16_t SM_LENGTH_FIELD = 48;
const uint8_t SM_BOUNDARY_HOPS = 32;
// The management extension row of the SM TLV.
const ptp_mng_tlv_row_t SM_TLV_ROWS[] = {{PTP_TLV_ORGANIZATION_EXTENSION, ptp_st2059_rcv_sm_tlv}};
const uint8_t ORGANIZATION_ID[3] = {0x68, 0x97, 0xE8};
const uint8_t ORGANIZATION_SUBTYPE[3] = {0x00, 0x00, 0x01};
const uint8_t PROFILE_IDENTIFIER[6] = {0x68, 0x97, 0xE8, 0x00, 0x01, 0x00};

// 29.97 drop frame: frames per ten minutes, per minute but the first of
// ten, per hour and per day.
const int64_t DF_TEN_MINUTES = 17982;
// A minute that skips two labels holds 60 x 30 - 2 = 1798 frames. Ten minutes hold 1800 + 9 x 1798
// = 17982, six of those make the hour and 24 hours the day, so the four constants must change
// together.
const int64_t DF_MINUTE = 1798;
const int64_t DF_HOUR = 107892;
const int64_t DF_DAY = 2589408;
// Days from 1970-01-01 to the Modified Julian Day epoch's day 0 offset.
const uint64_t MJD_OF_1970 = 40587;
// Days counted from a reference at most; far beyond any calendar date.
const int64_t MAX_DAYS = int64_t{1} << 40;

// The index is the rate code, so the order of the rows matters: code c of 1 to 5 runs at twice the
// rate of code c + 5, and code 7 is the drop-frame rate. Row 0 stands for no rate; its m and n of
// 0 make the frame functions refuse it, while its count base of 30 keeps the frames of a day above
// zero.
const ptp_st2059_rate_t RATES[] = {
    {0, 0, 30, 0, 0},
    {60, 1000000000u, 60, 60, 1},
    {60, 1001000000u, 60, 60000, 1001},
    {50, 1000000000u, 50, 50, 1},
    {48, 1000000000u, 48, 48, 1},
    {48, 1001000000u, 48, 48000, 1001},
    {30, 1000000000u, 30, 30, 1},
    {30, 1001000000u, 30, 30000, 1001},
    {25, 1000000000u, 25, 25, 1},
    {24, 1000000000u, 24, 24, 1},
    {24, 1001000000u, 24, 24000, 1001},
};
// 11 codes, 0 to 10. PTP_ST2059_RATE_MASTER is 11, just past the table, so it has to be replaced
// by the master's code before a lookup; otherwise the lookup yields row 0.
const uint32_t RATE_CODES = sizeof RATES / sizeof RATES[0];
const uint32_t DROP_FRAME_CODE = 7;

// Whole seconds as a 128-bit nanosecond counter.
ptp_int128_t seconds_ns(int64_t seconds)
{
    ptp_int128_t r;
    ptp_calc_conv_from_int64(&r, seconds);
    ptp_calc_mul_by_uint32(&r, &r, NS_PER_S);
    return r;
}

// floor(a / u) and ceil(a / u) on the 128-bit counters.
ptp_int128_t floor_div(const ptp_int128_t& a, uint32_t u)
{
    // The quotient is cut towards zero, which is already the floor for a positive a. For a
    // negative one with a remainder it is one too high: -7 / 2 gives -3, multiplied back -6, which
    // differs from -7, so the result becomes -4.
    ptp_int128_t q, back;
    ptp_calc_div_by_uint32(&q, &a, u);
    ptp_calc_mul_by_uint32(&back, &q, u);
    if (ptp_calc_is_negative(&a) && ptp_calc_cmp(&back, &a) != 0)
        ptp_calc_sub_uint32(&q, &q, 1);
    return q;
}

ptp_int128_t ceil_div(const ptp_int128_t& a, uint32_t u)
{
    // The mirror case of floor_div: only a positive a with a remainder needs the step up. 7 / 2
    // gives 3, multiplied back 6, so the result becomes 4; -7 / 2 stays at -3, which is the
    // ceiling.
    ptp_int128_t q, back;
    ptp_calc_div_by_uint32(&q, &a, u);
    ptp_calc_mul_by_uint32(&back, &q, u);
    if (!ptp_calc_is_negative(&a) && ptp_calc_cmp(&back, &a) != 0)
        ptp_calc_add_uint32(&q, &q, 1);
    return q;
}

// Expects a positive b. Second -1 divided by 86400 gives 0 with a remainder, corrected to -1, so
// times before 1970 fall on the day before and not on day 0.
int64_t floor_div64(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The first frame of rate m/n at or after t: its number and its time.
void first_frame_at_or_after(ptp_int128_t* k, ptp_int128_t* start, const ptp_int128_t& t, uint32_t m, uint32_t n)
{
    // Rounding up twice keeps the start from falling before t. For t = 1 s at 30 frames per
    // 1001000000 ns the product 30000000000 / 1001000000 is 29.97, so k is 30 and the frame starts
    // at 1001000000 ns.
    ptp_int128_t product;
    ptp_calc_mul_by_uint32(&product, &t, m);
    *k = ceil_div(product, n);
    ptp_st2059_frame_start(start, k, m, n);
}

// Takes up to four octets, since the result is cut to 32 bits; the six-octet times are read with
// ptp_conv_uint_from_array directly.
uint32_t get_be(const uint8_t* p, unsigned octets)
{
    return static_cast<uint32_t>(ptp_conv_uint_from_array(p, octets));
}

// Civil date of the proleptic Gregorian calendar from days since 1970-01-01.
void civil_from_days(int64_t z, ptp_date_t* date)
{
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
    // month lengths do not depend on the year. Day 0 of 1970 becomes 719468.
    z += 719468;
    // Eras are 400 years of 146097 days. The adjustment for negative z makes the division round
    // down, so the day within the era stays in 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For 1970-01-01 the era is 4, doe is 135080
    // and yoe is 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. In the example doy is 306 and mp is 10, which gives day 1 of
    // month 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year and belong to the next civil one: 369 + 1600
    // + 1 = 1970.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    date->year = static_cast<uint16_t>(y);
    date->month = static_cast<uint8_t>(m);
    date->day = static_cast<uint8_t>(d);
}

// Frames from local midnight to hh:mm.
int64_t frames_of_hours_minutes(int64_t hours, int64_t minutes, bool dropFrame, uint32_t countBase)
{
    if (dropFrame) {
        // The first minute of each ten has 1800 frames, two more than the others, so minute i of
        // the ten starts at 1798 x i + 2 for i above 0. 01:23 is 107892 + 2 x 17982 + 3 x 1798 + 2
        // = 149252.
        const int64_t inTen = minutes % 10;
        return hours * DF_HOUR + (minutes / 10) * DF_TEN_MINUTES + (inTen != 0 ? DF_MINUTE * inTen + 2 : 0);
    }
    return (hours * SECONDS_PER_HOUR + minutes * 60) * countBase;
}

// The label of a frame count since midnight (below one day).
void label(ptp_timecode_t* tc, int64_t count, bool dropFrame, uint32_t countBase)
{
    int64_t base = countBase;
    if (dropFrame) {
        // Labels 0 and 1 are skipped at the start of every minute not
        // divisible by ten.
        const int64_t tens = count / DF_TEN_MINUTES;
        // Turns a frame count into a label count by adding the skipped labels: 18 for each full
        // ten minutes and 2 for each later minute begun. Frame 1799 stays 1799, label 00:00:59
        // frame 29; frame 1800 becomes 1802, label 00:01:00 frame 2; frame 17982 becomes 18000,
        // label 00:10:00 frame 0.
        const int64_t rest = count % DF_TEN_MINUTES;
        count += 18 * tens + (rest > 1 ? 2 * ((rest - 2) / DF_MINUTE) : 0);
        base = 30;
    }
    tc->frames = static_cast<uint8_t>(count % base);
    tc->seconds = static_cast<uint8_t>((count / base) % 60);
    tc->minutes = static_cast<uint8_t>((count / (base * 60)) % 60);
    tc->hours = static_cast<uint8_t>((count / (base * SECONDS_PER_HOUR)) % 24);
}

// Starts one media channel on its next alignment point after *r; *r
// becomes that point. The generator's result, or -5 for a rate it cannot
// follow.
int start_media_channel(uint32_t ch, const ptp_profile_channel_t& c, ptp_int128_t* r, uint32_t* m, uint32_t* n)
{
    // The master's rate is looked up at each start, so a channel that follows the master picks up
    // the rate of the latest SM TLV when it is locked again.
    uint32_t code = c.videoRate;
    if (code == PTP_ST2059_RATE_MASTER)
        code = gp_profile->masterRateCode;
    // Tests the channel's own setting and not the resolved code. A channel that follows a master
    // whose rate is unknown must fail below instead of ending up on the audio grid.
    if (c.videoRate != 0) {
        const ptp_st2059_rate_t rate = ptp_st2059_rate(code);
        *m = rate.m;
        *n = rate.n;
    } else {
        *m = 1;
        *n = PTP_ST2059_AUDIO_GRID_NS;
    }
    ptp_int128_t k;
    // Fails when m and n are 0, that is for a channel without a known rate. *r is then untouched
    // and still serves the next channel.
    if (ptp_st2059_frames(&k, r, *m, *n) != PTP_RET_OK)
        return PTP_RET_BAD_ARG;
    // One frame further, so the start lies strictly after *r even when *r is itself an alignment
    // point. For audio with *r at 100 ms, k goes from 25 to 26 and the channel starts at 104 ms.
    ptp_calc_add_uint32(&k, &k, 1);
    ptp_st2059_frame_start(r, &k, *m, *n);
    // The generator gets n divided by ten. Each n in RATES and the audio grid divides evenly, so a
    // new rate must keep n a multiple of ten.
    return ptp_dev_set_pulse_gen(ch, r, *m, *n / 10);
}

} // namespace

ptp_st2059_rate_t ptp_st2059_rate(uint32_t code)
{
    return code < RATE_CODES ? RATES[code] : RATES[0];
}

int ptp_profile_open(ptp_profile_state_t* state)
{
    // Set before the handler is registered, because the handler reaches its state through this
    // pointer.
    gp_profile = state;
    std::memset(state, 0, sizeof *state);
    // The last argument is the number of rows in SM_TLV_ROWS and has to grow with that table.
    ptp_mng_set_handler_extension_table(nullptr, 0, nullptr, 0, nullptr, 0, SM_TLV_ROWS, 1);
    // These defaults come after the memset, which would wipe them.
    state->smEnable = 1;
    state->masterLockingStatus = 1;
    return PTP_RET_OK;
}

void ptp_profile_close(void)
{
    // The state itself belongs to the caller and is not freed here.
    gp_profile = nullptr;
}

uint8_t* ptp_profile_get_profile_identifier(uint8_t* out)
{
    std::memcpy(out, PROFILE_IDENTIFIER, sizeof PROFILE_IDENTIFIER);
    return out;
}

// Fills exactly 52 octets at fixed offsets, the same ones ptp_st2059_rcv_sm_tlv reads, so both
// must change together. The rate sent is masterRateCode and not that of a channel; with code 0
// numerator and denominator go out as 0.
void ptp_st2059_write_sm_tlv(uint8_t* tlv)
{
    const ptp_profile_state_t* p = gp_profile;
    const ptp_st2059_rate_t rate = ptp_st2059_rate(p->masterRateCode);
    ptp_conv_uint_to_array(tlv + 0, PTP_TLV_ORGANIZATION_EXTENSION, 2);
    ptp_conv_uint_to_array(tlv + 2, SM_LENGTH_FIELD, 2);
    std::memcpy(tlv + 4, ORGANIZATION_ID, 3);
    std::memcpy(tlv + 7, ORGANIZATION_SUBTYPE, 3);
    ptp_conv_uint_to_array(tlv + 10, rate.numerator, 4);
    ptp_conv_uint_to_array(tlv + 14, rate.denominator, 4);
    tlv[18] = p->masterLockingStatus;
    tlv[19] = p->timeAddressFlags;
    // Signed offsets travel as their 32-bit two's complement and are cast back on receipt: -18000
    // s goes out as FFFFB9B0 hexadecimal.
    ptp_conv_uint_to_array(tlv + 20, static_cast<uint32_t>(p->currentLocalOffset), 4);
    ptp_conv_uint_to_array(tlv + 24, static_cast<uint32_t>(p->jumpSeconds), 4);
    ptp_conv_uint_to_array(tlv + 28, p->timeOfNextJump, 6);
    ptp_conv_uint_to_array(tlv + 34, p->timeOfNextJam, 6);
    ptp_conv_uint_to_array(tlv + 40, p->timeOfPreviousJam, 6);
    ptp_conv_uint_to_array(tlv + 46, static_cast<uint32_t>(p->previousJamLocalOffset), 4);
    tlv[50] = p->daylightSaving;
    tlv[51] = p->leapSecondJump;
}

// Runs its checks from the local state down to the identifiers and stores fields only when all of
// them pass, so a refused TLV leaves the former metadata whole.
void ptp_st2059_rcv_sm_tlv(uint8_t actionField, const uint8_t* tlv, uint32_t length)
{
    ptp_profile_state_t* p = gp_profile;
    // Only a slave takes over metadata; in the other states the values already held stay in force.
    if (!p->smEnable || !gp_portDS || gp_portDS->portState != PTP_PORT_STATE_SLAVE) {
        PTP_DEBUG("Management SM_TLV is disabled\n");
        return;
    }
    // Must come before the first read of the TLV, as the reads below reach up to octet 51.
    if (length < PTP_ST2059_SM_TLV_LENGTH) {
        PTP_NOTICE("  --> Received SM TLV: Incorrect TLV length: %u\n", length);
        return;
    }
    if (actionField != PTP_MNG_COMMAND) {
        PTP_NOTICE("  --> Received SM TLV: unsupported actionField: %u\n", actionField);
        return;
    }
    const uint32_t lengthField = get_be(tlv + 2, 2);
    // A longer value is accepted and the octets after the known 48 are ignored.
    if (lengthField < SM_LENGTH_FIELD) {
        PTP_NOTICE("  --> Received SM TLV: Incorrect lengthField: %u\n", lengthField);
        return;
    }
    if (std::memcmp(tlv + 4, ORGANIZATION_ID, 3) != 0) {
        PTP_NOTICE("  --> Received SM TLV: Incorrect organizationId: 0x%x.0x%x.0x%x\n", tlv[4], tlv[5], tlv[6]);
        return;
    }
    if (std::memcmp(tlv + 7, ORGANIZATION_SUBTYPE, 3) != 0) {
        PTP_NOTICE("  --> Received SM TLV: Incorrect organizationSubType: 0x%x.0x%x.0x%x\n", tlv[7], tlv[8],
                   tlv[9]);
        return;
    }
    const uint32_t numerator = get_be(tlv + 10, 4);
    const uint32_t denominator = get_be(tlv + 14, 4);
    // Numerator and denominator must both equal a row. A pair found in no row keeps the former
    // rate code, while the other fields below are still taken over.
    for (uint32_t code = 1; code < RATE_CODES; ++code)
        if (RATES[code].numerator == numerator && RATES[code].denominator == denominator)
            p->masterRateCode = code;
    p->masterLockingStatus = tlv[18];
    p->timeAddressFlags = tlv[19];
    p->currentLocalOffset = static_cast<int32_t>(get_be(tlv + 20, 4));
    p->jumpSeconds = static_cast<int32_t>(get_be(tlv + 24, 4));
    p->timeOfNextJump = ptp_conv_uint_from_array(tlv + 28, 6);
    p->timeOfNextJam = ptp_conv_uint_from_array(tlv + 34, 6);
    p->timeOfPreviousJam = ptp_conv_uint_from_array(tlv + 40, 6);
    p->previousJamLocalOffset = static_cast<int32_t>(get_be(tlv + 46, 4));
    p->daylightSaving = tlv[50];
    p->leapSecondJump = tlv[51];
}

int ptp_st2059_set_video_frame_rate(uint32_t code, uint32_t channel)
{
    if (channel >= PTP_PROFILE_CHANNELS)
        return PTP_RET_BAD_ARG;
    // Replaces the whole entry: the audio rate goes and aligned falls back to 0, so the next
    // ptp_profile_exec_pulse_lock starts the channel again. The code is not checked here; one
    // without a rate shows up as -5 when the channel is started. The last channel can be set too
    // but takes no part in locking.
    gp_profile->channel[channel] = {code, 0, 0};
    PTP_LOG("set video frame rate: ch_num=%u video_frame_rate=%u\n", channel, code);
    return PTP_RET_OK;
}

int ptp_st2059_set_audio_sample_rate(uint32_t rate, uint32_t channel)
{
    if (channel >= PTP_PROFILE_CHANNELS)
        return PTP_RET_BAD_ARG;
    // An audio setting removes the video rate, which would otherwise win in start_media_channel.
    gp_profile->channel[channel] = {0, rate, 0};
    PTP_LOG("set audio sample rate: ch_num=%u audio_sample_rate=%u\n", channel, rate);
    return PTP_RET_OK;
}

int ptp_st2059_frames(ptp_int128_t* frames, const ptp_int128_t* t, uint32_t m, uint32_t n)
{
    if (m == 0 || n == 0)
        return PTP_RET_BAD_ARG;
    ptp_int128_t product;
    // Multiplying before dividing keeps the result exact: 100 ms at 60 frames per 1000000000 ns is
    // 6000000000 / 1000000000 = 6. Times below zero round down too, so the nanosecond before 0
    // lies in frame -1.
    ptp_calc_mul_by_uint32(&product, t, m);
    *frames = floor_div(product, n);
    return PTP_RET_OK;
}

int ptp_st2059_frame_start(ptp_int128_t* start, const ptp_int128_t* k, uint32_t m, uint32_t n)
{
    if (m == 0 || n == 0)
        return PTP_RET_BAD_ARG;
    // Rounding up here and down in ptp_st2059_frames makes the two agree: frame 1 at 60 per
    // 1001000000 ns starts at 16683334 ns, and that time leads back to frame 1. One nanosecond
    // earlier would still be frame 0.
    ptp_int128_t product;
    ptp_calc_mul_by_uint32(&product, k, n);
    *start = ceil_div(product, m);
    return PTP_RET_OK;
}

int ptp_st2059_get_next_video_alignment_point(ptp_int128_t* next, ptp_timecode_t* timecode, ptp_date_t* date,
                                              uint32_t* code, uint8_t* dropFrame, const ptp_int128_t* now,
                                              uint32_t ahead, uint32_t channel)
{
    if (channel >= PTP_PROFILE_CHANNELS)
        return PTP_RET_BAD_ARG;
    uint32_t c = gp_profile->channel[channel].videoRate;
    if (c == PTP_ST2059_RATE_MASTER)
        c = gp_profile->masterRateCode;
    const ptp_st2059_rate_t rate = ptp_st2059_rate(c);
    if (rate.m == 0)
        return PTP_RET_BAD_ARG;
    // Reports the resolved code, so a channel that follows the master returns the master's code
    // and not 11.
    if (code)
        *code = c;
    ptp_int128_t k;
    // Frame of now, plus ahead, plus one: with ahead 0 the result is strictly later than now, even
    // when now is a frame start.
    ptp_st2059_frames(&k, now, rate.m, rate.n);
    ptp_calc_add_uint32(&k, &k, ahead);
    ptp_calc_add_uint32(&k, &k, 1);
    if (next)
        ptp_st2059_frame_start(next, &k, rate.m, rate.n);
    // A caller that wants only the alignment point leaves here, before *dropFrame is written.
    if (!timecode && !date)
        return PTP_RET_OK;

    // Codes 1 to 5 count the time code at half the frame rate.
    uint32_t tcCode = c;
    // Two picture frames share one time-code frame. With code 2 and k = 101 the time code uses
    // code 7 and frame 50, which starts at 1668333334 ns.
    if (c >= 1 && c <= 5) {
        tcCode = c + 5;
        k = floor_div(k, 2);
    }
    const ptp_st2059_rate_t tcRate = ptp_st2059_rate(tcCode);
    ptp_int128_t f;
    ptp_st2059_frame_start(&f, &k, tcRate.m, tcRate.n);
    // Bit 0 is passed on for any rate; ptp_st2059_calc_timecode applies it only to code 7.
    const uint8_t d = gp_profile->timeAddressFlags & 1u;
    if (dropFrame)
        *dropFrame = d;
    return ptp_st2059_calc_timecode(timecode, date, &f, tcCode, tcRate.m, tcRate.n, d);
}

int ptp_st2059_get_next_audio_alignment_point(ptp_int128_t* next, uint32_t* code, const ptp_int128_t* now,
                                              uint32_t ahead, uint32_t channel)
{
    // Any non-zero sample rate passes and its value changes nothing in the result.
    if (channel >= PTP_PROFILE_CHANNELS || gp_profile->channel[channel].audioRate == 0)
        return PTP_RET_BAD_ARG;
    if (code)
        *code = 1;
    if (next) {
        // For now = 10 ms the period is 2, so ahead 0 gives 12 ms and ahead 2 gives 20 ms.
        ptp_int128_t k = floor_div(*now, PTP_ST2059_AUDIO_GRID_NS);
        ptp_calc_add_uint32(&k, &k, ahead);
        ptp_calc_add_uint32(&k, &k, 1);
        ptp_calc_mul_by_uint32(next, &k, PTP_ST2059_AUDIO_GRID_NS);
    }
    return PTP_RET_OK;
}

// Counts frames from a reference, the first frame of the daily jam in force, and adds the frames
// from local midnight to the hour and minute of that jam. The sum is split into whole days for the
// date and the remaining frames for the label.
int ptp_st2059_calc_timecode(ptp_timecode_t* timecode, ptp_date_t* date, const ptp_int128_t* f, uint32_t code,
                             uint32_t m, uint32_t n, uint8_t d)
{
    if (m == 0 || n == 0)
        return PTP_RET_BAD_ARG;
    const ptp_profile_state_t* p = gp_profile;
    const ptp_int128_t day = seconds_ns(SECONDS_PER_DAY);

    // The last daily jam: its first frame, and that instant in local time.
    ptp_int128_t k, reference, localReference;
    first_frame_at_or_after(&k, &reference, seconds_ns(static_cast<int64_t>(p->timeOfPreviousJam)), m, n);
    // The previous jam is paired with the local offset stored for it, so a later change of
    // currentLocalOffset does not move a time code that is already running.
    const ptp_int128_t jamOffset = seconds_ns(p->previousJamLocalOffset);
    ptp_calc_add(&localReference, &reference, &jamOffset);
    // Shifts a local time before 1970 by one day. A previous jam at 0 with an offset of -18000 s
    // becomes 68400 s, which is 19:00.
    if (ptp_calc_is_negative(&localReference))
        ptp_calc_add(&localReference, &localReference, &day);

    // This offset is used only with the next jam below. A jump that has passed therefore leaves
    // the time code counting on until that jam is reached.
    int64_t localOffset = p->currentLocalOffset;
    if (p->timeOfNextJump != 0) {
        const ptp_int128_t jump = seconds_ns(static_cast<int64_t>(p->timeOfNextJump));
        if (ptp_calc_cmp(f, &jump) >= 0)
            localOffset += p->jumpSeconds;
    }
    // Zero means that no jam is set. Once f reaches the first frame of the jam, counting starts
    // afresh from there with the offset after the jump: 3600 s with a jump of 3600 s gives 7200 s.
    if (p->timeOfNextJam != 0) {
        ptp_int128_t jamFrame;
        first_frame_at_or_after(&k, &jamFrame, seconds_ns(static_cast<int64_t>(p->timeOfNextJam)), m, n);
        if (ptp_calc_cmp(f, &jamFrame) >= 0) {
            reference = jamFrame;
            const ptp_int128_t offset = seconds_ns(localOffset);
            ptp_calc_add(&localReference, &reference, &offset);
        }
    }

    // Frames since local midnight of the local reference's day.
    const ptp_st2059_rate_t rate = ptp_st2059_rate(code);
    const uint32_t countBase = rate.countBase;
    // Other rates keep counting without skipped labels even when the flag is set.
    const bool dropFrame = d != 0 && code == DROP_FRAME_CODE;
    const ptp_int128_t localSeconds = floor_div(localReference, NS_PER_S);
    // Rounding down keeps the second of the day in 0 to 86399, whatever the sign of the local
    // time.
    const int64_t referenceDay = floor_div64(ptp_calc_conv_to_int64_limited(&localSeconds), SECONDS_PER_DAY);
    const int64_t secondOfDay = ptp_calc_conv_to_int64_limited(&localSeconds) - referenceDay * SECONDS_PER_DAY;
    ptp_int128_t since, count, hoursMinutes;
    ptp_calc_sub(&since, f, &reference);
    ptp_st2059_frames(&count, &since, m, n);
    // Seconds of the reference are left out, so the first frame of a jam at 02:00 gets the label
    // 02:00:00 frame 0 even if it starts some milliseconds after the full minute.
    ptp_calc_conv_from_int64(&hoursMinutes, frames_of_hours_minutes(secondOfDay / SECONDS_PER_HOUR,
                                                                    (secondOfDay % SECONDS_PER_HOUR) / 60, dropFrame,
                                                                    countBase));
    ptp_calc_add(&count, &count, &hoursMinutes);
    // Whole days and the frames of the last one, on the 128-bit counter so
    // that any f stays defined.
    const uint32_t perDay = dropFrame ? static_cast<uint32_t>(DF_DAY) : countBase * SECONDS_PER_DAY;
    // Rounding down keeps the rest in 0 to perDay - 1 for times before the reference. Count -1 at
    // 25 frames gives day -1 and rest 2159999, label 23:59:59 frame 24.
    const ptp_int128_t days = floor_div(count, perDay);
    ptp_int128_t whole, rest;
    ptp_calc_mul_by_uint32(&whole, &days, perDay);
    ptp_calc_sub(&rest, &count, &whole);
    if (timecode)
        label(timecode, ptp_calc_conv_to_int64_limited(&rest), dropFrame, countBase);
    if (date) {
        int64_t dayNumber = ptp_calc_conv_to_int64_limited(&days);
        // Limits the days before the sums below and in civil_from_days, which stay within 64 bits
        // this way.
        dayNumber = dayNumber > MAX_DAYS ? MAX_DAYS : (dayNumber < -MAX_DAYS ? -MAX_DAYS : dayNumber);
        dayNumber += referenceDay;
        civil_from_days(dayNumber, date);
        date->mjd = static_cast<uint64_t>(dayNumber + static_cast<int64_t>(MJD_OF_1970));
    }
    return PTP_RET_OK;
}

int ptp_profile_disable_pulse(uint32_t channel)
{
    if (channel >= PTP_PROFILE_CHANNELS)
        return PTP_RET_BAD_ARG;
    // With both rates 0 the next lock skips the channel. The pulse generator itself is not called
    // here.
    gp_profile->channel[channel] = {0, 0, 0};
    return PTP_RET_OK;
}

int ptp_profile_exec_pulse_lock(void)
{
    // Kept outside the loop over references, so a retry resumes at the refused channel and those
    // already started are left alone.
    uint32_t ch = 0;
    for (uint32_t references = 0; references < LOCK_REFERENCES; ++references) {
        // The reference: 100 ms after the epoch, or after 0 when the
        // device cannot read the epoch.
        ptp_int128_t r = {0, 0};
        if (ptp_dev_get_epoch(&r) != PTP_RET_OK)
            r = {0, 0};
        // *r moves on with each start, so a later channel begins after the point of the one before
        // it: two audio channels with a reference of 100 ms start at 104 and 108 ms.
        ptp_calc_add_uint32(&r, &r, LOCK_LEAD_NS);
        bool again = false;
        for (; ch < LOCK_CHANNELS; ++ch) {
            ptp_profile_channel_t& c = gp_profile->channel[ch];
            if (c.aligned || (c.videoRate == 0 && c.audioRate == 0))
                continue;
            uint32_t m = 0, n = 0;
            const int ret = start_media_channel(ch, c, &r, &m, &n);
            // The point had passed by the time the generator was set. Only a newly read epoch
            // helps, so the loop over the channels ends and a new reference is taken.
            if (ret == PTP_DEV_PULSE_TOO_LATE) {
                again = true;
                break;
            }
            // Set for other errors as well: such a channel is logged and not tried again until an
            // unlock or a new setting clears the mark, and it does not keep the lock from
            // returning 1.
            c.aligned = 1;
            if (ret != PTP_RET_OK)
                PTP_ERR("align video pulse error : ch_num=%u m=%u n=%u ret=%d", ch, m, n / 10, ret);
        }
        if (!again)
            return 1;
    }
    return 0;
}

void ptp_profile_exec_pulse_unlock(void)
{
    // Clears only the marks. The rates stay, so the next lock starts the same channels again.
    for (uint32_t ch = 0; ch < LOCK_CHANNELS; ++ch)
        gp_profile->channel[ch].aligned = 0;
}

void ptp_st2059_cycle_send_sm_tlv(void)
{
    PTP_DEBUG("Sent message: Management SM_TLV\n");
    if (!gp_profile->smEnable) {
        PTP_DEBUG("Management SM_TLV is disabled\n");
        return;
    }
    uint8_t msg[PTP_ST2059_SM_MESSAGE_LENGTH] = {};
    // All ones in clock identity and port number address every port of every clock.
    const ptp_PortIdentity_t everyone = {~uint64_t{0}, 0xFFFF};
    ptp_message_create_Management(msg, PTP_ST2059_SM_TLV_LENGTH, &everyone, SM_BOUNDARY_HOPS, PTP_MNG_COMMAND);
    // The TLV fills the last 52 of the 100 octets, from octet 48 on, behind what
    // ptp_message_create_Management writes.
    ptp_st2059_write_sm_tlv(msg + PTP_ST2059_SM_MESSAGE_LENGTH - PTP_ST2059_SM_TLV_LENGTH);
    const int ret = ptp_net_snd_general_message(msg, PTP_ST2059_SM_MESSAGE_LENGTH, nullptr, 0);
    // A failed send is only logged; the next cycle builds the message anew from the state of that
    // moment.
    if (ret != PTP_RET_OK)
        PTP_DEBUG("  --> Sent Message SM_TLV : Can't send message: ret=%d\n", ret);
}
