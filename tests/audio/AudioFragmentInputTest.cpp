// The compressed-audio ring reader on the register model, with the FPGA's
// ring writer model cutting ADTS frames into the receive ring.

#include "RegisterModel.h"
#include "LogCapture.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "audio/AudioFragmentInput.h"
#include "hal/MemDevice.h"
#include "simboard/AudioRingWriterModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using In = AudioFragmentInput;
using Writer = SimBoard::AudioRingWriterModel;
using Bytes = std::vector<uint8_t>;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// An ADTS frame of length bytes whose header says headerLength (the real
// length by default); byte 7 carries the mark.
Bytes Frame(size_t length, uint8_t mark = 0, size_t headerLength = 0)
{
    // A headerLength of 0 means "tell the truth", so a header claiming zero bytes cannot be made
    // this way. The length is spread over 13 bits in three bytes: 2100 gives 1 in the low bits of
    // byte 3, 6 in byte 4 (262 cut to eight bits) and 4 in the top bits of byte 5, and 2048 + 48 +
    // 4 is 2100 again. The seven header bytes are written unconditionally, so length must be at
    // least 7.
    const size_t said = headerLength ? headerLength : length;
    Bytes f(length);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x4C;
    f[3] = static_cast<uint8_t>(0x80 | (said >> 11 & 3));
    f[4] = static_cast<uint8_t>(said >> 3);
    f[5] = static_cast<uint8_t>((said & 7) << 5 | 0x1F);
    f[6] = 0xFC;
    for (size_t i = 7; i < length; ++i)
        f[i] = static_cast<uint8_t>(i * 13 + mark);
    if (length > 7)
        f[7] = mark;
    return f;
}

// The functors run while the reader works and the test body polls, so the fragments are kept under
// a mutex and the flags are atomic. Frames pass one by one through a flag: the reader clears it
// before a hand-over and waits for it before the next. A test chooses with QueryFlag() whether the
// reader can see that flag, and with FlagAlwaysTrue() whether clearing it has an effect.
class FragmentInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulated memory device is made below the test's root, which as a member exists
        // before SetUp() runs. It must be there before the input is built, because the constructor
        // maps the ring.
        ASSERT_TRUE(MemDevice::CreateSim());
        writer = std::make_unique<Writer>(mem.Model());
        input = std::make_unique<In>(mem);
        input->SubscribeFragment(onFragment);
        input->SubscribeSetSendDoneFlag(onSetFlag);
    }
    void TearDown() override
    {
        // Most tests leave the reader started, so the functors are detached and the input is
        // destroyed while the writer model and the register model still exist.
        input->UnsubscribeFragment(onFragment);
        input->UnsubscribeSetSendDoneFlag(onSetFlag);
        if (queried)
            input->UnsubscribeGetSendDoneFlag(onGetFlag);
        input.reset();
        writer.reset();
    }
    // The flag query answers the test's flag.
    void QueryFlag()
    {
        input->SubscribeGetSendDoneFlag(onGetFlag);
        // Remembered so that TearDown() detaches only a query that was attached; one test runs
        // without it on purpose.
        queried = true;
    }
    std::vector<Bytes> Fragments()
    {
        std::lock_guard<std::mutex> g(lock);
        return fragments;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return fragments.size();
    }
    // Waits until the reader (with QueryFlag) asks for the flag again: it is
    // done with the frame it handed on last, the dump included.
    void NextPass()
    {
        // The count is taken first and must then grow. A query made before the call therefore does
        // not satisfy the wait.
        const size_t asked = flagQueries.load();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return flagQueries.load() > asked; }));
    }
    // Lets the reader hand on every frame at once.
    void FlagAlwaysTrue() { keepFlag = true; }

    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    std::unique_ptr<Writer> writer;
    std::unique_ptr<In> input;
    std::mutex lock;
    std::vector<Bytes> fragments;
    // Starts true, so the first frame of a test passes without anyone setting the flag.
    std::atomic<bool> flag{true};
    std::atomic<bool> keepFlag{false};
    bool queried = false;
    In::FragmentFunctor onFragment{[this](const Dlv::Fragment& f) {
        std::lock_guard<std::mutex> g(lock);
        fragments.emplace_back(f.GetData().begin(), f.GetData().end());
        EXPECT_FALSE(f.GetPts().IsValid());
    }};
    std::atomic<size_t> flagQueries{0};
    In::GetFlagFunctor onGetFlag{[this]() {
        ++flagQueries;
        return flag.load();
    }};
    // With keepFlag on, the reader's own clearing stores true, so nothing holds the next frame.
    // Switching keepFlag on does not raise a flag that is already false; that takes a separate
    // store.
    In::SetFlagFunctor onSetFlag{[this](const bool& v) { flag = v || keepFlag; }};
};

