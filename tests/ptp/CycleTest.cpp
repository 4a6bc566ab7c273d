// Cycle timers advanced by hand (no system timer) and the callback queue:
// expiry in whole ticks, the port-state changes that start and stop
// timers, disabling, interval changes and the queue's bound.

#include "CoreFixture.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using PtpTest::CoreFixture;

// Cycle puts the timer table under test by hand. Enter() starts and stops timers as a port-state
// change does, Tick() counts the running ones on by 8 ms and marks those that reach their interval
// as expired, and ptp_cycle_handler() then runs the handlers and clears the marks. The tests read
// the results straight from block.cycle, or from the messages, log lines and wake event that the
// handlers and timers leave behind. An expiry stays marked until the handler runs, so a test that
// counts to a second expiry must call the handler in between.
struct Cycle : CoreFixture {
    const ptp_cycle_timer_t& Timer(uint8_t id) const { return block.cycle.timer[id]; }

    // Bit n: timer n is running.
    unsigned Running() const
    {
        unsigned bits = 0;
        for (uint8_t id = 0; id < PTP_CYCLE_TIMERS; ++id)
            bits |= Timer(id).running ? 1u << id : 0u;
        return bits;
    }

    // Ticks until the timer expires, at most limit.
    int TicksToExpiry(uint8_t id, int limit = 1000)
    {
        // The tick comes before the check, so an expiry still marked from earlier would give 1 at
        // once. Run ptp_cycle_handler() first when the count matters.
        for (int n = 1; n <= limit; ++n) {
            Tick();
            if (Timer(id).expired)
                return n;
        }
        // -1 can't be mistaken for a tick count, which starts at 1.
        return -1;
    }

    // Polls with a timeout of 0 and clears the event afterwards, so each call reports only what
    // was signalled since the one before. Calling it for the clearing alone is how a test drops an
    // old wake-up.
    static bool WakeSet()
    {
        uint32_t bits = 0;
        const bool set = ptp_sys_wait_event_timeout(PTP_NET_EVENT_WAKE, &bits, 0);
        ptp_sys_clear_event(PTP_NET_EVENT_WAKE);
        return set;
    }

    void Enter(uint8_t state)
    {
        // The change gets the old and the new state, because a timer in both masks must go on
        // undisturbed. The dataset still holds the old state during this call and takes the new
        // one after it.
        ptp_cycle_change_portState(block.portDS.portState, state);
        block.portDS.portState = state;
    }
};

// Builds the same mask as Running(), so the two compare directly: Bits({3, 4, 7}) is 8 + 16 + 128
// = 152.
constexpr unsigned Bits(std::initializer_list<int> ids)
{
    unsigned bits = 0;
    for (int id : ids)
        bits |= 1u << id;
    return bits;
}

TEST_F(Cycle, OpenTakesTheTableAndStartsNothing)
{
    // The fixture opened the modules after the timers, which set their
    // intervals; the timers alone as they open.
    ptp_cycle_open(&block.cycle);
    // One row per timer id. Timers 0 to 4 open with interval 0 and get theirs from the modules, 5
    // to 7 bring their own, and 5 is the only one that opens disabled.
    struct Row {
        uint8_t enabled;
        uint32_t interval;
    } rows[PTP_CYCLE_TIMERS] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1000}, {1, 1000}, {1, 3000}};
    for (uint8_t id = 0; id < PTP_CYCLE_TIMERS; ++id) {
        EXPECT_EQ(block.cycle.enabled[id], rows[id].enabled) << int(id);
        EXPECT_EQ(Timer(id).interval_ms, rows[id].interval) << int(id);
        EXPECT_EQ(Timer(id).running | Timer(id).expired | Timer(id).elapsed_ms, 0u) << int(id);
    }
    // 500 ticks are 4000 ms, longer than the largest interval in the table, so a timer that ran by
    // mistake would have expired and woken the stack.
    for (int n = 0; n < 500; ++n)
        Tick();
    EXPECT_EQ(Running(), 0u);
    EXPECT_FALSE(WakeSet());
}

