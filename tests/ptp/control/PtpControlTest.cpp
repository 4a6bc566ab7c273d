// The PTP control adapter on the machine's own namespace: register
// callbacks, the stack calls it wraps and what it logs, and a closed link
// gate. Its sockets on a link are tested in PtpControlNetnsTest.

#include "LogCapture.h"
#include "ProcessCounts.h"
#include "RegisterModel.h"
#include "ptp/PtpControl.h"
#include "ptp/PtpHal.h"
#include "sys/LinkGate.h"
#include "virivi/src/core/ptp_log.h"

#include <gtest/gtest.h>

// Puts a register model under the register layer and the control adapter, then judges each call by
// its return code, the values left in the model and the captured log lines. The adapter's register
// callbacks are static, so they reach the model through whichever control is alive. Tests that
// read the log create the capture before the control, because construction already writes lines.
TEST(PtpHalTest, ReadsWritesAndReadsOneRegisterPerSixteenByteEntry)
{
    TestSupport::RegisterModel window;
    PtpHal hal(window);
    EXPECT_EQ(hal.Write(0x90410, 0x1234), 0);
    EXPECT_EQ(window.Peek(0x90410), 0x1234u);
    window.Preset(0x90a04, 7);
    uint32_t value = 0;
    EXPECT_EQ(hal.Read(0x90a04, &value), 0);
    EXPECT_EQ(value, 7u);

    // Each register takes four words, so a count of 2 needs eight, and only words 0 and 4 are used
    // as addresses. The others are fillers: a read that stepped one word at a time would fetch
    // 0x10 for values[1] instead of 0x1234.
    const uint32_t addresses[8] = {0x90a04, 0x10, 0x14, 0x18, 0x90410, 0x20, 0x24, 0x28};
    uint32_t values[2] = {};
    EXPECT_EQ(hal.ReadBlock(2, addresses, values), 0);
    EXPECT_EQ(values[0], 7u);
    EXPECT_EQ(values[1], 0x1234u);
}

struct PtpControlTest : ::testing::Test {
    TestSupport::RegisterModel window;
};

TEST_F(PtpControlTest, RegisterCallbacksReachTheWindowOnlyWhileTheControlLives)
{
    uint32_t value = 0;
    {
        PtpControl control(window);
        EXPECT_EQ(PtpControl::WriteReg(0x90a40, 0x55), 0);
        EXPECT_EQ(window.Peek(0x90a40), 0x55u);
        EXPECT_EQ(PtpControl::ReadReg(0x90a40, &value), 0);
        EXPECT_EQ(value, 0x55u);
        uint32_t addresses[4] = {0x90a40, 0, 0, 0};
        // Still 0x55 from the single read; without the reset the check below would pass even if
        // the block read stored nothing.
        value = 0;
        EXPECT_EQ(PtpControl::ReadRegBlock(1, addresses, &value), 0);
        EXPECT_EQ(value, 0x55u);
    }
    EXPECT_NE(PtpControl::ReadReg(0x90a40, &value), 0);
    EXPECT_NE(PtpControl::WriteReg(0x90a40, 1), 0);
}

TEST_F(PtpControlTest, CallsBeforeAnyStartAreHarmlessAndLoggedAsTheStackAnswers)
{
    TestSupport::LogCapture log("qrl.PtpControl", true);
    PtpControl control(window);
    EXPECT_TRUE(log.Contains("Creating PtpControl..."));
    EXPECT_TRUE(log.Contains("Velmora Interface open: 0, Init completed"));

    uint8_t frame[60] = {};
    EXPECT_EQ(control.Write(ZQ::CSlice<uint8_t>(frame, sizeof frame)), 0u);

    control.SetVelmoraLogLevel(3);
    EXPECT_EQ(ptp_get_log_level(), 3);
    // 8 is refused and the level set just before stays.
    control.SetVelmoraLogLevel(8);
    EXPECT_EQ(ptp_get_log_level(), 3);

    // The stack is not started: both setters fail.
    control.SetPtpLogAnnounceInterval(-3);
    // The interval is logged as unsigned 32-bit: -3 becomes 4294967296 - 3 = 4294967293.
    EXPECT_TRUE(log.Contains("Ptp Log Announce Interval 4294967293 Failed. Ret: -1"));
    control.SetGrandMasterDomain(127);
    EXPECT_TRUE(log.Contains("GM domain 127 Failed. Ret: -1"));

    EXPECT_FALSE(control.GetPtpPresence());
    // Nonzero start values show that the call writes both outputs.
    int32_t seconds = 5, nanoseconds = 5;
    control.GetSampleOffset(seconds, nanoseconds);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(nanoseconds, 0);
}

TEST_F(PtpControlTest, AWaitTimeOutWithoutPresenceLogsNothing)
{
    TestSupport::LogCapture log("qrl.PtpControl", true);
    PtpControl control(window);
    // Drops the lines logged by construction, so only HandlePtp can add any.
    log.Clear();
    EXPECT_TRUE(control.HandlePtp());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST_F(PtpControlTest, AClosedLinkGateOpensNoSocket)
{
    if (Sys::LinkGate::IsOpen())
        GTEST_SKIP() << "the link gate is open in this namespace";
    TestSupport::LogCapture log("qrl.PtpControl", true);
    PtpControl control(window);
    // Counted once the capture and the control exist, so descriptors they hold are not taken for
    // sockets.
    const size_t before = size_t(TestSupport::OpenDescriptors());
    EXPECT_EQ(control.StartSynchronization("lo", 0), -1);
    // Neither an address of this machine nor the board's (on no interface
    // here) is joined, and neither is a failure.
    for (const char* address : {"127.0.0.1", "198.51.100.77"}) {
        control.SetIpAddress(ZQ::CIpAddress(address), ZQ::CMacAddress("02:00:00:00:00:01"));
        EXPECT_TRUE(control.Connections().empty()) << address;
    }
    EXPECT_EQ(size_t(TestSupport::OpenDescriptors()), before);
    // A failed attempt to open a socket would also leave the descriptor count unchanged, so the
    // log has to rule it out.
    EXPECT_FALSE(log.Contains("Raw socket creation failed"));
    EXPECT_FALSE(log.Contains("Failed to create PTP socket"));
    control.StopSynchronization();
}
