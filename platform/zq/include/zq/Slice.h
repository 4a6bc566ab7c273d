#pragma once
// A counted run of elements: either an owning, reference-counted buffer
// (copies share it) or a view into memory owned elsewhere (valid only as long
// as that memory). An empty slice refers to no buffer.

#include <algorithm>
#include <cstddef>
#include <memory>

namespace ZQ {

template <typename T>
class CSlice {
public:
    CSlice() = default;

    // A new owning buffer of n value-initialised elements.
    explicit CSlice(size_t n)
        : m_Owner(n ? std::shared_ptr<T[]>(new T[n]()) : nullptr), m_Data(m_Owner.get()), m_Length(n) {}

    // A view of n elements at data; nothing is copied or owned.
    CSlice(T* data, size_t n) : m_Data(data), m_Length(data ? n : 0) {}

    // A view of n elements at data inside memory that keeper keeps alive:
    // the slice and its copies hold keeper.
    CSlice(std::shared_ptr<const void> keeper, T* data, size_t n)
        : m_Owner(data ? std::move(keeper) : nullptr, data), m_Data(data), m_Length(data ? n : 0) {}

    // An owning copy of n elements.
    static CSlice Copy(const T* data, size_t n)
    {
        CSlice s(n);
        if (n)
            std::copy(data, data + n, s.m_Data);
        return s;
    }

    size_t Length() const { return m_Length; }
    bool IsEmpty() const { return m_Length == 0; }
    bool IsOwner() const { return static_cast<bool>(m_Owner); }
    T* Data() { return m_Data; }
    const T* Data() const { return m_Data; }
    T& operator[](size_t i) { return m_Data[i]; }
    const T& operator[](size_t i) const { return m_Data[i]; }
    T* begin() { return m_Data; }
    T* end() { return m_Data + m_Length; }
    const T* begin() const { return m_Data; }
    const T* end() const { return m_Data + m_Length; }

    // Same length and same elements.
    bool operator==(const CSlice& o) const
    {
        return m_Length == o.m_Length && std::equal(begin(), end(), o.begin());
    }
    bool operator!=(const CSlice& o) const { return !(*this == o); }

    void Reset() { *this = CSlice(); }

private:
    std::shared_ptr<T[]> m_Owner;
    T* m_Data = nullptr;
    size_t m_Length = 0;
};

} // namespace ZQ
