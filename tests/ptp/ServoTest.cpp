// The servo on the simulated board's epoch model: steps, lock, abnormal
// samples, stage limits and advance, coefficient bounds, rescaling for the
// sync interval, parameters and the port-state hooks.

#include "ServoRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using PtpTest::Notification;
using PtpTest::PtpBoard;
using PtpTest::ServoRig;

constexpr int64_t SECOND = PtpBoard::SECOND;
constexpr int64_t MS = 1000000;
constexpr int64_t US = 1000;

// Each test gets a fresh rig, so the servo starts open, unlocked and at epoch 0. The host clock
// moves only when a test moves it; while it stands, a change of Epoch() can come only from a step
// by the servo.
struct Servo : ServoRig {
    int64_t Epoch() const { return board.timer.EpochNs(); }
};

TEST_F(Servo, OpenStartsUnlockedAtNominalRateFromEpochZero)
{
    EXPECT_EQ(gp_servo, servo.get());
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_UNLOCKED});
    EXPECT_EQ(servo->baseCoef, PTP_SERVO_COEF_ONE);
    EXPECT_EQ(servo->currentCoef, PTP_SERVO_COEF_ONE);
    EXPECT_NEAR(Epoch(), 0, 20);
    EXPECT_DOUBLE_EQ(board.timer.EpochRate(), 1.0);
    EXPECT_EQ(lockStatus, std::vector<uint32_t>{0});
    EXPECT_EQ(analysis, "init,0,0,1.000000000000000,1.000000000000000\n");
}

TEST_F(Servo, LargeFirstOffsetStepsThenSmallOneLocks)
{
    board.host += 5 * SECOND;
    const int64_t before = Epoch();
    analysis.clear();
    EXPECT_EQ(Offset(2 * SECOND), 1);
    // The offset is epoch minus master time, so the servo takes it away: +2 s moves the epoch by
    // -2 s, and the return value 1 reports the step.
    EXPECT_NEAR(Epoch() - before, -2 * SECOND, 20);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_UNLOCKED});
    EXPECT_EQ(ll_api.ptp.get_lock_status(), 1u) << "the media timers follow the stepped epoch";
    EXPECT_EQ(analysis, "unlock,2000000000,2000000000,1.000000000000000,1.000000000000000\n");
    int32_t s = 0, ns = 0;
    ll_api.ptp.get_sample_offset(&s, &ns);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(ns, 0);

    // The same step backwards.
    EXPECT_EQ(Offset(-2 * SECOND - 5), 1);
    EXPECT_NEAR(Epoch() - before, 5, 20);
    ll_api.ptp.get_sample_offset(&s, &ns);
    // Seconds and nanoseconds both carry the sign: -2000000005 ns is published as -2 and -5, not
    // as -3 and 999999995.
    EXPECT_EQ(s, -2);
    EXPECT_EQ(ns, -5);

    analysis.clear();
    EXPECT_EQ(Offset(5 * US), 0);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
    EXPECT_EQ(Lines("servo state change: state=1"), 1);
    // The filter starts from 0, so only the new sample counts: 5000 x 256 / 1024 = 1250.
    EXPECT_EQ(Lines("[Filter Offset] y0_offset=1250"), 1) << "b0 256 of 1024 at logSyncInterval -3";
    EXPECT_EQ(analysis.rfind("stage:0,5000,1250,", 0), 0u) << analysis;
    EXPECT_LT(servo->currentCoef, PTP_SERVO_COEF_ONE) << "a positive offset slows the epoch";
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_PULSE_LOCK, 1, 0}}));
}

