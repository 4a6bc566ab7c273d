#include "dlv/Defragmenter.h"

#include "AvParser.h"
#include "ParsedAu.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Dlv {

namespace {

// The bytes of a unit after its start code that the parser reads at most of
// a slice (libavcodec's h264 parser reads no more of one; its hevc parser
// reads a slice segment's header only).
constexpr size_t HEADER_BYTES = 1000;
// Bytes after a start code that decide where an access unit ends: H.264 the
// unit's header and up to 6 bytes of first_mb_in_slice; HEVC the two-byte
// header and the first_slice_segment_in_pic_flag.
constexpr size_t AVC_LOOK = 7;
constexpr size_t HEVC_LOOK = 3;

// The units the parser reads whole: parameter sets, SEI and delimiters.
bool ReadWhole(bool hevc, uint8_t header)
{
    if (hevc) {
        const unsigned type = (header >> 1) & 0x3F;
        return (type >= 32 && type <= 35) || type == 39 || type == 40;
    }
    const unsigned type = header & 0x1F;
    return (type >= 6 && type <= 9) || type == 13 || type == 15;
}

// first_mb_in_slice from the n bytes after an H.264 slice's header as
// libavcodec's parser reads it when it looks for the end of a frame: false
// while the code is not complete with bits to spare (and fewer than 6 bytes
// were given).
bool FirstMb(const uint8_t* p, size_t n, unsigned& mb)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits |= uint64_t{p[i]} << (56 - 8 * i);
    const auto top = static_cast<uint32_t>(bits >> 32);
    const unsigned zeros = top ? static_cast<unsigned>(__builtin_clz(top)) : 31;
    if (2 * zeros + 1 >= 8 * n && n < 6)
        return false;
    mb = static_cast<unsigned>(((bits << zeros) >> (63 - zeros)) - 1);
    return true;
}

#if defined(__SSE2__)
// Bit k: bytes at+k and at+k+1 are zero, for the 32 bytes at at (the last
// byte counts when it is zero: its pair lies beyond).
uint32_t ZeroPairs(const uint8_t* at)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    const auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero))) |
                       static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero))) << 16;
    return zeros & ((zeros >> 1) | 0x80000000u);
}

// Looks at the pairs of zeros found at base, in order: true with found at
// the first that begins a start code, or at size at one too near the end to
// begin one (none after it can); false when none of them begins one.
bool StartCodeAmong(const uint8_t* data, size_t base, uint32_t pairs, size_t size, size_t& found)
{
    for (; pairs; pairs &= pairs - 1) {
        const size_t at = base + static_cast<size_t>(__builtin_ctz(pairs));
        if (at + 3 > size) {
            found = size;
            return true;
        }
        if (data[at + 1] == 0 && data[at + 2] == 1) {
            found = at;
            return true;
        }
    }
    return false;
}
#endif

