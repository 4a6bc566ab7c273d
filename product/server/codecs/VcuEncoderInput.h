#pragma once
// The capture input of the codec-unit encoder: captured video frames go
// from the FPGA's frame-buffer write DMA straight into the engine's source
// buffers, never copied. For every frame it borrows an empty source buffer
// (the picture-request subscribers: the engine's RequestPicture), points
// the DMA at it and hands the buffer the DMA has filled (normal latency) or
// is still filling (low latency, once a share of its lines is written) to
// the picture subscribers (the engine's PutPicture), stamped with the
// frame's beginning on the ZQ::Time::GetTicks1M clock.
//
// The capture thread "QRL-VcuEncIn" alone touches the DMA and the buffers.
// Configure, Start and Stop come from the owner's thread (Configure only
// while stopped); subscribers run on the capture thread and may be removed
// at any time. When capture stops the DMA is pointed at the safe planes and
// stopped before the buffers go back, so it never writes into a buffer the
// engine lends out again.

#include "codecs/FrmBufWrapper.h"
#include "codecs/VcuCodec.h"
#include "codecs/VcuPicture.h"
#include "dlv/Picture.h"
#include "zq/Delegate.h"
#include "zq/Semaphore.h"
#include "zq/Thread.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class IMemAdapter;
namespace log4cpp { class Category; }

class VcuEncoderInput : private ZQ::CUncopyable {
public:
    static constexpr unsigned MAX_DRAIN_WAIT_MS = 2000;
    static constexpr uint64_t FRMBUF_WR_SAFE_BUF_BASE = 0x87B000000ull;
    static constexpr uint64_t FRMBUF_WR_SAFE_BUF_SIZE = 0x2000000;
    static constexpr uint64_t FRMBUF_WR_SAFE_PLANE0_ADDR = 0x87B000000ull;
    static constexpr uint64_t FRMBUF_WR_SAFE_PLANE1_ADDR = 0x87C000000ull;
    static constexpr unsigned DEFAULT_DELAY_PERCENT = 35;

    using RequestFunctor = ZQ::CFunctor<Dlv::Picture()>;
    using PictureFunctor = ZQ::CFunctor<void(const Dlv::Picture&)>;

    // On the FPGA window, or the given one.
    VcuEncoderInput();
    explicit VcuEncoderInput(IMemAdapter& mem);
    ~VcuEncoderInput();

    // The frames to capture; a description without pixel format is refused.
    void Configure(const Dlv::PictureInfo_t& info);
    // Low latency: hand a frame over once this share of its lines is in.
    void ConfigureDelay(unsigned percent);
    // Log every n-th frame's timing (0 off).
    void ConfigureLogFreq(unsigned frequency);
    // VCU_LATENCY_MODE_LOW (5) captures in low latency; set before Start.
    void ConfigureLatencyMode(VcuLatencyMode_e mode);
    void Start();
    // Returns once the thread has let the buffers go (at most
    // MAX_DRAIN_WAIT_MS, even when the DMA stalls).
    void Stop();

    void SubscribeRequestPicture(const RequestFunctor& f) { m_Requests.Subscribe(f); }
    void UnsubscribeRequestPicture(const RequestFunctor& f) { m_Requests.Unsubscribe(f); }
    void Subscribe(const PictureFunctor& f) { m_Pictures.Subscribe(f); }
    void Unsubscribe(const PictureFunctor& f) { m_Pictures.Unsubscribe(f); }

private:
    using Buffer = std::shared_ptr<const VcuPictureInfo_t>;

    bool ProcessReadThread();
    void SetUpFrameBuffer();
    void NormalLatencyCapture();
    void LowLatencyCapture();
    // Polls every intervalUs while running; false when running ended first.
    bool PollUntil(unsigned intervalUs, const std::function<bool()>& done);
    // The frame's beginning on the GetTicks1M clock.
    Dlv::Pcr FrameBeginTime(uint64_t& frameBegin, uint64_t& hardwareNow);
    void Deliver(const Dlv::Pcr& pts);
    // The DMA writes into the safe planes and is stopped.
    void ParkDma();

    log4cpp::Category& m_Logger;
    FrmBufWrapper m_Wrapper;
    std::atomic<bool> m_Configured{false};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    ZQ::CSemaphore m_Stopped{0};
    std::mutex m_InfoLock;
    Dlv::PictureInfo_t m_Info;  // under m_InfoLock
    Dlv::PictureInfo_t m_Frame; // the capture thread's copy since the last set-up
    Buffer m_Next;
    Buffer m_Current;
    bool m_DmaActive = false;
    std::atomic<unsigned> m_DelayPercent{DEFAULT_DELAY_PERCENT};
    std::atomic<unsigned> m_LogFreq{0};
    std::atomic<VcuLatencyMode_e> m_LatencyMode{VcuLatencyMode_e(3)};
    unsigned m_FrameCount = 0;
    ZQ::CDelegate<Dlv::Picture()> m_Requests;
    ZQ::CDelegate<void(const Dlv::Picture&)> m_Pictures;
    ZQ::CThread m_Thread;
};
