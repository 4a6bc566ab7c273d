/*
 * Reads a UVC camera's configuration descriptors and converts between whole frames and the
 * payloads that carry them. Parse collects the formats, frame sizes and IN endpoints of one
 * VideoStreaming interface, and CaptureFormats reduces them to what a capture node offers.
 * Payloads cuts a frame into packets with a two-byte header; FrameAssembler does the reverse and
 * holds the unfinished frame between calls. PackProbe and UnpackProbe lay out the block that picks
 * a format and frame by index.
 */
#include "simboard/UvcStreaming.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

namespace SimBoard {
namespace UvcStreaming {

namespace {

constexpr uint8_t DT_INTERFACE = 4, DT_ENDPOINT = 5, CS_INTERFACE = 0x24;
constexpr uint8_t CC_VIDEO = 0x0E, SC_VIDEOSTREAMING = 0x02;
constexpr uint8_t VS_FORMAT_UNCOMPRESSED = 0x04, VS_FRAME_UNCOMPRESSED = 0x05, VS_FORMAT_MJPEG = 0x06,
                  VS_FRAME_MJPEG = 0x07;
// Payload header: its length, then the frame id, end-of-frame and end-of-header bits.
constexpr uint8_t HEADER_SIZE = 2, FID = 0x01, EOF_BIT = 0x02, ERR = 0x40, EOH = 0x80;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The pixel format of an uncompressed format's GUID (its first four bytes
// are the FourCC; YUY2 is V4L2's YUYV).
uint32_t FourccOf(const uint8_t* guid)
{
    if (std::memcmp(guid, "YUY2", 4) == 0)
        return V4L2_PIX_FMT_YUYV;
    return v4l2_fourcc(guid[0], guid[1], guid[2], guid[3]);
}

} // namespace

bool Parse(const std::vector<uint8_t>& c, Interface* streaming)
{
    *streaming = Interface();
    bool found = false;
    bool inside = false; // in an alternate setting of the VideoStreaming interface
    uint8_t alt = 0;
    Format* format = nullptr;
    // A length byte below 2 or past the end stops the walk and keeps what was read so far; a
    // length of zero would otherwise loop forever.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && c[at] <= c.size() - at; at += c[at]) {
        const uint8_t* d = &c[at];
        const size_t length = d[0];
        if (d[1] == DT_INTERFACE && length >= 9) {
            // The first VideoStreaming interface fixes the number; after that only its own
            // alternate settings count.
            inside = d[5] == CC_VIDEO && d[6] == SC_VIDEOSTREAMING && (!found || d[2] == streaming->number);
            if (inside && !found) {
                found = true;
                streaming->number = d[2];
            }
            alt = d[3];
            format = nullptr;
        } else if (!inside) {
            continue;
        } else if (d[1] == DT_ENDPOINT && length >= 7 && (d[2] & 0x80)) {
            // Bits 0 to 10 are the packet size, bits 11 and 12 the extra transactions per
            // microframe: 0x1400 gives 1024 * 3 = 3072 bytes.
            const uint16_t size = Le16(d + 4);
            streaming->endpoints[alt] = {d[2], (size & 0x7FFu) * (1u + ((size >> 11) & 3u))};
        } else if (d[1] == CS_INTERFACE && length >= 4 && alt == 0) {
            if ((d[2] == VS_FORMAT_UNCOMPRESSED && length >= 27) || (d[2] == VS_FORMAT_MJPEG && length >= 11)) {
                streaming->formats.emplace_back();
                format = &streaming->formats.back();
                format->index = d[3];
                format->format.fourcc = d[2] == VS_FORMAT_MJPEG ? V4L2_PIX_FMT_MJPEG : FourccOf(d + 5);
            } else if ((d[2] == VS_FRAME_UNCOMPRESSED || d[2] == VS_FRAME_MJPEG) && length >= 26 && format) {
                V4l2FrameSize frame;
                frame.width = Le16(d + 5);
                frame.height = Le16(d + 7);
                // The descriptor's length bounds the list as well: with a count of 3 but only 34
                // bytes, just the intervals at 26 and 30 are read.
                const uint8_t kinds = d[25];
                // Discrete intervals, or the least of a continuous range.
                for (size_t i = 0; i < (kinds ? kinds : 1) && 26 + 4 * i + 4 <= length; ++i)
                    frame.intervals.push_back(Le32(d + 26 + 4 * i));
                // The default first, as the capture node offers it.
                const uint32_t fallback = Le32(d + 21);
                // With intervals 333333, 666666, 1000000 and default 666666 the order becomes
                // 666666, 333333, 1000000. A default that is not listed changes nothing.
                auto it = std::find(frame.intervals.begin(), frame.intervals.end(), fallback);
                if (it != frame.intervals.end())
                    std::rotate(frame.intervals.begin(), it, it + 1);
                // Grows in step with frames, so one position gives both a size and its descriptor
                // index.
                format->frameIndexes.push_back(d[3]);
                format->format.frames.push_back(frame);
            } else if (d[2] != VS_FRAME_UNCOMPRESSED && d[2] != VS_FRAME_MJPEG) {
                format = nullptr; // a frame of another kind of format is not ours
            }
        }
    }
    return found;
}

std::vector<V4l2CameraFormat> CaptureFormats(const Interface& streaming)
{
    std::vector<V4l2CameraFormat> formats;
    // Formats without frames are left out, so a position in the result need not match one in
    // streaming.formats.
    for (const Format& f : streaming.formats)
        if (!f.format.frames.empty())
            formats.push_back(f.format);
    return formats;
}

uint32_t FrameBytes(uint32_t fourcc, uint32_t width, uint32_t height)
{
    // Two bytes a pixel make 614400 for 640x480; an MJPEG frame counts as a quarter of that,
    // 153600.
    const uint32_t full = width * height * 2;
    return fourcc == V4L2_PIX_FMT_MJPEG ? full / 4 : full;
}

void FillTestFrame(uint8_t* frame, size_t size, uint32_t sequence)
{
    if (size < 4)
        return;
    std::memset(frame + 4, static_cast<int>(sequence & 0xff), size - 4);
    Put32(frame, sequence);
}

std::vector<std::vector<uint8_t>> Payloads(const std::vector<uint8_t>& frame, size_t packetSize, bool fid)
{
    std::vector<std::vector<uint8_t>> payloads;
    // A packetSize of 512 leaves 510, so 1200 bytes become 510, 510 and 180. The fallback of 1
    // keeps the loop moving when the header leaves no room.
    const size_t room = packetSize > HEADER_SIZE ? packetSize - HEADER_SIZE : 1;
    // An empty frame still yields one payload: a bare header with the end-of-frame bit.
    for (size_t at = 0; at < frame.size() || payloads.empty(); at += room) {
        const size_t n = std::min(room, frame.size() - std::min(at, frame.size()));
        const bool last = at + n >= frame.size();
        std::vector<uint8_t> p{HEADER_SIZE, static_cast<uint8_t>(EOH | (fid ? FID : 0) | (last ? EOF_BIT : 0))};
        p.insert(p.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n));
        payloads.push_back(std::move(p));
        if (last)
            break;
    }
    return payloads;
}

