/*
 * Keeps an IPv4 address as one 32-bit number in host byte order, with octet 0 in the top eight
 * bits. Parse and the four-octet constructor both produce that form; octet access, the class tests
 * and the CIDR text are then shifts and masks on it.
 */
#include "zq/IpAddress.h"

#include <arpa/inet.h>

namespace ZQ {

namespace {
uint32_t PrefixMask(unsigned bits)
{
    // A prefix of 0 would shift a 32-bit value by 32, which C++ leaves undefined.
    if (bits == 0)
        return 0;
    if (bits >= 32)
        return 0xFFFFFFFFu;
    // For 24 bits the shift is 8 and the mask 0xFFFFFF00.
    return 0xFFFFFFFFu << (32 - bits);
}
} // namespace

CIpAddress::CIpAddress(const std::string& text)
{
    Parse(text);
}

CIpAddress::CIpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    : m_Value((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d))
{
}

bool CIpAddress::Parse(const std::string& text)
{
    // inet_pton takes exactly four decimal octets (no leading zeros, no
    // short forms, no white space).
    in_addr addr{};
    // c_str() is read up to the first zero byte, so text with one inside would be judged by its
    // front part alone.
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return false;
    m_Value = ntohl(addr.s_addr);
    return true;
}

std::string CIpAddress::GetIp(bool /*withPort*/) const
{
    return std::to_string(GetOctet(0)) + '.' + std::to_string(GetOctet(1)) + '.' + std::to_string(GetOctet(2)) +
           '.' + std::to_string(GetOctet(3));
}

uint8_t CIpAddress::GetOctet(unsigned i) const
{
    if (i > 3)
        return 0;
    return static_cast<uint8_t>(m_Value >> (8 * (3 - i)));
}

void CIpAddress::SetOctet(unsigned i, uint8_t v)
{
    if (i > 3)
        return;
    const unsigned shift = 8 * (3 - i);
    // Octet 1 gives shift 16: bits 16 to 23 are cleared, then filled with v.
    m_Value = (m_Value & ~(0xFFu << shift)) | (uint32_t(v) << shift);
}

void CIpAddress::AddToOctet(unsigned i, unsigned n)
{
    // The sum wraps without a carry into the next octet: 250 plus 10 gives 4.
    SetOctet(i, static_cast<uint8_t>((GetOctet(i) + n) % 256));
}

bool CIpAddress::IsMulticast() const
{
    return (m_Value >> 28) == 0xE;
}

bool CIpAddress::IsUnicast() const
{
    return !IsEmpty() && !IsMulticast() && m_Value != 0xFFFFFFFFu;
}

std::string CIpAddress::GetCidrNotation(unsigned prefixBits) const
{
    if (prefixBits > 32)
        prefixBits = 32;
    return CIpAddress(m_Value & PrefixMask(prefixBits)).GetIp() + '/' + std::to_string(prefixBits);
}

std::string CIpAddress::GetCidrNotation(const CIpAddress& mask) const
{
    // The prefix is the run of leading one bits of the mask.
    unsigned bits = 0;
    while (bits < 32 && (mask.m_Value & (0x80000000u >> bits)))
        ++bits;
    return GetCidrNotation(bits);
}

} // namespace ZQ
