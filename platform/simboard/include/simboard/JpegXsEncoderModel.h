#pragma once
// The FPGA's JPEG XS encoder core (window offset 0x93000) with the
// packetiser behind it, as a device model on the FPGA window. The core runs
// from the start strobe (0x941fc written 1) until its reset (0x91030
// written 1). While it runs and its transmit channel (0, the video of IP
// group 1) reaches a destination (RtpSender::Reaches: one this unit may
// send to, with a route there), it codes a picture of its source (taken from
// the input directly, not through the capture DMA) at the size the driver
// configured (width 0x94000, height 0x94238) once a frame
// period (the 90 kHz time-stamp increment of 0x910b0) with the stand-in
// codec (JpegXsStandIn.h), each frame held to the configured byte budget
// (0x94014), and sends it as RTP (RtpJpegXs.h, payload type 112) from port
// 5004 (RtpSender). Otherwise it codes nothing: a transmitter whose JPEG XS
// stream cannot leave it pays nothing for it. The output rate register
// (0x91054, in units of 64 bit/s) reads the rate sent over the last second.
// The coding runs on the machine's spare time (SpareTime.h).

#include "simboard/FpgaWindowModel.h"
#include "simboard/RateMeter.h"
#include "simboard/JpegXsStandIn.h"
#include "simboard/PlanarPicture.h"
#include "simboard/RtpJpegXs.h"
#include "simboard/RtpSender.h"
#include "simboard/RtpTxTable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace SimBoard {

class JpegXsEncoderModel {
public:
    static constexpr unsigned CORE = 0x93000;
    static constexpr unsigned START = CORE + 0x11fc;
    static constexpr unsigned WIDTH = CORE + 0x1000;
    static constexpr unsigned HEIGHT = CORE + 0x1238;
    static constexpr unsigned BUDGET = CORE + 0x1014;
    static constexpr unsigned RESET = 0x91030;
    static constexpr unsigned FRAME_TICKS = 0x910b0; // 90 kHz
    static constexpr unsigned OUTPUT_RATE = 0x91054;
    static constexpr unsigned CHANNEL = 0;
    static constexpr uint16_t SOURCE_PORT = 5004;
    static constexpr uint8_t PAYLOAD_TYPE = 112;
    // How often an idle core looks again whether it should code (a start,
    // a reset or a new destination is taken within it).
    static constexpr unsigned IDLE_MS = 1000;

    // The source's picture of frame n (counted from 1 over the frames the
    // core took, begun at captureUs of ZQ::Time::GetTicks1M) at a size.
    using Source = std::function<PlanarPicture(uint32_t n, uint64_t captureUs, unsigned width, unsigned height)>;

    JpegXsEncoderModel(FpgaWindowModel& window, RtpTxTable& transmit, Source source);
    ~JpegXsEncoderModel();
    JpegXsEncoderModel(const JpegXsEncoderModel&) = delete;
    JpegXsEncoderModel& operator=(const JpegXsEncoderModel&) = delete;

    // Frames coded and sent so far.
    uint64_t Frames() const;

private:
    struct Job {
        unsigned width = 0, height = 0, budget = 0, ticks = 0;
    };
    bool Due(Job& job);
    void Run();

    FpgaWindowModel& m_Window;
    const Source m_Source;
    RtpSender m_Sender;
    RtpJpegXsPayloader m_Payloader;
    JpegXsStandInEncoder m_Encoder;
    bool m_Started = false; // under the window's lock

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::atomic<bool> m_Stopping{false}; // set with m_Stop, read on spare time (SpareTime.h)
    uint64_t m_Frames = 0;
    uint32_t m_SourceFrame = 0; // the thread's own
    RateMeter m_Rate; // of what was sent, under m_Lock
    std::thread m_Thread;
};

} // namespace SimBoard
