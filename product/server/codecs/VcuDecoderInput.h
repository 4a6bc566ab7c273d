#pragma once
// The receive ring reader of the compressed video stream: the FPGA
// depacketises the received AVC/HEVC stream into 1024-byte blocks of a
// 16 MiB ring in DDR (RbufBlockHead_t, then up to 1016 payload bytes). The
// reader thread "QRL-VcuDecIn" reads every filled block, tells the codec
// from the payload type, hands the payload on as a fragment, measures the
// bit rate, reports the end of the stream and gives each block back.
// A fragment views its block in the ring, valid during the notification
// only: a subscriber that keeps the bytes copies them.
//
// The ring is enabled from construction on; until Start (and after Stop)
// the thread releases whatever arrives unread. Notifications run on the
// reader thread in subscription order. Start and Stop come from the
// owner's threads; Stop called from a notification (on the reader thread)
// returns at once and the thread acknowledges it in its next cycle. Each
// Stop waits for an acknowledgement of its own request, so an
// acknowledgement that comes after an earlier Stop gave up never ends a
// later one early.

#include "codecs/HcCodec.h"
#include "dlv/BitrateCalculator.h"
#include "dlv/Fragment.h"
#include "zq/Delegate.h"
#include "zq/File.h"
#include "zq/MappedMem.h"
#include "zq/Semaphore.h"
#include "zq/Thread.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class IMemAdapter;
namespace log4cpp { class Category; }

class VcuDecoderInput : private ZQ::CUncopyable {
public:
    static const char* const MEM_DEV; // "/dev/mem"
    static constexpr uint64_t DDR_RBUF_BASE = 0x87D000000ull;
    static constexpr uint32_t DDR_RBUF_SIZE = 0x1000000;
    static constexpr uint32_t BLOCK_SIZE = 0x400;
    static constexpr uint32_t BLOCKS = 0x4000;
    static constexpr uint32_t MAX_PAYLOAD = 1016;

    static constexpr unsigned RBUF_BASE_LOW_REG = 0x99110;
    static constexpr unsigned RBUF_BASE_HIGH_REG = 0x99114;
    static constexpr unsigned RBUF_ENABLE_REG = 0x99200;
    static constexpr unsigned RBUF_BLOCK_SIZE_REG = 0x99204;
    static constexpr unsigned RBUF_BLOCKS_REG = 0x99208;
    static constexpr unsigned RBUF_RELEASE_REG = 0x99210;
    static constexpr unsigned RBUF_WR_INDEX_REG = 0x99214;
    static constexpr unsigned RBUF_RD_INDEX_REG = 0x99218;

    static constexpr unsigned STOP_WAIT_MS = 1000;
    static constexpr unsigned EMPTY_POLL_US = 300;
    static constexpr unsigned STOPPED_POLL_MS = 10;
    static constexpr uint32_t MAX_EMPTY_POLLS = 1000;
    // Fewer free blocks than this: the oldest are dropped unread.
    static constexpr uint32_t MIN_FREE_BLOCKS = 4096;
    static constexpr unsigned MAX_CLEAR_BLOCKS = 1025;
    static constexpr uint64_t BITRATE_PERIOD_US = 1000000;

    using CodecFunctor = ZQ::CFunctor<void(const HcCodec_e&)>;
    using FragmentFunctor = ZQ::CFunctor<void(const Dlv::Fragment&)>;
    using BitrateFunctor = ZQ::CFunctor<void(unsigned long)>;
    using EndOfStreamFunctor = ZQ::CFunctor<void()>;

    // On the FPGA window, or the given one.
    VcuDecoderInput();
    explicit VcuDecoderInput(IMemAdapter& mem);
    ~VcuDecoderInput();

    void Start();
    void Stop();
    // Log every n-th delivered block (0 off).
    void ConfigureLogFreq(unsigned int n);

    void SubscribeStreamCodec(const CodecFunctor& f) { m_Codec.Subscribe(f); }
    void UnsubscribeStreamCodec(const CodecFunctor& f) { m_Codec.Unsubscribe(f); }
    void SubscribeFragment(const FragmentFunctor& f) { m_Fragment.Subscribe(f); }
    void UnsubscribeFragment(const FragmentFunctor& f) { m_Fragment.Unsubscribe(f); }
    void SubscribeVideoBitrate(const BitrateFunctor& f) { m_Bitrate.Subscribe(f); }
    void UnsubscribeVideoBitrate(const BitrateFunctor& f) { m_Bitrate.Unsubscribe(f); }
    void SubscribeEndOfStream(const EndOfStreamFunctor& f) { m_EndOfStream.Subscribe(f); }
    void UnsubscribeEndOfStream(const EndOfStreamFunctor& f) { m_EndOfStream.Unsubscribe(f); }

    // Reports 0 bit/s once when a non-zero rate was reported last.
    void ResetInputBitrate();
    // Releases up to MAX_CLEAR_BLOCKS filled blocks unread.
    void ClearRingBuffer();
    // Handles the block; false ends the current reading pass.
    bool ReadBlock(unsigned int index);
    // One cycle of the reader thread; always true.
    bool ProcessReadThread();

private:
    void ReleaseBlock();
    void ReportBitrate(uint64_t bitrate);

    IMemAdapter& m_Mem;
    log4cpp::Category& m_Logger;
    ZQ::CDelegate<void(const HcCodec_e&)> m_Codec;
    ZQ::CDelegate<void(const Dlv::Fragment&)> m_Fragment;
    ZQ::CDelegate<void(unsigned long)> m_Bitrate;
    ZQ::CDelegate<void()> m_EndOfStream;
    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    const uint8_t* m_Ring = nullptr;

    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    // Stop requests made and acknowledged, by number.
    std::atomic<uint64_t> m_StopGeneration{0};
    std::atomic<uint64_t> m_StopAcknowledged{0};
    ZQ::CSemaphore m_Stopped{0};

    // The reader thread's own state (Start sets it while the thread discards).
    std::atomic<HcCodec_e> m_CurrentCodec{HC_CODEC_NONE};
    std::atomic<uint8_t> m_LastCounter{0};
    std::atomic<unsigned> m_LogFreq{0};
    std::atomic<unsigned> m_BlockCount{0};
    uint32_t m_EmptyPolls = 0;

    std::mutex m_BitrateLock;
    Dlv::BitrateCalculator m_Calculator; // under m_BitrateLock
    uint64_t m_LastBitrate = 0;          // under m_BitrateLock
    uint64_t m_LastReport = 0;           // under m_BitrateLock

    ZQ::CThread m_Thread;
};