TEST_F(Servo, AbnormalPositiveOffsetsAreDroppedThriceThenStepped)
{
    Lock();
    // Moves the rate off 1.0; otherwise the return to the nominal rate after the step could not be
    // seen.
    Offset(3 * US);
    ASSERT_NE(board.timer.EpochRate(), 1.0);
    const double rateBefore = board.timer.EpochRate();
    const int64_t before = Epoch();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Offset(150 * US), 0);
        EXPECT_EQ(Epoch(), before);
        // Each dropped sample raises the global count by one; the fourth in a row steps the epoch
        // and puts the count back to 0.
        EXPECT_EQ(timeError, i + 1);
    }
    EXPECT_EQ(board.timer.EpochRate(), rateBefore);
    EXPECT_EQ(Lines("Abnormal Sample Offset state 1"), 3);

    // This step happens in the locked state: the call returns 0, unlike a step while unlocked, and
    // the servo stays locked.
    EXPECT_EQ(Offset(150 * US), 0);
    EXPECT_EQ(Lines("Abnormal Sample Offset state 2"), 1);
    EXPECT_NEAR(Epoch() - before, -150 * US, 20);
    EXPECT_DOUBLE_EQ(board.timer.EpochRate(), 1.0) << "the epoch timer is back at 10^8 Hz";
    EXPECT_EQ(timeError, 0);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});

    // A second or more is abnormal too; a negative offset never is.
    EXPECT_EQ(Offset(SECOND), 0);
    EXPECT_EQ(timeError, 1);
    EXPECT_EQ(Offset(-150 * US), 0);
    EXPECT_EQ(timeError, 0);
    // The log is cumulative: three drops and one step from the 150 us samples, plus one drop for
    // the 1 s sample.
    EXPECT_EQ(Lines("Abnormal Sample Offset"), 5);
}

TEST_F(Servo, NegativeOffsetBeyondTheStageLimitIsRejectedNotStepped)
{
    Lock();
    ReachStage(1);
    // Makes 0 the previous offset, from which the first jump below is measured.
    Offset(0);
    Delivered();
    const int64_t before = Epoch();
    EXPECT_EQ(Offset(-95 * US), 0);   // jump 95 us > 12 us
    EXPECT_EQ(Offset(-150 * US), 0);  // jump 55 us
    // A rejected sample still becomes the reference for the next jump: 0 to -95 us is 95 us, -95
    // to -150 us is 55 us, and the repeat jumps by 0, which leaves only the offset limit to reject
    // it.
    EXPECT_EQ(Offset(-150 * US), 0);  // no jump, beyond the 100 us offset limit
    EXPECT_EQ(Epoch(), before);
    EXPECT_EQ(servo->outOfRangeCount, 3u);
    EXPECT_EQ(Lines("Abnormal"), 0);
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_SERVO_JUMP_LIMIT, 95000, 0},
                                                      {PTP_CB_SERVO_JUMP_LIMIT, 55000, 0},
                                                      {PTP_CB_SERVO_OFFSET_LIMIT, -150000, 0}}));
}

TEST_F(Servo, SixtyFourRejectionsInStageOneReset)
{
    Lock();
    ReachStage(1);
    Offset(2 * US);
    ASSERT_NE(servo->currentCoef, PTP_SERVO_COEF_ONE);
    Delivered();
    lockStatus.clear();
    std::vector<Notification> n;
    for (int i = 0; i < 63; ++i) {
        Offset(-200 * US);
        for (const Notification& one : Delivered())
            n.push_back(one);
    }
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
    EXPECT_EQ(servo->outOfRangeCount, 63u);
    analysis.clear();
    Offset(-200 * US);
    for (const Notification& one : Delivered())
        n.push_back(one);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_UNLOCKED});
    EXPECT_EQ(servo->stageIndex, 0u);
    EXPECT_EQ(servo->baseCoef, PTP_SERVO_COEF_ONE);
    EXPECT_EQ(servo->currentCoef, PTP_SERVO_COEF_ONE);
    EXPECT_DOUBLE_EQ(board.timer.EpochRate(), 1.0);
    EXPECT_EQ(analysis, "init,0,0,1.000000000000000,1.000000000000000\n");
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_UNLOCKED});
    EXPECT_EQ(lockStatus, std::vector<uint32_t>{0});
    EXPECT_EQ(Count(n, PTP_CB_SERVO_JUMP_LIMIT), 1) << "from 2 us to -200 us";
    // Of the 64 rejections the first is the jump of 202 us; the other 63 repeat the same value and
    // so fail on the offset limit alone.
    EXPECT_EQ(Count(n, PTP_CB_SERVO_OFFSET_LIMIT), 63);
    EXPECT_EQ(n.back(), (Notification{PTP_CB_PULSE_LOCK, 0, 0}));

    // The next small offset locks again.
    EXPECT_EQ(Offset(1 * US), 0);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
}

