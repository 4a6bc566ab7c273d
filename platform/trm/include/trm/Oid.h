#pragma once
// The identifier of a variable instance: a dotted number path such as ".0",
// ".1" or ".1.2.1.1". The empty identifier has the text "".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace TRM {

class COid {
public:
    COid() = default;
    // Text with or without the leading dot ("1.2" equals ".1.2"); text that is
    // not a dotted number path, or one of more levels or characters than
    // any instance of the data model has (zq/ServiceBounds.h), gives the
    // empty identifier.
    COid(const std::string& text);
    COid(const char* text);
    // Digit paths: COid(0) is ".0", COid(1, 2) is ".1.2".
    template <typename I, typename = std::enable_if_t<std::is_integral<I>::value>>
    explicit COid(I d0) : m_Count(1), m_Short{static_cast<uint32_t>(d0)} {}
    template <typename I, typename J,
              typename = std::enable_if_t<std::is_integral<I>::value && std::is_integral<J>::value>>
    COid(I d0, J d1) : m_Count(2), m_Short{static_cast<uint32_t>(d0), static_cast<uint32_t>(d1)} {}
    explicit COid(const std::vector<uint32_t>& digits) { Assign(digits.data(), digits.size()); }

    COid(const COid& other) { Assign(other.begin(), other.m_Count); }
    COid(COid&& other) noexcept : m_Count(other.m_Count), m_Long(std::move(other.m_Long))
    {
        std::copy(other.m_Short, other.m_Short + SHORT_DIGITS, m_Short);
        other.m_Count = 0;
    }
    COid& operator=(const COid& other)
    {
        if (this != &other)
            Assign(other.begin(), other.m_Count);
        return *this;
    }
    COid& operator=(COid&& other) noexcept
    {
        if (this != &other) {
            m_Count = other.m_Count;
            std::copy(other.m_Short, other.m_Short + SHORT_DIGITS, m_Short);
            m_Long = std::move(other.m_Long);
            other.m_Count = 0;
        }
        return *this;
    }

    // Parses text; false (identifier unchanged) when it is not a digit path
    // within the bounds.
    bool Parse(const std::string& text);

    // ".1.2"; "" for the empty identifier.
    std::string OidStr() const;
    // Appends the same text to out.
    void AppendOidStr(std::string& out) const;
    bool IsEmpty() const { return m_Count == 0; }
    size_t GetDigitCount() const { return m_Count; }
    // Digit i counted from the left from 0; 0 when out of range.
    uint32_t GetDigitL(size_t i) const { return i < m_Count ? begin()[i] : 0; }
    uint32_t digit(size_t i) const { return GetDigitL(i); }
    // The digits from the left.
    const uint32_t* begin() const { return m_Count <= SHORT_DIGITS ? m_Short : m_Long.data(); }
    const uint32_t* end() const { return begin() + m_Count; }

    COid& Append(uint32_t digit);
    COid& Append(const COid& other);
    COid operator+(const COid& other) const { COid r(*this); r.Append(other); return r; }
    // The identifier made of digits [from, from + count).
    COid Sub(size_t from, size_t count = SIZE_MAX) const;

    bool operator==(const COid& o) const { return m_Count == o.m_Count && std::equal(begin(), end(), o.begin()); }
    bool operator!=(const COid& o) const { return !(*this == o); }
    // Digit by digit; a prefix comes first.
    bool operator<(const COid& o) const { return std::lexicographical_compare(begin(), end(), o.begin(), o.end()); }

    // A stable identifier for a name: its length (unless implied) followed by
    // the byte values of its characters, as an SNMP string index. The same
    // name always gives the same identifier, across restarts.
    static COid Str2Oid(const std::string& name, bool implied = false);
    // A stable identifier for a variable label under a prefix ("v").
    static COid Format(const std::string& prefix, const std::string& label);

private:
    // Nearly every instance has a few digits: those are kept in place, with
    // no allocation; longer ones (names made identifiers) on the heap.
    static constexpr size_t SHORT_DIGITS = 6;

    void Assign(const uint32_t* digits, size_t count)
    {
        if (count <= SHORT_DIGITS) {
            std::copy(digits, digits + count, m_Short);
            m_Long.clear();
        } else {
            m_Long.assign(digits, digits + count);
        }
        m_Count = static_cast<uint32_t>(count);
    }

    uint32_t m_Count = 0;
    uint32_t m_Short[SHORT_DIGITS] = {};
    std::vector<uint32_t> m_Long; // the digits when there are more than SHORT_DIGITS
};

} // namespace TRM
