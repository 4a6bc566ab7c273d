// The MAC time-stamp unit's register interface, against the simulated
// unit's FIFOs behind its register callbacks.

#include "Capture.h"
#include "RegisterCallbacks.h"
#include "simboard/PtpTimestampModel.h"
#include "src/arch/durvane_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace {

using SimBoard::PtpTimestampModel;
using Fifo = PtpTimestampModel::Fifo;

// Where the unit's registers begin. The transmit set starts here and the receive set 0x100 above
// it, so the status is at 0x70 for one and at 0x170 for the other.
constexpr uint32_t BASE = 0x90400;

// A register model carries the simulated unit, and the API reaches it only through the three
// register callbacks. The tests push records into the model's FIFOs and take them back through the
// API, or script, preset and fail single registers to reach the error paths. The register log then
// shows the order of the accesses. The model and the callbacks refer to mem, so mem has to be the
// first member.
struct MacUnit : testing::Test {
    TestSupport::RegisterModel mem;
    PtpTimestampModel model{mem.Model()};
    RegisterCallbacks callbacks{mem};
    durvane_api_class api;

    MacUnit()
    {
        api.init(RegisterCallbacks::Read, RegisterCallbacks::Write, RegisterCallbacks::BlockRead, BASE, 0);
        // Without capture the model refuses every Push(), so both directions are switched on for
        // all tests.
        api.enable_PTP_Capture_Tx(true);
        api.enable_PTP_Capture_Rx(true);
    }

    // result is the number of records in the FIFO counting the one taken, 0 when it was empty, and
    // -1 after an overflow or a failed access. The other fields hold a record only when result is
    // above 0.
    struct Taken {
        int result;
        uint32_t identity[3];
        uint16_t sequenceId;
        uint8_t messageType;
        uint32_t seconds, nanoseconds;
    };
    // Both directions go through the same fields, so a test can run the same checks on either
    // FIFO. The fields start at 0.
    Taken Take(Fifo fifo)
    {
        Taken t{};
        t.result = fifo == Fifo::Tx
                       ? api.get_PTP_Tx(t.identity, &t.sequenceId, &t.messageType, &t.seconds, &t.nanoseconds)
                       : api.get_PTP_Rx(t.identity, &t.sequenceId, &t.messageType, &t.seconds, &t.nanoseconds);
        return t;
    }
};

// The seconds lie above 2^31 and the nanoseconds just below a full second, so a value cut short or
// read as signed would show. Only the sequenceId varies, which tells the records of a test apart.
PtpTimestampModel::Record Example(uint16_t sequenceId)
{
    PtpTimestampModel::Record r;
    r.clockIdentity = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x20, 0x30};
    r.portNumber = 1;
    r.sequenceId = sequenceId;
    r.messageType = 0x9; // Delay_Req
    r.seconds = 4000000000u;
    r.nanoseconds = 999999990;
    return r;
}

TEST_F(MacUnit, RecordsGiveTheIdentityAndFieldsInBothDirections)
{
    for (Fifo fifo : {Fifo::Tx, Fifo::Rx}) {
        SCOPED_TRACE(fifo == Fifo::Tx ? "transmit" : "receive");
        ASSERT_TRUE(model.Push(fifo, Example(0xBEEF)));
        const Taken t = Take(fifo);
        ASSERT_EQ(t.result, 1);
        // The 80-bit sourcePortIdentity, least significant word first:
        // clockIdentity in the upper 64 bits, portNumber in the lower 16.
        const uint64_t clockIdentity =
            uint64_t{t.identity[2]} << 48 | uint64_t{t.identity[1]} << 16 | t.identity[0] >> 16;
        // The three words are 0x20300001, 0x5EFFFE10 and 0x0200. The lowest one holds the end of
        // the identity, 2030, above the port number 1.
        EXPECT_EQ(clockIdentity, 0x02005EFFFE102030u);
        EXPECT_EQ(t.identity[0] & 0xFFFF, 1u);
        EXPECT_EQ(t.sequenceId, 0xBEEF);
        EXPECT_EQ(t.messageType, 0x9);
        EXPECT_EQ(t.seconds, 4000000000u);
        EXPECT_EQ(t.nanoseconds, 999999990u);
    }
}