TEST_F(Servo, JumpInStageTwoIsRejectedWithItsSize)
{
    Lock();
    ReachStage(2);
    Offset(0);
    Delivered();
    EXPECT_EQ(Offset(20 * US), 0);
    EXPECT_EQ(servo->outOfRangeCount, 1u);
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_SERVO_JUMP_LIMIT, 20000, 0}}));
    // Within 3 us of the rejected one: taken.
    EXPECT_EQ(Offset(22 * US), 0);
    // The jump is measured from the rejected 20 us, so 22 us is only 2 us away; one accepted
    // sample clears the count of rejections.
    EXPECT_EQ(servo->outOfRangeCount, 0u);
    EXPECT_TRUE(Delivered().empty());
}

TEST_F(Servo, StagesAdvanceAfterFourAndThirtySecondsOfT1)
{
    Lock();
    // Lock() gave t1 = 0, so the stage clock runs from there; 1 ns less than 4 s isn't enough.
    Pair(4 * SECOND - 1, 4 * SECOND - 1);
    EXPECT_EQ(servo->stageIndex, 0u);
    Pair(4 * SECOND, 4 * SECOND);
    EXPECT_EQ(servo->stageIndex, 1u);
    Pair(34 * SECOND - 1, 34 * SECOND - 1);
    EXPECT_EQ(servo->stageIndex, 1u);
    Pair(34 * SECOND, 34 * SECOND);
    EXPECT_EQ(servo->stageIndex, 2u);
    Pair(3600 * SECOND, 3600 * SECOND);
    EXPECT_EQ(servo->stageIndex, 2u) << "stage 2 is final with the defaults";
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_PULSE_LOCK, 1, 0},
                                                      {PTP_CB_SERVO_STAGE, 1, 0},
                                                      {PTP_CB_SERVO_STAGE, 2, 0}}));
}

TEST_F(Servo, TimeGoingBackRestartsTheStageClock)
{
    Lock();
    Pair(4 * SECOND, 4 * SECOND);
    ASSERT_EQ(servo->stageIndex, 1u);
    Pair(1 * SECOND, 5 * SECOND);
    EXPECT_EQ(Lines("delta t1 isn't a positive number."), 1);
    // The stage clock follows t1 alone: t2 moves by only 1 s here while t1 moves by 30 s less 1
    // ns.
    Pair(31 * SECOND - 1, 6 * SECOND);
    EXPECT_EQ(servo->stageIndex, 1u) << "30 s from the 1 s it went back to";
    Pair(31 * SECOND, 7 * SECOND);
    EXPECT_EQ(servo->stageIndex, 2u);
}

TEST_F(Servo, FrequencySamplesKeepThePlausibleRatios)
{
    Lock();
    // The master ran 1 s while the local clock ran 1 s less 10 ppm.
    Pair(1 * SECOND, 1 * SECOND - 10 * US);
    ASSERT_EQ(servo->freqIndex, 1u);
    // The ring holds coefficients with 30 fraction bits. The measured ratio of t1 to t2 is
    // multiplied by the coefficient in force, because t2 was taken on a clock already running at
    // that rate.
    EXPECT_NEAR(servo->freqRing[0] / double(1u << 30), 1.00001 * servo->currentCoef / double(PTP_SERVO_COEF_ONE),
                5e-9);
    // Twice as fast: implausible.
    Pair(2 * SECOND, 1 * SECOND - 10 * US + SECOND / 2);
    EXPECT_EQ(servo->freqIndex, 1u);
    EXPECT_EQ(Lines("unexpected sample coef: ignore"), 1);
    // t2 equals that of the ignored pair, so the difference is 0: an implausible pair still
    // becomes the reference for the next one.
    Pair(3 * SECOND, 1 * SECOND - 10 * US + SECOND / 2);
    EXPECT_EQ(Lines("delta t2 isn't a positive number."), 1);

    // With the average switched on it becomes the base coefficient.
    ASSERT_EQ(ptp_servo_enable_avg_coef(0, 1), 0);
    // The base coefficient is taken up with the next offset sample. The ring has one entry, so its
    // average is that entry; the shift by 20 goes from 30 to 50 fraction bits.
    Offset(0);
    EXPECT_EQ(servo->baseCoef, uint64_t{servo->freqRing[0]} << 20);
    EXPECT_EQ(ptp_servo_enable_avg_coef(5, 1), -5);
    EXPECT_EQ(ptp_servo_enable_ki_coef(5, 1), -5);
}

