/*
 * Converts a six-byte MAC address between text and bytes. Parse accepts 17 characters with
 * separators or 12 without, and ToString writes either form back in lower case with ':' as the
 * separator.
 */
#include "zq/MacAddress.h"

#include "zq/Hex.h"

#include <cstdio>

namespace ZQ {

CMacAddress::CMacAddress(const std::string& text)
{
    Parse(text);
}

CMacAddress::CMacAddress(const uint8_t bytes[6])
{
    if (bytes)
        for (unsigned i = 0; i < 6; ++i)
            m_Bytes[i] = bytes[i];
}

bool CMacAddress::Parse(const std::string& text)
{
    // Six pairs of hex digits, all separated by ':' or all by '-', or none.
    size_t step = 0;
    if (text.size() == 17 && (text[2] == ':' || text[2] == '-'))
        step = 3;
    else if (text.size() == 12)
        step = 2;
    else
        return false;
    std::array<uint8_t, 6> bytes{};
    for (unsigned i = 0; i < 6; ++i) {
        // With separators pair 2 starts at character 6, without them at character 4.
        const size_t at = i * step;
        const int hi = HexDigitValue(text[at]);
        const int lo = HexDigitValue(text[at + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Each later separator must equal the first, so a mix of ':' and '-' fails; the last pair
        // has none after it.
        if (step == 3 && i < 5 && text[at + 2] != text[2])
            return false;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // The member is assigned only after six good pairs, so a failed parse keeps the former
    // address.
    m_Bytes = bytes;
    return true;
}

bool CMacAddress::IsValid() const
{
    // An address of six zero bytes counts as not valid.
    for (uint8_t b : m_Bytes)
        if (b != 0)
            return true;
    return false;
}

std::string CMacAddress::ToString(bool withSeparator) const
{
    // Room for 17 characters and the closing zero.
    char text[18];
    if (withSeparator)
        std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m_Bytes[0], m_Bytes[1], m_Bytes[2],
                      m_Bytes[3], m_Bytes[4], m_Bytes[5]);
    else
        std::snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", m_Bytes[0], m_Bytes[1], m_Bytes[2], m_Bytes[3],
                      m_Bytes[4], m_Bytes[5]);
    return text;
}

} // namespace ZQ
