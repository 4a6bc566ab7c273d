// Buffers with their references and metadata, and the pools that lend them:
// waiting for a free buffer, decommitting under a waiter, buffers that
// outlive their pool, references taken and dropped from several threads.

#include "TempRoot.h"
#include "hal/MemDevice.h"
#include "vcu/BufPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the reference-counted buffers of the unit and the fixed-size pools that lend them. A pool
// is set up from a configuration, a get hands out a buffer that carries one reference, and
// dropping the last reference is what puts it back, so there is no separate return call. The
// C-style pool answers null when nothing can be had, while the pixel-map pool throws from a
// blocking get once it is decommitted. Buffers still held outside survive the shutdown of either
// pool, so the tests release them after it.
AL_TBufPoolConfig Config(uint32_t count, size_t size, const AL_TMetaData* meta = nullptr)
{
    AL_TBufPoolConfig c;
    c.numBuf = count;
    c.bufSize = size;
    c.name = "test";
    c.metaData = meta;
    return c;
}

TEST(Buffer, UserDataMemSetAndMetadata)
{
    AL_TBuffer* b = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 64);
    ASSERT_NE(b, nullptr);
    // The value needs more than 32 bits, so a user data field that cut it short would show.
    AL_Buffer_SetUserData(b, 0x123456789abcull);
    EXPECT_EQ(AL_Buffer_GetUserData(b), 0x123456789abcull);
    AL_Buffer_MemSet(b, 0x7f);
    EXPECT_EQ(AL_Buffer_GetData(b)[63], 0x7f);
    AL_Buffer_InvalidateMemory(b);

    // Without a pixel map there is no picture to speak of.
    EXPECT_EQ(AL_Buffer_GetMetaData(b, AL_META_TYPE_PIXMAP), nullptr);
    // These accessors must cope with a buffer that has no pixel map: they answer 0 or null, and
    // setting a dimension reports false.
    EXPECT_EQ(AL_PixMapBuffer_GetFourCC(b), 0u);
    EXPECT_EQ(AL_PixMapBuffer_GetPlanePitch(b, AL_PLANE_Y), 0);
    EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(b, AL_PLANE_Y), nullptr);
    EXPECT_FALSE(AL_PixMapBuffer_SetDimension(b, {16, 2}));

    // 16x2 in NV12 takes 16 * 2 = 32 bytes of luma, so the chroma plane starts at offset 32, and
    // its single line of 16 bytes ends at 48, inside the 64-byte buffer.
    AL_TPixMapMetaData* pixmap = AL_PixMapMetaData_Create({16, 2}, AL_FourCC('N', 'V', '1', '2'));
    pixmap->planes[AL_PLANE_Y] = {0, 16};
    pixmap->planes[AL_PLANE_UV] = {32, 16};
    ASSERT_TRUE(AL_Buffer_AddMetaData(b, pixmap));
    AL_TPixMapMetaData* second = AL_PixMapMetaData_Create({1, 1}, 0);
    EXPECT_FALSE(AL_Buffer_AddMetaData(b, second)) << "one pixel map per buffer";
    // Refused metadata stays with the caller and must be destroyed here; what the buffer accepted
    // goes with the buffer.
    AL_MetaData_Destroy(second);
    EXPECT_EQ(AL_Buffer_GetMetaData(b, AL_META_TYPE_PIXMAP), pixmap);
    EXPECT_EQ(AL_PixMapBuffer_GetFourCC(b), AL_FourCC('N', 'V', '1', '2'));
    EXPECT_EQ(AL_PixMapBuffer_GetPlanePitch(b, AL_PLANE_UV), 16);
    EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(b, AL_PLANE_UV), AL_Buffer_GetData(b) + 32);
    // Offset 64 in a 64-byte buffer is the first byte past the end, so the address must come back
    // null rather than point outside.
    pixmap->planes[AL_PLANE_U] = {64, 8}; // starts at the end of the buffer
    EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(b, AL_PLANE_U), nullptr);
    EXPECT_TRUE(AL_PixMapBuffer_SetDimension(b, {8, 2}));
    EXPECT_EQ(AL_PixMapBuffer_GetDimension(b).width, 8);

    // Stream metadata holds up to its number of sections.
    AL_TStreamMetaData* stream = AL_StreamMetaData_Create(3);
    // The return value is the index of the new section. With room for three, the calls give 0, 1
    // and 2, and the fourth gives -1 and leaves the count at 3. A length of zero is accepted.
    EXPECT_EQ(AL_StreamMetaData_AddSection(stream, 0, 10, AL_SECTION_CONFIG_FLAG), 0);
    EXPECT_EQ(AL_StreamMetaData_AddSection(stream, 10, 20, 0), 1);
    EXPECT_EQ(AL_StreamMetaData_AddSection(stream, 30, 0, AL_SECTION_END_FRAME_FLAG), 2);
    EXPECT_EQ(AL_StreamMetaData_AddSection(stream, 30, 5, 0), -1);
    ASSERT_EQ(stream->numSections, 3);
    EXPECT_EQ(stream->sections[1].offset, 10u);
    EXPECT_EQ(stream->sections[1].length, 20u);
    EXPECT_EQ(stream->sections[2].flags, AL_SECTION_END_FRAME_FLAG);
    ASSERT_TRUE(AL_Buffer_AddMetaData(b, stream));
    EXPECT_EQ(AL_Buffer_GetMetaData(b, AL_META_TYPE_STREAM), stream);
    // Clearing resets the count but leaves the metadata attached to the buffer, so the next
    // section gets index 0 again.
    AL_StreamMetaData_ClearAllSections(stream);
    EXPECT_EQ(stream->numSections, 0);
    EXPECT_EQ(AL_StreamMetaData_AddSection(stream, 0, 1, 0), 0);
    AL_Buffer_Unref(b); // destroys the buffer and its metadata
}

