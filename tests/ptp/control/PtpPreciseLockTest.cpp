// The precise-lock rule of each unit mode, sample by sample, on a register
// model: when the FPGA is told the time base follows the grandmaster, and
// when it is told it no longer does.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "ptp/PtpPreciseLock.h"

#include <log4cpp/Category.hh>

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

struct Mode {
    const char* name;
    const PtpPreciseLock::Rule_t& rule;
    int32_t inside;   // an offset inside the window
    int32_t outside;  // outside the window, within 100 us
    // The register's report of the lock.
    std::function<bool(TestSupport::RegisterModel&)> locked;
    // The register writes the rule made so far.
    std::function<size_t(TestSupport::RegisterModel&)> writes;
};

const Mode MODES[] = {
    {"receiver", PtpPreciseLock::VIDEO_SYNC, 300, 500,
     [](TestSupport::RegisterModel& r) { return (r.Peek(0x9a098) & 0x8) != 0; },
     [](TestSupport::RegisterModel& r) { return r.WritesTo(0x9a098).size(); }},
    {"transmitter", PtpPreciseLock::LOCKED_STATUS, 5000, 10000,
     [](TestSupport::RegisterModel& r) { return r.Peek(0x910a4) == 1; },
     [](TestSupport::RegisterModel& r) { return r.WritesTo(0x910a4).size(); }},
};

struct PreciseLockTest : ::testing::Test {
    TestSupport::RegisterModel regs;
    TestSupport::LogCapture log{"qrl.ptpController", true};
    PtpPreciseLock lock{regs, log4cpp::Category::getInstance("qrl.ptpController")};

    void Samples(const Mode& m, int n, Lock_e state, int32_t seconds, int32_t nanoseconds)
    {
        for (int i = 0; i < n; ++i)
            lock.Sample(m.rule, state, seconds, nanoseconds);
    }
};

TEST_F(PreciseLockTest, SeventeenSamplesInTheWindowGainItACoarseFailureLosesIt)
{
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        lock.Reset(nullptr);
        regs.Preset(0x9a098, 0x5);  // other bits of the register stay
        log.Clear();
        const size_t before = m.writes(regs);

        Samples(m, 16, LOCK_LOCKED, 0, m.inside);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(m.locked(regs));
        EXPECT_EQ(m.writes(regs), before);
        lock.Sample(m.rule, LOCK_LOCKED, 0, -m.inside);  // the window is symmetric
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_TRUE(m.locked(regs));
        EXPECT_EQ(m.writes(regs), before + 1);
        EXPECT_TRUE(log.Contains(std::string(m.rule.operation) + " PtpPreciseLock = true"));

        // Outside the window but within 100 us: kept, and written once only.
        Samples(m, 3, LOCK_LOCKED, 0, m.outside);
        lock.Sample(m.rule, LOCK_LOCKED, 0, 50000);
        lock.Sample(m.rule, LOCK_LOCKED, 0, -100000);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(lock.Count(), 17u);
        EXPECT_EQ(m.writes(regs), before + 1);

        // A whole second off: lost, and counting starts again.
        lock.Sample(m.rule, LOCK_LOCKED, 1, 0);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(m.locked(regs));
        EXPECT_EQ(lock.Count(), 0u);
        EXPECT_EQ(m.writes(regs), before + 2);
        EXPECT_TRUE(log.Contains(std::string(m.rule.operation) + " PtpPreciseLock = false"));
        if (&m.rule == &PtpPreciseLock::VIDEO_SYNC) {
            EXPECT_EQ(regs.Peek(0x9a098), 0x5u);
        }
        Samples(m, 16, LOCK_LOCKED, 0, m.inside);
        EXPECT_FALSE(lock.IsLocked());
        lock.Sample(m.rule, LOCK_LOCKED, 0, m.inside);
        EXPECT_TRUE(lock.IsLocked());
    }
}

TEST_F(PreciseLockTest, EachCoarseFailureLosesTheLock)
{
    const struct {
        const char* name;
        Lock_e state;
        int32_t seconds, nanoseconds;
    } failures[] = {
        {"unlocked", LOCK_UNLOCKED, 0, 0},
        {"a negative second", LOCK_LOCKED, -1, 0},
        {"just over 100 us", LOCK_LOCKED, 0, 100001},
        {"just under -100 us", LOCK_LOCKED, 0, -100001},
        {"the most negative nanoseconds", LOCK_LOCKED, 0, INT_MIN},
    };
    for (const Mode& m : MODES) {
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(m.name) + ": " + f.name);
            lock.Reset(nullptr);
            Samples(m, 17, LOCK_LOCKED, 0, m.inside);
            ASSERT_TRUE(lock.IsLocked());
            lock.Sample(m.rule, f.state, f.seconds, f.nanoseconds);
            EXPECT_FALSE(lock.IsLocked());
            EXPECT_FALSE(m.locked(regs));
            EXPECT_EQ(lock.Count(), 0u);
        }
    }
}

TEST_F(PreciseLockTest, TheCountSaturatesAtOneHundredAndAnOutsideSampleAtZeroLosesTheLock)
{
    const Mode& m = MODES[0];
    Samples(m, 250, LOCK_LOCKED, 0, m.inside);
    EXPECT_EQ(lock.Count(), 100u);
    EXPECT_EQ(m.writes(regs), 1u);

    // From zero, a sample outside the window counts nothing and keeps it off.
    lock.Reset(nullptr);
    Samples(m, 5, LOCK_LOCKED, 0, m.outside);
    EXPECT_EQ(lock.Count(), 0u);
    Samples(m, 17, LOCK_LOCKED, 0, m.inside);
    EXPECT_TRUE(lock.IsLocked());
    // By hand: the flag and bit 3 of 0x9a098 follow the argument.
    lock.SetVideoOutputSync(false);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_FALSE(m.locked(regs));
    lock.SetVideoOutputSync(true);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(m.locked(regs));
}

TEST_F(PreciseLockTest, AResetClearsTheVideoSyncBitAndTheUnitModesRegister)
{
    const struct {
        const char* name;
        const PtpPreciseLock::Rule_t* rule;
        unsigned lockedStatusAfter;
    } cases[] = {
        {"receiver", &PtpPreciseLock::VIDEO_SYNC, 1},       // not its register
        {"transmitter", &PtpPreciseLock::LOCKED_STATUS, 0},
        {"no unit mode", nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs.Preset(0x9a098, 0xf);
        regs.Preset(0x910a4, 1);
        if (c.rule)
            Samples(MODES[c.rule == &PtpPreciseLock::VIDEO_SYNC ? 0 : 1], 20, LOCK_LOCKED, 0, 0);
        lock.Reset(c.rule);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_EQ(lock.Count(), 0u);
        EXPECT_EQ(regs.Peek(0x9a098), 0x7u);
        EXPECT_EQ(regs.Peek(0x910a4), c.lockedStatusAfter);
    }
}

} // namespace
