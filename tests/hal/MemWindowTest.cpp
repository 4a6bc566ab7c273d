// The simulated "/dev/mem", MemAdapter windows, the FPGA window and the
// register hooks of the C drivers.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemAdapter.h"
#include "hal/MemDevice.h"
#include "hal/XilIo.h"
#include "sys/Backend.h"
#include "sys/Root.h"
#include "zq/File.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

constexpr unsigned MAC_BLOCK = 0xff0b0000; // an Ethernet MAC register block
constexpr unsigned PAGE = 0x1000;

// The 32-bit value stored in the simulated device at a physical address.
uint32_t DeviceWord(const TestSupport::TempRoot& root, uint64_t physical)
{
    // The value is read through the file and not through a mapping, which shows that a register
    // write really reached the device. If the file cannot be opened, v stays 0.
    std::ifstream in(root.Host("/dev/mem"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(physical));
    uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
}

TEST(MemDevice, SimulatedDeviceIsASparseFileCoveringEveryWindow)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    struct stat st {};
    ASSERT_EQ(stat(root.Host("/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The window mapped below ends at exactly 0x87e000000 + 0x2000000 = 0x880000000, so this bound
    // asks for at least 32 MiB beyond it.
    EXPECT_GE(static_cast<uint64_t>(st.st_size), 0x880000000ull + (32ull << 20));
    // st_blocks counts units of 512 bytes. More than 34 GiB of apparent size may therefore take up
    // less than 1 MiB on disk.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20) << "the file must stay sparse";

    // The highest DDR window (preview frame buffer, 32 MiB at 0x87e000000)
    // maps and keeps what is written at its last word.
    ZQ::CFile file;
    ASSERT_TRUE(MemDevice::Open(file));
    ZQ::CMappedMem map;
    auto* p = static_cast<uint32_t*>(map.MapFile(file, 32u << 20, 0x87e000000ull));
    ASSERT_NE(p, nullptr);
    // The index counts 32-bit words: 33554432 / 4 - 1 = 8388607, which is byte offset 0x1fffffc
    // and device address 0x87ffffffc.
    p[(32u << 20) / 4 - 1] = 0xa5a5a5a5;
    map.Unmap();
    EXPECT_EQ(DeviceWord(root, 0x87e000000ull + (32u << 20) - 4), 0xa5a5a5a5u);

    // Creating it again keeps its content.
    ASSERT_TRUE(MemDevice::CreateSim());
    EXPECT_EQ(DeviceWord(root, 0x87e000000ull + (32u << 20) - 4), 0xa5a5a5a5u);
}

TEST(MemDevice, TheHostsDeviceIsNeverOpenedOffTheBoard)
{
    TestSupport::LogCapture log("quorlin.memdevice");
    ZQ::CFile file;

    // No system root: the path would be the machine's own device.
    Sys::Root::Set("");
    EXPECT_FALSE(MemDevice::CreateSim());
    EXPECT_FALSE(MemDevice::Open(file));
    EXPECT_FALSE(file.IsOpen());

    // A root whose dev/mem is a device node (through a link) is refused too.
    TestSupport::TempRoot root;
    // Writing a file creates the dev directory, without which the link could not be made.
    root.Write("/dev/.keep", "");
    ASSERT_EQ(symlink("/dev/zero", root.Host("/dev/mem").c_str()), 0);
    EXPECT_FALSE(MemDevice::Open(file));
    EXPECT_FALSE(file.IsOpen());
    // One refusal comes from the empty root and one from the linked device node, hence at least
    // two.
    EXPECT_GE(log.Count("never maps the host's memory"), 2u);

    // The board back end does not make simulated devices.
    Sys::SetBackend(Sys::Backend::Board);
    // The result is kept in a variable so that the simulated back end is restored before the
    // check, and later tests do not run on the board back end.
    const bool made = MemDevice::CreateSim();
    Sys::SetBackend(Sys::Backend::Sim);
    EXPECT_FALSE(made);
}

TEST(MemAdapter, MapsThePhysicalWindowOfTheDevice)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    // Two adapters over the same block show that the registers live in the shared device and not
    // in a private copy of each adapter.
    MemAdapter a(MAC_BLOCK, PAGE);
    MemAdapter b(MAC_BLOCK, PAGE);
    ASSERT_TRUE(a.IsValid());
    EXPECT_EQ(a.GetSize(), PAGE);

    a.Write(0x10, 0xcafef00d);
    EXPECT_EQ(b.Read(0x10), 0xcafef00du) << "mappings of one window share their registers";
    EXPECT_EQ(DeviceWord(root, MAC_BLOCK + 0x10), 0xcafef00du) << "offset 0x10 is physical base + 0x10";

    // The physical calls subtract the window's base, so this address is offset 0xffc, the last
    // register of the page.
    a.WritePhysicalAddr(MAC_BLOCK + 0xffc, 7);
    EXPECT_EQ(a.Read(0xffc), 7u);
    EXPECT_EQ(a.ReadPhysicalAddr(MAC_BLOCK + 0x10), 0xcafef00du);
}

TEST(MemAdapter, OffsetsOutsideTheWindowOrUnalignedAreRefused)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    MemAdapter mem(MAC_BLOCK, PAGE);
    ASSERT_TRUE(mem.IsValid());
    // The first and last registers get known values, so a refused access that wrapped or was
    // rounded into the window would show up in the checks after the loop.
    mem.Write(0xffc, 0x11111111);
    mem.Write(0, 0x22222222);

    TestSupport::LogCapture log("quorlin.memadapter");
    // PAGE is the first offset past the end, 0xffe is unaligned and would cross the end, and 2 is
    // merely unaligned. 0xfffffffc is aligned, but adding 4 in 32 bits wraps to 0, so a bounds
    // check written as offset + 4 <= size would let it through.
    const unsigned refused[] = {PAGE, 0xffe, 2, 0x1001, 0xfffffffc, 0xffffffff};
    for (unsigned offset : refused) {
        log.Clear();
        mem.Write(offset, 0xdeadbeef);
        EXPECT_EQ(mem.Read(offset), 0u) << std::hex << offset;
        // One refusal is logged for the write and one for the read.
        EXPECT_EQ(log.Count("refused"), 2u) << std::hex << offset;
    }
    EXPECT_EQ(mem.Read(0xffc), 0x11111111u);
    EXPECT_EQ(mem.Read(0), 0x22222222u);
    EXPECT_EQ(DeviceWord(root, MAC_BLOCK + PAGE), 0u) << "nothing reaches the next page";

    // Physical addresses outside the window are refused the same way.
    log.Clear();
    // This address lies below the base. Subtracting the base in 32-bit arithmetic gives
    // 0xfffffffc, one of the offsets refused above.
    mem.WritePhysicalAddr(MAC_BLOCK - 4, 1);
    EXPECT_EQ(mem.ReadPhysicalAddr(MAC_BLOCK + PAGE), 0u);
    EXPECT_EQ(log.Count("refused"), 2u);
    EXPECT_EQ(DeviceWord(root, MAC_BLOCK - 4), 0u);
}

TEST(MemAdapter, AWindowThatCannotBeMappedReadsZero)
{
    TestSupport::TempRoot root; // no simulated device
    MemAdapter mem(MAC_BLOCK, PAGE);
    EXPECT_FALSE(mem.IsValid());
    // The write has to be dropped without touching memory, since there is no mapping behind the
    // adapter.
    mem.Write(0, 1);
    EXPECT_EQ(mem.Read(0), 0u);
}

TEST(FpgaMemAdapter, IsOneWindowOverTheFpgaRegisters)
{
    // The window is a single shared instance, so register values can outlast a test. Tests that
    // use it first write the registers they rely on.
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    EXPECT_EQ(&fpga, &FpgaMemAdapter::Instance());
    EXPECT_TRUE(fpga.IsValid());
    EXPECT_EQ(fpga.GetBase(), 0x80000000u);
    EXPECT_EQ(fpga.GetSize(), 0x20000000u);

    // The last register of the window is reachable, the next one is not.
    fpga.Write(0x1ffffffc, 0x5a);
    EXPECT_EQ(fpga.Read(0x1ffffffc), 0x5au);
    TestSupport::LogCapture log("quorlin.memadapter");
    fpga.Write(0x20000000, 1);
    EXPECT_EQ(fpga.Read(0x20000000), 0u);
    EXPECT_EQ(log.Count("refused"), 2u);
}

// One row serves two tests: the first runs it on the real window, the second on a model that
// records each access. For a bit above 31, after equals before.
struct BitCase {
    unsigned before;
    unsigned bit;
    bool value;
    unsigned after;
};

// Shifting a 32-bit value by 32 is undefined in C++ and may act on bit 0, turning 0x12345678 into
// 0x12345679, so bit 32 has to be rejected before the mask is built.
const BitCase kBitCases[] = {
    {0x00000000, 31, true, 0x80000000},
    {0xffffffff, 0, false, 0xfffffffe},
    {0x00000000, 0, true, 0x00000001},
    {0x80000001, 31, false, 0x00000001},
    {0x00000100, 8, true, 0x00000100}, // already set
    {0x12345678, 32, true, 0x12345678},  // no such bit
    {0x12345678, 32, false, 0x12345678},
};

TEST(FpgaMemAdapter, WriteBitFieldChangesOneBit)
{
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    for (const BitCase& c : kBitCases) {
        fpga.Write(0x901bc, c.before);
        fpga.WriteBitField(0x901bc, c.bit, c.value);
        EXPECT_EQ(fpga.Read(0x901bc), c.after) << "bit " << c.bit << " of 0x" << std::hex << c.before;
    }
}

TEST(FpgaMemAdapter, BitFieldWriteIsOneLockedReadModifyWriteAndBit32WritesNothing)
{
    for (const BitCase& c : kBitCases) {
        TestSupport::RegisterModel mem;
        mem.Preset(0x9a098, c.before);
        EXPECT_EQ(WriteRegisterBit(mem, 0x9a098, c.bit, c.value), c.bit <= 31);
        EXPECT_EQ(mem.Peek(0x9a098), c.after);
        // Neither Preset() nor Peek() shows up in the log, so its entries are exactly the accesses
        // made by WriteRegisterBit().
        const auto log = mem.Log();
        if (c.bit > 31) {
            EXPECT_TRUE(log.empty()) << "bit " << c.bit << " must neither read nor write";
            continue;
        }
        // A read and a write are expected even when the bit already has the wanted value, as in
        // the 0x100 row: the write is not skipped.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_FALSE(log[0].write);
        EXPECT_TRUE(log[1].write);
        EXPECT_NE(log[0].hold, 0u);
        EXPECT_EQ(log[0].hold, log[1].hold) << "read and write under one hold";
    }
}

TEST(FpgaMemAdapter, SharedSwitchRegisterHoldsTheOrOfItsOwners)
{
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    const unsigned reg = FpgaMemAdapter::VIDEO_SWITCH_REG;
    // 0x55 is a marker that no combination of the flags can produce, so any write by the switch
    // logic would be visible.
    fpga.Write(reg, 0x55);
    fpga.WriteCommonSwitchReg(reg, "InputController", true);
    EXPECT_EQ(fpga.Read(reg), 0x55u) << "a register never registered is not written";

    fpga.RegisterCommonSwitchReg(reg, "InputController", false);
    fpga.RegisterCommonSwitchReg(reg, "VpssController", false);
    EXPECT_EQ(fpga.Read(reg), 0x55u) << "registering writes nothing";

    struct Step {
        const char* owner;
        bool flag;
        unsigned expected;
    };
    // The first step replaces the whole 0x55 with 0 instead of merging one bit. When
    // VpssController goes off in step four the register stays 1, because InputController is still
    // on, and it falls to 0 once both are off. An owner that was never registered does not count.
    const Step steps[] = {
        {"InputController", false, 0}, {"VpssController", true, 1}, {"InputController", true, 1},
        {"VpssController", false, 1},  {"InputController", false, 0}, {"Stranger", true, 0},
    };
    for (const Step& s : steps) {
        fpga.WriteCommonSwitchReg(reg, s.owner, s.flag);
        EXPECT_EQ(fpga.Read(reg), s.expected) << s.owner << " " << s.flag;
    }
}

TEST(XilHooks, PhysicalAddressesAndOffsetsReachTheSameRegister)
{
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    Xil_Out32(0x80000000u + 0x9a084, 0x1234);
    EXPECT_EQ(Xil_In32WithOffset(0x9a084), 0x1234u);
    Xil_Out32WithOffset(0x9a100, 0xabcd);
    EXPECT_EQ(Xil_In32(0x80000000u + 0x9a100), 0xabcdu);
    EXPECT_EQ(fpga.Read(0x9a100), 0xabcdu);

    TestSupport::LogCapture log("quorlin.memadapter");
    // These are the last word below the window, the first one past its end, and an address that
    // becomes 0x8009a100 when cut to 32 bits, which is the register written just above.
    const uint64_t outside[] = {0x7ffffffc, 0xa0000000, 0x180000000ull + 0x9a100};
    for (uint64_t address : outside) {
        Xil_Out32(static_cast<uintptr_t>(address), 0xffffffff);
        EXPECT_EQ(Xil_In32(static_cast<uintptr_t>(address)), 0u) << std::hex << address;
    }
    // Three addresses with one write and one read each make six refusals.
    EXPECT_EQ(log.Count("refused"), 6u);
    EXPECT_EQ(fpga.Read(0x9a100), 0xabcdu) << "an address above 4 GiB does not alias into the window";
}

TEST(XilHooks, ABlockClassCanRouteTheHooksOfItsThreadToItsWindow)
{
    TestSupport::RegisterModel model;
    {
        // The hooks go to the model while this object lives, so the inner block limits the
        // rerouting to the two writes. The physical address still loses its 0x80000000 base and
        // arrives as offset 0x95000.
        XilHookWindow window(model);
        Xil_Out32WithOffset(0x93000, 5);
        Xil_Out32(0x80000000u + 0x95000, 6);
    }
    EXPECT_EQ(model.Peek(0x93000), 5u);
    EXPECT_EQ(model.Peek(0x95000), 6u);
}

} // namespace
