/*
 * Drives a PTP epoch counter and two media timers, 90 kHz and 48 kHz, through register callbacks.
 * set_epoch_timer_freq sets the counter's rate as a fraction of ref_freq, and set_lock_status(1)
 * ties both timers to it, frequency first, then count and phase. From then on
 * adjust_all_timer_offsets compares each timer with PTP time and slews it or, past the caller's
 * limit, reloads it. The timer methods act on the timer held in selected, so select_timer must
 * come first, and calls that walk both timers change the selection. No lock is taken here.
 */
#include "src/arch/ptp_api.h"

#include "virivi/src/core/ptp_log.h"

#include <cmath>
#include <cstdio>

namespace {

// The counting arithmetic runs in 128-bit floating point: a count of
// nanoseconds since the epoch needs more than the 64-bit mantissa of the
// x86 long double to place a tick to the reference clock.
#if defined(__SIZEOF_FLOAT128__)
__extension__ typedef __float128 quad_t_;
#else
typedef long double quad_t_;
#endif

// Rounded down; |q| stays far below 2^63 here.
int64_t quad_floor(quad_t_ q)
{
    // The cast cuts toward zero, which is too high for negative fractions: -1.5 becomes -1 and
    // needs the step down to -2.
    int64_t i = static_cast<int64_t>(q);
    if (static_cast<quad_t_>(i) > q)
        --i;
    return i;
}

// To the nearest, halves up.
int64_t quad_round(quad_t_ q)
{
    // 2.5 gives 3 and -2.5 gives -2.
    return quad_floor(q + static_cast<quad_t_>(0.5));
}

const uint32_t NS_PER_S = 1000000000u;
// The reference clocks the stack takes off a phase that allows it (the
// FPGA's delay in taking a phase).
const uint32_t PHASE_LATENCY = 1389;

} // namespace

// Row 0 serves the 90 kHz timer and row 1 the 48 kHz timer, each offset 0x40 above its neighbour
// in row 0. The values are positional, so their order has to follow the members of timer_regs_t.
const ptp_api_class::timer_regs_t ptp_api_class::timer_regs[2] = {
    {0x90, 0x94, 0x98, 0x9c, 0xa4, 0x8c, 0x84, 0x88, 0xa0, 0xb0, 0xb4, 0xb8, 0xbc, 0xac},
    {0xd0, 0xd4, 0xd8, 0xdc, 0xe4, 0xcc, 0xc4, 0xc8, 0xe0, 0xf0, 0xf4, 0xf8, 0xfc, 0xec},
};

const char* ptp_api_class::adjust_text(int code)
{
    switch (code) {
    case ADJ_STARTED: return "Adjust started";
    case ADJ_EXCESSIVE_OFFSET: return "ERROR: Excessive Offset";
    case ADJ_ONGOING: return "Adjust ongoing";
    case ADJ_NOT_LOCKED: return "PTP Not Locked";
    case ADJ_ARG_TOO_LARGE: return "Arg1 too large";
    case ADJ_NO_TIMER: return "Timer not selected";
    case ADJ_NOT_NEEDED: return "No Adjust needed";
    default: return "";
    }
}

void ptp_api_class::init(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, uint32_t base_)
{
    read_fn = read;
    write_fn = write;
    base = base_;
    // After a new init the timers count as unlocked and unselected, so lock status and selection
    // must be given again. The epoch increment and the stored ratios are left as they were.
    lock_status = 0;
    selected = selected_t{};
}

int ptp_api_class::int_read_reg(uint32_t offset, uint32_t* value)
{
    // The value is zeroed when there is no callback, so callers that ignore the result work with 0
    // rather than an undefined value.
    if (read_fn == nullptr) {
        *value = 0;
        return -1;
    }
    return read_fn(base + offset, value);
}

int ptp_api_class::int_write_reg(uint32_t offset, uint32_t value)
{
    if (write_fn == nullptr)
        return -1;
    return write_fn(base + offset, value);
}

