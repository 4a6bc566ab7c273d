// The ADTS ring writer on the register model, with the FPGA's ring reader
// model joining the slices it reads back into packets.

#include "RegisterModel.h"
#include "LogCapture.h"
#include "TempRoot.h"
#include "audio/AudioFragmentOutput.h"
#include "hal/MemDevice.h"
#include "simboard/AudioRingReaderModel.h"
#include "simboard/PhysicalMemory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using Codec = Dlv::AudioCodecInfo_t;
using Out = AudioFragmentOutput;
using Head = SimBoard::AudioRingReaderModel::Head;

Dlv::AudioAccessUnit Unit(size_t size, uint32_t rate = 48000, Codec::Codec_e codec = Codec::CODEC_AAC)
{
    // The bytes follow i * 7 + 3, so the first one is 3; the slot test looks for it right behind
    // the ADTS header.
    ZQ::CSlice<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    Codec info;
    info.codec = codec;
    info.sampleRate = rate;
    return Dlv::AudioAccessUnit(Dlv::AccessUnit(data, Dlv::Pcr(0), Dlv::Pcr(0)), info);
}

// The output writes slots into the simulated memory and moves the write offset in a register. The
// reader model follows that offset, checks the slice heads and joins the payload into "/ring.aac"
// below the root. The test looks at the same slots through a mapping of its own.
class FragmentOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MemDevice::CreateSim());
        // The reader model is attached before the output exists, so it sees the register writes
        // from the first one on.
        reader = std::make_unique<SimBoard::AudioRingReaderModel>(mem.Model(), "/ring.aac");
        output = std::make_unique<Out>(mem);
        ring = std::make_unique<SimBoard::PhysicalMemory>(Out::RBUF_DDR_BASE, Out::RBUF_DDR_SIZE);
        ASSERT_TRUE(ring->IsMapped());
    }
    void TearDown() override
    {
        output.reset();
        reader.reset();
    }
    // The offset is in bytes, as in the write position register: the second slot is 512, not 1.
    const uint8_t* Slot(uint32_t offset) const { return ring->At(Out::RBUF_DDR_BASE + offset, Out::RBUF_BLK_SIZE); }
    std::vector<unsigned> Positions() const
    {
        std::vector<unsigned> p;
        // Position and slice index are packed into one number so that a whole sequence compares as
        // a list; a last slice with index 1 becomes 0x301.
        for (const Head& h : reader->Heads())
            p.push_back(h.position << 8 | h.index);
        return p;
    }

    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    std::unique_ptr<SimBoard::AudioRingReaderModel> reader;
    std::unique_ptr<Out> output;
    std::unique_ptr<SimBoard::PhysicalMemory> ring;
};

TEST_F(FragmentOutput, StartResetsTheRingInTheFpgasOrder)
{
    mem.ClearLog();
    EXPECT_TRUE(output->Start());
    // Register 0x99050 gets 0 first and 1 last, with the base, slot size, ring size and offset set
    // in between.
    const std::vector<std::pair<unsigned, unsigned>> expected = {{0x99050, 0}, {0x99044, 8}, {0x99040, 0x79D00000},
        {0x9904C, 512}, {0x99054, 0x200000}, {0x99058, 0}, {0x99050, 1}};
    EXPECT_EQ(mem.Writes(), expected);
    // Stopping writes nothing; a stopped writer ignores units.
    mem.ClearLog();
    output->Stop();
    output->ReceiveAccessUnit(Unit(100));
    EXPECT_TRUE(mem.Writes().empty());
}

