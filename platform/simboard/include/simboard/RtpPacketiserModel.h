#pragma once
// The FPGA's packetiser of the encoded-stream ring, as a device model on
// the FPGA window: it reads the ring as the FPGA does (StreamRingReaderModel)
// and sends what it reads as RTP over UDP (RtpVideoPayloader: AVC for
// payload type 96 in 0x91634, HEVC for 97) from port 5004 to the
// destination of its transmit channel (RtpSender; channel 3, the video of
// IP group 2). While the channel has no destination the stream is read and
// dropped. The rate of the stream read, measured over each second, is
// what the encoder's output rate register (0x91670, in units of 64 bit/s)
// reads; it falls to 0 a second after the stream stops.

#include "simboard/FpgaWindowModel.h"
#include "simboard/RateMeter.h"
#include "simboard/RtpSender.h"
#include "simboard/RtpTxTable.h"
#include "simboard/RtpVideoPayloader.h"
#include "simboard/StreamRingReaderModel.h"

#include <cstdint>

namespace SimBoard {

class RtpPacketiserModel {
public:
    static constexpr unsigned PAYLOAD_TYPE_REG = 0x91634;
    static constexpr unsigned OUTPUT_RATE_REG = 0x91670;
    static constexpr unsigned CHANNEL = 3;
    static constexpr uint16_t SOURCE_PORT = 5004;

    RtpPacketiserModel(FpgaWindowModel& window, RtpTxTable& transmit);
    ~RtpPacketiserModel();
    RtpPacketiserModel(const RtpPacketiserModel&) = delete;
    RtpPacketiserModel& operator=(const RtpPacketiserModel&) = delete;

    // Packets sent so far.
    uint64_t Packets() const;

private:
    void Read(const uint8_t* data, size_t size);
    void Send(const uint8_t* packet, size_t size);

    FpgaWindowModel& m_Window;
    RtpSender m_Sender;
    RtpVideoPayloader m_Payloader;
    uint64_t m_Packets = 0;
    RateMeter m_Rate; // of the stream read from the ring
    StreamRingReaderModel m_Reader; // last: its sink uses the members above
};

} // namespace SimBoard
