// The servo in a closed loop with the epoch model: the master's time is the
// host clock h; every 125 ms the slave port would hand the servo the pair
// (h, E(h)) and the offset E(h) - h with some measurement noise. Whatever
// the reference's error, the servo steps once, locks, reaches its last
// stage without a reset, ends at the rate that cancels the error and keeps
// the epoch on the master's time.

#include "ServoRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using PtpTest::PtpBoard;
using PtpTest::ServoRig;

constexpr int64_t SECOND = PtpBoard::SECOND;
constexpr int64_t SYNC_INTERVAL = SECOND / 8;
constexpr int SAMPLES = 120 * 8;   // two minutes of Sync
// Measurement noise: +-300 ns, the same sequence every run.
constexpr int64_t NOISE_NS = 300;
// What the loop holds over its last 30 s, with a wide margin: runs of this
// loop gave at most 46, 121 and 214 ns of |E - h| at 0, +10 and -25 ppm,
// and rates within 4 ppb of the one that cancels the error.
constexpr int64_t SETTLED_BOUND_NS = 5000;
constexpr double RATE_RESIDUAL_PPM = 0.1;

struct Loop : ServoRig, testing::WithParamInterface<double> {};

TEST_P(Loop, StepsOnceLocksAndHoldsTheMastersTime)
{
    const double errorPpm = GetParam();
    board.timer.SetReferenceErrorPpb(errorPpm * 1000);
    uint32_t lcg = 12345;
    int steps = 0;
    int resets = 0;
    int64_t worstSettled = 0;
    for (int i = 0; i < SAMPLES; ++i) {
        const int64_t h = board.host;
        const int64_t e = board.timer.EpochNs();
        lcg = lcg * 1103515245u + 12345u;
        const int64_t noise = static_cast<int64_t>((lcg >> 16) % (2 * NOISE_NS + 1)) - NOISE_NS;
        Pair(h, e);
        steps += Offset(e - h + noise);
        for (const auto& n : Delivered())
            if (n.kind == PTP_CB_PULSE_LOCK && n.value1 == 0)
                ++resets;
        if (i >= SAMPLES - 30 * 8)
            worstSettled = std::max<int64_t>(worstSettled, std::llabs(e - h));
        board.host += SYNC_INTERVAL;
    }
    const double applied = double(servo->currentCoef) / double(PTP_SERVO_COEF_ONE);
    const double residualPpm = (applied * (1 + errorPpm * 1e-6) - 1) * 1e6;
    RecordProperty("worst_settled_ns", std::to_string(worstSettled));
    RecordProperty("rate_residual_ppb", std::to_string(residualPpm * 1000));
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
    EXPECT_EQ(servo->stageIndex, 2u);
    EXPECT_LT(std::fabs(residualPpm), RATE_RESIDUAL_PPM) << "applied " << applied;
    EXPECT_LT(worstSettled, SETTLED_BOUND_NS);
    EXPECT_NEAR(board.timer.EpochRate(), 1.0, RATE_RESIDUAL_PPM * 1e-6);
}

INSTANTIATE_TEST_SUITE_P(ReferenceError, Loop, testing::Values(0.0, 10.0, -25.0),
                         [](const testing::TestParamInfo<double>& info) {
                             const int ppm = static_cast<int>(info.param);
                             return ppm == 0 ? std::string("Nominal")
                                             : (ppm > 0 ? "Plus" : "Minus") + std::to_string(std::abs(ppm)) + "ppm";
                         });

} // namespace