TEST_F(Servo, ComputedCoefficientIsHeldAtOnePointOne)
{
    ptp_servo_param_t p;
    ptp_servo_default_parameter(&p);
    p.stage[0].kp = 65535;
    // Must be set before the parameters, since taking them also scales them for the sync interval.
    portDS.logSyncInterval = 0; // b0 1024: the filter passes the offset
    ASSERT_EQ(ptp_servo_set_parameter(&p), 0);
    Pair(0, 0);
    // -(kp x y0) = 65535 x 1024 x 4e6 / 2^50: about 0.24 above 1.0.
    Offset(-4 * MS);
    EXPECT_EQ(Lines("[Apply Coef]"), 0) << "the bound applied";
    EXPECT_NEAR(double(servo->currentCoef), double(PTP_SERVO_COEF_MAX), double(PTP_SERVO_COEF_ONE) * 1e-9);
    EXPECT_NEAR(board.timer.EpochRate(), 1.1, 1e-9);
}

// One row: the interval and what the three stages must then hold. b0 and a1 add up to 1024 in each
// row, so the filter has unity gain. ki doubles with each doubling of the interval, from 24000 at
// -3 to 96000 at -1 and 192000 at 0, but at 2 it is just twice its value at 0.
struct Scaling {
    int8_t logSyncInterval;
    uint32_t b0, a1;
    uint32_t ki[3];
};

TEST_F(Servo, RescalingFollowsTheSyncInterval)
{
    // The order counts, because the servo is the same throughout: the row for 1 expects the values
    // left by 2, and the row for -1 shows that the scaling moves on from them.
    const Scaling cases[] = {
        {-3, 256, 768, {24000, 1600, 400}},
        {0, 1024, 0, {192000, 12800, 3200}},
        {-7, 16, 1008, {1500, 100, 25}},
        {2, 1024, 0, {384000, 25600, 6400}},
        {1, 1024, 0, {384000, 25600, 6400}},   // 1 keeps what 2 gave
        {-1, 1024, 0, {96000, 6400, 1600}},
    };
    for (const Scaling& c : cases) {
        SCOPED_TRACE(int(c.logSyncInterval));
        portDS.logSyncInterval = c.logSyncInterval;
        ptp_servo_set_logSyncInterval();
        for (uint32_t s = 0; s < 3; ++s) {
            EXPECT_EQ(servo->stage[s].b0, c.b0);
            EXPECT_EQ(servo->stage[s].a1, c.a1);
            EXPECT_EQ(servo->stage[s].ki, c.ki[s]);
            EXPECT_EQ(servo->stage[s].kp, 100u << 10);
        }
    }
    EXPECT_EQ(Lines("servo logSyncInterval: -1"), 1);
    EXPECT_EQ(Lines("stage[0] config: kp=102400 : ki=96000 : a1=0 : b0=1024"), 1);
}

