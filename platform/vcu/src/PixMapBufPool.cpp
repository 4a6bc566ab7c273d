/*
 * Builds the layout of a picture buffer and runs a pool of such buffers. SetFormat starts the
 * layout anew, AddChunk appends to it, and Init makes the pool from the result, so they are called
 * in this order.
 */
#include "vcu/BufPool.h"

#include <cstdint>

void PixMapBufPool::SetFormat(AL_TDimension dimension, TFourCC fourCC)
{
    for (AL_TPlane& plane : m_Format.planes)
        plane = AL_TPlane();
    m_Format.dimension = dimension;
    m_Format.fourCC = fourCC;
    m_Size = 0;
}

bool PixMapBufPool::AddChunk(size_t size, const std::vector<AL_TPlaneDescription>& planes)
{
    // Plane offsets are 32-bit signed, so the total has to stay within that range.
    if (size == 0 || m_Size + size > INT32_MAX)
        return false;
    // All planes are checked before one is stored, so a refused chunk changes nothing.
    for (const AL_TPlaneDescription& p : planes)
        if (p.plane < AL_PLANE_Y || p.plane >= AL_PLANE_MAX_ENUM || p.offset < 0 || static_cast<size_t>(p.offset) >= size ||
            p.pitch < 0)
            return false;
    for (const AL_TPlaneDescription& p : planes)
        m_Format.planes[p.plane] = {static_cast<int32_t>(m_Size) + p.offset, p.pitch};
    m_Size += size;
    return true;
}

bool PixMapBufPool::Init(AL_TAllocator* allocator, uint32_t numBuf, const char* name)
{
    AL_TBufPoolConfig config;
    config.numBuf = numBuf;
    config.bufSize = m_Size;
    config.name = name;
    config.metaData = &m_Format;
    return AL_BufPool_Init(&m_Pool, allocator, &config);
}

void PixMapBufPool::Uninit()
{
    AL_BufPool_Deinit(&m_Pool);
}

AL_TBuffer* PixMapBufPool::GetBuffer(AL_EBufMode mode)
{
    AL_TBuffer* buffer = AL_BufPool_GetBuffer(&m_Pool, mode);
    // Only a blocking call throws; others get null.
    if (!buffer && mode == AL_BUF_MODE_BLOCK)
        throw bufpool_decommited_error();
    return buffer;
}
