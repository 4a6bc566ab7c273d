// The stack's time-stamp device against the simulated MAC unit and epoch
// counter: transmit and receive time stamps of messages, the receive
// time-stamp queue, and the steering of the epoch.

#include "LogSink.h"
#include "PtpBoard.h"
#include "TimeValue.h"
#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/rcv_tod_queue.h"
#include "virivi/src/core/ptp_ret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using PtpTest::PtpBoard;
using Fifo = PtpBoard::Fifo;

// The messageType values of the PTP header, as the unit records them.
constexpr uint8_t SYNC = 0x0;
constexpr uint8_t DELAY_REQ = 0x1;
// The sender that PtpBoard::Record() puts in its records, together with port 1. Lookup() uses the
// same two as defaults.
constexpr uint64_t MASTER_ID = 0x001DC1FFFE123456ull;

using PtpTest::Ns;

// The device is opened on a simulated board, and the tests play the hardware: they push time-stamp
// records into the MAC unit's transmit or receive FIFO, or move the host clock on, then call the
// device and compare stamps, epoch and log. Transmit stamps are read straight from the FIFO, while
// receive stamps pass through a queue that is searched by message. The log and the board must
// exist before the open and outlive the close, which the member order and the destructor ensure.
struct DevKezo : testing::Test {
    PtpTest::LogSink log{PTP_LOG_LEVEL_DEBUG};
    PtpBoard board;

    DevKezo() { EXPECT_EQ(ptp_dev_kezo_open(), 0); }
    ~DevKezo() override { ptp_dev_kezo_close(); }

    // Counts over everything logged so far. Reading the log doesn't empty it, so several counts in
    // a row see the same lines and a later count includes the earlier ones.
    int Lines(const std::string& text) const
    {
        const auto lines = log.Taken();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    // ns means something only when result is 0.
    struct Rcv {
        int result;
        int64_t ns;
    };
    // The defaults match what PtpBoard::Record() writes, so a test names only the keys it wants to
    // differ.
    Rcv Lookup(uint8_t type, uint16_t seq, uint64_t id = MASTER_ID, uint16_t port = 1, uint32_t eth = 0)
    {
        ptp_PortIdentity_t identity{id, port};
        ptp_int128_t tod{0, 0};
        const int result = ptp_dev_kezo_get_rcv_tod(&tod, &identity, type, seq, eth);
        return {result, Ns(tod)};
    }
};

TEST_F(DevKezo, OpenProgramsTheEpochCounterAndCapture)
{
    EXPECT_EQ(ll_api.ptp.verbose, 0);
    // Half of the reference clock's cycles advance the epoch by 10 ns each. The fraction 1/2 is
    // the nominal rate and leaves room to steer upwards, to 1/1 at most.
    EXPECT_EQ(ll_api.ptp.epoch_increment, 10);
    EXPECT_EQ(ll_api.ptp.epoch_num, 1u);
    EXPECT_EQ(ll_api.ptp.epoch_den, 2u);
    EXPECT_EQ(ll_api.ptp.get_lock_status(), 0u);
    EXPECT_EQ(board.timer.EpochNs(), 0);
    // Only the host clock moves here, so the equal step of the epoch shows that the nominal rate
    // is exact.
    board.host += PtpBoard::SECOND;
    EXPECT_EQ(board.timer.EpochNs(), PtpBoard::SECOND);
    // Capture is on in both directions.
    EXPECT_TRUE(board.mac.Push(Fifo::Tx, PtpBoard::Record(SYNC, 1, 1, 1)));
    EXPECT_TRUE(board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 1, 1, 1)));
}

TEST_F(DevKezo, TransmitStampIsTheFirstRecordOfTheMessageType)
{
    board.mac.Push(Fifo::Tx, PtpBoard::Record(DELAY_REQ, 40, 100, 5));
    board.mac.Push(Fifo::Tx, PtpBoard::Record(SYNC, 41, 200, 999999999));
    ptp_int128_t tod{0, 0};
    uint16_t captured = 0;
    // Sequence 40 is that of the Delay_Req, yet the Sync is returned: the message type alone
    // selects the record, and a different sequenceId is logged but doesn't fail the call.
    EXPECT_EQ(ptp_dev_kezo_get_snd_tod(&tod, SYNC, 40, 0, &captured), 0);
    EXPECT_EQ(Ns(tod), 200 * PtpBoard::SECOND + 999999999);
    // The unit's sequenceId is handed back for the caller to judge.
    EXPECT_EQ(captured, 41);
    EXPECT_EQ(Lines("Seq ID appears error!"), 1); // the Sync's, not the Delay_Req's
    EXPECT_EQ(Lines("Appropriate tx_timestamp"), 1);
    // The Delay_Req record was consumed on the way.
    EXPECT_EQ(board.mac.Level(Fifo::Tx), 0u);
}

