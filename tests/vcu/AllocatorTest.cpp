// DMA and host allocators: where DMA blocks lie in the simulated memory
// device, that they never overlap, that freed space is used again and that
// what is written through a block is what the device holds at its physical
// address.

#include "TempRoot.h"
#include "hal/MemDevice.h"
#include "vcu/Allocator.h"
#include "vcu/Buffer.h"
#include "zq/File.h"
#include "zq/MappedMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr AL_PADDR DMA_END = Vcu::DMA_BASE + Vcu::DMA_SIZE; // 0x80000000, where the FPGA window begins

struct SimDevice {
    SimDevice() { EXPECT_TRUE(MemDevice::CreateSim()); }
    TestSupport::TempRoot root;
};

TEST(DmaAllocator, BlocksLieInTheRangeWithoutOverlapAndFreedSpaceIsReused)
{
    SimDevice device;
    AL_TAllocator* enc = AL_DmaAlloc_Create("/dev/allegroIP");
    AL_TAllocator* dec = AL_DmaAlloc_Create("/dev/allegroDecodeIP");
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    EXPECT_NE(AL_GetHardwareDriver(), nullptr);

    // Two allocators, blocks of odd sizes: each block is page aligned, inside
    // the range and apart from every other.
    std::vector<std::pair<AL_TAllocator*, AL_HANDLE>> blocks;
    std::vector<std::pair<AL_PADDR, size_t>> runs;
    const size_t sizes[] = {1, 4096, 4097, 1 << 20, 3110400, 100};
    for (size_t size : sizes)
        for (AL_TAllocator* a : {enc, dec}) {
            AL_HANDLE h = AL_Allocator_Alloc(a, size);
            ASSERT_NE(h, nullptr) << size;
            const AL_PADDR p = AL_Allocator_GetPhysicalAddr(a, h);
            EXPECT_EQ(p % Vcu::DMA_ALIGNMENT, 0u);
            EXPECT_GE(p, Vcu::DMA_BASE);
            EXPECT_LE(p + size, DMA_END);
            blocks.emplace_back(a, h);
            runs.emplace_back(p, size);
        }
    std::sort(runs.begin(), runs.end());
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_LE(runs[i - 1].first + runs[i - 1].second, runs[i].first) << "blocks overlap at " << std::hex << runs[i].first;

    // A freed block's space serves the next request that fits it.
    auto [owner, third] = blocks[2]; // 4096 bytes of enc
    const AL_PADDR freed = AL_Allocator_GetPhysicalAddr(owner, third);
    ASSERT_TRUE(AL_Allocator_Free(owner, third));
    AL_HANDLE again = AL_Allocator_Alloc(dec, 4000);
    EXPECT_EQ(AL_Allocator_GetPhysicalAddr(dec, again), freed);
    blocks[2] = {dec, again};

    // Nothing bigger than the range; once it is used up, nothing more until
    // space comes back.
    EXPECT_EQ(AL_Allocator_Alloc(enc, Vcu::DMA_SIZE + 1), nullptr);
    EXPECT_EQ(AL_Allocator_Alloc(enc, 0), nullptr);
    for (auto& [a, h] : blocks)
        AL_Allocator_Free(a, h);
    AL_HANDLE all = AL_Allocator_Alloc(enc, Vcu::DMA_SIZE);
    ASSERT_NE(all, nullptr) << "freed neighbours merge back into one run";
    EXPECT_EQ(AL_Allocator_GetPhysicalAddr(enc, all), Vcu::DMA_BASE);
    EXPECT_EQ(AL_Allocator_Alloc(dec, 1), nullptr);
    AL_Allocator_Free(enc, all);
    AL_HANDLE one = AL_Allocator_Alloc(dec, 1);
    EXPECT_NE(one, nullptr);
    AL_Allocator_Free(dec, one);

    AL_Allocator_Destroy(enc);
    AL_Allocator_Destroy(dec);
}

TEST(DmaAllocator, BytesWrittenThroughABufferAreInTheDeviceAtItsPhysicalAddress)
{
    SimDevice device;
    AL_TAllocator* dma = AL_DmaAlloc_Create("/dev/allegroIP");
    ASSERT_NE(dma, nullptr);
    AL_TBuffer* skip = AL_Buffer_Create_And_Allocate(dma, 8192); // not at the range's start
    AL_TBuffer* buffer = AL_Buffer_Create_And_Allocate(dma, 1000);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(AL_Buffer_GetSize(buffer), 1000u);
    const AL_PADDR physical = AL_Buffer_GetPhysicalAddress(buffer);
    EXPECT_EQ(physical, AL_Buffer_GetPhysicalAddress(skip) + 8192);

    AL_Buffer_MemSet(buffer, 0x11);
    const char text[] = "written by the codec unit";
    std::memcpy(AL_Buffer_GetData(buffer) + 100, text, sizeof text);

    // A second mapping of the device, as a simulated FPGA DMA makes it.
    ZQ::CFile file;
    ASSERT_TRUE(MemDevice::Open(file));
    ZQ::CMappedMem map;
    const auto* seen = static_cast<const uint8_t*>(map.MapFile(file, 1000, physical));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen[0], 0x11);
    EXPECT_EQ(seen[999], 0x11);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen + 100), text);

    // The allocator may go first; its buffers stay usable until released.
    AL_Allocator_Destroy(dma);
    AL_Buffer_GetData(buffer)[0] = 0x22;
    EXPECT_EQ(seen[0], 0x22);
    AL_Buffer_Unref(buffer);
    AL_Buffer_Unref(skip);
}

TEST(DmaAllocator, WithoutASimulatedDeviceThereIsNone)
{
    EXPECT_EQ(AL_DmaAlloc_Create("/dev/allegroIP"), nullptr) << "no system root: the host's memory is never mapped";
    TestSupport::TempRoot root;
    EXPECT_EQ(AL_DmaAlloc_Create("/dev/allegroIP"), nullptr) << "no device file under the root";
    ASSERT_TRUE(MemDevice::CreateSim());
    EXPECT_EQ(AL_DmaAlloc_Create(nullptr), nullptr);
    AL_TAllocator* dma = AL_DmaAlloc_Create("/dev/allegroIP");
    EXPECT_NE(dma, nullptr);
    AL_Allocator_Destroy(dma);
}

TEST(DefaultAllocator, HostMemoryWithoutPhysicalAddress)
{
    AL_TAllocator* host = AL_GetDefaultAllocator();
    ASSERT_EQ(host, AL_GetDefaultAllocator());
    AL_HANDLE h = AL_Allocator_Alloc(host, 1 << 20);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(AL_Allocator_GetPhysicalAddr(host, h), 0u);
    const uint8_t* p = AL_Allocator_GetVirtualAddr(host, h);
    EXPECT_TRUE(std::all_of(p, p + (1 << 20), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(AL_Allocator_Free(host, h));
    EXPECT_FALSE(AL_Allocator_Free(host, nullptr));
    AL_Allocator_Destroy(host); // the process's own: left alone
    EXPECT_EQ(AL_Allocator_Alloc(host, 0), nullptr);
    AL_TBuffer* b = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16);
    EXPECT_EQ(AL_Buffer_GetPhysicalAddress(b), 0u);
    AL_Buffer_Unref(b);
}

} // namespace