TEST_F(Servo, LogSyncIntervalZeroPassesTheOffsetUnfiltered)
{
    portDS.logSyncInterval = 0;
    ptp_servo_set_logSyncInterval();
    Pair(0, 0);
    Offset(7 * US);
    // With a1 = 0 nothing of the 7000 remains. At -3 the same two samples would give 1750 and then
    // about 562, from (-3000 x 256 + 1750 x 768) / 1024.
    Offset(-3 * US);
    EXPECT_EQ(Lines("[Filter Offset] y0_offset=7000"), 1);
    EXPECT_EQ(Lines("[Filter Offset] y0_offset=-3000"), 1);
}

TEST_F(Servo, ParametersRoundTripAndHoldoverAboveTheRingIsRefused)
{
    ptp_servo_param_t p;
    ptp_servo_default_parameter(&p);
    p.stage[1] = {20000, 50000, 8, 6000, 40000, 3, 7, 9, 11, 0};
    p.calibration = -250;
    p.lockThreshold = 5000000;
    p.holdoverSamples = 230400;
    ASSERT_EQ(ptp_servo_set_parameter(&p), 0);
    ptp_servo_param_t back;
    // The fill makes a byte that the getter leaves unwritten show up in the comparison of the
    // whole struct.
    memset(&back, 0xA5, sizeof back);
    ASSERT_EQ(ptp_servo_get_parameter(&back), 0);
    EXPECT_EQ(memcmp(&p, &back, sizeof p), 0);
    EXPECT_EQ(servo->stage[1].coefStepLimit, int64_t{3} << 20);

    ptp_servo_param_t refused = p;
    refused.holdoverSamples = 230401;
    refused.calibration = 40;
    refused.lockThreshold = 1000;
    refused.stage[0].kp = 1;
    EXPECT_EQ(ptp_servo_set_parameter(&refused), -5);
    ASSERT_EQ(ptp_servo_get_parameter(&back), 0);
    EXPECT_EQ(back.stage[0].kp, 100u) << "the stages stay";
    EXPECT_EQ(back.holdoverSamples, 230400u);
    EXPECT_EQ(back.calibration, 40) << "calibration and lock threshold are taken before the check";
    EXPECT_EQ(back.lockThreshold, 1000u);
}

TEST_F(Servo, CalibrationIsAddedBeforeTheLockDecision)
{
    ptp_servo_param_t p;
    ptp_servo_default_parameter(&p);
    p.calibration = -20 * MS;
    ASSERT_EQ(ptp_servo_set_parameter(&p), 0);
    const int64_t before = Epoch();
    EXPECT_EQ(Offset(5 * US), 1) << "5 us - 20 ms is beyond the lock threshold";
    // The servo acts on 5 us - 20 ms = -19.995 ms, so it moves the epoch forward by 19.995 ms.
    EXPECT_NEAR(Epoch() - before, 20 * MS - 5 * US, 20);
    int32_t s = 0, ns = 0;
    ll_api.ptp.get_sample_offset(&s, &ns);
    EXPECT_EQ(ns, 5000) << "published uncalibrated";
}

TEST_F(Servo, CoefficientStepIsLimited)
{
    ptp_servo_param_t p;
    ptp_servo_default_parameter(&p);
    p.stage[0].coefStepLimit = 1024; // 2^-20 of the rate, about 1 ppm
    ASSERT_EQ(ptp_servo_set_parameter(&p), 0);
    Pair(0, 0);
    // The filter gives -50000 x 256 / 1024 = -12500, and kp alone then asks for 102400 x 12500 =
    // 1.28e9, more than the limit of 1024 x 2^20 = 1.07e9.
    Offset(-50 * US);
    EXPECT_EQ(Lines("coef was limited [+1073741824]"), 1);
    EXPECT_NEAR(double(servo->currentCoef), double(PTP_SERVO_COEF_ONE + (uint64_t{1024} << 20)),
                double(PTP_SERVO_COEF_ONE) * 1e-9);
    const auto n = Delivered();
    ASSERT_EQ(Count(n, PTP_CB_SERVO_COEF_LIMITED), 1);
    // The notification carries coefficients with 30 fraction bits: value2 is the limited one, and
    // value1 must be larger.
    EXPECT_EQ(n.back().value2, int32_t((PTP_SERVO_COEF_ONE >> 20) + 1024));
    EXPECT_GT(n.back().value1, n.back().value2);
}