TEST_F(FragmentInput, StartResetsTheRingAndHeaderRegistersInOrderRepeatsWarn)
{
    TestSupport::LogCapture log("qrl.AudioFragmentInput");
    mem.ClearLog();
    input->Start();
    // Register 0x99230 gets 0 before the other ring registers are touched and 1 only after they
    // are set, so the order is compared as well as the values.
    const Writes expected = {{0x99230, 0}, {0x99240, 0}, {0x99124, 8},
        {0x99120, 0x79D00000}, {0x99238, 4096}, {0x99234, 512}, {0x99230, 1}, {0x91E90, 0}, {0x91E94, 0},
        {0x91E98, 1}, {0x91E9C, 0}, {0x91EA0, 3}, {0x91EA4, 2}};
    const auto writes = mem.Writes();
    // The running reader may add writes of its own, so only the first ones are compared. The size
    // is asserted before the iterator arithmetic, which would otherwise run past the end of a
    // short log.
    ASSERT_GE(writes.size(), expected.size());
    const Writes first(writes.begin(), writes.begin() + expected.size());
    EXPECT_EQ(first, expected);
    mem.ClearLog();
    // A second start must leave a running ring alone: it logs the warning and writes no register.
    input->Start();
    EXPECT_EQ(log.Count("It has started"), 1u);
    EXPECT_TRUE(mem.Writes().empty());
    const auto before = std::chrono::steady_clock::now();
    input->Stop();
    // MAX_DRAIN_WAIT_MS is the bound for a reader that gives no answer. Stopping an idle one has
    // to finish sooner, and without the message about a missing acknowledgement.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(In::MAX_DRAIN_WAIT_MS));
    EXPECT_FALSE(log.Contains("did not acknowledge"));
    input->Stop();
    EXPECT_EQ(log.Count("It has stoped"), 1u);
}

// Each block is written over as soon as it is released: the frames come
// whole all the same.
TEST_F(FragmentInput, FramesJoinedAndCutToTheirAdtsLength)
{
    QueryFlag();
    // Shared by both WriteBlock() and Write() cases. A block carries 504 payload bytes, so 1195
    // bytes need three blocks (504 + 504 + 187) and 2100 need five (four full ones and 84).
    FlagAlwaysTrue();
    writer->WriteOverReleasedBlocks();
    input->Start();
    struct Case {
        const char* what;
        size_t length;
        unsigned onlyPosition; // for one block: 0 or 3
        size_t blocks;
    } cases[] = {
        {"one block, position 0", 341, 0, 1},
        {"one block, position 3", 341, 3, 1},
        {"three blocks", 1195, 0, 3},
        {"longer than 2047 bytes", 2100, 0, 5},
    };
    size_t expectedCount = 0;
    for (const Case& c : cases) {
        // The first two cases have the same length, so the mark is what tells their frames apart.
        // Without it a repeated old frame would pass as the new one.
        const Bytes f = Frame(c.length, static_cast<uint8_t>(expectedCount));
        const uint64_t blocksBefore = writer->BlocksWritten();
        // Write() picks the block positions itself. A lone block at position 3 has to be placed by
        // hand, and it must close a frame just as one at position 0 does.
        if (c.blocks == 1)
            ASSERT_TRUE(writer->WriteBlock(c.onlyPosition, f));
        else
            ASSERT_TRUE(writer->Write(f));
        EXPECT_EQ(writer->BlocksWritten() - blocksBefore, c.blocks) << c.what;
        ++expectedCount;
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == expectedCount; })) << c.what;
        EXPECT_EQ(Fragments().back(), f) << c.what;
    }
    // Every block was released.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return writer->Waiting() == 0; }));
}