bool FrameAssembler::Take(const uint8_t* payload, size_t length, std::vector<uint8_t>* frame)
{
    if (length < HEADER_SIZE || payload[0] < HEADER_SIZE || payload[0] > length)
        return false;
    const uint8_t info = payload[1];
    const int fid = info & FID;
    // A changed frame id before an end-of-frame bit means the rest of the old frame was lost, so
    // its part is dropped.
    if (fid != m_Fid)
        m_Frame.clear();
    m_Fid = fid;
    if (info & ERR) {
        m_Frame.clear();
        return false;
    }
    m_Frame.insert(m_Frame.end(), payload + payload[0], payload + length);
    if (!(info & EOF_BIT))
        return false;
    // The swap leaves the caller's old bytes in m_Frame, hence the clear.
    frame->swap(m_Frame);
    m_Frame.clear();
    m_Fid = -1;
    return true;
}

void FrameAssembler::Reset()
{
    m_Frame.clear();
    m_Fid = -1;
}

std::vector<uint8_t> PackProbe(const Probe& probe)
{
    std::vector<uint8_t> b(PROBE_SIZE, 0);
    b[0] = 1; // bmHint: the frame interval
    b[2] = probe.formatIndex;
    b[3] = probe.frameIndex;
    Put32(&b[4], probe.interval);
    Put32(&b[18], probe.maxVideoFrameSize);
    Put32(&b[22], probe.maxPayloadTransferSize);
    Put32(&b[26], 48000000); // dwClockFrequency
    b[31] = b[32] = b[33] = 1;
    return b;
}

bool UnpackProbe(const std::vector<uint8_t>& b, Probe* probe)
{
    // 26 bytes reach just past the last field read, at offset 22. A shorter block leaves probe
    // untouched.
    if (b.size() < 26)
        return false;
    probe->formatIndex = b[2];
    probe->frameIndex = b[3];
    probe->interval = Le32(&b[4]);
    probe->maxVideoFrameSize = Le32(&b[18]);
    probe->maxPayloadTransferSize = Le32(&b[22]);
    return true;
}

} // namespace UvcStreaming
} // namespace SimBoard