TEST_F(Cycle, ATimerExpiresInWholeTicksAndCountsAgainFromZero)
{
    Enter(PTP_PORT_STATE_LISTENING); // starts 3, 4 and 7
    // Timers 3 and 4 run as well and would set the same wake event. The whole test takes 790
    // ticks, or 6320 ms, so with these intervals they stay silent and each wake-up belongs to
    // timer 7.
    ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_WINDOW, 1000000);
    ptp_cycle_set_interval_ms(PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT, 1000000);
    // The ticks are the interval divided by 8 ms and rounded up, with at least one: 125 / 8 = 15.6
    // gives 16, 9 gives 2, and 0 still takes 1.
    struct Case {
        uint32_t interval;
        int ticks;
    } cases[] = {{125, 16}, {0, 1}, {8, 1}, {9, 2}, {3000, 375}};
    for (const Case& c : cases) {
        ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK, c.interval);
        ASSERT_EQ(Timer(7).elapsed_ms, 0u);
        // The second period shows that the overshoot isn't carried over. With 9 ms the expiry
        // comes at 16 ms, and had the spare 7 ms been kept, one more tick would have been enough.
        for (int period = 0; period < 2; ++period) {
            // Drops any wake-up from before, so that the checks below see only this period's.
            WakeSet();
            for (int n = 1; n < c.ticks; ++n)
                Tick();
            EXPECT_EQ(Timer(7).expired, 0) << c.interval;
            EXPECT_FALSE(WakeSet()) << c.interval;
            Tick();
            EXPECT_EQ(Timer(7).expired, 1) << c.interval << ", period " << period;
            EXPECT_EQ(Timer(7).elapsed_ms, 0u);
            EXPECT_TRUE(WakeSet()) << "an expiry wakes the stack thread";
            // Running the handler is what takes the expiry mark away. Without it the next period
            // would begin with the timer already expired.
            ptp_cycle_handler();
            EXPECT_EQ(Timer(7).expired, 0);
        }
        ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK, 1); // restarts the count for the next case
    }
}

TEST_F(Cycle, PortStateChangesStartAndStopTheTimersOfTheirMasks)
{
    // Each step starts from the state of the step before, so the order of the rows matters.
    // UNCALIBRATED stops everything, which makes the second SLAVE start all four timers afresh
    // where the first one kept three of them running.
    struct Step {
        uint8_t state;
        unsigned running;
    } steps[] = {
        {PTP_PORT_STATE_LISTENING, Bits({3, 4, 7})},
        {PTP_PORT_STATE_SLAVE, Bits({2, 3, 4, 7})},
        {PTP_PORT_STATE_MASTER, Bits({0, 1, 3, 6})},
        {PTP_PORT_STATE_PASSIVE, Bits({3, 4, 7})},
        {PTP_PORT_STATE_UNCALIBRATED, 0},
        {PTP_PORT_STATE_SLAVE, Bits({2, 3, 4, 7})},
        {PTP_PORT_STATE_FAULTY, 0},
    };
    for (const Step& s : steps) {
        // Timers kept over the change keep their count.
        for (int n = 0; n < 5; ++n)
            Tick();
        std::vector<uint32_t> elapsed;
        for (uint8_t id = 0; id < PTP_CYCLE_TIMERS; ++id)
            elapsed.push_back(Timer(id).elapsed_ms);
        // Both the counts and the running mask must be read before the change, since they decide
        // what is expected after it.
        const unsigned before = Running();
        Enter(s.state);
        EXPECT_EQ(Running(), s.running) << int(s.state);
        for (uint8_t id = 0; id < PTP_CYCLE_TIMERS; ++id) {
            // A timer that was running keeps its count, one that wasn't starts at 0. From
            // LISTENING to SLAVE, timers 3, 4 and 7 go on from where they stood and timer 2 starts
            // at 0. Timers stopped by the change aren't compared.
            const uint32_t expected = (before & (1u << id)) ? elapsed[id] : 0;
            if (s.running & (1u << id)) {
                EXPECT_EQ(Timer(id).elapsed_ms, expected) << int(s.state) << ", timer " << int(id);
            }
        }
    }
}

