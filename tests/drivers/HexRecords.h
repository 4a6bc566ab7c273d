/*
 * Builds Intel HEX text for tests from plain bytes: single records with a correct checksum, or a
 * whole image cut into records and closed with the end-of-file record.
 */
#pragma once
// Intel HEX records for tests: one line with its checksum.

#include <cstdio>
#include <string>
#include <vector>

// Only the low 16 bits of the address are kept; higher ones need an address record before this
// one.
inline std::string HexRecord(unsigned address, unsigned type, const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> bytes = {static_cast<unsigned char>(data.size()), static_cast<unsigned char>(address >> 8),
                                        static_cast<unsigned char>(address), static_cast<unsigned char>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    char hex[3];
    for (unsigned char b : bytes) {
        sum += b;
        std::snprintf(hex, sizeof(hex), "%02X", b);
        line += hex;
    }
    // Makes all bytes add up to 0 modulo 256: 04 01 00 00 01 02 03 04 sum to 0x0F and give F1.
    std::snprintf(hex, sizeof(hex), "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + hex + "\n";
}

// Values wrap after 255.
inline std::vector<unsigned char> Bytes(size_t count, unsigned char first = 0)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

// An image of count bytes as data records of 16 bytes from address 0.
inline std::string HexImage(const std::vector<unsigned char>& image)
{
    std::string text;
    for (size_t at = 0; at < image.size(); at += 16) {
        size_t n = image.size() - at < 16 ? image.size() - at : 16;
        text += HexRecord(static_cast<unsigned>(at), 0,
                          std::vector<unsigned char>(image.begin() + at, image.begin() + at + n));
    }
    return text + ":00000001FF\n";
}
