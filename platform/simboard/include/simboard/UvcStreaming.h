#pragma once
// The streaming side of a UVC camera on the simulated board (UVC 1.1): what
// a host reads of its VideoStreaming descriptors, the frames its video
// source makes, the payloads that carry them on its streaming endpoint and
// the probe and commit control that chooses them. The camera at the port
// (SimBoard::UsbHost) and the driver of a camera imported over USB/IP
// (SimBoard::UsbipKernel) both speak it.

#include "simboard/V4l2CameraFormat.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace SimBoard {
namespace UvcStreaming {

// One format of the VideoStreaming interface with the descriptor indexes of
// the format and of each of its frames (in the order of format.frames).
struct Format {
    uint8_t index = 0;
    std::vector<uint8_t> frameIndexes;
    V4l2CameraFormat format;
};

struct Interface {
    uint8_t number = 0;
    // Alternate setting -> its streaming IN endpoint and the bytes one
    // packet of it carries.
    std::map<uint8_t, std::pair<uint8_t, uint32_t>> endpoints;
    std::vector<Format> formats; // uncompressed (YUY2) and MJPEG ones, in descriptor order
};

// The camera's VideoStreaming interface in a configuration; false when it
// has none. Descriptors too short for their fields end the walk.
bool Parse(const std::vector<uint8_t>& configuration, Interface* streaming);
// The formats as the camera's capture node offers them.
std::vector<V4l2CameraFormat> CaptureFormats(const Interface& streaming);

// The bytes of one frame of the format, and its picture: the frame's
// sequence number (32 bits, little endian), then its low byte throughout.
uint32_t FrameBytes(uint32_t fourcc, uint32_t width, uint32_t height);
void FillTestFrame(uint8_t* frame, size_t size, uint32_t sequence);

// A frame cut into payloads of at most packetSize bytes, each with the
// 2-byte header (frame id bit `fid`, end of frame on the last).
std::vector<std::vector<uint8_t>> Payloads(const std::vector<uint8_t>& frame, size_t packetSize, bool fid);

// Puts the payloads of one stream back into frames.
class FrameAssembler {
public:
    // Takes one payload; true with the frame it ends. A frame whose end
    // never came is dropped when the next one begins.
    bool Take(const uint8_t* payload, size_t length, std::vector<uint8_t>* frame);
    void Reset();

private:
    std::vector<uint8_t> m_Frame;
    int m_Fid = -1;
};

// The probe and commit control's fields that choose the stream.
struct Probe {
    uint8_t formatIndex = 0;
    uint8_t frameIndex = 0;
    uint32_t interval = 0; // 100 ns units
    uint32_t maxVideoFrameSize = 0;
    uint32_t maxPayloadTransferSize = 0;
};
constexpr size_t PROBE_SIZE = 34;
constexpr uint8_t VS_PROBE_CONTROL = 1, VS_COMMIT_CONTROL = 2;
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_DEF = 0x87;
std::vector<uint8_t> PackProbe(const Probe& probe);
// False when the bytes are too short for the fields.
bool UnpackProbe(const std::vector<uint8_t>& bytes, Probe* probe);

} // namespace UvcStreaming
} // namespace SimBoard