TEST_F(Servo, PortStateHooks)
{
    // To MASTER: reset, and the own clock is the reference.
    Lock();
    Offset(2 * US);
    ASSERT_NE(servo->currentCoef, PTP_SERVO_COEF_ONE);
    Delivered();
    ptp_servo_change_portState(PTP_PORT_STATE_SLAVE, PTP_PORT_STATE_MASTER);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_UNLOCKED});
    EXPECT_EQ(servo->currentCoef, PTP_SERVO_COEF_ONE);
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_LOCKED});
    // The order is part of the check: the reset drops the pulse lock before the master state takes
    // it again.
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_PULSE_LOCK, 0, 0}, {PTP_CB_PULSE_LOCK, 1, 0}}));
    // Leaving MASTER releases them.
    ptp_servo_change_portState(PTP_PORT_STATE_MASTER, PTP_PORT_STATE_LISTENING);
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_UNLOCKED});

    // INITIALIZING to LISTENING: reset and epoch 0.
    board.host += 3 * SECOND;
    Lock();
    ASSERT_GT(Epoch(), 2 * SECOND);
    ptp_servo_change_portState(PTP_PORT_STATE_INITIALIZING, PTP_PORT_STATE_LISTENING);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_UNLOCKED});
    EXPECT_NEAR(Epoch(), 0, 20);

    // SLAVE to LISTENING: holdover on the ring's average, still locked.
    Lock();
    uint64_t sum = 0;
    for (int64_t x : {3 * US, 1 * US, -2 * US, 4 * US}) {
        Offset(x);
        sum += servo->currentCoef >> 20;
    }
    Offset(0);
    sum += servo->currentCoef >> 20;
    const uint32_t n = servo->holdoverIndex;
    ASSERT_EQ(n, 6u) << "the locking sample and five more";
    // Lock() took the first of the six samples and its coefficient was not noted, so it comes from
    // the ring.
    sum += servo->holdoverRing[0];
    analysis.clear();
    ptp_servo_change_portState(PTP_PORT_STATE_SLAVE, PTP_PORT_STATE_LISTENING);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
    EXPECT_EQ(Lines("[Holdover Start] sample_num=6"), 1);
    EXPECT_EQ(analysis.rfind("hold:6,0,0,", 0), 0u) << analysis;
    // Holdover runs at the mean of the six, cut to 30 fraction bits and shifted back to 50.
    EXPECT_NEAR(double(servo->currentCoef), double((sum / 6) << 20), double(PTP_SERVO_COEF_ONE) * 1e-9);

    // Other changes leave the servo alone.
    const uint64_t coef = servo->currentCoef;
    ptp_servo_change_portState(PTP_PORT_STATE_LISTENING, PTP_PORT_STATE_SLAVE);
    EXPECT_EQ(servo->currentCoef, coef);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
}

TEST_F(Servo, HoldoverNeedsSamplesAndFreeRunGoesNominal)
{
    // With an empty ring there is no average to hold, so holdover doesn't start.
    ptp_servo_holdover();
    EXPECT_EQ(Lines("[Holdover Start]"), 0);
    Lock();
    Offset(5 * US);
    ptp_servo_freerun();
    EXPECT_EQ(Lines("[Freerun Start]"), 1);
    EXPECT_EQ(servo->currentCoef, PTP_SERVO_COEF_ONE);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});

    // Holdover off: no ring is kept.
    ptp_servo_param_t p;
    ptp_servo_default_parameter(&p);
    p.holdoverSamples = 0;
    ASSERT_EQ(ptp_servo_set_parameter(&p), 0);
    ptp_servo_force_unlock();
    Lock();
    Offset(1 * US);
    EXPECT_EQ(servo->holdoverIndex, 0u);
    ptp_servo_holdover();
    EXPECT_EQ(Lines("[Holdover Start]"), 0);
}

} // namespace
