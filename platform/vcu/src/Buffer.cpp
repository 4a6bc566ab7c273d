/*
 * Implements reference-counted buffers and the metadata attached to them. A buffer owns its memory
 * and its metadata; when the last reference goes it is either deleted or passed to its release
 * hook, which is how a pool gets it back. The pixmap calls look up the buffer's pixmap metadata
 * and answer zero, null or false when there is none. The count is atomic, but the metadata list
 * and the user data have no lock, so threads sharing a buffer must not change those at the same
 * time.
 */
#include "BufferImpl.h"

#include <log4cpp/Category.hh>

#include <cstring>

namespace {

const AL_TPixMapMetaData* PixMap(const AL_TBuffer* buffer)
{
    // The cast relies on the type tag: whatever is tagged AL_META_TYPE_PIXMAP must be an
    // AL_TPixMapMetaData.
    return static_cast<const AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PIXMAP));
}

} // namespace

AL_TPixMapMetaData* AL_PixMapMetaData_Create(AL_TDimension dimension, TFourCC fourCC)
{
    auto* meta = new AL_TPixMapMetaData();
    meta->dimension = dimension;
    meta->fourCC = fourCC;
    return meta;
}

AL_TStreamMetaData* AL_StreamMetaData_Create(uint16_t maxSections)
{
    auto* meta = new AL_TStreamMetaData(maxSections);
    meta->sections.reserve(maxSections);
    return meta;
}

// Returns the index of the new section, or -1 when the list is full. With maxSections 2, three
// calls give 0, 1 and -1.
int AL_StreamMetaData_AddSection(AL_TStreamMetaData* meta, uint32_t offset, uint32_t length, uint32_t flags)
{
    if (!meta || meta->numSections >= meta->maxSections)
        return -1;
    meta->sections.push_back({offset, length, flags});
    return meta->numSections++;
}

void AL_StreamMetaData_ClearAllSections(AL_TStreamMetaData* meta)
{
    if (!meta)
        return;
    // Both are reset together because numSections serves as the next index and must match the
    // length of the vector.
    meta->sections.clear();
    meta->numSections = 0;
}

void AL_MetaData_Destroy(AL_TMetaData* meta)
{
    delete meta;
}

namespace Vcu {

AL_TBuffer* NewBuffer(AL_TAllocator* allocator, size_t size)
{
    AL_HANDLE memory = AL_Allocator_Alloc(allocator, size);
    if (!memory)
        return nullptr;
    // The count stays at zero here. AL_Buffer_Create_And_Allocate sets it to one, a pool does so
    // when it hands the buffer out.
    auto* buffer = new AL_TBuffer();
    buffer->memory.reset(memory);
    return buffer;
}

} // namespace Vcu

AL_TBuffer* AL_Buffer_Create_And_Allocate(AL_TAllocator* allocator, size_t size)
{
    AL_TBuffer* buffer = Vcu::NewBuffer(allocator, size);
    if (buffer)
        buffer->refCount = 1;
    return buffer;
}

// The caller must already hold a reference, or another thread could drop the last one at the same
// moment.
void AL_Buffer_Ref(AL_TBuffer* buffer)
{
    if (buffer)
        buffer->refCount.fetch_add(1, std::memory_order_relaxed);
}

void AL_Buffer_Unref(AL_TBuffer* buffer)
{
    if (!buffer)
        return;
    // Acquire and release ordering makes the writes of other holders visible to the thread that
    // ends up destroying or recycling the buffer.
    const int before = buffer->refCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before > 1)
        return;
    if (before < 1) {
        // Undoes the decrement, so a surplus call leaves the count as it was and does not destroy
        // anything.
        buffer->refCount.fetch_add(1, std::memory_order_relaxed);
        log4cpp::Category::getInstance("qrl.vcu").error("%s() a buffer without references", __func__);
        return;
    }
    if (buffer->onRelease)
        buffer->onRelease(buffer);
    else
        delete buffer;
}

// On true the buffer owns the metadata; on false the caller still does. A buffer takes one entry
// per type, so a second pixmap is refused.
bool AL_Buffer_AddMetaData(AL_TBuffer* buffer, AL_TMetaData* meta)
{
    if (!buffer || !meta || AL_Buffer_GetMetaData(buffer, meta->type))
        return false;
    buffer->metaData.emplace_back(meta);
    return true;
}

AL_TMetaData* AL_Buffer_GetMetaData(const AL_TBuffer* buffer, AL_EMetaType type)
{
    if (!buffer)
        return nullptr;
    for (const auto& meta : buffer->metaData)
        if (meta->type == type)
            return meta.get();
    return nullptr;
}

uint8_t* AL_Buffer_GetData(const AL_TBuffer* buffer)
{
    return buffer ? buffer->memory->data : nullptr;
}

size_t AL_Buffer_GetSize(const AL_TBuffer* buffer)
{
    return buffer ? buffer->memory->size : 0;
}

AL_PADDR AL_Buffer_GetPhysicalAddress(const AL_TBuffer* buffer)
{
    return buffer ? buffer->memory->physical : 0;
}

void AL_Buffer_MemSet(const AL_TBuffer* buffer, int value)
{
    if (buffer)
        std::memset(buffer->memory->data, value, buffer->memory->size);
}

void AL_Buffer_InvalidateMemory(const AL_TBuffer*)
{
    // The mapping of the simulated device is coherent: nothing to do.
}

void AL_Buffer_SetUserData(AL_TBuffer* buffer, uint64_t userData)
{
    if (buffer)
        buffer->userData = userData;
}

uint64_t AL_Buffer_GetUserData(const AL_TBuffer* buffer)
{
    return buffer ? buffer->userData : 0;
}

int32_t AL_PixMapBuffer_GetPlanePitch(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    return meta && plane >= AL_PLANE_Y && plane < AL_PLANE_MAX_ENUM ? meta->planes[plane].pitch : 0;
}

uint8_t* AL_PixMapBuffer_GetPlaneAddress(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    if (!meta || plane < AL_PLANE_Y || plane >= AL_PLANE_MAX_ENUM)
        return nullptr;
    const int32_t offset = meta->planes[plane].offset;
    // Checks where the plane starts, not how far it reaches; callers that write whole planes must
    // check the extent themselves.
    if (offset < 0 || static_cast<size_t>(offset) >= buffer->memory->size)
        return nullptr;
    return buffer->memory->data + offset;
}

TFourCC AL_PixMapBuffer_GetFourCC(const AL_TBuffer* buffer)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    return meta ? meta->fourCC : 0;
}

AL_TDimension AL_PixMapBuffer_GetDimension(const AL_TBuffer* buffer)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    return meta ? meta->dimension : AL_TDimension{};
}

bool AL_PixMapBuffer_SetDimension(AL_TBuffer* buffer, AL_TDimension dimension)
{
    auto* meta = static_cast<AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PIXMAP));
    if (!meta)
        return false;
    meta->dimension = dimension;
    return true;
}