TEST_F(FragmentInput, DamagedFramesNeverReachBeyondTheCollectedBytes)
{
    TestSupport::LogCapture log("qrl.AudioFragmentInput");
    QueryFlag();
    FlagAlwaysTrue();
    input->Start();
    // A header claiming 3000 bytes in a one-block frame: the block's payload.
    ASSERT_TRUE(writer->Write(Frame(341, 1, 3000)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 1; }));
    // The claimed 3000 bytes are limited to what was collected, one block of 504. The fragment is
    // thus longer than the 341-byte frame but holds no byte from outside the block.
    EXPECT_EQ(Fragments()[0].size(), 504u);
    // No ADTS header: an empty fragment.
    Bytes junk(100, 0x55);
    ASSERT_TRUE(writer->Write(junk));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 2; }));
    EXPECT_TRUE(Fragments()[1].empty());
    // 17 blocks without a last one are dropped; the next frame comes alone.
    for (int i = 0; i < 17; ++i) {
        // Position 1 opens a frame and position 2 continues it. As position 3 is not sent, the
        // reader goes on collecting until its limit is passed.
        ASSERT_TRUE(writer->WriteBlock(i == 0 ? 1 : 2, Bytes(504, 0x11)));
        // Each block is taken before the next is written. Seventeen waiting at once would be
        // dropped by the backlog rule for more than ten blocks, and the limit on an unfinished
        // frame would not be reached.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return writer->Waiting() == 0; }));
    }
    // Logged once the 17th block is taken and released.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Count("without its last block") > 0; }));
    const Bytes f = Frame(400, 9);
    ASSERT_TRUE(writer->Write(f));
    // A count of exactly 3 also shows that the 17 dropped blocks gave no fragment, not even an
    // empty one.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 3; }));
    EXPECT_EQ(Fragments()[2], f);
    EXPECT_EQ(log.Count("without its last block"), 1u);
}

TEST_F(FragmentInput, ContinuityBreakLoggedOnceFrameStillDelivered)
{
    // In the first case the blocks carry 4, 5, 6 and then 8, because one value is skipped before
    // the last; the error names 8 and 6. In the second they carry 62, 63, 0 and 1, which is no
    // break since the counter has six bits.
    const struct {
        const char* what;
        unsigned first;              // the counter of the first block
        std::vector<unsigned> skips; // values skipped before each next block
        std::vector<std::string> errors;
    } cases[] = {
        {"a value skipped", 4, {0, 0, 1}, {"aac sliced cc err: cur_slice_cc=8, last_slice_cc=6"}},
        {"63 is followed by 0", 62, {0, 0, 0}, {}},
    };
    QueryFlag();
    FlagAlwaysTrue();
    input->Start();
    uint8_t mark = 0;
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Jumping to the case's first value can be a break in itself. That frame is delivered
        // before the log capture begins, so only the breaks listed in the case are counted.
        writer->SetCounter(c.first);
        ASSERT_TRUE(writer->Write(Frame(100, mark++)));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == delivered + 1; }));
        ++delivered;
        TestSupport::LogCapture log("qrl.AudioFragmentInput");
        for (unsigned skip : c.skips) {
            writer->SkipCounter(skip);
            ASSERT_TRUE(writer->Write(Frame(100, mark++)));
        }
        delivered += c.skips.size();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == delivered; }));
        // The total is compared first, so a break logged again for a later frame would show even
        // if the expected text were found.
        EXPECT_EQ(log.Count("aac sliced cc err"), c.errors.size());
        for (const auto& e : c.errors)
            EXPECT_EQ(log.Count(e), 1u) << e;
        EXPECT_EQ(Fragments().back(), Frame(100, uint8_t(mark - 1))) << "delivered all the same";
    }
}