// Where the first start code (00 00 01) at or after from begins, or size.
// A start code begins with two zero bytes, which slice data seldom holds:
// with SSE2, 32 bytes at a time are passed over by vector compares while no
// zero byte in them is followed by another, and each pair of zeros found is
// looked at in order (the last bytes, fewer than 32, are taken with the 32
// that end the data, those before from left out); without it, 8 bytes at a
// time while none is zero.
size_t FindStartCode(const uint8_t* data, size_t from, size_t size)
{
    size_t i = from;
#if defined(__SSE2__)
    size_t found = size;
    for (; i + 32 <= size; i += 32)
        if (StartCodeAmong(data, i, ZeroPairs(data + i), size, found))
            return found;
    if (i < size && size >= 32) {
        const size_t base = size - 32;
        const uint32_t before = (1u << (i - base)) - 1;
        StartCodeAmong(data, base, ZeroPairs(data + base) & ~before, size, found);
        return found;
    }
    for (; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i;
#else
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    while (i + 3 <= size) {
        for (uint64_t word; i + 8 <= size; i += 8) {
            std::memcpy(&word, data + i, sizeof word);
            if ((word - ONES) & ~word & HIGHS)
                break;
        }
        for (const size_t end = std::min(i + 8, size - 2); i < end; ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                return i;
    }
#endif
    return size;
}

} // namespace

struct VideoDefragmenter::Parser : AvParser {
    explicit Parser(int codecId) : AvParser(codecId)
    {
        // It is given one access unit's headers at a time.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
};

VideoDefragmenter::VideoDefragmenter(int codecId)
    : m_Parser(std::make_unique<Parser>(codecId)), m_Hevc(codecId == AV_CODEC_ID_HEVC)
{
    m_Info.codec = static_cast<uint32_t>(codecId);
}

VideoDefragmenter::~VideoDefragmenter() = default;

AvcDefragmenter::AvcDefragmenter() : VideoDefragmenter(AV_CODEC_ID_H264) {}

HevcDefragmenter::HevcDefragmenter() : VideoDefragmenter(AV_CODEC_ID_HEVC) {}

void VideoDefragmenter::PutFragment(const Fragment& fragment)
{
    const auto& data = fragment.GetData();
    if (!data.Length())
        return;
    m_Buffer.insert(m_Buffer.end(), data.Data(), data.Data() + data.Length());
    Scan(fragment.GetPts());
}

void VideoDefragmenter::Flush()
{
    // A start code still undecided begins a unit of the last access unit.
    if (m_Scan + 3 < m_Buffer.size() && m_Buffer[m_Scan] == 0 && m_Buffer[m_Scan + 1] == 0 &&
        m_Buffer[m_Scan + 2] == 1)
        m_Units.push_back(m_Scan);
    if (!m_Buffer.empty())
        Emit(m_Buffer.size(), Pcr());
    m_Buffer.clear();
    m_Units.clear();
    m_Scan = 0;
    m_FrameStart = false;
    m_LastMb = 0;
}

void VideoDefragmenter::Scan(const Pcr& pts)
{
    const size_t look = m_Hevc ? HEVC_LOOK : AVC_LOOK;
    size_t from = m_Scan;
    for (;;) {
        const uint8_t* data = m_Buffer.data();
        const size_t size = m_Buffer.size();
        size_t start = FindStartCode(data, from, size);
        if (start == size) {
            m_Scan = std::max(from, size > 2 ? size - 2 : size_t{0});
            return;
        }
        const size_t header = start + 3;
        const size_t have = size - header;
        bool cut = false;
        bool slice = false;
        unsigned mb = 0;
        if (m_Hevc) {
            if (have < look) {
                m_Scan = start;
                return;
            }
            const unsigned type = (data[header] >> 1) & 0x3F;
            if ((type >= 32 && type <= 37) || type == 39 || (type >= 41 && type <= 44) ||
                (type >= 48 && type <= 55)) {
                cut = m_FrameStart;
            } else if ((type <= 9 || (type >= 16 && type <= 21)) && (data[header + 2] >> 7)) {
                cut = m_FrameStart;
                slice = true;
            }
        } else {
            if (have < 1) {
                m_Scan = start;
                return;
            }
            const unsigned type = data[header] & 0x1F;
            if (type == 6 || type == 7 || type == 8 || type == 9) {
                cut = m_FrameStart;
            } else if (type == 1 || type == 2 || type == 5) {
                if (!FirstMb(data + header + 1, std::min(have - 1, size_t{6}), mb)) {
                    m_Scan = start;
                    return;
                }
                cut = m_FrameStart && mb <= m_LastMb;
                slice = true;
            }
        }
        if (cut) {
            // A zero before the start code (a four-byte one) goes with it.
            const size_t end = start > 0 && data[start - 1] == 0 ? start - 1 : start;
            Emit(end, pts);
            m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + static_cast<std::ptrdiff_t>(end));
            m_Units.clear();
            m_FrameStart = false;
            start -= end;
        }
        m_Units.push_back(start);
        if (slice) {
            m_FrameStart = true;
            m_LastMb = mb;
        }
        from = start + 3;
    }
}

void VideoDefragmenter::Emit(size_t end, const Pcr& pts)
{
    // The units' headers, as many bytes of each as the parser reads.
    m_Headers.clear();
    const uint8_t* data = m_Buffer.data();
    for (size_t i = 0; i < m_Units.size() && m_Units[i] < end; ++i) {
        const size_t from = m_Units[i];
        const size_t to = i + 1 < m_Units.size() ? std::min(m_Units[i + 1], end) : end;
        size_t n = to - from;
        if (n > 3 && !ReadWhole(m_Hevc, data[from + 3]))
            n = std::min(n, 3 + HEADER_BYTES);
        m_Headers.insert(m_Headers.end(), data + from, data + from + n);
    }
    uint8_t* out = nullptr;
    int outSize = 0;
    m_Parser->parser->pict_type = AV_PICTURE_TYPE_NONE;
    m_Parser->Parse(m_Headers.data(), static_cast<int>(m_Headers.size()), &out, &outSize);
    ParsedCodecInfo(*m_Parser, m_Info);
    m_Au(VideoAccessUnit(AccessUnit(ZQ::CSlice<uint8_t>(m_Buffer.data(), end), pts, pts), m_Info,
        ParsedFrameType(*m_Parser)));
}

} // namespace Dlv
