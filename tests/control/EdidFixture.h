#pragma once
// Builds EDID images for tests: a base block with identification, one
// detailed timing and a product name, and optionally a CTA-861 extension
// with the data blocks given. Checksums are filled by Seal().

#include "control/EdidController.h"

#include <cstring>
#include <string>
#include <vector>

namespace EdidFixture {

using Bytes = std::vector<unsigned char>;

// A detailed timing descriptor.
inline void PutTiming(Bytes& e, size_t at, unsigned clock10k, unsigned hActive, unsigned hBlank, unsigned vActive,
                      unsigned vBlank, bool interlaced)
{
    unsigned char* p = e.data() + at;
    std::memset(p, 0, 18);
    p[0] = clock10k & 0xFF;
    p[1] = clock10k >> 8;
    p[2] = hActive & 0xFF;
    p[3] = hBlank & 0xFF;
    p[4] = ((hActive >> 8) << 4) | (hBlank >> 8);
    p[5] = vActive & 0xFF;
    p[6] = vBlank & 0xFF;
    p[7] = ((vActive >> 8) << 4) | (vBlank >> 8);
    p[8] = 88;  // front porch
    p[9] = 44;  // sync
    p[10] = interlaced ? (2 << 4) | 5 : (4 << 4) | 5;
    p[12] = 0x40; // image size 576 x 324 mm
    p[13] = 0x44;
    p[14] = 0x21;
    p[17] = 0x1E | (interlaced ? 0x80 : 0);
}

// A display descriptor of the given tag holding text (13 bytes).
inline void PutText(Bytes& e, size_t at, unsigned char tag, const std::string& text13)
{
    unsigned char* p = e.data() + at;
    std::memset(p, 0, 18);
    p[3] = tag;
    std::memcpy(p + 5, text13.data(), std::min<size_t>(13, text13.size()));
}

inline void PutRangeLimits(Bytes& e, size_t at)
{
    unsigned char* p = e.data() + at;
    std::memset(p, 0, 18);
    p[3] = 0xFD;
    p[5] = 23, p[6] = 75, p[7] = 15, p[8] = 90, p[9] = 17; // 23-75 Hz, 15-90 kHz, 170 MHz
    p[10] = 0x01; // bare limits
        p[11] = 0x0A;
    for (int i = 12; i < 18; ++i)
        p[i] = 0x20;
}

// Fills the checksum of every block and the extension count.
inline void Seal(Bytes& e)
{
    for (size_t block = 0; block + 128 <= e.size(); block += 128) {
        unsigned sum = 0;
        for (size_t i = block; i < block + 127; ++i)
            sum += e[i];
        e[block + 127] = static_cast<unsigned char>((256 - sum % 256) % 256);
    }
}

// A base block: manufacturer "QRL", product code 0x1A2B, 1920x1080p 60Hz,
// the name "MONITOR", range limits; interlaced: 1920x1080i 60Hz.
inline Bytes Base(bool interlaced = false)
{
    Bytes e(128, 0);
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e.data(), header, 8);
    const unsigned id = (('Q' - 0x40) << 10) | (('R' - 0x40) << 5) | ('L' - 0x40);
    e[8] = id >> 8;
    e[9] = id & 0xFF;
    e[10] = 0x2B;
    e[11] = 0x1A;
    e[16] = 1;  // week
    e[17] = 30; // 2020
    e[18] = 1;
    e[19] = 4;
    e[20] = 0xA5; // digital, 8 bits, HDMI
    e[21] = 58;
    e[22] = 32;
    e[23] = 120;
    e[24] = 0x0E; // sRGB, preferred timing native
    // Colour characteristics of sRGB-like primaries.
    const unsigned char colour[] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
    std::memcpy(e.data() + 25, colour, sizeof colour);
    e[35] = 0x20; // 640x480p60
    for (int i = 38; i < 54; ++i)
        e[i] = 0x01; // no standard timings
    if (interlaced)
        PutTiming(e, 54, 7425, 1920, 280, 540, 22, true);
    else
        PutTiming(e, 54, 14850, 1920, 280, 1080, 45, false);
    PutText(e, 72, 0xFC, std::string("MONITOR\n     "));
    PutRangeLimits(e, 90);
    PutText(e, 108, 0xFF, std::string("0001\n        "));
    Seal(e);
    return e;
}

// The data blocks of a display: 1080p60, AC3 6ch, stereo speakers, video
// capabilities, HDR static metadata, colorimetry.
inline Bytes DisplayBlocks()
{
    return {0x41, 0x90, 0x23, 0x15, 0x07, 0x50, 0x83, 0x01, 0, 0, 0xE2, 0x00, 0x4F, 0xE3, 0x06, 0x05, 0x01,
            0xE3, 0x05, 0x03, 0x00};
}

// The base block followed by a CTA-861 extension holding the data blocks
// (each a header byte and its payload), with flags as byte 3.
inline Bytes WithExtension(Bytes base, const Bytes& dataBlocks, unsigned char flags = 0x41)
{
    base.resize(256, 0);
    base[126] = 1;
    base[128] = 0x02;
    base[129] = 0x03;
    base[130] = static_cast<unsigned char>(4 + dataBlocks.size());
    base[131] = flags;
    std::copy(dataBlocks.begin(), dataBlocks.end(), base.begin() + 132);
    Seal(base);
    return base;
}

inline EdidController::Image Slice(const Bytes& e)
{
    return EdidController::Image::Copy(e.data(), e.size());
}

} // namespace EdidFixture