// Called after the value registers are written; it leaves the strobe at 0, ready for the next
// 0-to-1 change.
void ptp_api_class::strobe(uint32_t offset)
{
    int_write_reg(offset, 0);
    int_write_reg(offset, 1);
    int_write_reg(offset, 0);
}

uint32_t ptp_api_class::get_ptp_seconds()
{
    uint32_t s1 = 0, w1 = 0, s2 = 0, w2 = 0;
    for (uint32_t round = 0; round < PTP_READ_ROUNDS; ++round) {
        int_read_reg(PTP_EPOCH_SECONDS, &s1);
        int_read_reg(PTP_EPOCH_SECONDS_2, &w1);
        int_read_reg(PTP_EPOCH_SECONDS, &s2);
        int_read_reg(PTP_EPOCH_SECONDS_2, &w2);
        // A reading counts once two passes agree, which rules out a second that rolled over
        // between the reads, and once it differs from the last accepted pair. If no round meets
        // both conditions, the latest reading is returned and last_seconds stays as it was.
        if (s1 == s2 && w1 == w2 && (s1 != last_seconds[0] || w1 != last_seconds[1])) {
            last_seconds[0] = s1;
            last_seconds[1] = w1;
            break;
        }
    }
    return s2;
}

// Days, then time of day: 90061 becomes 1 01:01:01. The text lives in a member buffer that the
// next call overwrites, so use or copy it first.
const char* ptp_api_class::display_seconds(uint32_t seconds)
{
    snprintf(seconds_text, sizeof seconds_text, "%6u %02u:%02u:%02u", seconds / 86400, seconds / 3600 % 24,
             seconds / 60 % 60, seconds % 60);
    return seconds_text;
}

// Records the step without writing a register. add_sub_epoch_time uses it to correct its steps and
// set_timer_freq to find the counter's nominal rate, so it must be set before either can rely on
// it.
int ptp_api_class::set_epoch_timer_increment(int32_t ns)
{
    if (ns < 1 || ns > 255) {
        printf("ERROR: Tried to set %ins. Min is 1ns, max is 255ns.\n", ns);
        return 1;
    }
    if (verbose)
        printf("INFO: set_epoch_timer_increment (%i ns) (was %i).\n", ns, epoch_increment);
    epoch_increment = ns;
    return 0;
}

// The flag argument has no effect beyond the verbose message.
int ptp_api_class::set_epoch_time(uint32_t seconds, uint32_t nanoseconds, uint32_t flag)
{
    if (nanoseconds > NS_PER_S) {
        printf("ERROR: Maximum nanosecond set value is %i\n", static_cast<int>(NS_PER_S));
        return 1;
    }
    int_write_reg(PTP_EPOCH_SET_NSEC, nanoseconds);
    int_write_reg(PTP_EPOCH_SET_SEC, seconds);
    strobe(PTP_EPOCH_SET_STROBE);
    if (verbose)
        printf("INFO: (%s) set_epoch_time: (%u sec, %u ns, %u)\n", display_seconds(get_ptp_seconds()), seconds,
               nanoseconds, flag);
    return 0;
}

int ptp_api_class::add_sub_epoch_time(int32_t seconds, int32_t nanoseconds)
{
    if (epoch_increment == 0) {
        printf("ERROR: Attempted to add / subtract epoch time value before epoch counter increment set. Rather "
               "use 'set_epoch_time' function.\n");
        return 1;
    }
    // The counter adds one increment while it takes the step.
    const int64_t sum = int64_t{nanoseconds} + epoch_increment;
    // With an increment of 8, a step of 100 ns is written as 108. 999999999 ns makes 1000000007
    // and carries into 1 s and 7 ns. A negative step goes out in two's complement: -100 becomes
    // -92, or 0xFFFFFFA4.
    int64_t s = seconds;
    int64_t ns = sum;
    if (sum > NS_PER_S) {
        s += 1;
        ns -= NS_PER_S;
    }
    int_write_reg(PTP_EPOCH_STEP_SEC, static_cast<uint32_t>(s));
    int_write_reg(PTP_EPOCH_STEP_NSEC, static_cast<uint32_t>(ns));
    strobe(PTP_EPOCH_STEP_STROBE);
    if (verbose)
        printf("INFO: (%s) add_sub_epoch_time: (%i sec, %i ns)\n", display_seconds(get_ptp_seconds()), seconds,
               nanoseconds);
    return 0;
}