TEST_F(MacUnit, TheStatusCountsRecordsAndOverflowComesFirst)
{
    const uint32_t status = BASE + 0x70;
    // The level is in the bits from 8 upwards: 0xFF00 is 255 records, and 0x02FF is 2 because the
    // low byte doesn't count. With the overflow flag set the answer is -1, whatever level or empty
    // flag comes with it.
    struct Case {
        uint32_t raw;
        int level;
    } cases[] = {
        {PtpTimestampModel::STATUS_OVERFLOW | PtpTimestampModel::STATUS_EMPTY, -1},
        {PtpTimestampModel::STATUS_OVERFLOW | 3u << 8, -1},
        {PtpTimestampModel::STATUS_EMPTY, 0},
        {255u << 8, 255},
        {2u << 8 | 0xFF, 2},
    };
    for (const Case& c : cases) {
        mem.Script(status, {c.raw});
        uint32_t raw = 0;
        EXPECT_EQ(api.get_PTP_Status_Tx(&raw), c.level) << std::hex << c.raw;
        // The raw word is handed back in each case, so a caller can look at the flags behind a -1.
        EXPECT_EQ(raw, c.raw);
    }
    // A failed read gives -1 like an overflow does; only the printed line tells the two apart. The
    // -5 is the error of the register callback.
    callbacks.failReads = {BASE + 0x170};
    uint32_t raw = 0;
    const std::string printed = CaptureStdout([&] { EXPECT_EQ(api.get_PTP_Status_Rx(&raw), -1); });
    EXPECT_EQ(printed, "ERROR: durvane[0] Failed to Read PTP Rx Status register (-5)\n");
}

TEST_F(MacUnit, TwoRecordsGiveTwoThenOneThenEmpty)
{
    model.Push(Fifo::Rx, Example(1));
    model.Push(Fifo::Rx, Example(2));
    const Taken first = Take(Fifo::Rx);
    // The count is taken before the pop, so 2 means that one more record waits.
    EXPECT_EQ(first.result, 2);
    EXPECT_EQ(first.sequenceId, 1);
    const Taken second = Take(Fifo::Rx);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.sequenceId, 2);
    EXPECT_EQ(Take(Fifo::Rx).result, 0);
}

TEST_F(MacUnit, ThePopStrobeComesBeforeTheDataReads)
{
    model.Push(Fifo::Tx, Example(5));
    // Leaves only the register accesses of the take in the log.
    mem.ClearLog();
    ASSERT_EQ(Take(Fifo::Tx).result, 1);
    const auto log = mem.Log();
    // Collects the values written to the pop register and remembers where the last one stands, so
    // that the reads after it can be looked at alone.
    std::vector<unsigned> pops;
    size_t lastPop = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].write && log[i].offset == BASE + 0x50) {
            pops.push_back(log[i].value);
            lastPop = i;
        }
    // The strobe is a full pulse: low, high, low. A pop without the last 0 would leave the line
    // high for the next record.
    EXPECT_EQ(pops, (std::vector<unsigned>{0, 1, 0}));
    std::vector<unsigned> dataReads;
    for (size_t i = lastPop; i < log.size(); ++i)
        if (!log[i].write)
            dataReads.push_back(log[i].offset - BASE);
    // Seven words in ascending order and nothing else. The status at 0x70 isn't among them, as it
    // was read before the pop.
    EXPECT_EQ(dataReads, (std::vector<unsigned>{0x54, 0x58, 0x5c, 0x60, 0x64, 0x68, 0x6c}));
}

TEST_F(MacUnit, AnOverflowDrainsTheFifoAndADrainThatNeverEndsIsBounded)
{
    // One record more than the FIFO holds.
    for (size_t i = 0; i <= PtpTimestampModel::DEPTH; ++i)
        model.Push(Fifo::Rx, Example(static_cast<uint16_t>(i)));
    ASSERT_TRUE(model.Overflow(Fifo::Rx));
    // The drain throws away all the records still held, not just the one that found no room. After
    // an overflow no stamp from before can be had.
    EXPECT_EQ(Take(Fifo::Rx).result, -1);
    EXPECT_EQ(model.Level(Fifo::Rx), 0u);
    EXPECT_EQ(Take(Fifo::Rx).result, 0) << "the overflow went with the drain";

    // A status that keeps reading overflow: 256 pops, then an error line.
    mem.Model().OnRead(BASE + 0x70, [](unsigned) { return PtpTimestampModel::STATUS_OVERFLOW; });
    // Starts the count of writes anew, so the number below belongs to this one take.
    mem.ClearLog();
    std::string printed = CaptureStdout([&] { EXPECT_EQ(Take(Fifo::Tx).result, -1); });
    // Each pop writes three values, so 256 pops make 768 writes.
    EXPECT_EQ(mem.WritesTo(BASE + 0x50).size(), 3u * 256);
    EXPECT_EQ(printed, "ERROR: durvane[0] PTP Tx FIFO not empty after 256 pops\n");

    // A status that cannot be read at all ends the same way.
    callbacks.failReads = {BASE + 0x70};
    // An unreadable status can't show that the FIFO is empty either, so the drain goes on to its
    // bound. The output is searched rather than compared whole because it holds both kinds of
    // error line.
    printed = CaptureStdout([&] { EXPECT_EQ(Take(Fifo::Tx).result, -1); });
    EXPECT_NE(printed.find("Failed to Read PTP Tx Status register (-5)"), std::string::npos);
    EXPECT_NE(printed.find("not empty after 256 pops"), std::string::npos);
}

