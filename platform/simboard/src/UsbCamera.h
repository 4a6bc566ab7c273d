#pragma once
// The camera of a device at the simulated USB host port, as the device
// answers its host: probe and commit on its VideoStreaming interface (the
// format, frame and interval it has, the nearest interval taken), the
// alternate setting that opens its streaming endpoint, and on that
// endpoint, while it is open, one frame of its video source every frame
// interval (SimBoard::UvcStreaming's test picture, numbered from 0), cut
// into payloads of the endpoint's packet size. Not thread-safe: the host
// model's lock guards it.

#include "simboard/UsbHost.h"
#include "simboard/UvcStreaming.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace SimBoard {

class UsbCamera {
public:
    using Clock = std::chrono::steady_clock;

    explicit UsbCamera(const UvcStreaming::Interface& streaming);

    // A request of the host: true when it is the camera's (a class request
    // to its VideoStreaming interface, or SET_INTERFACE of it), answered
    // with status (0, or -EPIPE for a stall) and the IN data.
    bool Request(const UsbControlRequest& request, int32_t* status, std::vector<uint8_t>* in);
    // The endpoint its payloads go out on (0 when it has none).
    uint8_t Endpoint() const { return m_Endpoint; }
    // The next payload due by now; false when none is.
    bool TakePayload(Clock::time_point now, std::vector<uint8_t>* payload);
    // When the next frame is due (max while the endpoint is closed).
    Clock::time_point Due() const;
    uint32_t FramesMade() const { return m_Sequence; }

private:
    // The probe as the camera takes it: its own format, frame and nearest
    // interval (the first of each for what it does not have).
    UvcStreaming::Probe Negotiate(const UvcStreaming::Probe& wanted) const;
    const UvcStreaming::Format* FindFormat(uint8_t index) const;

    UvcStreaming::Interface m_Streaming;
    uint8_t m_Endpoint = 0;
    uint32_t m_PacketSize = 0;
    UvcStreaming::Probe m_Probe;
    UvcStreaming::Probe m_Commit;
    bool m_Open = false;
    Clock::time_point m_Due;
    uint32_t m_Sequence = 0;
    bool m_Fid = false;
    std::deque<std::vector<uint8_t>> m_Payloads;
};

} // namespace SimBoard
