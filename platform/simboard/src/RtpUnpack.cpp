/*
 * Takes RTP packets apart and rebuilds what they carry: H.264 and H.265 units as an Annex B byte
 * stream, AAC as whole access units. ParseRtp() locates the payload, which goes in arrival order
 * to an assembler that holds a fragmented unit until its last piece. Nothing here compares
 * sequence numbers, so the caller has to report a gap through Lost().
 */
#include "simboard/RtpUnpack.h"

namespace SimBoard {

namespace {

constexpr size_t FIXED_HEADER = 12;
constexpr uint8_t START_CODE[] = {0, 0, 0, 1};

// AVC NAL unit types of RFC 6184.
constexpr unsigned AVC_STAP_A = 24;
constexpr unsigned AVC_FU_A = 28;
// HEVC NAL unit types of RFC 7798.
constexpr unsigned HEVC_AP = 48;
constexpr unsigned HEVC_FU = 49;

constexpr uint8_t FU_START = 0x80;
constexpr uint8_t FU_END = 0x40;

} // namespace

// Fills header only on success. The payload is given as offset and size within data, and may be
// empty.
bool ParseRtp(const uint8_t* data, size_t size, RtpHeader& header)
{
    if (size < FIXED_HEADER || data[0] >> 6 != 2)
        return false;
    // The low four bits count the 4-byte contributing sources: a first byte of 0x82 puts the
    // offset at 12 + 8 = 20.
    size_t offset = FIXED_HEADER + 4 * size_t{data[0] & 0x0fu};
    if (offset > size)
        return false;
    if (data[0] & 0x10) { // extension: 4 bytes, then its length in words
        if (offset + 4 > size)
            return false;
        offset += 4 + 4 * (size_t{data[offset + 2]} << 8 | data[offset + 3]);
        if (offset > size)
            return false;
    }
    size_t end = size;
    if (data[0] & 0x20) { // padding: its length in the last byte
        // The count includes its own byte, so zero is malformed. Checking it against offset keeps
        // padding from reaching back into the header.
        const size_t padding = data[size - 1];
        if (padding == 0 || offset + padding > size)
            return false;
        end -= padding;
    }
    header.marker = (data[1] & 0x80) != 0;
    header.payloadType = data[1] & 0x7fu;
    header.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    header.timestamp = uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
    header.ssrc = uint32_t{data[8]} << 24 | uint32_t{data[9]} << 16 | uint32_t{data[10]} << 8 | data[11];
    header.payloadOffset = offset;
    header.payloadSize = end - offset;
    return true;
}

void AnnexBAssembler::AppendUnit(const uint8_t* unit, size_t size)
{
    m_Out.insert(m_Out.end(), START_CODE, START_CODE + sizeof START_CODE);
    m_Out.insert(m_Out.end(), unit, unit + size);
}

bool AnnexBAssembler::AddAggregate(const uint8_t* units, size_t size)
{
    // Check every length first: a malformed packet adds nothing.
    size_t at = 0;
    while (at < size) {
        if (at + 2 > size)
            return false;
        const size_t length = size_t{units[at]} << 8 | units[at + 1];
        if (length == 0 || at + 2 + length > size)
            return false;
        at += 2 + length;
    }
    for (at = 0; at < size;) {
        const size_t length = size_t{units[at]} << 8 | units[at + 1];
        AppendUnit(units + at + 2, length);
        at += 2 + length;
    }
    return true;
}

// Collects one unit in m_Fragment and moves it to m_Out only at its end, so Take() does not hand
// out half a unit. A new start discards an unfinished unit; a later piece without a start is
// refused.
bool AnnexBAssembler::AddFragment(const uint8_t* header, size_t headerSize, bool start, bool end,
                                  const uint8_t* data, size_t size)
{
    if (start) {
        m_Fragment.assign(START_CODE, START_CODE + sizeof START_CODE);
        m_Fragment.insert(m_Fragment.end(), header, header + headerSize);
        m_InFragment = true;
    } else if (!m_InFragment) {
        return false;
    }
    m_Fragment.insert(m_Fragment.end(), data, data + size);
    if (end) {
        m_Out.insert(m_Out.end(), m_Fragment.begin(), m_Fragment.end());
        m_Fragment.clear();
        m_InFragment = false;
    }
    return true;
}

bool AnnexBAssembler::Add(Codec_e codec, const uint8_t* payload, size_t size)
{
    if (codec == AVC) {
        if (size < 1)
            return false;
        const unsigned type = payload[0] & 0x1fu;
        if (type >= 1 && type <= 23) {
            AppendUnit(payload, size);
            return true;
        }
        if (type == AVC_STAP_A)
            return AddAggregate(payload + 1, size - 1);
        if (type == AVC_FU_A && size >= 2) {
            // The unit's own header is not sent, so it is rebuilt: upper three bits from the first
            // byte, type from the second. 0x7C 0x85 gives 0x65.
            const uint8_t header = static_cast<uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f));
            return AddFragment(&header, 1, payload[1] & FU_START, payload[1] & FU_END, payload + 2, size - 2);
        }
        return false;
    }
    if (size < 2)
        return false;
    const unsigned type = payload[0] >> 1 & 0x3fu;
    if (type < HEVC_AP) {
        AppendUnit(payload, size);
        return true;
    }
    if (type == HEVC_AP)
        return AddAggregate(payload + 2, size - 2);
    if (type == HEVC_FU && size >= 3) {
        const unsigned unitType = payload[2] & 0x3fu;
        // The type sits in bits 1 to 6 here, between the two bits kept from the first byte: 0x62
        // with a third byte of 0x93 gives type 19 and a first header byte of 0x26.
        const uint8_t header[2] = {static_cast<uint8_t>((payload[0] & 0x81) | unitType << 1), payload[1]};
        return AddFragment(header, 2, payload[2] & FU_START, payload[2] & FU_END, payload + 3, size - 3);
    }
    return false;
}