// Finds a fraction for x by continued fractions, stopping at the first one within x times 2 to the
// power -ratio_precision. 0.75 runs through 0/1 and 1/1 to 3/4. With round set, den is also an
// input: it holds the denominator to scale up to.
void ptp_api_class::double_to_ratio(double x, bool round, double step, uint32_t* num, uint32_t* den,
                                    double* error)
{
    const double limit = std::ldexp(x, -static_cast<int>(ratio_precision));
    double p2 = 0, p1 = 1, q2 = 1, q1 = 0;
    double p = 0, q = 1;
    double remainder = x;
    // Each term at least doubles the denominator: 64 terms pass any double.
    for (int term = 0; term < 64; ++term) {
        const double a = std::floor(remainder);
        p = a * p1 + p2;
        q = a * q1 + q2;
        if (q != 0 && dabs(x - p / q) <= limit)
            break;
        const double fraction = remainder - a;
        if (fraction <= 0)
            break;
        remainder = 1.0 / fraction;
        p2 = p1;
        p1 = p;
        q2 = q1;
        q1 = q;
    }
    if (round && q != 0 && step > 0) {
        const double requested = *den;
        // Scales by the largest multiple of step that keeps the denominator within the request:
        // for 1000 with q = 3 and step 10, k is 330 and the denominator 990. Multiplying p and q
        // alike keeps the ratio.
        const double k = std::floor(requested / q / step) * step;
        p *= k;
        q *= k;
        if (verbose)
            printf("INFO: N Val Diff percentage = %f, req = %u, gen = %u\n",
                   requested != 0 ? (q - requested) / requested * 100.0 : 0.0, static_cast<uint32_t>(requested),
                   static_cast<uint32_t>(q));
    }
    *num = static_cast<uint32_t>(p);
    *den = static_cast<uint32_t>(q);
    *error = *den != 0 ? dabs(static_cast<double>(*num) / *den - x) : dabs(x);
}

int ptp_api_class::set_epoch_timer_freq(double frequency, double* actual, double* error)
{
    PTP_DEBUG("Sample Offset the req_frequency is %f\n", frequency);
    if (frequency > ref_freq) {
        printf("ERROR: Requested frequency of %f must be lower than reference frequency of %f.\n", frequency,
               ref_freq);
        return 1;
    }
    // Kept as the exact quotient, not the rounded fraction, because set_timer_freq scales the
    // media timers by it. It must be stored before set_all_timer_freqs runs below.
    epoch_ratio = frequency / ref_freq;
    uint32_t num = 0, den = 0;
    double ratio_error = 0;
    double_to_ratio(epoch_ratio, false, 0, &num, &den, &ratio_error);
    *actual = den != 0 ? num * ref_freq / den : 0.0;
    *error = dabs(frequency - *actual);
    if (verbose)
        printf("INFO: (%s) set_epoch_timer_freq (Req = %f (%u / %u)) Ref = %f, => %f, error = %f.\n",
               display_seconds(get_ptp_seconds()), frequency, num, den, ref_freq, *actual, *error);
    epoch_num = num;
    epoch_den = den;
    int_write_reg(PTP_EPOCH_FREQ_NUM, num);
    int_write_reg(PTP_EPOCH_FREQ_DEN, den);
    strobe(PTP_EPOCH_FREQ_STROBE);
    // The media timers follow each change of the epoch rate; while the lock status is not 1 this
    // call leaves their registers alone.
    set_all_timer_freqs(true);
    return 0;
}

