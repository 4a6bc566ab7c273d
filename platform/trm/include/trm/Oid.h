#pragma once
// The identifier of a variable instance: a dotted number path such as ".0",
// ".1" or ".1.2.1.1". The empty identifier has the text "".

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
    explicit COid(I d0) : m_Digits{static_cast<uint32_t>(d0)} {}
    template <typename I, typename J,
              typename = std::enable_if_t<std::is_integral<I>::value && std::is_integral<J>::value>>
    COid(I d0, J d1) : m_Digits{static_cast<uint32_t>(d0), static_cast<uint32_t>(d1)} {}
    explicit COid(const std::vector<uint32_t>& digits) : m_Digits(digits) {}

    // Parses text; false (identifier unchanged) when it is not a digit path
    // within the bounds.
    bool Parse(const std::string& text);

    // ".1.2"; "" for the empty identifier.
    std::string OidStr() const;
    bool IsEmpty() const { return m_Digits.empty(); }
    size_t GetDigitCount() const { return m_Digits.size(); }
    // Digit i counted from the left from 0; 0 when out of range.
    uint32_t GetDigitL(size_t i) const { return i < m_Digits.size() ? m_Digits[i] : 0; }
    uint32_t digit(size_t i) const { return GetDigitL(i); }
    const std::vector<uint32_t>& Digits() const { return m_Digits; }

    COid& Append(uint32_t digit);
    COid& Append(const COid& other);
    COid operator+(const COid& other) const { COid r(*this); r.Append(other); return r; }
    // The identifier made of digits [from, from + count).
    COid Sub(size_t from, size_t count = SIZE_MAX) const;

    bool operator==(const COid& o) const { return m_Digits == o.m_Digits; }
    bool operator!=(const COid& o) const { return m_Digits != o.m_Digits; }
    bool operator<(const COid& o) const { return m_Digits < o.m_Digits; }

    // A stable identifier for a name: its length (unless implied) followed by
    // the byte values of its characters, as an SNMP string index. The same
    // name always gives the same identifier, across restarts.
    static COid Str2Oid(const std::string& name, bool implied = false);
    // A stable identifier for a variable label under a prefix ("v").
    static COid Format(const std::string& prefix, const std::string& label);

private:
    std::vector<uint32_t> m_Digits;
};

} // namespace TRM