TEST_F(DevKezo, TransmitPollGivesUpAfterTenEmptyReads)
{
    ptp_int128_t tod{0, 0};
    uint16_t captured = 0;
    // Each of the ten reads logs a line of its own, which is how the number of attempts is
    // counted.
    EXPECT_EQ(ptp_dev_kezo_get_snd_tod(&tod, SYNC, 1, 0, &captured), PTP_RET_BAD_MESSAGE);
    EXPECT_EQ(Lines("get_PTP_Tx()[i="), 10);
    EXPECT_EQ(Lines("] empty"), 10);
    // Only one interface has a unit.
    EXPECT_EQ(ptp_dev_kezo_get_snd_tod(&tod, SYNC, 1, 1, &captured), PTP_RET_DEVICE);
    EXPECT_EQ(Lines("eth_num is too big. eth_num=1 DURVANE_NUM=1"), 1);
}

TEST_F(DevKezo, TransmitOverflowDropsTheNextRead)
{
    // One record more than the FIFO holds, which sets the overflow flag.
    for (size_t i = 0; i <= SimBoard::PtpTimestampModel::DEPTH; ++i)
        board.mac.Push(Fifo::Tx, PtpBoard::Record(DELAY_REQ, static_cast<uint16_t>(i), 1, 1));
    ASSERT_TRUE(board.mac.Overflow(Fifo::Tx));
    // The moment the drain finds the FIFO empty, the Sync's record comes:
    // the read after the overflow takes it and drops it.
    bool pushed = false;
    // Waits for the first transmit status read that reports empty, which is the end of the drain,
    // and pushes the Sync's record right then. The flag keeps it to one record, as later reads may
    // report empty too.
    board.callbacks.afterRead = [&](uint32_t offset, uint32_t value) {
        if (!pushed && offset == PtpBoard::MAC_BASE + SimBoard::PtpTimestampModel::STATUS &&
            (value & SimBoard::PtpTimestampModel::STATUS_EMPTY)) {
            pushed = true;
            board.mac.Push(Fifo::Tx, PtpBoard::Record(SYNC, 7, 3, 3));
        }
    };
    ptp_int128_t tod{0, 0};
    uint16_t captured = 0;
    // The record carried the right type and sequenceId, so the call would have succeeded had it
    // not been dropped. That it was pushed and the FIFO is empty again shows that it was read.
    EXPECT_EQ(ptp_dev_kezo_get_snd_tod(&tod, SYNC, 7, 0, &captured), PTP_RET_BAD_MESSAGE);
    EXPECT_TRUE(pushed);
    EXPECT_EQ(board.mac.Level(Fifo::Tx), 0u);
    EXPECT_EQ(Lines("[VIRIVI](INFO)    durvane[0].get_PTP_Tx()[i=0] overflow! reset"), 1);
}

TEST_F(DevKezo, ReceiveMovesTheWholeFifoIntoTheQueueBeforeTheLookup)
{
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 10, 50, 1));
    board.mac.Push(Fifo::Rx, PtpBoard::Record(DELAY_REQ, 11, 50, 2));
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 12, 50, 3));
    // A lookup first moves all waiting records to the queue and then searches there, so a message
    // asked for early doesn't cost the others their stamps.
    EXPECT_EQ(Lookup(SYNC, 10).result, 0);
    EXPECT_EQ(board.mac.Level(Fifo::Rx), 0u);
    EXPECT_EQ(Lines("get_PTP_Rx() find data: durvane[0] fifo=3"), 1);
    // The two later records wait in the queue.
    EXPECT_EQ(Lookup(SYNC, 12).ns, 50 * PtpBoard::SECOND + 3);
    // Asked for out of order of arrival: the queue is searched by key, not taken from the front.
    EXPECT_EQ(Lookup(DELAY_REQ, 11).ns, 50 * PtpBoard::SECOND + 2);
    // The second and third lookup each found the FIFO empty and were served from the queue.
    EXPECT_EQ(Lines("get_PTP_Rx() empty: durvane[0]"), 2);
}

TEST_F(DevKezo, ReceiveLookupMatchesAllFiveKeysNewestFirst)
{
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 5, 1, 100));
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 5, 1, 200)); // the same keys, later
    // The search starts at the latest record, so a repeated sequenceId gives the newer stamp, 200
    // and not 100.
    EXPECT_EQ(Lookup(SYNC, 5).ns, PtpBoard::SECOND + 200);

    // Every case changes one key and leaves the other four as they were, so a key that wasn't
    // compared would let its case succeed. Interface 1 is simply not found here, whereas the
    // transmit side rejects it as a device error.
    struct Case {
        const char* differs;
        uint8_t type;
        uint16_t seq;
        uint64_t id;
        uint16_t port;
        uint32_t eth;
    } cases[] = {
        {"clockIdentity", SYNC, 5, MASTER_ID + 1, 1, 0},
        {"portNumber", SYNC, 5, MASTER_ID, 2, 0},
        {"messageType", DELAY_REQ, 5, MASTER_ID, 1, 0},
        {"sequenceId", SYNC, 6, MASTER_ID, 1, 0},
        {"interface", SYNC, 5, MASTER_ID, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Lookup(c.type, c.seq, c.id, c.port, c.eth).result, PTP_RET_BAD_MESSAGE) << c.differs;
}

