#pragma once
// The FPGA's reader of the encoded-stream ring (the packetiser that turns
// the ring's bytes into RTP), as a device model on the FPGA window: on each
// write of the write position, or when stepped, it copies the bytes from
// its read position up to the write position into a sink file (or hands
// them to a sink function) and publishes the new read position. Ring base and size are taken from the
// ring registers when the ring is enabled; disabling the ring resets the
// read position to 0. A stalled reader reads nothing, so the ring fills.
// Thread-safe (everything runs under the window model's lock).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"
#include "zq/File.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace SimBoard {

class StreamRingReaderModel {
public:
    static constexpr unsigned BASE_LOW_REG = 0x99020;
    static constexpr unsigned BASE_HIGH_REG = 0x99024;
    static constexpr unsigned ENABLE_REG = 0x99030;
    static constexpr unsigned SIZE_REG = 0x99034;
    static constexpr unsigned WRITE_POS_REG = 0x99038;
    static constexpr unsigned READ_POS_REG = 0x9903C;

    // sink: the file the bytes read are appended to (created or truncated).
    StreamRingReaderModel(FpgaWindowModel& window, const std::string& sink);
    // The bytes read go to sink, called inside the window model's lock (it
    // must not access the window).
    using Sink = std::function<void(const uint8_t* data, size_t size)>;
    StreamRingReaderModel(FpgaWindowModel& window, Sink sink);
    ~StreamRingReaderModel();
    StreamRingReaderModel(const StreamRingReaderModel&) = delete;
    StreamRingReaderModel& operator=(const StreamRingReaderModel&) = delete;

    // Reads what the writer has published; false when the ring is off, the
    // reader stalled or nothing was there.
    bool Step();
    // A stalled reader leaves everything in the ring; resuming does not read
    // by itself (the next write or step does).
    void SetStalled(bool stalled);
    // Bytes copied into the sink so far.
    uint64_t BytesRead() const;

private:
    bool ReadLocked();
    void OnEnable(unsigned value);

    void Attach();
    void Write(const uint8_t* data, size_t size);

    FpgaWindowModel& m_Window;
    ZQ::CFile m_Sink;
    Sink m_SinkFunction;
    std::unique_ptr<PhysicalMemory> m_Ring;
    bool m_Enabled = false;
    bool m_Stalled = false;
    uint64_t m_BytesRead = 0;
};

} // namespace SimBoard
