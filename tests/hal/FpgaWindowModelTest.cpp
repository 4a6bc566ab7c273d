// The device-model seam of the simulated FPGA window, on the process window
// and on a test's own, and the simulated physical memory behind the models.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "hal/SimBoardSetup.h"
#include "simboard/PhysicalMemory.h"
#include "sys/Journal.h"
#include "sys/Root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(FpgaWindowModel, SeesEveryAccessOfTheProcessWindow)
{
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& model = TestSupport::SimFpgaWindowModel();
    model.ClearJournal();

    // A hook runs after the store, on the writer's thread, and may preset
    // other registers (a strobe that sets a status).
    std::thread::id hookThread;
    unsigned storedInHook = 0;
    model.OnWrite(0x9b000, [&](unsigned value) {
        hookThread = std::this_thread::get_id();
        storedInHook = model.Peek(0x9b000);
        model.Preset(0x9b004, value + 1);
    });
    fpga.Write(0x9b000, 41);
    EXPECT_EQ(hookThread, std::this_thread::get_id());
    EXPECT_EQ(storedInHook, 41u);
    EXPECT_EQ(fpga.Read(0x9b004), 42u);
    model.OnWrite(0x9b000, nullptr);
    fpga.Write(0x9b000, 7);
    EXPECT_EQ(fpga.Read(0x9b004), 42u) << "a removed hook no longer runs";

    // Scripted reads answer in turn, then the stored value again.
    model.Script(0x9b008, {1, 2});
    EXPECT_EQ(fpga.Read(0x9b008), 1u);
    EXPECT_EQ(fpga.Read(0x9b008), 2u);
    EXPECT_EQ(fpga.Read(0x9b008), 0u);

    // A read hook computes what a read answers from the stored value; a
    // script still answers first; the journal keeps what was answered.
    model.Preset(0x9b014, 5);
    unsigned reads = 0;
    model.OnRead(0x9b014, [&](unsigned stored) { return stored + 100 * ++reads; });
    model.Script(0x9b014, {7});
    model.ClearJournal();
    EXPECT_EQ(fpga.Read(0x9b014), 7u);
    EXPECT_EQ(fpga.Read(0x9b014), 105u);
    EXPECT_EQ(fpga.Read(0x9b014), 205u);
    EXPECT_EQ(model.Journal().back().value, 205u);
    EXPECT_EQ(model.Peek(0x9b014), 5u) << "a peek sees the stored value";
    model.OnRead(0x9b014, nullptr);
    EXPECT_EQ(fpga.Read(0x9b014), 5u);

    // Registers stay in the mapped window: a preset is what the window reads.
    model.Preset(0x9b00c, 0xabcd);
    EXPECT_EQ(fpga.Read(0x9b00c), 0xabcdu);

    // The journal keeps the holds: accesses of one hold share its number.
    model.ClearJournal();
    fpga.Write(0x9b010, 1);
    {
        IMemAdapter::Hold hold(fpga);
        fpga.Write(0x9b010, 2);
        fpga.Read(0x9b010);
    }
    const auto journal = model.Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].hold, 0u);
    EXPECT_NE(journal[1].hold, 0u);
    EXPECT_EQ(journal[1].hold, journal[2].hold);
    EXPECT_EQ(model.WritesTo(0x9b010), (std::vector<unsigned>{1, 2}));

    // Refused offsets never reach the model.
    TestSupport::LogCapture log("quorlin.memadapter");
    model.ClearJournal();
    fpga.Write(0x20000000, 1);
    EXPECT_EQ(fpga.Read(0x9b011), 0u);
    EXPECT_TRUE(model.Journal().empty());
    EXPECT_EQ(log.Count("refused"), 2u);
}

// A hook that removes or replaces itself while it runs goes on with its own
// state (a one-shot strobe, a register that answers once then changes).
TEST(FpgaWindowModel, AHookMayRemoveOrReplaceItselfWhileItRuns)
{
    TestSupport::RegisterModel mem;
    SimBoard::FpgaWindowModel& model = mem.Model();
    std::vector<std::string> seen;
    model.OnWrite(0x200, [&model, &seen, name = std::string(64, 'w')](unsigned value) {
        model.OnWrite(0x200, nullptr);
        seen.push_back(name + std::to_string(value));
    });
    model.OnRead(0x204, [&model, &seen, name = std::string(64, 'r')](unsigned stored) {
        model.OnRead(0x204, [](unsigned) { return 7u; });
        seen.push_back(name);
        return stored + 1;
    });
    mem.Write(0x200, 1);
    mem.Write(0x200, 2);
    mem.Write(0x204, 40);
    EXPECT_EQ(mem.Read(0x204), 41u);
    EXPECT_EQ(mem.Read(0x204), 7u);
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(64, 'w') + "1", std::string(64, 'r')}));
}

TEST(FpgaWindowModel, KeepsNoJournalWhileJournalsAreOff)
{
    TestSupport::RegisterModel mem;
    Sys::Journals::SetOn(false);
    mem.Write(0x100, 11);
    mem.Read(0x100);
    Sys::Journals::SetOn(true);
    EXPECT_TRUE(mem.Model().Journal().empty());
    EXPECT_EQ(mem.Peek(0x100), 11u) << "registers work without a journal";
    mem.Write(0x100, 12);
    EXPECT_EQ(mem.WritesTo(0x100), (std::vector<unsigned>{12}));
}