TEST_F(FragmentInput, ReadsAcrossTheRingsEndInOrder)
{
    QueryFlag();
    input->Start();
    flag = false;
    // Hand on nothing until all blocks are there.
    writer->SetIndices(4090, 4090);
    for (uint8_t k = 0; k < 9; ++k)
        ASSERT_TRUE(writer->Write(Frame(200, k)));
    // Nine one-block frames from index 4090 end at 4099, which is 3 in a ring of 4096. Nine also
    // stays within the ten blocks that are kept as a backlog.
    EXPECT_EQ(mem.Model().Peek(In::RBUF_WRITE_INDEX_REG), 3u);
    // This goes before the flag is raised. In the other order the reader could pass one frame and
    // clear the flag in between, and the rest would wait for time-outs.
    FlagAlwaysTrue();
    flag = true;
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 9; }));
    const auto got = Fragments();
    for (uint8_t k = 0; k < 9; ++k)
        EXPECT_EQ(got[k], Frame(200, k)) << int(k);
    // Checked without a wait, so the last block has to be released before its frame is handed on.
    EXPECT_EQ(mem.Model().Peek(In::RBUF_READ_INDEX_REG), 3u);
}

TEST_F(FragmentInput, EachFrameWaitsForTheSendDoneFlag)
{
    QueryFlag();
    input->Start();
    for (uint8_t k = 0; k < 3; ++k)
        ASSERT_TRUE(writer->Write(Frame(300, k)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 1; }));
    // The first frame used up the initial true: the reader stored false, and keepFlag is off here,
    // so the second frame is held until the test sets the flag.
    EXPECT_FALSE(flag);
    // The output sets the flag after the frame's PCM: the next one passes.
    flag = true;
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 2; }));
    flag = true;
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 3; }));
}

TEST_F(FragmentInput, AFlagSetWhileTheFrameIsHandedOnLetsTheNextOnePass)
{
    TestSupport::LogCapture log("qrl.AudioFragmentInput", true);
    QueryFlag();
    // An output that writes the frame's PCM before the hand-over returns: the
    // reader cleared the flag before, so the next frame need not wait.
    In::FragmentFunctor played{[this](const Dlv::Fragment&) { flag = true; }};
    // Attached beside the fixture's functor, so frames are both counted and answered at once.
    input->SubscribeFragment(played);
    input->Start();
    for (uint8_t k = 0; k < 5; ++k)
        ASSERT_TRUE(writer->Write(Frame(300, k)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 5; }));
    // The frames would arrive through time-outs too, only later. The missing time-out message is
    // what proves that no set flag was lost.
    EXPECT_EQ(log.Count("aac received timeout"), 0u) << "a frame waited for a flag already set";
    // The reader is stopped before the local functor is detached and goes out of scope, so no
    // hand-over can still be calling it.
    input->Stop();
    input->UnsubscribeFragment(played);
}

TEST_F(FragmentInput, WithoutAFlagQueryEach150thPassForcesTheFlag)
{
    TestSupport::LogCapture log("qrl.AudioFragmentInput", true);
    input->Start();
    for (uint8_t k = 0; k < 2; ++k)
        ASSERT_TRUE(writer->Write(Frame(300, k)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 2; }));
    // Nothing answers the query here, so each of the two frames needs a time-out of its own. More
    // may follow while the reader keeps running, hence at least two.
    EXPECT_GE(log.Count("aac received timeout=150ms"), 2u);
    EXPECT_EQ(Fragments()[1], Frame(300, 1));
}

