#pragma once
// One AVC or HEVC encoding channel of the codec unit: the codec library's
// encoder context, the pools of source and stream buffers, a queue of
// pictures waiting to be encoded and the encode thread that feeds it to the
// unit. Encoded pictures leave through the end-of-encoding callback as
// fragments (one per section, viewing the stream buffer) and as copied
// access units (VcuEncoderCallback.cpp).
//
// The owner configures, starts, drains and subscribes from its own thread;
// the capture stage borrows source buffers (RequestPicture) and hands them
// back as pictures (PutPicture) from its thread. Every Configure rebuilds
// the context; a drained engine is destroyed, not restarted.

#include "codecs/VcuEncodeConfig.h"
#include "dlv/AccessUnit.h"
#include "dlv/Fragment.h"
#include "dlv/Picture.h"
#include "dlv/VideoCodecInfo.h"
#include "vcu/BufPool.h"
#include "vcu/Encoder.h"
#include "zq/Delegate.h"
#include "zq/MessageQueue.h"
#include "zq/Semaphore.h"
#include "zq/Thread.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace log4cpp { class Category; }

class VcuEncoder : private ZQ::CUncopyable {
public:
    static constexpr const char* VCU_ENC_DEVICE = "/dev/allegroIP";
    static constexpr uint32_t SRC_BUFFER_NUM = 4;
    static constexpr uint32_t SINK_BUFFER_NUM = 2;
    static constexpr uint32_t MAX_QUEUE_SIZE = 150;
    static constexpr uint32_t CPB_CLOCK_UNITS = 90000;
    // Longest wait of the owner's thread for room in the queue and for the
    // end of the stream.
    static constexpr unsigned OWNER_WAIT_MS = 2000;

    explicit VcuEncoder(Vcu::Codec_e codec);
    ~VcuEncoder();

    void Configure(const Dlv::VideoEncoder::VideoEncoderConfig_t& config);
    void Start();
    void Drain();
    void RestartGop();
    void AllowInputBlocking(bool allow);

    Dlv::Picture RequestPicture();
    void PutPicture(const Dlv::Picture& picture);

    void Subscribe(const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>& f);
    void Unsubscribe(const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>& f);
    void SubscribeFragment(const ZQ::CFunctor<void(const Dlv::Fragment&)>& f);
    void UnsubscribeFragment(const ZQ::CFunctor<void(const Dlv::Fragment&)>& f);
    void SubscribeCodec(const ZQ::CFunctor<void(const Vcu::Codec_e&)>& f);
    void UnsubscribeCodec(const ZQ::CFunctor<void(const Vcu::Codec_e&)>& f);
    void SubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>& f);
    void UnsubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>& f);

    // What the last context was built with, for tests.
    struct ContextInfo {
        AL_TEncSettings settings;
        uint32_t streamBuffers = 0;
    };
    ContextInfo GetContextInfo() const;
    bool HasContext() const { return m_ContextAllocated; }
    size_t QueuedPictures() const { return m_Queue.Count(); }
    AL_HEncoder GetHandle() const { return m_Encoder; }
    VcuEncodeConfig_t GetConfig() const;

private:
    void Init();
    bool Encode();
    bool AllocateEncoderContext();
    void DeleteEncoderContext();
    bool InitSrcBufPool();
    bool InitSinkBufPool();
    void UninitSrcBufPool();
    void UninitSinkBufPool();
    void SendFlushPicture();
    void SetSettings(const VcuEncodeConfig_t& config);

    // The end-of-encoding callback and the output it makes.
    static void EncodingCallback(void* userParam, AL_TBuffer* stream, const AL_TBuffer* source, int layer);
    void OnEncoded(AL_TBuffer* stream, const AL_TBuffer* source);
    void PutFragment(AL_TBuffer* stream, uint64_t timeStamp);
    void PutAccessUnit(AL_TBuffer* stream, uint64_t timeStamp);

    const Vcu::Codec_e m_Codec;
    AL_TEncSettings m_Settings;
    AL_HEncoder m_Encoder = nullptr;
    AL_TEncScheduler* m_Scheduler = nullptr;
    AL_TAllocator* m_Allocator = nullptr;
    PixMapBufPool m_SrcPool;
    BufPool m_SinkPool;
    uint32_t m_StreamBuffers = 0;
    Dlv::VideoCodecInfo_t m_CodecInfo;

    ZQ::CMessageQueue<Dlv::Picture> m_Queue;
    std::unique_ptr<ZQ::CThread> m_Thread;
    ZQ::CSemaphore m_FlushSem;
    std::atomic<bool> m_Configured{false};
    std::atomic<bool> m_ContextAllocated{false};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_InputBlocking{true};
    std::atomic<bool> m_Closing{false};
    std::atomic<bool> m_RequestFailed{false};
    // From Configure until the encode thread has tried to build the context.
    std::atomic<bool> m_ContextPending{false};

    // The context (handle and pools) between the encode thread and the
    // owner's Drain.
    mutable std::mutex m_ContextLock;
    mutable std::mutex m_ConfigLock;
    VcuEncodeConfig_t m_Config;

    // Output logging, set by Configure and read by the callback.
    std::atomic<uint32_t> m_LogFreq{0};
    std::atomic<bool> m_LogDetailed{false};
    std::atomic<uint32_t> m_DelayTarget{0};
    std::atomic<uint32_t> m_DelayTolerance{0};
    std::atomic<uint32_t> m_FrameCounter{0};

    ZQ::CDelegate<void(const Dlv::VideoAccessUnit&)> m_AccessUnitSubscribers;
    ZQ::CDelegate<void(const Dlv::Fragment&)> m_FragmentSubscribers;
    ZQ::CDelegate<void(const Vcu::Codec_e&)> m_CodecSubscribers;
    ZQ::CDelegate<void(const unsigned long&)> m_DelaySubscribers;

    log4cpp::Category& m_Log;
};