TEST_F(Cycle, AStoppedTimerLosesItsExpiry)
{
    Enter(PTP_PORT_STATE_SLAVE);
    // 8 ms is a single tick, so the next Tick() leaves timer 2 expired. The handler isn't called
    // before the state change, so it must be the stop itself that clears the mark.
    ptp_cycle_set_interval_ms(PTP_CYCLE_DELAY_REQ, 8);
    Tick();
    ASSERT_EQ(Timer(2).expired, 1);
    Enter(PTP_PORT_STATE_MASTER);
    EXPECT_EQ(Timer(2).running, 0);
    EXPECT_EQ(Timer(2).expired, 0);
}

TEST_F(Cycle, ADisabledTimerKeepsRunningAndPortStatesNoLongerTouchIt)
{
    Enter(PTP_PORT_STATE_LISTENING);
    ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK, 16);
    // Disabling takes timer 7 out of the reach of port states but doesn't stop it. Timer 2 is
    // disabled while stopped, and so stays stopped.
    ptp_cycle_timer_disable(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK);
    ptp_cycle_timer_disable(PTP_CYCLE_DELAY_REQ);
    EXPECT_EQ(block.cycle.enabled[7], 0);
    EXPECT_EQ(TicksToExpiry(7), 2);
    // Clears the expiry so that the next TicksToExpiry() counts a full period of 16 ms again.
    ptp_cycle_handler();

    Enter(PTP_PORT_STATE_MASTER); // would stop 7
    EXPECT_EQ(Timer(7).running, 1);
    EXPECT_EQ(TicksToExpiry(7), 2) << "it keeps expiring";
    Enter(PTP_PORT_STATE_SLAVE); // would start 2
    EXPECT_EQ(Timer(2).running, 0);
    // Timers 3 and 4 come from the SLAVE mask, 7 was never stopped, and 2 is left out although the
    // mask names it.
    EXPECT_EQ(Running(), Bits({3, 4, 7}));

    // The log is emptied first and opened to debug level, so the one line found must come from
    // disabling the timer a second time.
    log.Clear();
    ptp_set_log_level(PTP_LOG_LEVEL_DEBUG);
    ptp_cycle_timer_disable(PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK);
    const auto lines = log.Taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[VIRIVI](DEBUG)   Timer disable :timer_id=7: This timer is already disabled. \n");
}

TEST_F(Cycle, TheAlignmentPulseRetryNeverRuns)
{
    const uint8_t states[] = {PTP_PORT_STATE_LISTENING, PTP_PORT_STATE_SLAVE, PTP_PORT_STATE_MASTER,
                              PTP_PORT_STATE_PASSIVE,   PTP_PORT_STATE_FAULTY, PTP_PORT_STATE_DISABLED,
                              PTP_PORT_STATE_INITIALIZING};
    for (uint8_t state : states) {
        Enter(state);
        for (int n = 0; n < 130; ++n) { // past its 1000 ms
            Tick();
            ASSERT_EQ(Timer(5).running | Timer(5).expired | Timer(5).elapsed_ms, 0u) << int(state);
        }
        // Works off what the other timers have expired before the next state is entered.
        ptp_cycle_handler();
    }
}

TEST_F(Cycle, OnlyANewIntervalRestartsARunningTimer)
{
    Enter(PTP_PORT_STATE_LISTENING);
    ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_WINDOW, 40);
    for (int n = 0; n < 5; ++n)
        Tick();
    // 40 ms are five ticks. The handler is left out on purpose: the two ticks that follow show
    // that a timer counts its next period, 2 * 8 = 16 ms, while the last expiry is still waiting.
    ASSERT_EQ(Timer(3).expired, 1);
    Tick();
    Tick();
    ASSERT_EQ(Timer(3).elapsed_ms, 16u);

    ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_WINDOW, 40);
    EXPECT_EQ(Timer(3).expired, 1) << "the same interval changes nothing";
    EXPECT_EQ(Timer(3).elapsed_ms, 16u);

    // A different interval drops both the waiting expiry and the 16 ms counted so far, so the
    // timer needs the full 80 / 8 = 10 ticks.
    ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_WINDOW, 80);
    EXPECT_EQ(Timer(3).interval_ms, 80u);
    EXPECT_EQ(Timer(3).expired, 0);
    EXPECT_EQ(Timer(3).elapsed_ms, 0u);
    EXPECT_EQ(TicksToExpiry(3), 10);

    // A stopped timer only takes the interval.
    ptp_cycle_set_interval_ms(PTP_CYCLE_SYNC, 250);
    EXPECT_EQ(Timer(1).interval_ms, 250u);
    EXPECT_EQ(Timer(1).running, 0);
}

