/*
 * Stores an identifier as a sequence of 32-bit numbers and converts it from and to dotted text.
 * Parse, Str2Oid and Format all build their result through Append, which keeps short identifiers
 * in the fixed array m_Short and moves the digits to m_Long when they outgrow it.
 */
#include "trm/Oid.h"

#include "zq/ServiceBounds.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace TRM {

// Text that Parse refuses leaves an empty identifier; a caller that must tell the two apart should
// use Parse itself.
COid::COid(const std::string& text)
{
    Parse(text);
}

COid::COid(const char* text)
{
    Parse(text ? std::string(text) : std::string());
}

// Accepts numbers joined by dots, with an optional leading dot: "1.3.6" and ".1.3.6" are equal,
// while "1..3" and "1." are refused. Digits gather in a local, so a refused text leaves this
// identifier unchanged.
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
            // Tested after each digit, so value stays far below the 64-bit limit however long the
            // run of digits is.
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
    AppendOidStr(s);
    return s;
}

void COid::AppendOidStr(std::string& out) const
{
    // The largest digit, 4294967295, has ten characters, so the conversion always fits.
    char digits[11];
    for (uint32_t d : *this) {
        out += '.';
        out.append(digits, std::to_chars(digits, digits + sizeof(digits), d).ptr);
    }
}

COid& COid::Append(uint32_t digit)
{
    if (m_Count < SHORT_DIGITS) {
        m_Short[m_Count] = digit;
    } else {
        // On the first overflow the short digits are copied too, so m_Long holds the whole
        // identifier in one run.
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
    // begin() is asked for anew each time, because appending to itself may move the digits to
    // other storage.
    for (size_t i = 0; i < count; ++i)
        Append(other.begin()[i]);
    return *this;
}

COid COid::Sub(size_t from, size_t count) const
{
    COid sub;
    if (from >= m_Count)
        return sub;
    // Compares against the remaining length instead of adding first, so a huge count can't
    // overflow: from 2 of 5 digits with the largest count ends at 5.
    const size_t end = (count >= m_Count - from) ? m_Count : from + count;
    sub.Assign(begin() + from, end - from);
    return sub;
}

// One digit per byte, preceded by the length unless implied: "ab" gives 2.97.98, or 97.98 when
// implied. The unsigned cast keeps bytes above 127 in the range 128 to 255.
COid COid::Str2Oid(const std::string& name, bool implied)
{
    COid oid;
    if (!implied)
        oid.Append(static_cast<uint32_t>(name.size()));
    for (char c : name)
        oid.Append(static_cast<uint32_t>(static_cast<unsigned char>(c)));
    return oid;
}

// For example ("ab", "c") gives 2.97.98.1.99, but ("a", "bc") gives 1.97.2.98.99.
COid COid::Format(const std::string& prefix, const std::string& label)
{
    // Both parts carry their length, so no two (prefix, label) pairs meet.
    return Str2Oid(prefix) + Str2Oid(label);
}

} // namespace TRM