int ptp_api_class::select_timer(uint32_t n)
{
    if (n > 1) {
        printf("ERROR: Invalid timer number %i selected. Valid range is 0-2.\n", static_cast<int>(n));
        return 1;
    }
    const int32_t mode = n == 0 ? rtp90_mode : rtp48_mode;
    if (mode != 2) {
        printf("ERROR: RTP %s Counter is not in independent mode (mode 2) - it is in mode %i. All other modes are "
               "depracated. Select mode 2.\n",
               n == 0 ? "90" : "48", mode);
        return 2;
    }
    // Registers and rounding settings are copied, so a later change to n_round[n] takes effect at
    // the next selection. A refused selection leaves the previous one in place.
    selected.regs = timer_regs[n];
    selected.number = n;
    selected.n_round = n_round[n];
    selected.valid = 1;
    return 0;
}

int ptp_api_class::set_timer_freq(double frequency, bool lock_to_epoch, bool store_nominal, double* actual,
                                  double* error)
{
    if (!selected.valid) {
        printf("ERROR: set_timer_freq: Attempting to set timer frequency without timer selected.\n");
        return 1;
    }
    const uint32_t n = selected.number;
    // Checked again here because the mode may have changed since the timer was selected.
    const int32_t mode = n == 0 ? rtp90_mode : rtp48_mode;
    if (mode != 2) {
        printf("ERROR: set_timer_freq[%i]: requires independent_mode of 2 (other modes are depracated) - mode set "
               "to %i \n",
               static_cast<int>(n), mode);
        return 1;
    }
    double requested = frequency;
    if (lock_to_epoch) {
        if (lock_status != 1) {
            if (verbose)
                printf("WARNING: set_timer_freq: Tried to lock timer to epoch frequency while epoch timer "
                       "unlocked.\n");
            return 1;
        }
        // ref_freq cancels out, leaving the epoch counter's set rate over its nominal rate. With
        // an 8 ns increment the nominal rate is 125 MHz; a counter set to 125001250 Hz, 10 ppm
        // fast, turns 90000 Hz into 90000.9 Hz.
        if (epoch_increment != 0 && epoch_ratio >= 0) {
            // f scaled by the epoch counter's correction.
            requested = frequency * epoch_ratio / ((1e9 / epoch_increment) / ref_freq);
        } else {
            printf("WARNING: set_timer_freq: Unable to lock to Epoch timer frequency, as epoch timer has not been "
                   "set up yet.\n");
        }
    }
    if (requested > ref_freq) {
        printf("ERROR: set_timer_freq: Requested frequency of %f must be lower than reference frequency of %f.\n",
               requested, ref_freq);
        return 1;
    }
    uint32_t num = 0;
    // Preloaded because double_to_ratio reads it as the wanted denominator when rounding is
    // enabled.
    uint32_t den = selected.n_round.n_value;
    double ratio_error = 0;
    double_to_ratio(requested / ref_freq, selected.n_round.enabled != 0, selected.n_round.step, &num, &den,
                    &ratio_error);
    *actual = den != 0 ? num * ref_freq / den : 0.0;
    *error = dabs(requested - *actual);
    if (verbose)
        printf("INFO: (%s) set_timer_freq [%u]: Req = %f, Ref = %f, Actual = %f, ratio is %i / %i, error = %f.\n",
               display_seconds(get_ptp_seconds()), n, requested, ref_freq, *actual, static_cast<int>(num),
               static_cast<int>(den), *error);
    int_write_reg(selected.regs.freq_num, num);
    int_write_reg(selected.regs.freq_den, den);
    strobe(selected.regs.freq_strobe);
    timer_freq_set[n] = 1;
    timer_num[n] = num;
    timer_den[n] = den;
    // The nominal rate is the frequency as passed in, before lock scaling; offset calculations
    // start from it.
    if (store_nominal)
        (n == 0 ? rtp90_nominal : rtp48_nominal) = frequency;
    return 0;
}

