#pragma once
// A MAC address value.

#include <array>
#include <cstdint>
#include <string>

namespace ZQ {

class CMacAddress {
public:
    CMacAddress() = default;
    // "aa:bb:cc:dd:ee:ff", "aa-bb-..." or twelve hex digits; anything else
    // gives the invalid all-zero address.
    explicit CMacAddress(const std::string& text);
    explicit CMacAddress(const uint8_t bytes[6]);

    bool Parse(const std::string& text);
    // Not all zero (and parsed).
    bool IsValid() const;
    uint8_t GetByte(unsigned i) const { return i < 6 ? m_Bytes[i] : 0; }
    uint8_t operator[](unsigned i) const { return GetByte(i); }
    void SetByte(unsigned i, uint8_t v) { if (i < 6) m_Bytes[i] = v; }
    const std::array<uint8_t, 6>& Bytes() const { return m_Bytes; }

    // Lower-case hex pairs, with ':' between them when withSeparator is true.
    std::string ToString(bool withSeparator = true) const;

    bool operator==(const CMacAddress& o) const { return m_Bytes == o.m_Bytes; }
    bool operator!=(const CMacAddress& o) const { return m_Bytes != o.m_Bytes; }

private:
    std::array<uint8_t, 6> m_Bytes{};
};

} // namespace ZQ