// A FIFO filled while the messages waited in software (the receive thread
// held up) moves into the queue at the first lookup: every message then
// finds its own stamp, the oldest too.
TEST_F(DevKezo, EveryStampOfAFullFifoWaitsForItsMessage)
{
    constexpr uint16_t FULL = SimBoard::PtpTimestampModel::DEPTH;
    // The nanoseconds equal the sequenceId, so each stamp proves which message it belongs to.
    for (uint16_t i = 0; i < FULL; ++i)
        ASSERT_TRUE(board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, i, 20, i)));
    for (uint16_t i = 0; i < FULL; ++i) {
        const Rcv found = Lookup(SYNC, i);
        ASSERT_EQ(found.result, 0) << "Sync " << i;
        EXPECT_EQ(found.ns, 20 * PtpBoard::SECOND + i);
    }
    // A single move of 255 records: the lookups after the first found nothing new in the FIFO.
    EXPECT_EQ(Lines("get_PTP_Rx() find data: durvane[0] fifo=255"), 1);
}

// What the queue holds is overwritten once as many records came after it.
TEST_F(DevKezo, ReceiveStampIsOverwrittenByAQueueOfLaterRecords)
{
    static_assert(RCV_TOD_QUEUE_SIZE > SimBoard::PtpTimestampModel::DEPTH, "the queue takes a full FIFO");
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 1000, 9, 9));
    EXPECT_EQ(Lookup(SYNC, 1000).result, 0);
    uint16_t later = 0;
    // Each record gets a new sequenceId. The assertion also guards the test's arithmetic, since a
    // push into a full FIFO would fail and the queue would receive fewer records than counted.
    auto push = [&](unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            ASSERT_TRUE(board.mac.Push(Fifo::Rx, PtpBoard::Record(DELAY_REQ, later++, 1, 1)));
    };
    // The later records must come in two parts with a lookup between them, because the FIFO holds
    // fewer than the queue. The lookup is what moves them over.
    push(SimBoard::PtpTimestampModel::DEPTH);
    EXPECT_EQ(Lookup(SYNC, 1000).result, 0);
    // Brings the later records to RCV_TOD_QUEUE_SIZE - 1, so together with the stamp itself the
    // queue is exactly full.
    push(RCV_TOD_QUEUE_SIZE - 1 - SimBoard::PtpTimestampModel::DEPTH);
    EXPECT_EQ(Lookup(SYNC, 1000).result, 0);
    // The next record needs a slot, and the oldest one, the Sync's, is given up.
    push(1);
    EXPECT_EQ(Lookup(SYNC, 1000).result, PTP_RET_BAD_MESSAGE);
}

TEST_F(DevKezo, AnEmptySlotNeverMatches)
{
    // All keys 0: what an empty slot holds.
    EXPECT_EQ(Lookup(SYNC, 0, 0, 0, 0).result, PTP_RET_BAD_MESSAGE);
    const ptp_Timestamp_t zero{0, 0};
    const ptp_PortIdentity_t none{0, 0};
    // The same lookup succeeds once such a record is really stored. What marks a slot as empty is
    // therefore something other than its keys.
    ASSERT_TRUE(rcv_tod_queue_set(&zero, &none, SYNC, 0, 0));
    EXPECT_EQ(Lookup(SYNC, 0, 0, 0, 0).result, 0);
    // Enabling the time stamps empties the unit's FIFO and the queue.
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 3, 1, 1));
    ptp_dev_enable_timestamp();
    // Must be checked before the next lookup, which would empty the FIFO by itself.
    EXPECT_EQ(board.mac.Level(Fifo::Rx), 0u);
    EXPECT_EQ(Lookup(SYNC, 0, 0, 0, 0).result, PTP_RET_BAD_MESSAGE);
    EXPECT_EQ(Lookup(SYNC, 3).result, PTP_RET_BAD_MESSAGE);
}