// Both timers are tried even if the first fails, and the first error is returned. The 48 kHz timer
// stays selected when its selection succeeds.
int ptp_api_class::set_all_timer_freqs(bool lock_to_epoch)
{
    double actual = 0, error = 0;
    int result = select_timer(0);
    if (result == 0)
        result = set_timer_freq(90000.0, lock_to_epoch, false, &actual, &error);
    int result48 = select_timer(1);
    if (result48 == 0)
        result48 = set_timer_freq(48000.0, lock_to_epoch, false, &actual, &error);
    return result != 0 ? result : result48;
}

// Latches a PTP time together with the timer's count, then works out the count and phase the timer
// should have at that time. Returns 2 without a selection and 1 while unlocked or before a
// frequency is set; the outputs are then untouched.
int ptp_api_class::timer_set_adj_precalc(bool adjusting, uint32_t* count, uint32_t* phase, uint32_t* time_label,
                                         double* error)
{
    if (!selected.valid) {
        printf("ERROR: Attempt to pre-calculate timer values without timer selected.\n");
        return 2;
    }
    if (lock_status != 1) {
        if (verbose)
            printf("WARNING: timer_set_adj_precalc: Attempted to set timer Offset and Phase while Epoch counter "
                   "unlocked.\n");
        return 1;
    }
    const uint32_t n = selected.number;
    if (!timer_freq_set[n]) {
        if (verbose)
            printf("WARNING: timer_set_adj_precalc: Attempted to set timer Offset and Phase before frequency "
                   "set.\n");
        return 1;
    }
    const timer_regs_t& r = selected.regs;
    uint32_t seconds = 0, nanoseconds = 0, label = 0;
    for (uint32_t round = 0; round < PTP_READ_ROUNDS; ++round) {
        int_write_reg(r.latch_ctrl, 1);
        for (int twice = 0; twice < 2; ++twice) {
            int_read_reg(r.latch_sec, &seconds);
            int_read_reg(r.latch_nsec, &nanoseconds);
            int_read_reg(r.latch_count, &label);
        }
        int_write_reg(r.latch_ctrl, 0);
        // A pair equal to the last one used is taken as stale and latched again, up to
        // PTP_READ_ROUNDS times.
        if (seconds != latched_sec[n] || nanoseconds != latched_nsec[n])
            break;
    }
    latched_sec[n] = seconds;
    latched_nsec[n] = nanoseconds;
    if (verbose)
        printf("INFO: (%s) timer_set_adj_precalc[%u]: Seconds = %u, NS = %u, timelabel = %u\n",
               display_seconds(get_ptp_seconds()), n, seconds, nanoseconds, label);
    if (adjusting) {
        uint32_t unused = 0;
        int_read_reg(r.phase, &unused);
    }
    uint32_t value = 0, clocks = 0;
    double value_error = 0;
    // The nominal frequency is right here, not the lock-scaled one, since PTP time already carries
    // the correction. Afterwards the latency comes off a phase of at least 1389: 2000 becomes 611,
    // while 1000 stays.
    calc_rtp_val_phase(seconds, nanoseconds, nominal(n), &value, &clocks, &value_error);
    if (verbose)
        printf("INFO: calc_rtp_val_phase[%i] (sec, nsec, Freq %lf, Time %u, Phase %u, error %f ns\n",
               static_cast<int>(n), nominal(n), value, clocks, value_error);
    *count = value;
    *phase = clocks > PHASE_LATENCY - 1 ? clocks - PHASE_LATENCY : clocks;
    *time_label = label;
    *error = value_error;
    return 0;
}

int ptp_api_class::setup_timer_ofs_phase()
{
    uint32_t count = 0, phase = 0, label = 0;
    double error = 0;
    if (timer_set_adj_precalc(true, &count, &phase, &label, &error) != 0)
        return 1;
    uint32_t offset = 0;
    int_read_reg(selected.regs.count_offset, &offset);
    // Moves the offset by the gap between wanted and latched count, modulo 2^32: offset 100, count
    // 5003 and label 5000 give 103. Wrapping is harmless, as count 2 with label 0xFFFFFFFE moves
    // it by 4.
    int_write_reg(selected.regs.count_offset, offset + count - label);
    int_write_reg(selected.regs.phase, phase | PTP_PHASE_LOAD);
    return 0;
}

