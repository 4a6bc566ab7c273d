#include "trm/Oid.h"

#include "zq/ServiceBounds.h"

#include <limits>

namespace TRM {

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
    std::vector<uint32_t> digits;
    size_t i = (!text.empty() && text[0] == '.') ? 1 : 0;
    if (i == text.size()) {
        // "" is the empty identifier; "." alone is not an identifier.
        if (i != 0)
            return false;
        m_Digits.clear();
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
        if (digits.size() == ZQ::ServiceBounds::INSTANCE_LEVELS)
            return false;
        digits.push_back(static_cast<uint32_t>(value));
        if (i == text.size())
            break;
        if (text[i] != '.')
            return false;
        ++i;
    }
    m_Digits = std::move(digits);
    return true;
}

std::string COid::OidStr() const
{
    std::string s;
    for (uint32_t d : m_Digits) {
        s += '.';
        s += std::to_string(d);
    }
    return s;
}

COid& COid::Append(uint32_t digit)
{
    m_Digits.push_back(digit);
    return *this;
}

COid& COid::Append(const COid& other)
{
    m_Digits.insert(m_Digits.end(), other.m_Digits.begin(), other.m_Digits.end());
    return *this;
}

COid COid::Sub(size_t from, size_t count) const
{
    if (from >= m_Digits.size())
        return COid();
    const size_t end = (count >= m_Digits.size() - from) ? m_Digits.size() : from + count;
    return COid(std::vector<uint32_t>(m_Digits.begin() + static_cast<std::ptrdiff_t>(from),
                                      m_Digits.begin() + static_cast<std::ptrdiff_t>(end)));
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
