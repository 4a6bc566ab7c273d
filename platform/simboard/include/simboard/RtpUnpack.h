#pragma once
// RTP as the FPGA's depacketiser reads it: the fixed header (RFC 3550), the
// AVC (RFC 6184) and HEVC (RFC 7798) payloads turned back into an Annex B
// byte stream, each NAL unit after a 4-byte start code, and the AAC access
// units of RFC 3640 AAC-hbr payloads. Every length
// is checked against what was received before it is read; a malformed
// payload is dropped whole.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SimBoard {

struct RtpHeader {
    unsigned payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t payloadOffset = 0; // after CSRCs and the extension
    size_t payloadSize = 0;   // without padding
};

// False for anything but an RTP version 2 packet whose header, extension
// and padding fit in size.
bool ParseRtp(const uint8_t* data, size_t size, RtpHeader& header);

class AnnexBAssembler {
public:
    enum Codec_e { AVC, HEVC };

    // Appends the NAL units of one payload (single units, aggregation
    // packets, fragments); false when the payload is malformed or continues
    // a fragmented unit whose start was not seen (nothing is appended).
    bool Add(Codec_e codec, const uint8_t* payload, size_t size);
    // A packet was lost: a fragmented unit in progress is dropped.
    void Lost();
    // The bytes gathered so far (whole NAL units only); the assembler keeps
    // a fragmented unit in progress.
    std::vector<uint8_t> Take();
    size_t Size() const { return m_Out.size(); }

private:
    bool AddAggregate(const uint8_t* units, size_t size);
    bool AddFragment(const uint8_t* header, size_t headerSize, bool start, bool end, const uint8_t* data,
                     size_t size);
    void AppendUnit(const uint8_t* unit, size_t size);

    std::vector<uint8_t> m_Out;
    std::vector<uint8_t> m_Fragment; // a fragmented unit in progress, with its start code
    bool m_InFragment = false;
};

// The access units of RFC 3640 AAC-hbr payloads (mode=AAC-hbr: a 16-bit
// AU-headers-length in bits, then AU headers of a 13-bit size and a 3-bit
// index or index delta, then the units in order): several whole units in a
// packet, or one unit in fragments over packets, the last one with the
// marker bit.
class AacHbrAssembler {
public:
    // The units the payload completes, in order; a malformed payload, or a
    // fragment whose start was not seen, gives none.
    std::vector<std::vector<uint8_t>> Add(const uint8_t* payload, size_t size, bool marker);
    // A packet was lost: a fragmented unit in progress is dropped.
    void Lost();

private:
    std::vector<uint8_t> m_Fragment; // a fragmented unit in progress
    size_t m_FragmentSize = 0;       // its size, 0 when there is none
};

} // namespace SimBoard
