#pragma once
// An IPv4 address value. The 32-bit form has the first octet in bits 31-24.

#include <cstdint>
#include <string>

namespace ZQ {

class CIpAddress {
public:
    CIpAddress() = default;
    // Dotted text; text that does not parse gives 0.0.0.0.
    explicit CIpAddress(const std::string& text);
    explicit CIpAddress(const char* text) : CIpAddress(std::string(text ? text : "")) {}
    explicit CIpAddress(uint32_t value) : m_Value(value) {}
    CIpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

    // Parses dotted text; false (and the address unchanged) when it is not one.
    bool Parse(const std::string& text);

    // Dotted text. The flag is accepted for callers that pass one; the text is
    // always the plain dotted form.
    std::string GetIp(bool withPort = false) const;
    std::string ToString() const { return GetIp(); }

    uint32_t GetValue() const { return m_Value; }
    uint8_t GetOctet(unsigned i) const;      // i = 0..3, first octet is 0
    void SetOctet(unsigned i, uint8_t v);
    // Adds n to one octet, modulo 256 (no carry into the neighbour).
    void AddToOctet(unsigned i, unsigned n);
    uint8_t operator[](unsigned i) const { return GetOctet(i); }

    bool IsEmpty() const { return m_Value == 0; }
    bool IsMulticast() const;                 // 224.0.0.0/4
    bool IsUnicast() const;                   // neither empty, multicast, nor broadcast
    // Network address in "a.b.c.d/bits" form for a prefix length or dotted mask.
    std::string GetCidrNotation(unsigned prefixBits) const;
    std::string GetCidrNotation(const CIpAddress& mask) const;

    bool operator==(const CIpAddress& o) const { return m_Value == o.m_Value; }
    bool operator!=(const CIpAddress& o) const { return m_Value != o.m_Value; }
    bool operator<(const CIpAddress& o) const { return m_Value < o.m_Value; }

private:
    uint32_t m_Value = 0;
};

} // namespace ZQ