TEST(BufPool, GetWaitsForAReleaseOrGivesNullAtOnce)
{
    AL_TStreamMetaData* meta = AL_StreamMetaData_Create(4);
    BufPool pool;
    const AL_TBufPoolConfig config = Config(2, 1000, meta);
    ASSERT_TRUE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config));
    AL_TBuffer* a = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK);
    // A blocking get returns at once while a buffer is free; here it takes the second of two.
    AL_TBuffer* b = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(AL_Buffer_GetSize(a), 1000u);
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK), nullptr) << "none free: null at once";

    // Every buffer has a copy of the metadata of its own.
    auto* metaA = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(a, AL_META_TYPE_STREAM));
    auto* metaB = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(b, AL_META_TYPE_STREAM));
    ASSERT_NE(metaA, nullptr);
    ASSERT_NE(metaB, nullptr);
    EXPECT_NE(metaA, meta);
    EXPECT_EQ(metaA->maxSections, 4);
    // Adding a section to one buffer's metadata must not show in the other's, which proves that
    // they share no state.
    AL_StreamMetaData_AddSection(metaA, 0, 1, 0);
    EXPECT_EQ(metaB->numSections, 0);
    // The pool only copied this template, so it still belongs to the caller and can go while the
    // pool is in use.
    AL_MetaData_Destroy(meta);

    // A blocking get waits until a buffer is released, and gets that one.
    std::atomic<AL_TBuffer*> got{nullptr};
    std::thread waiter([&] { got = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK); });
    // Null is the right answer whether or not the thread has reached its wait yet, since both
    // buffers are lent out.
    EXPECT_EQ(got.load(), nullptr);
    // The count goes from 1 to 2 and back to 1; only reaching 0 may wake the waiter.
    AL_Buffer_Ref(b);
    AL_Buffer_Unref(b); // still referenced: not released
    EXPECT_EQ(got.load(), nullptr);
    AL_Buffer_Unref(b);
    waiter.join();
    // Buffer a is still held, so b is the only one the waiter can have received.
    EXPECT_EQ(got.load(), b);

    AL_Buffer_Unref(a);
    AL_Buffer_Unref(got.load());
    AL_BufPool_Deinit(&pool);
}

TEST(BufPool, DeinitWakesAWaiterWithNullAndHeldBuffersLiveOn)
{
    BufPool pool;
    const AL_TBufPoolConfig config = Config(1, 64);
    ASSERT_TRUE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config));
    AL_TBuffer* held = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);
    ASSERT_NE(held, nullptr);

    std::atomic<bool> returned{false};
    // Starts out non-null, so a null after the join must have been written by the waiter.
    AL_TBuffer* got = held;
    std::thread waiter([&] {
        got = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);
        returned = true;
    });
    EXPECT_FALSE(returned.load());
    AL_BufPool_Deinit(&pool);
    // The join has to come before got is read: it is a plain pointer written by the other thread.
    waiter.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK), nullptr) << "decommitted";
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK), nullptr);

    // The buffer held outside still works, and goes with its last reference.
    AL_Buffer_MemSet(held, 1);
    AL_Buffer_Unref(held);

    // A pool may be set up again.
    ASSERT_TRUE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config));
    AL_TBuffer* again = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK);
    EXPECT_NE(again, nullptr);
    AL_Buffer_Unref(again);
}

TEST(BufPool, AFailedInitLeavesNothingAllocated)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    AL_TAllocator* dma = AL_DmaAlloc_Create("/dev/allegroIP");
    ASSERT_NE(dma, nullptr);
    BufPool pool;
    const AL_TBufPoolConfig none = Config(0, 64);
    const AL_TBufPoolConfig empty = Config(2, 0);
    // Two buffers of half the range fill it completely, so the third allocation fails with two
    // already made.
    const AL_TBufPoolConfig tooMuch = Config(3, Vcu::DMA_SIZE / 2);
    EXPECT_FALSE(AL_BufPool_Init(&pool, dma, &none));
    EXPECT_FALSE(AL_BufPool_Init(&pool, dma, &empty));
    EXPECT_FALSE(AL_BufPool_Init(&pool, nullptr, &none));
    EXPECT_FALSE(AL_BufPool_Init(&pool, dma, &tooMuch));
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK), nullptr);
    // A request for the whole range succeeds only if no block at all is left allocated.
    AL_HANDLE all = AL_Allocator_Alloc(dma, Vcu::DMA_SIZE);
    EXPECT_NE(all, nullptr) << "the two buffers made before the failure were given back";
    AL_Allocator_Free(dma, all);
    AL_Allocator_Destroy(dma);
}

