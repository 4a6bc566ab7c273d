#pragma once
// The FPGA's JPEG XS decoder core (window offset 0x95000), as a device
// model on the FPGA window. The depacketiser hands it each frame's
// codestream arriving on the JPEG XS channel (Push); while the core runs
// (run mode 0x95038 at 3, decode, and out of reset: 0x91880 at 0) it
// decodes them with the stand-in codec (JpegXsStandIn.h) on a thread of its
// own, on the machine's spare time (SpareTime.h), and hands each picture
// to the display behind it (Show). A frame that
// arrives while the one before still waits replaces it, as the core drops
// the frames it cannot take. The core's status reads the last picture's
// width (0x95014) and height (0x9501c). Thread-safe.

#include "simboard/FpgaWindowModel.h"
#include "simboard/JpegXsStandIn.h"
#include "simboard/PlanarPicture.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace SimBoard {

class JpegXsDecoderModel {
public:
    static constexpr unsigned CORE = 0x95000;
    static constexpr unsigned RUN_MODE = CORE + 0x38;
    static constexpr unsigned RUN_DECODE = 3;
    static constexpr unsigned RESET = 0x91880;
    static constexpr unsigned WIDTH = CORE + 0x14;
    static constexpr unsigned HEIGHT = CORE + 0x1c;

    // The display behind the core; it must not block for long.
    using Show = std::function<void(PlanarPicture&& picture)>;

    JpegXsDecoderModel(FpgaWindowModel& window, Show show);
    ~JpegXsDecoderModel();
    JpegXsDecoderModel(const JpegXsDecoderModel&) = delete;
    JpegXsDecoderModel& operator=(const JpegXsDecoderModel&) = delete;

    // A frame's codestream arrived.
    void Push(std::vector<uint8_t>&& codestream);
    // Pictures decoded and shown so far.
    uint64_t Decoded() const;

private:
    bool Running() const;
    void Run();

    FpgaWindowModel& m_Window;
    const Show m_Show;
    JpegXsStandInDecoder m_Decoder; // the thread's own

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::atomic<bool> m_Stopping{false}; // set with m_Stop, read on spare time (SpareTime.h)
    bool m_Waiting = false;
    std::vector<uint8_t> m_Next;
    uint64_t m_Decoded = 0;
    std::thread m_Thread;
};

} // namespace SimBoard
