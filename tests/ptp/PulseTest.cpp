// The alignment-pulse lock: what a servo lock starts on the generators
// (through the device layer's seam), the lock report, retries of a start
// time the generator cannot meet, and the unlock.

#include "ServoRig.h"

#include <gtest/gtest.h>

namespace {

using PtpTest::GeneratorStart;
using PtpTest::Notification;
using PtpTest::ServoRig;

constexpr int64_t MS = 1000000;
constexpr int64_t SECOND = 1000000000;

// Starts on the generators are compared as {channel, start time in ns, m, n}. The expected pairs
// fit a rate of m / n times 100 MHz: 50 over 100000000 is 50 Hz, and 1 over 400000 is one pulse in
// 4 ms.
struct Pulse : ServoRig {
    // The device layer reads the epoch as 10.005 s; video channel 0 at 50 Hz.
    void EpochAndVideoChannel()
    {
        // Without this flag the starts are reckoned from 0, as
        // WithoutAnEpochReadTheStartsCountFromZero relies on.
        epochReadable = true;
        epoch = 10 * SECOND + 5 * MS;
        ASSERT_EQ(ptp_st2059_set_video_frame_rate(3, 0), 0);
    }
};

TEST_F(Pulse, LockWithoutChannelsReportsLocked)
{
    lockStatus.clear();
    Lock();
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_LOCKED});
    // With no channel to align there is nothing to wait for, so the same call that locks the servo
    // also reports the pulse lock.
    EXPECT_EQ(lockStatus, std::vector<uint32_t>{1});
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_PULSE_LOCK, 1, 0}}));
}

TEST_F(Pulse, ProfileChannelsStartOnTheirNextAlignmentPoints)
{
    EpochAndVideoChannel();
    ASSERT_EQ(ptp_st2059_set_audio_sample_rate(48000, 1), 0);
    ASSERT_EQ(ptp_pulse_set_freq(7, 2), 0);
    ASSERT_EQ(ptp_pulse_set_freq(9, 15), 0);   // never started
    Lock();
    // Video: 10.005 s plus 100 ms of lead is 10.105 s, and the next multiple of the 20 ms frame is
    // 10.120 s. The audio start is a multiple of its 4 ms period (2531 * 4 ms), and the plain 7 Hz
    // pulse waits for the next whole second.
    EXPECT_EQ(starts, (std::vector<GeneratorStart>{
                          {0, 10120 * MS, 50, 100000000},
                          {1, 10124 * MS, 1, 400000},
                          {2, 11 * SECOND, 7, 100000000},
                      }));
    // Channel 15 has a frequency but no start, and it doesn't hold the lock back.
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_LOCKED});
    EXPECT_TRUE(profile.channel[0].aligned && profile.channel[1].aligned && pulse.channel[2].aligned);

    // Locked already: nothing starts again.
    starts.clear();
    ptp_pulse_exec_lock();
    EXPECT_TRUE(starts.empty());
}

TEST_F(Pulse, WithoutAnEpochReadTheStartsCountFromZero)
{
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(7, 0), 0);
    ASSERT_EQ(ptp_pulse_set_freq(1, 3), 0);
    // Frame 2 of 29.97 Hz would fall at 66.7 ms, inside the 100 ms lead, so frame 3 is the first
    // one possible. The rate is given exactly as 30 over 100100000.
    Lock();
    // 100 ms after 0: frame 3 of 29.97 (100.1 ms); the next whole second.
    EXPECT_EQ(starts, (std::vector<GeneratorStart>{{0, 100100000, 30, 100100000}, {3, SECOND, 1, 100000000}}));
}

TEST_F(Pulse, StartTimesTheGeneratorMissesAreRetried)
{
    EpochAndVideoChannel();
    ASSERT_EQ(ptp_pulse_set_freq(5, 1), 0);
    ASSERT_EQ(ptp_pulse_set_freq(6, 2), 0);
    // Profile channel 0 misses once (a fresh reference follows); pulse
    // channel 2 misses twice, which ends the attempt.
    generatorAnswers = {-13, 0, 0, -13, -13};
    Lock();
    // The five answers are used up in call order: two by channel 0, one by channel 1, two by
    // channel 2. A plain pulse tries again one second later, at 12 s after 11 s, while the video
    // channel lands on 10.120 s again because the rig's epoch stands still.
    EXPECT_EQ(starts, (std::vector<GeneratorStart>{
                          {0, 10120 * MS, 50, 100000000},
                          {0, 10120 * MS, 50, 100000000},
                          {1, 11 * SECOND, 5, 100000000},
                          {2, 11 * SECOND, 6, 100000000},
                          {2, 12 * SECOND, 6, 100000000},
                      }));
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_ATTEMPTED});
    EXPECT_TRUE(Delivered().empty());

    // The retry starts what is still missing and completes the lock.
    starts.clear();
    ptp_pulse_cycle_retry_align_pulse();
    // Channels 0 and 1 stay aligned from the first attempt and aren't started again. Channel 2
    // begins afresh at 11 s, and only now does the lock notification go out.
    EXPECT_EQ(starts, (std::vector<GeneratorStart>{{2, 11 * SECOND, 6, 100000000}}));
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_LOCKED});
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_PULSE_LOCK, 1, 0}}));
}

