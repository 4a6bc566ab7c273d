// The servo: steps, locks, filters and steers the epoch frequency. See
// ptp_servo.h for the units.

#include "virivi/src/core/ptp_servo.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/velmora_ll_api.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_pulse.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstring>

// Borrowed from the caller by ptp_servo_open and used without a null check, so the servo functions
// that work on the state belong between open and close.
ptp_servo_state_t* gp_servo = nullptr;
// Abnormal samples dropped in a row, 0 to 3. drop_abnormal counts it up and clears it on the first
// normal sample or after its step.
int32_t timeError = 0;

namespace {

// Both scales only turn fixed-point values into decimals for the logs; the coefficients themselves
// are computed in integers.
const double COEF_SCALE = static_cast<double>(PTP_SERVO_COEF_ONE);
const double FINE_SCALE = static_cast<double>(uint64_t{1} << 30);
// Sample coefficients (30 fraction bits) outside 0.9..1.1 are implausible.
const uint32_t SAMPLE_MIN = 0x39999999u;
// 1.1 x 2^30 is 1181116006.4, rounded down; the lower bound is 0.9 x 2^30 in the same way.
const uint32_t SAMPLE_MAX = 0x46666666u;
// Positive offsets above this (or of a second or more) are abnormal.
const int32_t ABNORMAL_NS = 100000;
const uint32_t ABNORMAL_DROPS = 3;
const double NOMINAL_EPOCH_HZ = 100000000.0;
const int64_t NS_PER_MS = 1000000;

const ptp_servo_param_t DEFAULTS = {
    {
        {4000, 0, 0, 180000, 0, 0, 100, 1500, 16, 0},
        {30000, 100000, 64, 12000, 0, 0, 100, 100, 16, 0},
        {0, 100000, 64, 3000, 0, 0, 100, 25, 16, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    },
    0,
    10000000,
    14400,
    0,
};

ptp_int128_t ns128(int64_t v)
{
    ptp_int128_t r;
    ptp_calc_conv_from_int64(&r, v);
    return r;
}

int64_t ns64(const ptp_int128_t& v)
{
    return ptp_calc_conv_to_int64_limited(&v);
}

ptp_int128_t magnitude(const ptp_int128_t& v)
{
    ptp_int128_t r = v;
    if (ptp_calc_is_negative(&v))
        ptp_calc_twos_complement(&r, &v);
    return r;
}

bool is_zero(const ptp_int128_t& v)
{
    return ptp_calc_is_zero(&v) != 0;
}

// a >= b
bool at_least(const ptp_int128_t& a, const ptp_int128_t& b)
{
    return ptp_calc_cmp(&a, &b) >= 0;
}

// Average of the first n entries of a ring, back to 50 fraction bits.
uint64_t ring_average(const uint32_t* ring, uint32_t n)
{
    // 32-bit entries cannot overflow the 64-bit sum. n must not be 0. A mean does not depend on
    // order, so a wrapped ring needs no sorting; before the wrap only entries 0 to n - 1 hold
    // samples.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += ring[i];
    return (sum / n) << 20;
}

void update_curr_coef(uint64_t coef)
{
    // The device reports the coefficient it applied, and currentCoef keeps that value because the
    // step limit, the frequency samples and the holdover ring all build on it. After an error it
    // stays at the last applied value.
    uint64_t applied = 0;
    const int ret = ptp_dev_set_coef(coef, &applied);
    if (ret != PTP_RET_OK) {
        PTP_ERR("ptp_set_coef() error: ret=%d\n", ret);
        return;
    }
    gp_servo->currentCoef = applied;
    ptp_print_analysis("%14.15f,", static_cast<double>(gp_servo->baseCoef) / COEF_SCALE);
    ptp_print_analysis("%14.15f\n", static_cast<double>(applied) / COEF_SCALE);
    PTP_DEBUG("[Current Coef] %#018llx : %14.15f\n", static_cast<unsigned long long>(applied),
              static_cast<double>(applied) / COEF_SCALE);
}

void change_state(uint32_t state)
{
    ptp_servo_state_t* s = gp_servo;
    // Asking for the present state again must not disturb the filter history or the pulses.
    if (state == s->servoState)
        return;
    if (state == PTP_SERVO_LOCKED) {
        ptp_pulse_exec_lock();
    } else {
        // Leaving the lock drops the history. The ring contents may stay, since index and full
        // flag at 0 hide them. stageStartT1 needs no reset here, because ptp_servo_set_t1_t2
        // renews it with each pair while the servo is not locked.
        s->holdoverIndex = 0;
        s->holdoverFull = 0;
        s->freqIndex = 0;
        s->freqFull = 0;
        s->filterState = 0;
        s->prevOffsetValid = 0;
        s->stageIndex = 0;
        s->outOfRangeCount = 0;
        s->baseCoef = PTP_SERVO_COEF_ONE;
        ptp_print_analysis("init,0,0,");
        update_curr_coef(PTP_SERVO_COEF_ONE);
        ptp_pulse_exec_unlock();
    }
    PTP_DEBUG("servo state change: state=%d\n", static_cast<int>(state));
    s->servoState = state;
}

void store_prev_offset(const ptp_int128_t& c)
{
    gp_servo->prevOffset = c;
    gp_servo->prevOffsetValid = 1;
}

// Seconds and nanoseconds of an offset, both negative for a negative one.
void split(const ptp_int128_t& x, int32_t* seconds, int32_t* nanoseconds)
{
    ptp_Timestamp_t ts;
    ptp_calc_conv_to_Timestamp(&ts, &x);
    *seconds = static_cast<int32_t>(static_cast<int64_t>(ts.seconds));
    *nanoseconds = ts.nanoseconds;
}

// Abnormal offsets while locked: the first three are dropped, the fourth
// steps the epoch back by it. True when the sample ends here.
bool drop_abnormal(int32_t seconds, int32_t nanoseconds)
{
    // Negative offsets are not abnormal here and go on to the stage limits. With a steady 150000
    // ns in lock, three samples raise timeError to 3 and are dropped, and the fourth moves the
    // epoch by -150000 ns. One normal sample in between restarts the count.
    const bool abnormal =
        gp_servo->servoState == PTP_SERVO_LOCKED && (nanoseconds > ABNORMAL_NS || seconds > 0);
    if (!abnormal) {
        timeError = 0;
        return false;
    }
    if (timeError < static_cast<int32_t>(ABNORMAL_DROPS)) {
        PTP_LOG("Abnormal Sample Offset state 1 \n");
        timeError += 1;
        return true;
    }
    PTP_LOG("Abnormal Sample Offset state 2 \n");
    timeError = 0;
    ll_api.ptp.add_sub_epoch_time(-seconds, -nanoseconds);
    double actual = 0, error = 0;
    ll_api.ptp.set_epoch_timer_freq(NOMINAL_EPOCH_HZ, &actual, &error);
    return true;
}

// Unlocked and beyond the lock threshold: step the epoch by -c.
int step_epoch(const ptp_int128_t& c)
{
    ptp_servo_state_t* s = gp_servo;
    store_prev_offset(c);
    PTP_DEBUG("unlock state\n");
    const long long offset = ns64(c);
    ptp_print_analysis("unlock,");
    ptp_print_analysis("%lld,", offset);
    ptp_print_analysis("%lld,", offset);
    // The device takes a magnitude and has separate calls for each direction. A positive offset
    // means the epoch is ahead: c = +20 ms subtracts 20 ms, c = -20 ms adds it.
    const ptp_int128_t amount = magnitude(c);
    const int ret = ptp_calc_is_negative(&c) ? ptp_dev_add_epoch(&amount) : ptp_dev_sub_epoch(&amount);
    if (ret != PTP_RET_OK)
        PTP_ERR("epoch step error: ret=%d\n", ret);
    // prevT2 was taken on the old epoch; moving it by the same -c keeps it comparable with time
    // stamps taken after the step.
    ptp_calc_sub(&s->prevT2, &s->prevT2, &c);
    ptp_print_analysis("%14.15f,", static_cast<double>(s->baseCoef) / COEF_SCALE);
    ptp_print_analysis("%14.15f\n", static_cast<double>(s->currentCoef) / COEF_SCALE);
    ll_api.ptp.set_lock_status(1);
    // This is the only path on which ptp_servo_set_sample_offset returns 1; the step made by
    // drop_abnormal returns 0.
    return 1;
}

// The stage's limits; false when the sample is rejected.
bool within_limits(const ptp_int128_t& c, const ptp_int128_t& a)
{
    ptp_servo_state_t* s = gp_servo;
    const ptp_servo_stage_t& st = s->stage[s->stageIndex];
    // A limit of 0 switches its check off. The jump is measured from the last stored sample, even
    // a rejected one: with a limit of 1000 ns, offsets of 0, 5000 and 5000 fail the jump check
    // only at the second, as the third jumps by 0.
    if (!is_zero(st.jumpLimit) && s->prevOffsetValid) {
        ptp_int128_t diff;
        ptp_calc_sub(&diff, &c, &s->prevOffset);
        const ptp_int128_t j = magnitude(diff);
        if (ptp_calc_cmp(&j, &st.jumpLimit) > 0) {
            s->outOfRangeCount += 1;
            ptp_callback_execute(PTP_CB_SERVO_JUMP_LIMIT, static_cast<int32_t>(ptp_calc_conv_to_uint32_limited(&j)),
                                 0);
            return false;
        }
    }
    // This limit already rejects at equality, whereas the jump limit has to be exceeded.
    if (!is_zero(st.offsetLimit) && at_least(a, st.offsetLimit)) {
        s->outOfRangeCount += 1;
        ptp_callback_execute(PTP_CB_SERVO_OFFSET_LIMIT, ptp_calc_conv_to_int32_limited(&c), 0);
        return false;
    }
    // One accepted sample clears the count, so countLimit applies to rejections in a row. The
    // warning limit below only notifies.
    s->outOfRangeCount = 0;
    if (!is_zero(st.warnLimit) && at_least(a, st.warnLimit))
        ptp_callback_execute(PTP_CB_SERVO_WARN_LIMIT, ptp_calc_conv_to_int32_limited(&c), 0);
    return true;
}

int64_t clamp_coef(int64_t coef, bool* bounded)
{
    *bounded = true;
    if (coef > static_cast<int64_t>(PTP_SERVO_COEF_MAX))
        return static_cast<int64_t>(PTP_SERVO_COEF_MAX);
    if (coef < static_cast<int64_t>(PTP_SERVO_COEF_MIN))
        return static_cast<int64_t>(PTP_SERVO_COEF_MIN);
    *bounded = false;
    return coef;
}

void filter_step(const ptp_int128_t& c)
{
    ptp_servo_state_t* s = gp_servo;
    const ptp_servo_stage_t& st = s->stage[s->stageIndex];
    PTP_DEBUG("lock state\n");
    const int64_t t = ptp_calc_conv_to_int32_limited(&c);
    // First-order low-pass whose state carries 10 extra fraction bits. a1 + b0 is 1024, so a
    // constant offset settles close to its own value. With b0 = 256, a1 = 768 and a steady 1000 ns
    // from rest, the state is 256000 and y0 is 250, then 192000 + 256000 = 448000 and y0 is 437.
    s->filterState = ((int64_t{st.a1} * s->filterState) >> 10) + int64_t{st.b0} * t;
    const int64_t y0 = s->filterState >> 10;
    PTP_DEBUG("[Filter Offset] y0_offset=%lld\n", static_cast<long long>(y0));

    // Averaging takes precedence over the integral term and replaces baseCoef by the mean of the
    // measured coefficients. Until a first sample is in the ring, baseCoef keeps its value.
    if (st.avgEnable) {
        PTP_DEBUG("use freq avg\n");
        const uint32_t n = s->freqFull ? PTP_SERVO_FREQ_SAMPLES : s->freqIndex;
        if (n != 0) {
            s->baseCoef = ring_average(s->freqRing, n);
            PTP_INFO("[Avg Coef (i=%u)] %#010x : %14.15f\n", n, static_cast<unsigned>(s->baseCoef >> 20),
                     static_cast<double>(s->baseCoef) / COEF_SCALE);
        }
    } else if (st.kiEnable) {
        PTP_DEBUG("use ki\n");
        if (st.ki != 0) {
            // Integral term: a positive filtered offset, with the local clock ahead, lowers
            // baseCoef and slows the clock. The change stays in baseCoef for later samples.
            const int64_t d = int64_t{st.ki} * y0;
            PTP_INFO("[Coef ki=%d] %#018llx : %14.15f\n", -static_cast<int>(st.ki),
                     static_cast<unsigned long long>(-d), static_cast<double>(-d) / COEF_SCALE);
            // Stopping at the bound that d pushes towards keeps the integral from winding up
            // beyond the coefficient range during a long offset.
            int64_t base = static_cast<int64_t>(s->baseCoef) - d;
            if (d < 0 && base > static_cast<int64_t>(PTP_SERVO_COEF_MAX))
                base = static_cast<int64_t>(PTP_SERVO_COEF_MAX);
            else if (d > 0 && base < static_cast<int64_t>(PTP_SERVO_COEF_MIN))
                base = static_cast<int64_t>(PTP_SERVO_COEF_MIN);
            s->baseCoef = static_cast<uint64_t>(base);
            PTP_INFO("[Base Coef] %#018llx : %14.15f\n", static_cast<unsigned long long>(s->baseCoef),
                     static_cast<double>(s->baseCoef) / COEF_SCALE);
        }
    }

    // Proportional term, which acts on this sample only and is not kept in baseCoef. kp already
    // holds the factor 1024, so a parameter of 1 shifts the coefficient by 2^-40 for each
    // nanosecond of y0.
    const int64_t p = -(int64_t{st.kp} * y0);
    PTP_INFO("[Coef kp=%lld] %#018llx : %14.15f\n", -static_cast<long long>(st.kp), static_cast<unsigned long long>(p),
             static_cast<double>(p) / COEF_SCALE);
    bool bounded = false;
    int64_t e = clamp_coef(static_cast<int64_t>(s->baseCoef) + p, &bounded);
    if (!bounded)
        PTP_INFO("[Apply Coef] %#018llx : %14.15f\n", static_cast<unsigned long long>(e),
                 static_cast<double>(e) / COEF_SCALE);

    // The step is limited against the applied coefficient, not against baseCoef, so a large
    // correction is spread over several samples: with a limit of 100 units, a lasting request of
    // +250 moves by 100, 100 and 50.
    const int64_t current = static_cast<int64_t>(s->currentCoef);
    const int64_t limit = st.coefStepLimit;
    const int64_t delta = e - current;
    if (delta != 0 && limit != 0 && (delta > limit || delta < -limit)) {
        const int64_t requested = e;
        if (delta > 0) {
            e = current + limit;
            PTP_DEBUG("coef was limited [+%u] delta=%u\n", static_cast<unsigned>(limit), static_cast<unsigned>(delta));
        } else {
            e = current - limit;
            PTP_DEBUG("coef was limited [-%u] delta=-%u\n", static_cast<unsigned>(limit),
                      static_cast<unsigned>(-delta));
        }
        // Shifted down to 30 fraction bits, where a coefficient near 1.0 fits an int32_t.
        ptp_callback_execute(PTP_CB_SERVO_COEF_LIMITED, static_cast<int32_t>(requested >> 20),
                             static_cast<int32_t>(e >> 20));
    }

    ptp_print_analysis("stage:%u,", s->stageIndex);
    ptp_print_analysis("%lld,", static_cast<long long>(ns64(c)));
    ptp_print_analysis("%d,", static_cast<int>(y0));
    update_curr_coef(static_cast<uint64_t>(e));

    if (s->holdoverSamples != 0) {
        // Stored after update_curr_coef so that the ring holds what the device applied, in the
        // format ring_average expects. After the wrap the oldest entry is overwritten.
        s->holdoverRing[s->holdoverIndex] = static_cast<uint32_t>(s->currentCoef >> 20);
        if (++s->holdoverIndex >= s->holdoverSamples) {
            s->holdoverIndex = 0;
            s->holdoverFull = 1;
        }
    }
}

ptp_int128_t ms_counter(uint32_t ms)
{
    // Widened before the multiplication: the largest uint32_t count gives about 4.3 x 10^15 ns,
    // well inside int64_t.
    return ns128(int64_t{ms} * NS_PER_MS);
}

} // namespace

void ptp_servo_default_parameter(ptp_servo_param_t* param)
{
    *param = DEFAULTS;
}

int ptp_servo_open(ptp_servo_state_t* state)
{
    // gp_servo has to be set first, since the calls below work through it. Ring indexes, stage
    // index and filter state are not cleared here, so the caller must hand over a zeroed block.
    gp_servo = state;
    ptp_servo_set_parameter(&DEFAULTS);
    state->servoState = PTP_SERVO_UNLOCKED;
    state->baseCoef = PTP_SERVO_COEF_ONE;
    ptp_print_analysis("init,0,0,");
    update_curr_coef(PTP_SERVO_COEF_ONE);
    const ptp_int128_t zero = {0, 0};
    ptp_dev_set_epoch(&zero);
    ptp_dev_set_lock_status(0);
    return PTP_RET_OK;
}

void ptp_servo_close(void)
{
    gp_servo = nullptr;
}

int ptp_servo_set_parameter(const ptp_servo_param_t* param)
{
    ptp_servo_state_t* s = gp_servo;
    s->calibration = ns128(param->calibration);
    s->lockThreshold = ns128(param->lockThreshold);
    if (param->holdoverSamples > PTP_SERVO_HOLDOVER_MAX)
        return PTP_RET_BAD_ARG;
    s->holdoverSamples = param->holdoverSamples;
    s->freqRingSize = PTP_SERVO_FREQ_SAMPLES;
    for (uint32_t i = 0; i < PTP_SERVO_STAGES; ++i) {
        const ptp_servo_stage_param_t& p = param->stage[i];
        ptp_servo_stage_t& st = s->stage[i];
        // New parameters put every stage back to the integral term without averaging, so
        // ptp_servo_enable_ki_coef and ptp_servo_enable_avg_coef have to be called afterwards.
        st.avgEnable = 0;
        st.kiEnable = 1;
        st.duration = ms_counter(p.duration);
        st.offsetLimit = ns128(p.offsetLimit);
        st.countLimit = p.countLimit;
        st.jumpLimit = ns128(p.jumpLimit);
        st.warnLimit = ns128(p.warnLimit);
        // The parameter counts steps of 2^-30, so 107 allows a change of about 0.1 ppm per sample.
        st.coefStepLimit = static_cast<int64_t>(uint64_t{p.coefStepLimit} << 20);
        st.kp = uint32_t{p.kp} << 10;
        st.kiBase = p.ki;
        st.b0Base = p.b0;
    }
    // Derives ki, b0 and a1 from the bases just stored; without this call filter_step would go on
    // with the previous values.
    ptp_servo_set_logSyncInterval();
    return PTP_RET_OK;
}

int ptp_servo_get_parameter(ptp_servo_param_t* param)
{
    const ptp_servo_state_t* s = gp_servo;
    // Gives a defined 0 to whatever the assignments below do not fill.
    std::memset(param, 0, sizeof *param);
    for (uint32_t i = 0; i < PTP_SERVO_STAGES; ++i) {
        const ptp_servo_stage_t& st = s->stage[i];
        ptp_servo_stage_param_t& p = param->stage[i];
        p.duration = static_cast<uint32_t>(ns64(st.duration) / NS_PER_MS);
        p.offsetLimit = ptp_calc_conv_to_uint32_limited(&st.offsetLimit);
        p.countLimit = st.countLimit;
        p.jumpLimit = ptp_calc_conv_to_uint32_limited(&st.jumpLimit);
        p.warnLimit = ptp_calc_conv_to_uint32_limited(&st.warnLimit);
        // This and kp undo the scaling of ptp_servo_set_parameter. ki and b0 are returned as the
        // unscaled bases, so they do not depend on the sync interval.
        p.coefStepLimit = static_cast<uint32_t>(static_cast<uint64_t>(st.coefStepLimit) >> 20);
        p.kp = static_cast<uint16_t>(st.kp >> 10);
        p.ki = st.kiBase;
        p.b0 = st.b0Base;
    }
    param->calibration = ptp_calc_conv_to_int32_limited(&s->calibration);
    param->lockThreshold = ptp_calc_conv_to_uint32_limited(&s->lockThreshold);
    param->holdoverSamples = s->holdoverSamples;
    return PTP_RET_OK;
}

int ptp_servo_enable_ki_coef(uint32_t stage, uint8_t flag)
{
    if (stage >= PTP_SERVO_STAGES)
        return PTP_RET_BAD_ARG;
    // A stage with averaging on ignores this flag, because filter_step tests avgEnable first. With
    // both off, baseCoef stays fixed and only the proportional term acts.
    gp_servo->stage[stage].kiEnable = flag;
    return PTP_RET_OK;
}

int ptp_servo_enable_avg_coef(uint32_t stage, uint8_t flag)
{
    if (stage >= PTP_SERVO_STAGES)
        return PTP_RET_BAD_ARG;
    gp_servo->stage[stage].avgEnable = flag;
    return PTP_RET_OK;
}

void ptp_servo_set_logSyncInterval(void)
{
    // Without a port data set interval 0 is assumed, so parameters can be set before one exists.
    const int n = gp_portDS ? gp_portDS->logSyncInterval : 0;
    PTP_LOG("servo logSyncInterval: %d\n", n);
    uint32_t f = 0;
    // Syncs come 2^n seconds apart, and ki and b0 grow with that time: the factor is 1 at n = -7
    // and 128 at n = 0. At n = -3 it is 16, so a b0Base of 16 gives b0 = 256 and a1 = 768.
    if (n >= -7 && n <= 0)
        f = 1u << (n + 7);
    else if (n == 2)
        f = 256;
    for (uint32_t i = 0; i < PTP_SERVO_STAGES; ++i) {
        ptp_servo_stage_t& st = gp_servo->stage[i];
        if (f != 0) {
            st.ki = uint32_t{st.kiBase} * f;
            st.b0 = uint32_t{st.b0Base} * f;
        }
        // The cap keeps a1 from falling below 0. A b0Base of 16 at interval 0 gives 2048, cut to
        // 1024; a1 is then 0 and the filter passes each offset straight through.
        if (st.b0 > 1024)
            st.b0 = 1024;
        st.a1 = 1024 - st.b0;
        PTP_LOG("stage[%u] config: kp=%u : ki=%u : a1=%u : b0=%u\n", i, st.kp, st.ki, st.a1, st.b0);
    }
}

void ptp_servo_set_t1_t2(const ptp_int128_t* t1, const ptp_int128_t* t2)
{
    ptp_servo_state_t* s = gp_servo;
    if (s->servoState != PTP_SERVO_LOCKED) {
        // Until the lock the stage start follows each T1, so stage 0 is timed from the last pair
        // received before locking.
        s->stageStartT1 = *t1;
        if (s->servoState == PTP_SERVO_UNLOCKED) {
            PTP_DEBUG("sample_coef() : first receive\n");
            // Pairs received while unlocked only seed the differences, as the epoch may be stepped
            // between them and spoil a ratio.
            s->prevT1 = *t1;
            s->prevT2 = *t2;
            return;
        }
    } else {
        const ptp_servo_stage_t& st = s->stage[s->stageIndex];
        // A duration of 0 keeps the servo in this stage until it unlocks.
        if (!is_zero(st.duration)) {
            ptp_int128_t ran;
            ptp_calc_sub(&ran, t1, &s->stageStartT1);
            // A t1 before the stage start, as after a backward jump of the master's time, restarts
            // the timing of the stage instead of advancing it.
            if (ptp_calc_is_negative(&ran)) {
                s->stageStartT1 = *t1;
            } else if (at_least(ran, st.duration) && s->stageIndex <= 3) {
                // A pair advances at most one stage, and index 4 is the last.
                s->stageIndex += 1;
                ptp_callback_execute(PTP_CB_SERVO_STAGE, static_cast<int32_t>(s->stageIndex), 0);
                s->stageStartT1 = *t1;
            }
        }
    }

    ptp_int128_t dt1, dt2;
    ptp_calc_sub(&dt1, t1, &s->prevT1);
    ptp_calc_sub(&dt2, t2, &s->prevT2);
    if (ptp_calc_is_negative(&dt1) || ptp_calc_is_zero(&dt1)) {
        PTP_NOTICE("delta t1 isn't a positive number.\n");
    } else if (ptp_calc_is_negative(&dt2) || ptp_calc_is_zero(&dt2)) {
        PTP_NOTICE("delta t2 isn't a positive number.\n");
    } else {
        ptp_int128_t ratio;
        // Master time over local time with 30 fraction bits. If 125000000 ns at the master took
        // 125000125 ns here, the local clock is 1 ppm fast and fine is 1073740750, about 0.999999.
        ptp_calc_logical_shift_left(&ratio, &dt1, 30);
        ptp_calc_div(&ratio, &ratio, &dt2);
        const uint32_t fine = ptp_calc_conv_to_uint32_limited(&ratio);
        PTP_INFO("[Fine Coef] %#010x : %14.15f\n", fine, fine / FINE_SCALE);
        // fine measures only the error left under the present coefficient; multiplying by that
        // coefficient gives the one that would have matched the master. The product has 60
        // fraction bits, hence the shift by 30.
        const uint64_t sample = (uint64_t{fine} * (s->currentCoef >> 20)) >> 30;
        PTP_INFO("[Sample Coef] %#018llx : %14.15f\n", static_cast<unsigned long long>(sample), sample / FINE_SCALE);
        if (sample < SAMPLE_MIN || sample > SAMPLE_MAX) {
            PTP_NOTICE("unexpected sample coef: ignore\n");
        } else {
            s->freqRing[s->freqIndex] = static_cast<uint32_t>(sample);
            if (++s->freqIndex >= PTP_SERVO_FREQ_SAMPLES) {
                s->freqIndex = 0;
                s->freqFull = 1;
            }
        }
    }
    // Kept even when the sample was discarded, so the next difference starts from the latest pair.
    s->prevT1 = *t1;
    s->prevT2 = *t2;
}

int ptp_servo_set_sample_offset(const ptp_int128_t* offset)
{
    ptp_servo_state_t* s = gp_servo;
    const ptp_int128_t x = *offset;
    ptp_int128_t c;
    // The raw offset x goes to ll_api and the abnormal check; the calibrated c drives the lock
    // decision, the limits and the filter.
    ptp_calc_add(&c, &x, &s->calibration);
    if (!is_zero(s->calibration)) {
        PTP_DEBUG("[Calibrated Offset] ");
        ptp_log_counter(PTP_LOG_LEVEL_DEBUG, &c);
    }

    int32_t seconds = 0, nanoseconds = 0;
    split(x, &seconds, &nanoseconds);
    ll_api.ptp.set_sample_offset(seconds, nanoseconds);
    if (drop_abnormal(seconds, nanoseconds))
        return 0;

    const ptp_int128_t a = magnitude(c);
    if (s->servoState == PTP_SERVO_UNLOCKED) {
        if (ptp_calc_cmp(&a, &s->lockThreshold) > 0)
            return step_epoch(c);
        // The sample that brings the lock skips the stage limits and goes straight on to
        // filter_step.
        change_state(PTP_SERVO_LOCKED);
        store_prev_offset(c);
    } else if (s->servoState == PTP_SERVO_LOCKED) {
        if (!within_limits(c, a)) {
            // Read before change_state, which sets stageIndex back to 0. With a countLimit of 0
            // rejected samples never unlock the servo here.
            const uint32_t countLimit = s->stage[s->stageIndex].countLimit;
            if (countLimit != 0 && s->outOfRangeCount >= countLimit)
                change_state(PTP_SERVO_UNLOCKED);
            store_prev_offset(c);
            return 0;
        }
        store_prev_offset(c);
    } else {
        store_prev_offset(c);
        return 0;
    }
    filter_step(c);
    return 0;
}

void ptp_servo_holdover(void)
{
    ptp_servo_state_t* s = gp_servo;
    // Before the first wrap the index equals the number of samples collected. With none, the
    // coefficient in force simply stays.
    const uint32_t n = s->holdoverFull ? s->holdoverSamples : s->holdoverIndex;
    if (s->holdoverSamples == 0 || n == 0)
        return;
    ptp_print_analysis("hold:%u,0,0,", n);
    PTP_LOG("[Holdover Start] sample_num=%u\n", n);
    update_curr_coef(ring_average(s->holdoverRing, n));
}

void ptp_servo_freerun(void)
{
    ptp_print_analysis("freerun,0,0,");
    PTP_LOG("[Freerun Start]\n");
    // Only the applied coefficient returns to 1.0; baseCoef and the servo state are left as they
    // are.
    update_curr_coef(PTP_SERVO_COEF_ONE);
}

void ptp_servo_force_unlock(void)
{
    change_state(PTP_SERVO_UNLOCKED);
}

void ptp_servo_change_portState(uint8_t oldState, uint8_t newState)
{
    // The servo state is left alone when the master is lost, so the epoch runs on at the mean
    // coefficient and the pulse lock is kept.
    if (oldState == PTP_PORT_STATE_SLAVE && newState == PTP_PORT_STATE_LISTENING) {
        ptp_servo_holdover();
    } else if (oldState == PTP_PORT_STATE_INITIALIZING && newState == PTP_PORT_STATE_LISTENING) {
        change_state(PTP_SERVO_UNLOCKED);
        const ptp_int128_t zero = {0, 0};
        ptp_dev_set_epoch(&zero);
    } else if (newState == PTP_PORT_STATE_MASTER) {
        // The order matters: change_state can end the pulse lock, so a lock taken before it would
        // be lost again. A master gets no servo lock to trigger the pulses, so the lock is
        // requested directly.
        change_state(PTP_SERVO_UNLOCKED);
        ptp_pulse_exec_lock();
    } else if (oldState == PTP_PORT_STATE_MASTER) {
        // Ends the pulse lock taken as master; as a slave the port gets it back through
        // change_state once the servo locks.
        ptp_pulse_exec_unlock();
    }
}
