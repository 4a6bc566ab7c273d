#include "trm/Oid.h"

#include "zq/ServiceBounds.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace TRM {

COid::COid(COid&& other) noexcept
    : m_Count(other.m_Count), m_Long(std::move(other.m_Long))
{
    std::memcpy(m_Short, other.m_Short, sizeof(m_Short));
    other.m_Count = 0;
}

COid& COid::operator=(const COid& other)
{
    if (this != &other)
        Assign(other.begin(), other.m_Count);
    return *this;
}

COid& COid::operator=(COid&& other) noexcept
{
    if (this != &other) {
        m_Count = other.m_Count;
        std::memcpy(m_Short, other.m_Short, sizeof(m_Short));
        m_Long = std::move(other.m_Long);
        other.m_Count = 0;
    }
    return *this;
}

void COid::Assign(const uint32_t* digits, size_t count)
{
    if (count <= SHORT_DIGITS) {
        std::copy(digits, digits + count, m_Short);
        m_Long.clear();
    } else {
        m_Long.assign(digits, digits + count);
    }
    m_Count = static_cast<uint32_t>(count);
}

bool COid::operator==(const COid& o) const
{
    return m_Count == o.m_Count && std::equal(begin(), end(), o.begin());
}

bool COid::operator<(const COid& o) const
{
    return std::lexicographical_compare(begin(), end(), o.begin(), o.end());
}

COid::COid(const std::string& text)
{
    Parse(text);
}

COid::COid(const char* text)
{
    Parse(text ? std::string(text) : std::string());
}

bool COid::Parse(const std::string& text)
{
    // No instance of the data model is deeper or longer.
    if (text.size() > ZQ::ServiceBounds::INSTANCE_CHARACTERS)
        return false;
    COid parsed;
    size_t i = (!text.empty() && text[0] == '.') ? 1 : 0;
    if (i == text.size()) {
        // "" is the empty identifier; "." alone is not an identifier.
        if (i != 0)
            return false;
        *this = std::move(parsed);
        return true;
    }
    for (;;) {
        if (i == text.size() || text[i] < '0' || text[i] > '9')
            return false;
        uint64_t value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            if (value > std::numeric_limits<uint32_t>::max())
                return false;
            ++i;
        }
        if (parsed.m_Count == ZQ::ServiceBounds::INSTANCE_LEVELS)
            return false;
        parsed.Append(static_cast<uint32_t>(value));
        if (i == text.size())
            break;
        if (text[i] != '.')
            return false;
        ++i;
    }
    *this = std::move(parsed);
    return true;
}

std::string COid::OidStr() const
{
    std::string s;
    for (uint32_t d : *this) {
        s += '.';
        s += std::to_string(d);
    }
    return s;
}

COid& COid::Append(uint32_t digit)
{
    if (m_Count < SHORT_DIGITS) {
        m_Short[m_Count] = digit;
    } else {
        if (m_Count == SHORT_DIGITS)
            m_Long.assign(m_Short, m_Short + SHORT_DIGITS);
        m_Long.push_back(digit);
    }
    ++m_Count;
    return *this;
}

COid& COid::Append(const COid& other)
{
    // Digit by digit: other may be this identifier.
    const size_t count = other.m_Count;
    for (size_t i = 0; i < count; ++i)
        Append(other.begin()[i]);
    return *this;
}

COid COid::Sub(size_t from, size_t count) const
{
    COid sub;
    if (from >= m_Count)
        return sub;
    const size_t end = (count >= m_Count - from) ? m_Count : from + count;
    sub.Assign(begin() + from, end - from);
    return sub;
}

COid COid::Str2Oid(const std::string& name, bool implied)
{
    COid oid;
    if (!implied)
        oid.Append(static_cast<uint32_t>(name.size()));
    for (char c : name)
        oid.Append(static_cast<uint32_t>(static_cast<unsigned char>(c)));
    return oid;
}

COid COid::Format(const std::string& prefix, const std::string& label)
{
    // Both parts carry their length, so no two (prefix, label) pairs meet.
    return Str2Oid(prefix) + Str2Oid(label);
}

} // namespace TRM
