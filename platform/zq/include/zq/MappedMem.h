#pragma once
// A shared read-write mapping of part of an open file (device memory on the
// board, a plain file under the system root elsewhere). Offsets are 64-bit:
// some windows lie above 4 GiB.

#include <cstddef>
#include <cstdint>

namespace ZQ {

class CFile;

class CMappedMem {
public:
    CMappedMem() = default;
    ~CMappedMem();
    CMappedMem(const CMappedMem&) = delete;
    CMappedMem& operator=(const CMappedMem&) = delete;

    // Maps size bytes at offset (page aligned by the caller or not: the
    // mapping is aligned internally). Returns the address of offset, or
    // nullptr on failure.
    void* MapFile(CFile& file, size_t size, uint64_t offset);
    void Unmap();
    void* GetAddress() const { return m_Address; }
    size_t GetSize() const { return m_Size; }
    bool IsMapped() const { return m_Address != nullptr; }

private:
    void* m_Base = nullptr;
    size_t m_BaseSize = 0;
    void* m_Address = nullptr;
    size_t m_Size = 0;
};

} // namespace ZQ