// Drops only the unfinished unit; complete units already in m_Out stay for Take().
void AnnexBAssembler::Lost()
{
    m_Fragment.clear();
    m_InFragment = false;
}

std::vector<uint8_t> AnnexBAssembler::Take()
{
    std::vector<uint8_t> out;
    out.swap(m_Out);
    return out;
}

// Returns the units this packet completes; the result is empty for a malformed packet or while a
// fragmented unit is still short.
std::vector<std::vector<uint8_t>> AacHbrAssembler::Add(const uint8_t* payload, size_t size, bool marker)
{
    constexpr unsigned HEADER_BITS = 16; // 13 bits of size, 3 of index
    std::vector<std::vector<uint8_t>> units;
    if (size < 2) {
        Lost();
        return units;
    }
    const unsigned headerBits = unsigned(payload[0]) << 8 | payload[1];
    const size_t count = headerBits / HEADER_BITS;
    const size_t dataAt = 2 + (headerBits + 7) / 8;
    if (count == 0 || headerBits % HEADER_BITS != 0 || dataAt > size) {
        Lost();
        return units;
    }
    const uint8_t* data = payload + dataAt;
    const size_t dataSize = size - dataAt;
    // The size is the upper 13 bits of each 16-bit header: 0x0B 0xB8 gives 352 + 23 = 375 bytes.
    auto unitSize = [payload](size_t i) { return size_t(payload[2 + 2 * i]) << 5 | payload[3 + 2 * i] >> 3; };
    // One unit larger than the packet: a fragment of it (each fragment's
    // header holds the whole unit's size).
    if (count == 1 && unitSize(0) > dataSize) {
        const size_t whole = unitSize(0);
        // A different size means another unit has begun, so the bytes gathered so far cannot
        // belong to it.
        if (m_FragmentSize != whole)
            Lost();
        m_FragmentSize = whole;
        m_Fragment.insert(m_Fragment.end(), data, data + dataSize);
        if (m_Fragment.size() == whole) {
            units.push_back(std::move(m_Fragment));
            Lost();
        } else if (marker || m_Fragment.size() > whole) {
            // The marker ends a unit, so one still short here has lost a piece and cannot be
            // completed.
            Lost();
        }
        return units;
    }
    Lost();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t n = unitSize(i);
        // One bad size discards the whole packet, including the units already cut from it.
        if (n == 0 || at + n > dataSize)
            return {};
        units.emplace_back(data + at, data + at + n);
        at += n;
    }
    return units;
}

void AacHbrAssembler::Lost()
{
    m_Fragment.clear();
    m_FragmentSize = 0;
}

} // namespace SimBoard