// Unlike set_all_timer_freqs, this stops at the first failure, so the 48 kHz timer is not touched
// if the 90 kHz one fails.
int ptp_api_class::setup_all_timer_ofs_phase()
{
    int result = select_timer(0);
    if (result == 0)
        result = setup_timer_ofs_phase();
    if (result == 0) {
        result = select_timer(1);
        if (result == 0)
            result = setup_timer_ofs_phase();
    }
    return result;
}

int ptp_api_class::set_lock_status(uint32_t status)
{
    // Stored first because both calls below check it; 1 is the one value that counts as locked.
    // Frequencies go before offsets, since the offset calculation refuses a timer whose frequency
    // was never set.
    lock_status = status;
    if (status != 1)
        return 0;
    set_all_timer_freqs(true);
    return setup_all_timer_ofs_phase();
}

// Removes a small error gradually, by running the timer slightly fast or slow for a number of
// periods, where setup_timer_ofs_phase would jump. No slew is started while an earlier one is in
// progress.
int ptp_api_class::adjust_timer_offset(uint32_t max_diff_ns)
{
    if (!selected.valid)
        return ADJ_NO_TIMER;
    if (max_diff_ns > NS_PER_S) {
        printf("ERROR: Max time difference of %i ns is too large.\n", static_cast<int>(max_diff_ns));
        return ADJ_ARG_TOO_LARGE;
    }
    const timer_regs_t& r = selected.regs;
    uint32_t slew = 0;
    int_read_reg(r.slew_status, &slew);
    if (slew & PTP_SLEW_IN_PROGRESS)
        return ADJ_ONGOING;
    uint32_t count = 0, phase = 0, label = 0;
    double precalc_error = 0;
    if (timer_set_adj_precalc(false, &count, &phase, &label, &precalc_error) != 0)
        return ADJ_NOT_LOCKED;
    const uint32_t n = selected.number;
    if (verbose)
        printf("INFO: (%s) adjust_timer_offset[%u]: RTP Time = %u, TL = %u, Phase = %u ",
               display_seconds(get_ptp_seconds()), n, count, label, phase);

    // The rate the hardware really runs at, from the ratio last written, whereas period below
    // comes from the nominal rate.
    const double timer_freq = timer_den[n] != 0 ? timer_num[n] * ref_freq / timer_den[n] : 0.0;
    const double period = 1e9 / nominal(n);
    if (n == 0)
        printf("DEBUG: adjust_timer_offset: TimerFreq %lf (%lf * %u/%u); Period %lf\n", timer_freq, ref_freq,
               timer_num[n], timer_den[n], period);
    const double step_limit = period / 256 < 1 ? 1 : period / 256;
    const double ref_period = 1e9 / ref_freq;

    // Positive: the timer runs behind PTP time.
    const double signed_difference =
        std::trunc(static_cast<int32_t>(count - label) * period - phase * ref_period);
    const bool behind = signed_difference > 0;
    const double difference = dabs(signed_difference);
    if (verbose)
        printf("Time Difference = %u\n", static_cast<uint32_t>(difference));

    // Aims at 256 periods, with the change per period held between 1 ns and step_limit. At 90 kHz
    // the limit is about 43.4 ns: 2560 ns gives 10 ns over 256 periods, 100 ns gives 1 ns over
    // 100, and 20000 ns gives 43.4 ns over 460.
    double step = difference / 256 < step_limit ? difference / 256 : step_limit;
    double periods = 0;
    if (step < 1) {
        step = 1;
        periods = difference;
    } else {
        periods = std::trunc(difference / step);
    }
    if (difference > max_diff_ns)
        return ADJ_EXCESSIVE_OFFSET;
    // An error below two reference clocks is left alone.
    if (difference < 2 * ref_period)
        return ADJ_NOT_NEEDED;
    if (timer_freq <= 0)
        return ADJ_NOT_NEEDED;

    // A timer that is behind gets shorter periods and so ticks faster; one that is ahead gets
    // longer ones.
    const double new_period = 1e9 / timer_freq + (behind ? -step : step);
    uint32_t num = 0, den = 0;
    double ratio_error = 0;
    double_to_ratio((1e9 / new_period) / ref_freq, false, 0, &num, &den, &ratio_error);
    if (num == 0 || den == 0)
        return ADJ_NOT_NEEDED;
    int_write_reg(r.slew_num, num);
    int_write_reg(r.slew_den, den);
    int_write_reg(r.slew_periods, static_cast<uint32_t>(periods));
    strobe(r.slew_strobe);
    return ADJ_STARTED;
}