TEST_F(DevKezo, ClearGivesUpOnAFifoThatNeverEmpties)
{
    // A unit that time-stamps a message for every record read.
    const uint32_t status = PtpBoard::MAC_BASE + durvane_api_class::DURVANE_RX + durvane_api_class::DURVANE_STATUS;
    int reads = 0;
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 1, 1, 1));
    // Refills the FIFO after each read of the receive status, so it never reads as empty. The
    // limit of 1000 lets the test end even if the clearing had no bound of its own.
    board.callbacks.afterRead = [&](uint32_t offset, uint32_t) {
        if (offset == status && ++reads < 1000)
            board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 1, 1, 1));
    };
    ptp_dev_kezo_clear_rcv_tod_buffer();
    // One read more than the 255 records a full FIFO holds, so an ordinary clear never reaches the
    // bound.
    EXPECT_EQ(reads, 256);
    EXPECT_EQ(Lines("receive FIFO not empty after 256 reads"), 1);
}

TEST_F(DevKezo, CoefficientSetsTheEpochFrequency)
{
    uint64_t applied = 0;
    ASSERT_EQ(ptp_dev_set_coef(PTP_DEV_COEF_ONE, &applied), 0);
    EXPECT_EQ(applied, PTP_DEV_COEF_ONE);
    EXPECT_EQ(ll_api.ptp.epoch_num, 1u);
    EXPECT_EQ(ll_api.ptp.epoch_den, 2u);

    // +10 ppm: the epoch gains 10 us per host second.
    const uint64_t coef = static_cast<uint64_t>(std::ldexp(1.0 + 10e-6, 50));
    ASSERT_EQ(ptp_dev_set_coef(coef, &applied), 0);
    // The counter runs by a fraction that only approximates the request. applied is the rate
    // really set and may be off by one part in 10^9.
    EXPECT_NEAR(static_cast<double>(applied), static_cast<double>(coef), std::ldexp(1.0, 50) * 1e-9);
    const int64_t before = board.timer.EpochNs();
    board.host += PtpBoard::SECOND;
    // 1 s * 10^-5 = 10000 ns. An error of 10^-9 in the rate adds 1 ns, which the tolerance of 2 ns
    // covers.
    EXPECT_NEAR(static_cast<double>(board.timer.EpochNs() - before - PtpBoard::SECOND), 10000.0, 2.0);

    // Above the reference clock the counter cannot run.
    testing::internal::CaptureStdout();
    // Three times the nominal 1/2 is 3/2, more than one step per reference cycle. The output is
    // captured only to keep it out of the test log.
    EXPECT_EQ(ptp_dev_set_coef(PTP_DEV_COEF_ONE * 3, &applied), PTP_RET_DEVICE);
    testing::internal::GetCapturedStdout();
}

TEST_F(DevKezo, EpochIsSetAndSteppedWithSecondsLimited)
{
    // These seconds don't fit in a signed 32-bit number. Setting the epoch takes them whole; only
    // steps are limited.
    const int64_t start = 0x90000000ll * PtpBoard::SECOND + 17;
    ptp_int128_t t = Ns(start);
    ASSERT_EQ(ptp_dev_set_epoch(&t), 0);
    EXPECT_EQ(board.timer.EpochNs(), start);

    const int64_t limited = 0x7FFFFFFFll * PtpBoard::SECOND + 5;
    // One second more than a step may have: 0x80000000 s becomes 0x7FFFFFFF s, and the 5 ns are
    // kept.
    t = Ns(0x80000000ll * PtpBoard::SECOND + 5);
    ASSERT_EQ(ptp_dev_add_epoch(&t), 0);
    EXPECT_EQ(board.timer.EpochNs(), start + limited);
    // Subtracting limits the same way, so the two steps cancel exactly.
    ASSERT_EQ(ptp_dev_sub_epoch(&t), 0);
    EXPECT_EQ(board.timer.EpochNs(), start);

    // The start has only 17 ns in its second, so taking off 500000000 ns has to borrow from the
    // seconds.
    t = Ns(1500000000);
    ASSERT_EQ(ptp_dev_sub_epoch(&t), 0);
    EXPECT_EQ(board.timer.EpochNs(), start - 1500000000);

    EXPECT_EQ(ptp_dev_get_epoch(&t), PTP_RET_NOT_SUPPORTED);
}

TEST_F(DevKezo, PulseGeneratorAndLockStatusAreAcceptedWithoutEffect)
{
    // The host clock stands still in this test, so the epoch could change only through the calls
    // below.
    const int64_t start = board.timer.EpochNs();
    const ptp_int128_t at = Ns(PtpBoard::SECOND);
    EXPECT_EQ(ptp_dev_set_pulse_gen(0, &at, 50, 100000000), 0);
    EXPECT_EQ(ptp_dev_set_lock_status(1), 0);
    // The call reports success, but the lock status reads 0 as before. Callers can't use it to
    // find out whether a lock was stored.
    EXPECT_EQ(ll_api.ptp.get_lock_status(), 0u);
    EXPECT_EQ(board.timer.EpochNs(), start);
    ptp_int128_t t;
    EXPECT_EQ(ptp_dev_get_epoch(&t), PTP_RET_NOT_SUPPORTED);
}

} // namespace