TEST_F(FragmentOutput, OneSliceUnitHasTheAdtsHeaderAndAZeroedHead)
{
    // Stale bytes where the head goes: the head is written whole.
    std::fill(ring->At(Out::RBUF_DDR_BASE, 8), ring->At(Out::RBUF_DDR_BASE, 8) + 8, 0xAB);
    // Both units fit into one slot each, so slot 0 holds the first and slot 512 the second.
    output->Start();
    output->ReceiveAccessUnit(Unit(341));
    const uint8_t* slot = Slot(0);
    EXPECT_EQ(slot[0], 0x20);
    EXPECT_EQ(slot[1], 0);
    // The start value is not prescribed; only the step to the next slice is checked below.
    const uint8_t counter = slot[2];
    for (int i = 3; i < 8; ++i)
        EXPECT_EQ(slot[i], 0) << i;
    const std::vector<uint8_t> header(slot + 8, slot + 15);
    // The packet has 341 + 7 = 348 bytes: 348 / 8 gives 43 (0x2B), and the remainder 4 in the top
    // three bits gives 0x9F. In 0x0C the rate index 3 for 48000 Hz sits above two bits.
    EXPECT_EQ(header, (std::vector<uint8_t>{0xFF, 0xF1, 0x0C, 0x80, 0x2B, 0x9F, 0xFC}));
    EXPECT_EQ(slot[15], 3); // the unit's first byte
    // The register holds the offset behind the finished slot, which is where the next one will go.
    EXPECT_EQ(mem.WritesTo(Out::RBUF_WR_POS_REG).back(), 512u);
    EXPECT_EQ(reader->Packets(), 1u);
    EXPECT_TRUE(reader->Errors().empty());
    // The next slice counts on.
    output->ReceiveAccessUnit(Unit(10));
    EXPECT_EQ(Slot(512)[2], uint8_t(counter + 1));
    // The stream contains the packets without their slot heads: 341 + 7 and 10 + 7 bytes.
    EXPECT_EQ(root.Read("/ring.aac").size(), 348u + 17u);
}

TEST_F(FragmentOutput, PacketsAreCutInto504ByteSlicesByPosition)
{
    // Encoded as Positions() does it, with the slice index in the low byte. The index starts at 0
    // again for each packet.
    constexpr unsigned ONLY = 0, FIRST = 1 << 8, MIDDLE = 2 << 8, LAST = 3 << 8;
    struct Case {
        size_t unit; // the packet is 7 bytes longer
        std::vector<unsigned> slices;
    } cases[] = {
        {497, {ONLY}},                                                  // 504 + 8 = one slot
        {498, {FIRST, LAST | 1}},                                       // 505
        {1000, {FIRST, LAST | 1}},                                      // 1007
        {1001, {FIRST, MIDDLE | 1, LAST | 2}},                          // 1008: a last slice without payload
        {2500, {FIRST, MIDDLE | 1, MIDDLE | 2, MIDDLE | 3, LAST | 4}},  // 2507
    };
    output->Start();
    size_t bytes = 0;
    std::vector<unsigned> expected;
    for (const Case& c : cases) {
        // An exact multiple is treated in two ways: 504 bytes stay a single slice, while 1008
        // bytes fill two slices and still get a third, empty one that closes the packet.
        output->ReceiveAccessUnit(Unit(c.unit));
        bytes += c.unit + 7;
        expected.insert(expected.end(), c.slices.begin(), c.slices.end());
    }
    EXPECT_EQ(Positions(), expected);
    // Bit 5 in every head: 001, 011, 101, 111 in bits 7-5.
    for (const Head& h : reader->Heads())
        EXPECT_EQ(h.byte0, (h.position << 6) | 0x20);
    EXPECT_TRUE(reader->Errors().empty()) << reader->Errors().front();
    EXPECT_EQ(reader->Packets(), 5u);
    EXPECT_EQ(root.Read("/ring.aac").size(), bytes);
    // One write comes from the reset in Start(), the others from the 13 slices. The offset is thus
    // published slice by slice and not once per packet.
    EXPECT_EQ(mem.WritesTo(Out::RBUF_WR_POS_REG).size(), 1 + expected.size());
}

