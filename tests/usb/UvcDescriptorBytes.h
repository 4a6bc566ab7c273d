#pragma once
// VideoStreaming format and frame descriptors of UVC cameras, written byte
// by byte for tests that need cameras the catalogue does not have.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace UsbTest {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame descriptor of the subtype; no intervals: a continuous range.
inline Bytes Frame(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h, std::vector<uint32_t> intervals)
{
    Bytes b{0, 0x24, subtype, index, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8)};
    Put32(b, 1000);
    Put32(b, 2000);
    if (subtype == 0x11) {
        Put32(b, 333333);
        b.push_back(static_cast<uint8_t>(intervals.size()));
        Put32(b, w * 2u); // bytes per line
    } else {
        Put32(b, w * h * 2u);
        Put32(b, 333333);
        b.push_back(static_cast<uint8_t>(intervals.size()));
    }
    if (intervals.empty()) intervals = {166666, 1000000, 166666};
    for (uint32_t i : intervals) Put32(b, i);
    b[0] = static_cast<uint8_t>(b.size());
    return b;
}

inline Bytes Format(uint8_t subtype, uint8_t index, uint8_t frames)
{
    if (subtype == 0x06) return {11, 0x24, 0x06, index, frames, 1, 1, 16, 9, 0, 0};
    Bytes b{0, 0x24, subtype, index, frames, 'N', 'V', '1', '2'};
    b.resize(21, 0x11);
    b.insert(b.end(), {12, 1, 4, 3, 0, 0});
    if (subtype == 0x10) b.push_back(1);
    b[0] = static_cast<uint8_t>(b.size());
    return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace UsbTest