TEST(FpgaWindowModel, TheSimulatedBoardAttachesOneWithoutAJournal)
{
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    int testModelHooks = 0;
    TestSupport::SimFpgaWindowModel().OnWrite(0x9b020, [&](unsigned) { ++testModelHooks; });
    {
        TestSupport::TempRoot root;
        std::unique_ptr<SimBoardSetup> board = SimBoardSetup::SetUp();
        ASSERT_NE(board, nullptr);
        ASSERT_NE(board->FpgaWindow(), nullptr);
        int boardHooks = 0;
        board->FpgaWindow()->OnWrite(0x9b020, [&](unsigned) { ++boardHooks; });
        for (int i = 0; i < 1000; ++i)
            fpga.Write(0x9b020, static_cast<unsigned>(i));
        EXPECT_EQ(boardHooks, 1000);
        EXPECT_TRUE(board->FpgaWindow()->Journal().empty()) << "a running server never grows a journal";
        EXPECT_EQ(testModelHooks, 0);

        // The PTP blocks answer through the window: the epoch counter runs
        // from 0 on the host clock, the time-stamp FIFOs start empty.
        ASSERT_NE(board->PtpTimer(), nullptr);
        ASSERT_NE(board->PtpTimestamps(), nullptr);
        fpga.Write(0x90a20, 1234);
        fpga.Write(0x90a24, 0);
        for (unsigned v : {0u, 1u, 0u})
            fpga.Write(0x90a28, v);
        EXPECT_EQ(fpga.Read(0x90a50), 1234u);
        EXPECT_EQ(fpga.Read(0x90470), SimBoard::PtpTimestampModel::STATUS_EMPTY);
        EXPECT_EQ(fpga.Read(0x90570), SimBoard::PtpTimestampModel::STATUS_EMPTY);
    }
    fpga.Write(0x9b020, 1);
    EXPECT_EQ(testModelHooks, 1) << "the model attached before is attached again";
    TestSupport::SimFpgaWindowModel().OnWrite(0x9b020, nullptr);
}

TEST(PhysicalMemory, MapsTheSimulatedDeviceByPhysicalAddress)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    const uint64_t base = 0x87B000000ull;
    SimBoard::PhysicalMemory mem(base, 0x2000);
    ASSERT_TRUE(mem.IsMapped());
    EXPECT_EQ(mem.Base(), base);
    EXPECT_EQ(mem.Size(), 0x2000u);
    ASSERT_NE(mem.At(base + 0x1ffc, 4), nullptr);
    mem.At(base + 0x1ffc, 4)[3] = 0x5a;
    EXPECT_EQ(mem.At(base + 0x1ffc, 5), nullptr);
    EXPECT_EQ(mem.At(base - 1), nullptr);
    EXPECT_EQ(mem.At(base + 0x2000), nullptr);

    std::ifstream in(root.Host("/dev/mem"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(base + 0x1fff));
    EXPECT_EQ(in.get(), 0x5a) << "the byte is in the device file at its physical address";
}

TEST(PhysicalMemory, NeverMapsAnythingButTheSimulatedDevice)
{
    TestSupport::LogCapture log("qrl.simboard.memory");
    const std::string previous = Sys::Root::Get();
    Sys::Root::Set("");
    SimBoard::PhysicalMemory host(0x87B000000ull, 0x1000);
    Sys::Root::Set(previous);
    EXPECT_FALSE(host.IsMapped());
    EXPECT_EQ(host.At(0x87B000000ull), nullptr);

    TestSupport::TempRoot root;
    root.Write("/dev/.keep", "");
    ASSERT_EQ(symlink("/dev/zero", root.Host("/dev/mem").c_str()), 0);
    SimBoard::PhysicalMemory linked(0, 0x1000);
    EXPECT_FALSE(linked.IsMapped());
    EXPECT_EQ(log.Count("is not a simulated device file"), 2u);
}

// The cache gives a range's mapping again while it is among the last ones
// asked for; another size of the same base is another range; a range mapped
// afresh after it went out of the cache sees the bytes written before; a
// mapping that failed is not kept.
TEST(PhysicalMemory, TheCacheKeepsTheLastRangesMapped)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    const uint64_t a = 0x87B000000ull, b = a + 0x10000, c = a + 0x20000;
    SimBoard::PhysicalMemoryCache cache(2);
    const auto first = cache.Map(a, 0x1000);
    ASSERT_TRUE(first->IsMapped());
    first->At(a)[0] = 0x3c;
    EXPECT_EQ(cache.Map(a, 0x1000), first);
    EXPECT_NE(cache.Map(a, 0x2000), first) << "another size";
    EXPECT_EQ(cache.Map(a, 0x1000), first) << "still among the last two";
    cache.Map(b, 0x1000);
    cache.Map(c, 0x1000);
    const auto again = cache.Map(a, 0x1000);
    EXPECT_NE(again, first) << "mapped afresh once it went out";
    EXPECT_EQ(again->At(a)[0], 0x3c);

    const std::string previous = Sys::Root::Get();
    Sys::Root::Set("");
    TestSupport::LogCapture log("qrl.simboard.memory");
    const auto failed = cache.Map(b + 0x1000, 0x1000);
    EXPECT_FALSE(failed->IsMapped());
    Sys::Root::Set(previous);
    EXPECT_NE(cache.Map(b + 0x1000, 0x1000), failed) << "a failed mapping is tried again";
}

} // namespace
