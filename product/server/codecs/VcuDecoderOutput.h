#pragma once
// The display stage of the codec-unit decoder: every decoded picture is put
// on the display path without copying it, by pointing the FPGA frame-buffer
// read DMA at the luma and chroma planes of the codec unit's frame buffer.
// The first picture of a format stops, sets up and restarts the DMA (colour
// format, stride, size, 4:2:0-to-4:2:2 conversion, read delays, FIFO
// depths) with its output still off; each further picture only latches its
// planes. The output comes on when the owner allows it (SetOutputEnable) or
// at the latest with the 136th picture after Start.
//
// ReceivePicture runs on the codec unit's display-callback thread; Start,
// Stop, Configure and SetOutputEnable come from the owner's threads. Stop
// waits at most 10 ms for the next picture to acknowledge it.

#include "codecs/FrmBufWrapper.h"
#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"
#include "zq/Semaphore.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class IMemAdapter;
namespace log4cpp { class Category; }

struct VcuDecodeOutputConfig_t {
    uint32_t logFreq = 0;  // every n-th picture is logged; 0 off
    int32_t delay1 = -1;   // µs; -1: DEFAULT_DELAY1_US
    int32_t delay2 = -1;   // µs; -1: DEFAULT_DELAY2_US
    int32_t fifoLow = -1;  // -1 (either): chosen from the stream and the latency mode
    int32_t fifoHigh = -1;
    bool bFrames = false;  // the stream has B-frames
    uint32_t latencyMode = 0;
};

class VcuDecoderOutput : private ZQ::CUncopyable {
public:
    static constexpr unsigned DEFAULT_DELAY1_US = 8000;
    static constexpr unsigned DEFAULT_DELAY2_US = 2000;
    static constexpr unsigned STOP_WAIT_MS = 10;
    // Pictures counted after the set-up picture before the output comes on
    // by itself.
    static constexpr uint32_t ENABLE_AFTER_PICTURES = 135;

    // On the FPGA window, or the given one.
    VcuDecoderOutput();
    explicit VcuDecoderOutput(IMemAdapter& mem);
    ~VcuDecoderOutput();

    // Takes effect at the next set-up of the DMA.
    void Configure(const VcuDecodeOutputConfig_t& config);
    void Start();
    void Stop();
    void SetOutputEnable(bool enable);
    void ReceivePicture(const Dlv::Picture& picture);

private:
    void SetUpLocked(const Dlv::PictureInfo_t& info, uint32_t lumaPitch, uint32_t chromaPitch,
        uint64_t luma, uint64_t chroma);

    FrmBufWrapper m_FrmBuf;
    log4cpp::Category& m_Logger;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    std::atomic<bool> m_OutputEnable{false};
    ZQ::CSemaphore m_Stopped{0};

    // The picture thread's state and the configuration, under m_Lock.
    std::mutex m_Lock;
    Dlv::PictureInfo_t m_Format; // the format the DMA is set up for
    uint32_t m_PictureCount = 0;
    uint32_t m_LogFreq = 0;
    uint32_t m_IgnoreCnt = 0;
    unsigned m_Delay1 = DEFAULT_DELAY1_US;
    unsigned m_Delay2 = DEFAULT_DELAY2_US;
    uint8_t m_FifoLow = 0;
    uint8_t m_FifoHigh = 1;
};