TEST_F(Cycle, TimersThatExpiredTogetherRunInIdOrder)
{
    // What the handlers send shows the order they ran in.
    auto sentTypes = [] {
        // Takes messages until none is left, so each call returns what was sent since the last
        // one. The message type is the low four bits of the first byte.
        std::vector<int> types;
        for (std::vector<uint8_t> m = TakeMessage(); !m.empty(); m = TakeMessage())
            types.push_back(m[0] & 0x0F);
        return types;
    };
    block.defaultDS.slaveOnly = 0; // a slave-only clock announces nothing
    // Both intervals are 16 ms and set before the timers start, so timers 0 and 1 expire in the
    // same tick.
    ptp_cycle_set_interval_ms(PTP_CYCLE_ANNOUNCE, 16);
    ptp_cycle_set_interval_ms(PTP_CYCLE_SYNC, 16);
    // The Sync's transmit stamp has to lie in the FIFO before the Sync handler looks for it,
    // because the Follow_Up carries that stamp. The second Sync needs a record of its own, with
    // sequenceId 1.
    board.mac.Push(PtpTest::PtpBoard::Fifo::Tx, PtpTest::PtpBoard::Record(PTP_MSG_SYNC, 0, 1, 2));
    Enter(PTP_PORT_STATE_MASTER); // the run-at-start handlers in id order
    EXPECT_EQ(sentTypes(), (std::vector<int>{PTP_MSG_ANNOUNCE, PTP_MSG_SYNC, PTP_MSG_FOLLOW_UP, PTP_MSG_MANAGEMENT}));

    Tick();
    board.mac.Push(PtpTest::PtpBoard::Fifo::Tx, PtpTest::PtpBoard::Record(PTP_MSG_SYNC, 1, 1, 3));
    Tick();
    // Two of the three have expired after 16 ms. The messages below show that they are 0 and 1, as
    // no management message is among them.
    EXPECT_EQ(Timer(0).expired + Timer(1).expired + Timer(6).expired, 2);
    ptp_cycle_handler();
    EXPECT_EQ(Timer(0).expired + Timer(1).expired, 0);
    EXPECT_EQ(sentTypes(), (std::vector<int>{PTP_MSG_ANNOUNCE, PTP_MSG_SYNC, PTP_MSG_FOLLOW_UP}));
    EXPECT_EQ(Running(), Bits({0, 1, 3, 6}));
}

TEST_F(Cycle, TheCallbackQueueHoldsSixteenNotifications)
{
    // The queue takes 16. The 17th call still returns 0, so the caller isn't told that its
    // notification was lost.
    for (int32_t n = 0; n < 17; ++n)
        EXPECT_EQ(ptp_callback_execute(n, 100 + n, -n), 0);
    ptp_callback_execute_queue(); // no callback: the queue stays

    // A lambda without captures can reach this only because it is static. It outlives the test,
    // hence the clear().
    static std::vector<std::vector<int32_t>> taken;
    taken.clear();
    ptp_callback_set_fnc([](int32_t kind, int32_t v1, int32_t v2) { taken.push_back({kind, v1, v2}); });
    ptp_callback_execute_queue();
    ASSERT_EQ(taken.size(), 16u) << "the 17th was dropped";
    // Delivery is in the order of the calls, and a full queue gives up the newest notification,
    // not the oldest.
    for (int32_t n = 0; n < 16; ++n)
        EXPECT_EQ(taken[n], (std::vector<int32_t>{n, 100 + n, -n}));

    taken.clear();
    ptp_callback_execute_queue();
    EXPECT_TRUE(taken.empty()) << "delivered notifications leave the queue";
    // A queue that was full and then emptied takes notifications again.
    ptp_callback_execute(5, 1, 0);
    ptp_callback_execute_queue();
    EXPECT_EQ(taken, (std::vector<std::vector<int32_t>>{{5, 1, 0}}));
}

} // namespace
