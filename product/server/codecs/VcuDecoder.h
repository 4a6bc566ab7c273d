#pragma once
// One AVC or HEVC decoding channel of the codec unit. Fragments of the
// received stream (from the ring reader's thread) become byte slices in a
// queue of 3000; the decode thread copies each into a source buffer and
// pushes it into the unit. The unit's callbacks, on its own thread, build the
// pool of output frame buffers when the stream's resolution is found and hand
// each decoded picture on as a hardware picture (the frame buffer by physical
// address, never copied). An empty fragment is the end of the stream: the
// unit is flushed and the decode thread ends; Drain queues one and waits for
// the unit's end-of-stream callback.
//
// The owner builds, configures, subscribes, drains and destroys from its
// threads; a drained engine is destroyed, not restarted. A Configure makes
// the next slice re-create the unit's decoder context.

#include "codecs/VcuCodec.h"
#include "codecs/VcuDecodeConfig.h"
#include "dlv/AccessUnit.h"
#include "dlv/Fragment.h"
#include "dlv/Picture.h"
#include "dlv/VideoCodecInfo.h"
#include "vcu/BufPool.h"
#include "vcu/Decoder.h"
#include "zq/Delegate.h"
#include "zq/MessageQueue.h"
#include "zq/Semaphore.h"
#include "zq/Slice.h"
#include "zq/Thread.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace log4cpp { class Category; }

class VcuDecoder : private ZQ::CUncopyable {
public:
    static constexpr const char* VCU_DEC_DEVICE = "/dev/allegroDecodeIP";
    static constexpr uint32_t QUEUE_DEPTH = 3000;
    static constexpr uint32_t SRC_BUFFER_NUM = 2;
    static constexpr size_t SRC_BUFFER_SIZE = 1 << 20;
    static constexpr uint32_t MIN_OUTPUT_BUFFERS_WHOLE_AU = 15;
    static constexpr unsigned QUEUE_WAIT_MS = 10;
    static constexpr unsigned DRAIN_WAIT_MS = 2000;
    // Input bitrate above which three reports in a row switch the cutting
    // into fixed slices on.
    static constexpr unsigned long LARGE_BITRATE = 60000000;
    static constexpr size_t LARGE_BITRATE_SLICE = 8192;

    explicit VcuDecoder(Vcu::Codec_e codec);
    ~VcuDecoder();

    void Configure(const Dlv::VideoDecoder::Config_t& config);
    void PutFragment(const Dlv::Fragment& fragment);
    void PutAu(const Dlv::VideoAccessUnit& unit);
    void ReceiveInputBitrate(unsigned long bitrate);
    void Subscribe(const ZQ::CFunctor<void(const Dlv::Picture&)>& f);
    void Unsubscribe(const ZQ::CFunctor<void(const Dlv::Picture&)>& f);
    void SubscribeCodecInfo(const ZQ::CFunctor<void(const Dlv::VideoCodecInfo_t&)>& f);
    void UnsubscribeCodecInfo(const ZQ::CFunctor<void(const Dlv::VideoCodecInfo_t&)>& f);
    void Drain();
    void AllowInputBlocking(bool allow);

    // The cutting of a fragment into queued slices.
    std::vector<ZQ::CSlice<unsigned char>> GetTranslateFragment(const Dlv::Fragment& fragment);

    // For tests: the settings of the last decoder context, the minimum of
    // output buffers, the state of the cutting and of the pools.
    AL_TDecSettings GetSettings() const;
    uint32_t GetMinOutputBuffers() const;
    bool IsLargeBitrate() const { return m_LargeBitrate; }
    size_t GetAccumulated() const;
    bool HasDecoder() const { return m_Decoder.load() != nullptr; }
    bool IsDecodeThreadRunning() const { return m_Thread->IsRunning(); }
    bool IsInputBlockingAllowed() const { return m_AllowInputBlocking; }

private:
    void Init();
    void InitSrcBufPool();
    bool AllocateDecoderContext();
    void DeleteDecoderContext();
    void UninitSrcBufPool();
    void UninitSinkBufPool();
    void Uninit();
    bool Decode();
    bool DecodeSafely();
    void SetLatency(AL_TDecSettings& settings, const VcuDecodeConfig_t& config);

    static AL_ERR DecodingCallbackResolutionFound(int bufferNumber, int bufferSize,
        const AL_TStreamSettings* settings, const AL_TCropInfo* crop, void* userParam);
    static void DecodingCallbackDisplay(AL_TBuffer* frame, t_InfoDecode* info, void* userParam);
    static void DecodingError(AL_ERR error, void* userParam);
    static void DecodingCallbackEndDecoding(AL_TBuffer* frame, void* userParam);
    AL_ERR OnResolutionFound(int bufferNumber, const AL_TStreamSettings& settings);
    void OnDisplay(AL_TBuffer* frame, t_InfoDecode* info);

    const Vcu::Codec_e m_Codec;
    log4cpp::Category& m_Log;

    // The unit's resources. The decoder handle is written by the decode
    // thread and read by the unit's callbacks.
    AL_TDecSettings m_Settings;
    mutable std::mutex m_SettingsLock;
    std::atomic<AL_HDecoder> m_Decoder{nullptr};
    AL_TIDecScheduler* m_Scheduler = nullptr;
    AL_TAllocator* m_Allocator = nullptr;
    BufPool m_SrcPool;
    bool m_SrcPoolSetUp = false;
    PixMapBufPool m_SinkPool;
    std::atomic<bool> m_SinkPoolSetUp{false};
    std::atomic<uint32_t> m_MinOutputBuffers{0};

    mutable std::mutex m_ConfigLock;
    VcuDecodeConfig_t m_Config;
    std::atomic<bool> m_ContextValid{false};
    std::atomic<bool> m_NoContextSaid{false};

    ZQ::CMessageQueue<ZQ::CSlice<unsigned char>> m_Queue;
    std::unique_ptr<ZQ::CThread> m_Thread;
    ZQ::CSemaphore m_DrainSem;
    std::mutex m_DisplayLock;
    std::mutex m_ResolutionLock;
    mutable std::mutex m_AccumulatorLock;
    std::vector<unsigned char> m_Accumulator;
    std::atomic<bool> m_LargeBitrate{false};
    std::atomic<bool> m_AllowInputBlocking{true};

    ZQ::CDelegate<void(const Dlv::Picture&)> m_PictureSubscribers;
    ZQ::CDelegate<void(const Dlv::VideoCodecInfo_t&)> m_CodecInfoSubscribers;
    Dlv::VideoCodecInfo_t m_CodecInfo; // the last published, under the display lock
};