TEST(PixMapBufPool, BuffersCarryTheFormatAndDecommitThrows)
{
    PixMapBufPool pool;
    EXPECT_THROW(pool.GetBuffer(), bufpool_decommited_error) << "never set up";

    const TFourCC nv12 = AL_FourCC('N', 'V', '1', '2');
    pool.SetFormat({1920, 1080}, AL_FourCC('X', 'V', '2', '0'));
    // Had this chunk survived the next SetFormat, the frame size checked below would be 100 bytes
    // larger.
    ASSERT_TRUE(pool.AddChunk(100, {{AL_PLANE_Y, 0, 10}}));
    // SetFormat begins a new layout: the chunk above is dropped.
    pool.SetFormat({1920, 1080}, nv12);
    EXPECT_FALSE(pool.AddChunk(0, {}));
    EXPECT_FALSE(pool.AddChunk(100, {{AL_PLANE_UV, 100, 1920}})) << "a plane outside its chunk";
    // The chunks lie one after the other in a single buffer: 2073600 bytes of luma and 1036800 of
    // chroma make 3110400, which is 1920 * 1620. Plane offsets count from the start of their own
    // chunk, so the chroma plane at offset 0 ends up at 2073600.
    ASSERT_TRUE(pool.AddChunk(1920 * 1080, {{AL_PLANE_Y, 0, 1920}}));
    ASSERT_TRUE(pool.AddChunk(1920 * 540, {{AL_PLANE_UV, 0, 1920}}));
    ASSERT_TRUE(pool.Init(AL_GetDefaultAllocator(), 2, "input"));

    AL_TBuffer* frame = pool.GetBuffer();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(AL_Buffer_GetSize(frame), 1920u * 1620);
    EXPECT_EQ(AL_PixMapBuffer_GetFourCC(frame), nv12);
    EXPECT_EQ(AL_PixMapBuffer_GetDimension(frame).height, 1080);
    EXPECT_EQ(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV), 1920);
    EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_UV), AL_Buffer_GetData(frame) + 1920 * 1080);
    AL_TBuffer* other = pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(pool.GetBuffer(AL_BUF_MODE_NONBLOCK), nullptr);

    // A blocking get that is waiting when the pool is decommitted throws.
    std::atomic<bool> threw{false};
    std::thread waiter([&] {
        try {
            pool.GetBuffer();
        } catch (const bufpool_decommited_error& e) {
            threw = std::string(e.what()) == "bufpool_decommited_error";
        }
    });
    pool.Uninit();
    waiter.join();
    EXPECT_TRUE(threw.load());
    // Binding to the base class checks that callers who catch std::runtime_error get this error
    // too; the reference keeps the temporary alive.
    const std::runtime_error& asRuntime = bufpool_decommited_error();
    EXPECT_STREQ(asRuntime.what(), "bufpool_decommited_error");
    // Only the blocking get throws after decommitting; the non-blocking one still gives null.
    EXPECT_EQ(pool.GetBuffer(AL_BUF_MODE_NONBLOCK), nullptr);
    AL_Buffer_Unref(frame);
    AL_Buffer_Unref(other);
}

TEST(Buffer, ReferencesFromManyThreads)
{
    BufPool pool;
    const AL_TBufPoolConfig config = Config(1, 256);
    ASSERT_TRUE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config));
    AL_TBuffer* b = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK);
    ASSERT_NE(b, nullptr);

    // Pictures referring to one frame are copied and dropped on several
    // threads while the owner keeps its reference.
    std::vector<std::thread> threads;
    // The owner's reference keeps the count at 1 or more through all 80000 pairs, so the buffer
    // must never go back to the pool here. A lost update would leave the count wrong.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([b] {
            for (int i = 0; i < 20000; ++i) {
                AL_Buffer_Ref(b);
                AL_Buffer_Unref(b);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK), nullptr) << "still held";

    // The last of several holders on different threads gives it back once.
    for (int i = 0; i < 3; ++i)
        AL_Buffer_Ref(b);
    // The joined thread objects must go first, as joining them a second time would throw.
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([b] { AL_Buffer_Unref(b); });
    for (auto& t : threads)
        t.join();
    AL_TBuffer* back = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK);
    EXPECT_EQ(back, b);
    // Had two threads both seen the count reach zero, the single buffer could be lent twice.
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK), nullptr) << "returned once";
    AL_Buffer_Unref(back);
}

} // namespace