TEST_F(Pulse, ProfileGivesUpAfterFiveReferences)
{
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(3, 4), 0);
    generatorAnswers = {-13, -13, -13, -13, -13};
    Lock();
    // Five misses end the attempt without a sixth start, where a plain pulse channel stops after
    // two.
    EXPECT_EQ(starts.size(), 5u);
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_ATTEMPTED});
}

TEST_F(Pulse, GeneratorErrorsAndUnknownRatesAreLoggedAndPassed)
{
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(PTP_ST2059_RATE_MASTER, 0), 0); // no SM TLV yet
    ASSERT_EQ(ptp_pulse_set_freq(3, 1), 0);
    // Channel 0 fails on its unknown rate before it reaches the generator, so this single answer
    // goes to channel 1.
    generatorAnswers = {-9};
    Lock();
    EXPECT_EQ(Lines("align video pulse error : ch_num=0 m=0 n=0 ret=-5"), 1);
    EXPECT_EQ(Lines("ptp_set_pulse_gen() error : ch_num=1 m=3 n=100000000 ret=-9"), 1);
    // Only a missed start time (-13) leaves the lock at ATTEMPTED. Other errors are logged once
    // and the lock completes without the channel.
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_LOCKED});
}

TEST_F(Pulse, UnlockFromLockedReportsAndDisablesTheMasterListCheck)
{
    ASSERT_EQ(ptp_pulse_set_freq(3, 1), 0);
    // Entering LISTENING sets the master list check running, which gives the unlock a live timer
    // to act on.
    ptp_cycle_change_portState(PTP_PORT_STATE_INITIALIZING, PTP_PORT_STATE_LISTENING);
    ASSERT_EQ(cycle.timer[PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK].running, 1);
    Lock();
    // Empties the queue of the lock's own notification, so the comparison after the unlock sees
    // the unlock's alone.
    Delivered();
    lockStatus.clear();
    ptp_servo_force_unlock();
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_UNLOCKED});
    EXPECT_EQ(pulse.channel[1].aligned, 0);
    EXPECT_EQ(lockStatus, std::vector<uint32_t>{0});
    EXPECT_EQ(Delivered(), (std::vector<Notification>{{PTP_CB_PULSE_LOCK, 0, 0}}));
    EXPECT_TRUE(TimerDisabled(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK));
    EXPECT_EQ(cycle.timer[PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK].running, 1) << "it keeps ageing the master list";

    // A second unlock does nothing.
    ptp_pulse_exec_unlock();
    EXPECT_TRUE(Delivered().empty());
}

TEST_F(Pulse, UnlockFromAnAttemptOnlyClears)
{
    ASSERT_EQ(ptp_pulse_set_freq(3, 1), 0);
    // Two misses are what a plain pulse channel gets before it gives up, which leaves the state at
    // ATTEMPTED.
    generatorAnswers = {-13, -13};
    Lock();
    ASSERT_EQ(pulse.lockState, uint32_t{PTP_PULSE_ATTEMPTED});
    lockStatus.clear();
    ptp_pulse_exec_unlock();
    EXPECT_EQ(pulse.lockState, uint32_t{PTP_PULSE_UNLOCKED});
    // The lock was never reported from an attempt, so its end isn't reported either, and the
    // master list check stays enabled.
    EXPECT_TRUE(lockStatus.empty());
    EXPECT_TRUE(Delivered().empty());
    EXPECT_FALSE(TimerDisabled(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK));
}

TEST_F(Pulse, ChannelSixteenIsRefused)
{
    // Channel numbers run from 0 to 15; both the setter and the disabling call refuse 16 with -5.
    EXPECT_EQ(ptp_pulse_set_freq(1, 16), -5);
    EXPECT_EQ(ptp_pulse_set_freq(1, 15), 0);
    EXPECT_EQ(ptp_profile_disable_pulse(16), -5);
    ASSERT_EQ(ptp_st2059_set_video_frame_rate(3, 2), 0);
    EXPECT_EQ(ptp_profile_disable_pulse(2), 0);
    EXPECT_EQ(profile.channel[2].videoRate, 0u);
}

} // namespace