TEST_F(FragmentOutput, TheRingWrapsAfter4096SlotsAndTheCounterNeverRestarts)
{
    output->Start();
    // Each 27-byte packet takes one slot, so 300 units carry the eight-bit counter past 255 before
    // the stop.
    for (int i = 0; i < 300; ++i)
        output->ReceiveAccessUnit(Unit(20));
    // Stop and start: the offset restarts, the counter goes on (and wrapped).
    output->Stop();
    output->Start();
    for (int i = 0; i < 4096; ++i)
        output->ReceiveAccessUnit(Unit(20));
    const std::vector<unsigned> offsets = mem.WritesTo(Out::RBUF_WR_POS_REG);
    // ..., reset, 512, 1024, ...: the 4096th slot went to 0x1FFE00.
    ASSERT_GE(offsets.size(), 4097u);
    // The last 4097 entries are the reset and one offset per slot. The 4095th slot leaves
    // 0x1FFE00, the start of the final slot; filling that one reaches 0x200000, the ring's size,
    // which is written as 0.
    EXPECT_EQ(offsets[offsets.size() - 4097], 0u);
    EXPECT_EQ(offsets[offsets.size() - 2], 0x1FFE00u);
    EXPECT_EQ(offsets.back(), 0u);
    output->ReceiveAccessUnit(Unit(20));
    EXPECT_EQ(mem.WritesTo(Out::RBUF_WR_POS_REG).back(), 512u);
    // The reader found every counter one above the last, across the stop.
    EXPECT_TRUE(reader->Errors().empty()) << reader->Errors().front();
    // 300 before the stop, 4096 after it and one more behind the wrap.
    EXPECT_EQ(reader->Packets(), 4397u);
}