TEST_F(MacUnit, AFailedDataReadFailsTheTake)
{
    model.Push(Fifo::Tx, Example(5));
    // One of the seven data registers. The status still reads well, so the take gets as far as the
    // record and must then report failure, not a stamp with a missing part.
    callbacks.failReads = {BASE + 0x64};
    const std::string printed = CaptureStdout([&] { EXPECT_EQ(Take(Fifo::Tx).result, -1); });
    EXPECT_EQ(printed, "ERROR: durvane[0] Failed to Read PTP Tx\n");
}

TEST_F(MacUnit, CaptureEnableChangesBitZeroOnlyAndPortGoesToBothSets)
{
    // The other bits are set beforehand so that a plain write of 1 or 0 would destroy them. The
    // enable reads the register, changes bit 0 and writes it back: 0xF0F0 becomes 0xF0F1 and
    // returns.
    mem.Preset(BASE + 0x24, 0xF0F0);
    mem.Preset(BASE + 0x124, 0xFFFF);
    EXPECT_EQ(api.enable_PTP_Capture_Tx(true), 0);
    EXPECT_EQ(mem.Peek(BASE + 0x24), 0xF0F1u);
    EXPECT_EQ(api.enable_PTP_Capture_Tx(false), 0);
    EXPECT_EQ(mem.Peek(BASE + 0x24), 0xF0F0u);
    EXPECT_EQ(api.enable_PTP_Capture_Rx(false), 0);
    EXPECT_EQ(mem.Peek(BASE + 0x124), 0xFFFEu);
    EXPECT_FALSE(model.Push(Fifo::Rx, Example(1))) << "the unit no longer captures";

    // When the read fails the other bits are unknown, so the write is skipped and the call returns
    // -1.
    callbacks.failReads = {BASE + 0x24};
    std::string printed = CaptureStdout([&] { EXPECT_EQ(api.enable_PTP_Capture_Tx(true), -1); });
    EXPECT_EQ(printed, "ERROR: durvane[0] Failed to Read register - Skipping enable_PTP_Capture_Tx() (-5)\n");
    // Each failure is lifted before the next is set, so that every error line has a single cause.
    callbacks.failReads.clear();
    callbacks.failWrites = {BASE + 0x124};
    printed = CaptureStdout([&] { EXPECT_EQ(api.enable_PTP_Capture_Rx(true), -1); });
    EXPECT_EQ(printed, "ERROR: durvane[0] Failed to Write Rx Control register - enable_PTP_Capture_Rx() (-5)\n");
    callbacks.failWrites.clear();

    mem.ClearLog();
    api.SetPtpPort(0x1234);
    // One call writes the port to both sets, transmit first, so the two directions can't end up
    // with different ports.
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{BASE + 0x30, 0x1234}, {BASE + 0x130, 0x1234}}));
}

TEST_F(MacUnit, ABlockReadAddsTheBaseToEachOffset)
{
    mem.Preset(BASE + 0x68, 11);
    mem.Preset(BASE + 0x16c, 22);
    // One offset from each set. The caller gives them relative to the unit, and adding the base
    // beforehand would count it twice.
    const uint32_t offsets[] = {0x68, 0x16c};
    uint32_t values[2] = {};
    EXPECT_EQ(api.int_read_multi(2, offsets, values), 0);
    EXPECT_EQ(values[0], 11u);
    EXPECT_EQ(values[1], 22u);
}

// Uses no fixture, because MacUnit would already have initialised the object.
TEST(DurvaneApi, AnObjectNeverInitialisedWarnsAndReadsDeaddead)
{
    durvane_api_class api;
    uint32_t value = 0;
    uint32_t identity[3];
    uint16_t sequenceId;
    uint8_t messageType;
    uint32_t seconds, nanoseconds;
    const uint32_t offsets[] = {0x24};
    const std::string printed = CaptureStdout([&] {
        EXPECT_EQ(api.int_read_reg(0x70, &value), -1);
        EXPECT_EQ(api.api_wr(0x24, 1), -1);
        // The block read reports failure as 1, unlike the single read and write with -1. A check
        // for negative results would miss it.
        EXPECT_EQ(api.int_read_multi(1, offsets, &value), 1);
        // Fails because the status can't be read, so none of the output fields is filled.
        EXPECT_EQ(api.get_PTP_Tx(identity, &sequenceId, &messageType, &seconds, &nanoseconds), -1);
    });
    uint32_t read = 0;
    // Read again into a variable that starts at 0, so the pattern must have been stored by this
    // call even though it failed.
    CaptureStdout([&] { api.int_read_reg(0x70, &read); });
    EXPECT_EQ(read, 0xdeaddeadu);
    EXPECT_NE(printed.find("WARNING: Attempting Read in uninitailized API (durvane_api_class)\n"), std::string::npos);
    EXPECT_NE(printed.find("WARNING: Attempting Write in uninitailized API (durvane_api_class)\n"), std::string::npos);
    EXPECT_NE(printed.find("WARNING: Attempting Block Read in uninitailized API (durvane_api_class)\n"),
              std::string::npos);
}

} // namespace
