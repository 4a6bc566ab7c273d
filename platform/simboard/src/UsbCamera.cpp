/*
 * Plays the device side of USB video streaming. Request handles the alternate setting that opens
 * or closes the stream and the probe and commit controls, whose values pass through Negotiate so
 * that only what the camera offers is stored. TakePayload builds frames from the committed values
 * alone, so a probe by itself does not alter the stream. The caller supplies the time, with Due
 * telling when to ask again.
 */
#include "UsbCamera.h"

#include <algorithm>
#include <cerrno>

namespace SimBoard {

namespace {

constexpr uint8_t SET_INTERFACE = 11;
constexpr uint8_t TO_INTERFACE_OUT = 0x01, CLASS_INTERFACE_OUT = 0x21, CLASS_INTERFACE_IN = 0xA1;

} // namespace

UsbCamera::UsbCamera(const UvcStreaming::Interface& streaming) : m_Streaming(streaming)
{
    // Alternate setting 0 is used only while no endpoint is known; a nonzero setting replaces what
    // was found before.
    for (const auto& [alt, endpoint] : m_Streaming.endpoints)
        if (alt != 0 || !m_Endpoint)
            m_Endpoint = endpoint.first;
    // Negotiating an empty probe yields the defaults, so GET_CUR has an answer before the first
    // SET_CUR.
    m_Probe = m_Commit = Negotiate(UvcStreaming::Probe());
}

// Formats without frames are passed over, which lets Negotiate index the frame list without
// checking it.
const UvcStreaming::Format* UsbCamera::FindFormat(uint8_t index) const
{
    for (const UvcStreaming::Format& f : m_Streaming.formats)
        if (f.index == index && !f.format.frames.empty())
            return &f;
    return nullptr;
}

UvcStreaming::Probe UsbCamera::Negotiate(const UvcStreaming::Probe& wanted) const
{
    UvcStreaming::Probe p;
    const UvcStreaming::Format* format = FindFormat(wanted.formatIndex);
    if (!format && !m_Streaming.formats.empty())
        format = FindFormat(m_Streaming.formats.front().index);
    if (!format)
        return p;
    // An unknown frame index falls back to the first frame. frameIndexes and frames run in
    // parallel.
    size_t frame = 0;
    for (size_t i = 0; i < format->frameIndexes.size(); ++i)
        if (format->frameIndexes[i] == wanted.frameIndex)
            frame = i;
    const V4l2FrameSize& size = format->format.frames[frame];
    p.formatIndex = format->index;
    p.frameIndex = format->frameIndexes[frame];
    p.interval = size.intervals.empty() ? 333333 : size.intervals.front();
    uint64_t distance = UINT64_MAX;
    for (uint32_t i : size.intervals) {
        const uint64_t d = i > wanted.interval ? i - wanted.interval : wanted.interval - i;
        // With 333333 and 666666 on offer, a wish for 400000 is 66667 and 266666 away and takes
        // 333333. A wish of 0 keeps the first interval, and a tie keeps the earlier one.
        if (wanted.interval && d < distance) {
            distance = d;
            p.interval = i;
        }
    }
    p.maxVideoFrameSize = UvcStreaming::FrameBytes(format->format.fourcc, size.width, size.height);
    for (const auto& alt : m_Streaming.endpoints)
        p.maxPayloadTransferSize = std::max(p.maxPayloadTransferSize, alt.second.second);
    return p;
}

bool UsbCamera::Request(const UsbControlRequest& r, int32_t* status, std::vector<uint8_t>* in)
{
    if ((r.index & 0xFF) != m_Streaming.number)
        return false;
    *status = 0;
    in->clear();
    if (r.requestType == TO_INTERFACE_OUT && r.request == SET_INTERFACE) {
        const auto alt = m_Streaming.endpoints.find(static_cast<uint8_t>(r.value));
        if (r.value != 0 && alt == m_Streaming.endpoints.end()) {
            *status = -EPIPE;
            return true;
        }
        // Any change of setting drops payloads left over from an unfinished frame. On opening, the
        // first frame is due immediately.
        m_Open = r.value != 0;
        m_Payloads.clear();
        if (m_Open) {
            m_PacketSize = alt->second.second;
            m_Due = Clock::now();
        }
        return true;
    }
    // The control selector sits in the high byte of the value.
    const uint8_t control = static_cast<uint8_t>(r.value >> 8);
    if (control != UvcStreaming::VS_PROBE_CONTROL && control != UvcStreaming::VS_COMMIT_CONTROL) {
        if (r.requestType == CLASS_INTERFACE_OUT || r.requestType == CLASS_INTERFACE_IN)
            *status = -EPIPE;
        return r.requestType == CLASS_INTERFACE_OUT || r.requestType == CLASS_INTERFACE_IN;
    }
    UvcStreaming::Probe& held = control == UvcStreaming::VS_PROBE_CONTROL ? m_Probe : m_Commit;
    if (r.requestType == CLASS_INTERFACE_OUT && r.request == UvcStreaming::SET_CUR) {
        UvcStreaming::Probe wanted;
        // An unknown format is refused with a stall here, while an unknown frame or interval is
        // adjusted by Negotiate.
        if (!UvcStreaming::UnpackProbe(r.data, &wanted) || !FindFormat(wanted.formatIndex)) {
            *status = -EPIPE;
            return true;
        }
        held = Negotiate(wanted);
        return true;
    }
    if (r.requestType != CLASS_INTERFACE_IN) {
        *status = -EPIPE;
        return true;
    }
    switch (r.request) {
    case UvcStreaming::GET_CUR: *in = UvcStreaming::PackProbe(held); break;
    case UvcStreaming::GET_MIN:
    case UvcStreaming::GET_MAX:
    case UvcStreaming::GET_DEF: *in = UvcStreaming::PackProbe(Negotiate(UvcStreaming::Probe())); break;
    default: *status = -EPIPE; return true;
    }
    // A host may ask for fewer bytes than the full probe, so the answer is cut to its length.
    in->resize(std::min<size_t>(in->size(), r.length));
    return true;
}

bool UsbCamera::TakePayload(Clock::time_point now, std::vector<uint8_t>* payload)
{
    if (!m_Open)
        return false;
    // A new frame is made only when the previous one has been taken completely, so at most one is
    // held.
    if (m_Payloads.empty() && now >= m_Due) {
        std::vector<uint8_t> frame(m_Commit.maxVideoFrameSize);
        UvcStreaming::FillTestFrame(frame.data(), frame.size(), m_Sequence++);
        for (auto& p : UvcStreaming::Payloads(frame, m_PacketSize, m_Fid))
            m_Payloads.push_back(std::move(p));
        m_Fid = !m_Fid;
        // Intervals are in 100 ns units: 333333 / 10 gives 33333 microseconds. The floor of 10
        // keeps the period from becoming zero.
        const auto period = std::chrono::microseconds(std::max<uint32_t>(m_Commit.interval, 10) / 10);
        // Counting from the last due time, not from now, keeps small delays from adding up.
        m_Due += period;
        // A host that fell behind gets its next frame an interval from now, not a burst.
        if (m_Due < now)
            m_Due = now + period;
    }
    if (m_Payloads.empty())
        return false;
    *payload = std::move(m_Payloads.front());
    m_Payloads.pop_front();
    return true;
}

UsbCamera::Clock::time_point UsbCamera::Due() const
{
    if (!m_Open)
        return Clock::time_point::max();
    // Waiting payloads count as overdue, so the caller does not sleep between parts of one frame.
    return m_Payloads.empty() ? m_Due : Clock::time_point::min();
}

} // namespace SimBoard