TEST_F(FragmentInput, BacklogAboveTenBlocksIsDroppedTenIsKept)
{
    QueryFlag();
    input->Start();
    // With the flag down the blocks stay in the ring, so the water line reflects the backlog and
    // not the speed of the reader.
    flag = false;
    struct Case {
        unsigned blocks;
        bool dropped;
    } cases[] = {{10, false}, {11, true}};
    for (const Case& c : cases) {
        // Equal indices make the ring empty, which discards what the ten-block case left behind. A
        // 100-byte frame takes one block, so the number of frames is the water line.
        writer->SetIndices(0, 0);
        mem.ClearLog();
        for (unsigned k = 0; k < c.blocks; ++k)
            ASSERT_TRUE(writer->Write(Frame(100, 0)));
        // Several passes see the water line.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return mem.Model().ReadCount(In::RBUF_WATER_LINE_REG) >= 5; }));
        if (c.dropped) {
            EXPECT_TRUE(TestSupport::WaitFor([&] { return writer->Waiting() == 0; }));
            EXPECT_EQ(Count(), 0u);
        } else {
            // At most the one frame the flag's time-out lets through.
            EXPECT_GE(writer->Waiting(), 9u);
        }
    }
}

TEST_F(FragmentInput, FullOutputFifoHoldsTheReader)
{
    QueryFlag();
    FlagAlwaysTrue();
    input->Start();
    // The send-done flag is kept true, which leaves the fill level as the only thing that can hold
    // the frame. The limit itself already holds it; one below lets it pass.
    mem.Model().Preset(In::OUTPUT_FIFO_LEVEL_REG, In::UPPER_LIMIT_SIZE);
    mem.ClearLog();
    ASSERT_TRUE(writer->Write(Frame(300, 1)));
    // Several reads of the level show that the reader has looked and declined. A count of 0
    // straight after the write would prove nothing.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return mem.Model().ReadCount(In::OUTPUT_FIFO_LEVEL_REG) >= 3; }));
    EXPECT_EQ(Count(), 0u);
    mem.Model().Preset(In::OUTPUT_FIFO_LEVEL_REG, In::UPPER_LIMIT_SIZE - 1);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 1; }));
}

TEST_F(FragmentInput, FramesDumpedWhileTheSwitchExistsUpToTheCap)
{
    QueryFlag();
    FlagAlwaysTrue();
    input->Start();
    ASSERT_TRUE(writer->Write(Frame(100, 1)));
    // A frame is handed on before it is dumped.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 1; }));
    NextPass();
    EXPECT_FALSE(root.Exists("/dev/shm/audio_record_input.aac"));
    // The existence of this file is the switch; its content is empty. The dump then holds only the
    // second frame, as the first came before the switch.
    root.Write("/dev/shm/audio_record_input", "");
    ASSERT_TRUE(writer->Write(Frame(100, 2)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 2; }));
    NextPass();
    const Bytes f = Frame(100, 2);
    EXPECT_EQ(root.Read("/dev/shm/audio_record_input.aac"), std::string(f.begin(), f.end()));
    // Grows the file to one byte above the cap instead of writing that much audio. The third frame
    // is still delivered, but the size must stay as it is.
    ASSERT_EQ(::truncate(root.Host("/dev/shm/audio_record_input.aac").c_str(), In::DUMP_MAX_BYTES + 1), 0);
    ASSERT_TRUE(writer->Write(Frame(100, 3)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Count() == 3; }));
    NextPass();
    EXPECT_EQ(root.Read("/dev/shm/audio_record_input.aac").size(), In::DUMP_MAX_BYTES + 1);
}

// Stands outside the fixture, whose SetUp() would create the memory device. The failed mapping is
// logged by the constructor, so the capture is made before the input, and ReadBlock() is called
// directly without a started reader.
TEST(FragmentInputUnmapped, NothingIsRead)
{
    TestSupport::TempRoot root; // no simulated "/dev/mem"
    TestSupport::RegisterModel mem;
    TestSupport::LogCapture log("qrl.AudioFragmentInput");
    In input(mem);
    EXPECT_TRUE(log.Contains("cannot map the compressed-audio ring"));
    EXPECT_FALSE(input.ReadBlock(0));
}

} // namespace