uint32_t ptp_api_class::adjust_all_timer_offsets(uint32_t max_diff_ns, uint32_t print_flags)
{
    uint32_t codes[2] = {ADJ_NO_TIMER, ADJ_NO_TIMER};
    for (uint32_t n = 0; n < 2; ++n) {
        if (select_timer(n) != 0)
            continue;
        const int code = adjust_timer_offset(max_diff_ns);
        // Too far off to slew, so the timer is reloaded at once; the returned code still says
        // excessive offset.
        if (code == ADJ_EXCESSIVE_OFFSET)
            setup_timer_ofs_phase();
        codes[n] = static_cast<uint32_t>(code);
        if (print_flags & (1u << n))
            printf("INFO: (%s) Timer %u Adjust returned %i (%s).\n", display_seconds(get_ptp_seconds()), n, code,
                   adjust_text(code));
    }
    // Codes of 2 for the 90 kHz timer and 1 for the 48 kHz timer would give 0x20100. A timer that
    // cannot be selected reports ADJ_NO_TIMER.
    return (codes[0] << 16) | (codes[1] << 8);
}

// Converts a PTP time into the count of the next tick and the reference clocks left until it. At
// 100 kHz with a 100 MHz reference, 25000 ns lies halfway through a 10000 ns period, giving count
// 3 and phase 500. The error is the time that whole clocks cannot express.
void ptp_api_class::calc_rtp_val_phase(uint32_t s, uint32_t ns, double f, uint32_t* count, uint32_t* phase,
                                       double* error)
{
    // Written as negated comparisons so that a NaN frequency is caught too.
    if (!(f > 0) || !(f <= ref_freq)) {
        *count = 0;
        *phase = 0;
        *error = 0;
        return;
    }
    const quad_t_ billion = NS_PER_S;
    const quad_t_ t = static_cast<quad_t_>(s) * billion + ns;
    const quad_t_ period = billion / static_cast<quad_t_>(f);
    const quad_t_ clock = billion / static_cast<quad_t_>(ref_freq);
    const int64_t ticks_per_period = quad_round(period / clock);
    int64_t n = quad_round(t / period);
    // Rounding may land on the tick after t: 2.5 periods round to 3, and this brings it back to 2.
    if (t - static_cast<quad_t_>(n) * period < 0)
        --n;
    const int64_t r = quad_round((t - static_cast<quad_t_>(n) * period) / clock);
    *count = static_cast<uint32_t>(static_cast<uint64_t>(n + 1));
    *phase = static_cast<uint32_t>(ticks_per_period - r);
    *error = static_cast<double>(t - (static_cast<quad_t_>(r) * clock + static_cast<quad_t_>(n) * period));
}

// The two parts form one value but are stored separately without a lock, so writer and reader must
// hold the same one.
void ptp_api_class::set_sample_offset(int32_t seconds, int32_t nanoseconds)
{
    sample_offset_sec = seconds;
    sample_offset_nsec = nanoseconds;
}

int32_t ptp_api_class::get_sample_offset(int32_t* seconds, int32_t* nanoseconds) const
{
    *seconds = sample_offset_sec;
    *nanoseconds = sample_offset_nsec;
    return sample_offset_nsec;
}