TEST_F(FragmentOutput, AdtsRateIndexes)
{
    // Rates the function does not list, 0 among them, get index 3, the same as 48000.
    const std::pair<unsigned, unsigned> cases[] = {{96000, 0}, {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4},
        {32000, 5}, {24000, 6}, {22050, 7}, {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {7350, 3},
        {12345, 3}, {0, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(Out::GetTranslateAdtsAudioSampleRate(c.first), c.second) << c.first;
        // Building a packet touches no ring, so the output need not be started.
        const ZQ::CSlice<unsigned char> packet = output->ConstructAudioPacket(Unit(10, c.first));
        ASSERT_EQ(packet.Length(), 17u);
        // The two bits above the index are zero in these headers, so the shift alone yields it:
        // 44100 gives 4 << 2, which is 0x10.
        EXPECT_EQ(packet[2] >> 2, c.second) << c.first;
    }
}

TEST_F(FragmentOutput, OtherCodecsTakeAHeadOnlySlot)
{
    TestSupport::LogCapture log("qrl.AudioFragmentOutput");
    output->Start();
    // Code 13 lies beyond the range that is logged, yet it takes a slot like the others. The
    // message and the empty slot are therefore checked separately.
    const unsigned codes[] = {0, 5, 8, 10, 12, 13};
    for (unsigned code : codes)
        output->ReceiveAccessUnit(Unit(100, 48000, static_cast<Codec::Codec_e>(code)));
    for (unsigned code : codes)
        EXPECT_EQ(log.Count("The codec(" + std::to_string(code) + ") is unsupported"), code <= 12 ? 1u : 0u) << code;
    EXPECT_EQ(reader->Slots(), 6u);
    // The slot is used up although there is no payload; the reader counts it as an empty packet
    // and not as an error-free normal one.
    EXPECT_EQ(reader->EmptyPackets(), 6u);
    EXPECT_EQ(reader->Packets(), 0u);
    // Codes 1 to 4 are all packed as ADTS, giving 7 + 10 bytes.
    for (unsigned i = 1; i <= 4; ++i) {
        const Dlv::AudioAccessUnit unit = Unit(10, 48000, static_cast<Codec::Codec_e>(i));
        EXPECT_EQ(output->ConstructAudioPacket(unit).Length(), 17u) << i;
    }
}

TEST_F(FragmentOutput, DumpByCodecWhileTheSwitchExistsUpTo10MiB)
{
    output->Start();
    output->ReceiveAccessUnit(Unit(93));
    EXPECT_FALSE(root.Exists("/dev/shm/audio_record_output.aac"));
    root.Write("/dev/shm/audio_record_output", "");
    output->ReceiveAccessUnit(Unit(93));
    // 93 bytes and the 7-byte header make 100, so the sizes below count packets. The unit sent
    // before the switch existed is not in the file.
    EXPECT_EQ(root.Read("/dev/shm/audio_record_output.aac").size(), 100u);
    output->ReceiveAccessUnit(Unit(93));
    EXPECT_EQ(root.Read("/dev/shm/audio_record_output.aac").size(), 200u);

    // The file name by codec; packets of other codecs are empty and dump
    // nothing, so the names are the dump's own rule.
    const ZQ::CSlice<unsigned char> bytes = ZQ::CSlice<unsigned char>::Copy(
        reinterpret_cast<const unsigned char*>("abcd"), 4);
    const std::pair<unsigned, const char*> names[] = {{0, ".ac3"}, {8, ".ac3"}, {10, ".ac3"}, {5, ".mp2"},
        {2, ".aac"}, {12, ".aac"}};
    // Two codecs share ".aac", and that file already holds 200 bytes. Deleting the file in each
    // round makes "abcd" the whole content, so an append to older data would show.
    for (const auto& n : names) {
        root.Write(std::string("/dev/shm/audio_record_output") + n.second, "");
        // An existing file keeps the held one; a deleted one starts anew.
        std::remove(root.Host(std::string("/dev/shm/audio_record_output") + n.second).c_str());
        // Called directly because a unit of an unsupported codec would bring no bytes this far.
        // The switch file made above is still in place.
        output->WriteAudioFile(static_cast<Codec::Codec_e>(n.first), bytes);
        EXPECT_EQ(root.Read(std::string("/dev/shm/audio_record_output") + n.second), "abcd") << n.first;
    }

    // A dump file above 10 MiB takes nothing more.
    std::remove(root.Host("/dev/shm/audio_record_output.aac").c_str());
    // Makes a fresh file that the output holds open; it is then stretched to exactly 10 MiB from
    // outside.
    output->ReceiveAccessUnit(Unit(93));
    ASSERT_EQ(::truncate(root.Host("/dev/shm/audio_record_output.aac").c_str(), 10485760), 0);
    output->ReceiveAccessUnit(Unit(93));
    // The limit is checked against the size before the write: a file of exactly 10485760 bytes
    // still takes one packet of 100, and the next one is refused.
    const uint64_t atLimit = 10485760 + 100;
    EXPECT_EQ(std::filesystem::file_size(root.Host("/dev/shm/audio_record_output.aac")), atLimit);
    output->ReceiveAccessUnit(Unit(93));
    EXPECT_EQ(std::filesystem::file_size(root.Host("/dev/shm/audio_record_output.aac")), atLimit);
    // Without the switch nothing is dumped.
    std::remove(root.Host("/dev/shm/audio_record_output").c_str());
    // The dump goes too, so that a file found afterwards could only come from the last unit.
    std::remove(root.Host("/dev/shm/audio_record_output.aac").c_str());
    output->ReceiveAccessUnit(Unit(93));
    EXPECT_FALSE(root.Exists("/dev/shm/audio_record_output.aac"));
}

} // namespace

namespace {

// The fixture is not used because its SetUp() creates the memory device this case must lack.
TEST(FragmentOutputUnmapped, WritesNoSlotAndNoOffset)
{
    // No simulated memory device below this root: the ring is not mapped.
    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    TestSupport::LogCapture log("qrl.AudioFragmentOutput");
    Out output(mem);
    EXPECT_TRUE(log.Contains("cannot map the compressed-audio ring"));
    output.Start();
    // Clears what Start() may have written, so that only the units are judged.
    mem.ClearLog();
    output.ReceiveAccessUnit(Unit(341));
    // 2007 bytes would take four slices, after a unit that would take one, so both ways of cutting
    // are tried. The offset must stay put, since moving it would announce slots that were not
    // filled.
    output.ReceiveAccessUnit(Unit(2000));
    EXPECT_TRUE(mem.Writes().empty());
}

} // namespace
