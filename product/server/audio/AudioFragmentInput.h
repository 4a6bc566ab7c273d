#pragma once
// The first stage of the receiver's compressed-audio path. The FPGA writes
// the received ADTS frames in 512-byte blocks (RbufBlockHead_t, then 504
// payload bytes) into a 2 MiB ring in DDR (physical 0x879D00000, mapped
// through "/dev/mem"). The thread "AudioFrameReceive" takes the blocks from
// the read index up to the write index, releases each one, joins the
// payloads of a frame (byte 7 of the head: bits 7-2 the continuity counter,
// bits 1-0 the position, 1 or 2 when more blocks follow) and hands the frame,
// cut to the length in its ADTS header, as one fragment to the subscribers.
//
// Pacing: after each frame the flag setters are called with false; the next
// frame is read only once the flag query answers true (the PCM output sets
// it after writing a block) or after 150 passes of 1 ms without that. A
// backlog of more than 10 blocks is dropped; while the output FIFO is full
// the thread waits 20 ms. A partial frame is dropped after 17 blocks without
// its last block. While "/dev/shm/audio_record_input" exists the frames are
// also dumped into "/dev/shm/audio_record_input.aac" (10 MiB at most).
//
// Start, Stop and the subscriptions come from the owner's thread;
// subscribers run on the reader's thread.

#include "audio/AudioDumpFile.h"
#include "dlv/AudioCodecInfo.h"
#include "dlv/Fragment.h"
#include "zq/Delegate.h"
#include "zq/File.h"
#include "zq/MappedMem.h"
#include "zq/Semaphore.h"
#include "zq/Slice.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <vector>

class IMemAdapter;
namespace log4cpp { class Category; }

class AudioFragmentInput {
public:
    static constexpr uint64_t RBUF_DDR_BASE = 0x879D00000ull;
    static constexpr uint32_t RBUF_DDR_SIZE = 0x200000;
    static constexpr uint32_t RBUF_BLK_NUM = 4096;
    static constexpr uint32_t RBUF_BLK_SIZE = 512;
    static constexpr uint32_t RBUF_HEAD_SIZE = 8;
    static constexpr uint32_t RBUF_PAYLOAD_SIZE = RBUF_BLK_SIZE - RBUF_HEAD_SIZE;
    // Blocks of one frame at most: the ADTS maximum of 8191 bytes fits.
    static constexpr size_t MAX_FRAME_BLOCKS = 17;
    static constexpr unsigned UPPER_LIMIT_SIZE = 7168;
    static constexpr unsigned MAX_DRAIN_WAIT_MS = 1000;
    static constexpr unsigned WATER_LINE_LIMIT = 10;
    static constexpr unsigned FLAG_WAIT_PASSES = 150;
    static constexpr unsigned MAX_CLEAR_RELEASES = 1025;
    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_input";
    static constexpr uint64_t DUMP_MAX_BYTES = 10485760;

    // Receive ring registers of the FPGA window.
    static constexpr unsigned RBUF_ENABLE_REG = 0x99230;
    static constexpr unsigned RBUF_BLK_SIZE_REG = 0x99234;
    static constexpr unsigned RBUF_BLK_NUM_REG = 0x99238;
    static constexpr unsigned RBUF_RELEASE_REG = 0x99240;
    static constexpr unsigned RBUF_BASE_LOW_REG = 0x99120;
    static constexpr unsigned RBUF_BASE_HIGH_REG = 0x99124;
    static constexpr unsigned RBUF_WRITE_INDEX_REG = 0x99244;
    static constexpr unsigned RBUF_READ_INDEX_REG = 0x99248;
    static constexpr unsigned RBUF_WATER_LINE_REG = 0x99250;
    static constexpr unsigned OUTPUT_FIFO_LEVEL_REG = 0x90890;
    // ADTS header fields of the receive path: ID, layer, protection_absent,
    // profile, sampling_frequency_index, channel_configuration.
    static constexpr unsigned ADTS_HEADER_REG = 0x91E90;

    using FragmentFunctor = ZQ::CFunctor<void(const Dlv::Fragment&)>;
    using GetFlagFunctor = ZQ::CFunctor<bool()>;
    using SetFlagFunctor = ZQ::CFunctor<void(const bool&)>;

    // Maps the ring (a failure is logged; nothing is read then) on the FPGA
    // window or the given one. No register is written.
    AudioFragmentInput();
    explicit AudioFragmentInput(IMemAdapter& mem);
    ~AudioFragmentInput();
    AudioFragmentInput(const AudioFragmentInput&) = delete;
    AudioFragmentInput& operator=(const AudioFragmentInput&) = delete;

    void Start();
    // Returns once the thread has acknowledged (1000 ms at most) and is
    // paused; then drops what the FPGA has written.
    void Stop();
    void ResetRingBuffer();
    void ConfigAdtsHeader();
    void ClearRingBuffer();

    void SubscribeFragment(const FragmentFunctor& f) { m_Fragments.Subscribe(f); }
    void UnsubscribeFragment(const FragmentFunctor& f) { m_Fragments.Unsubscribe(f); }
    void SubscribeGetSendDoneFlag(const GetFlagFunctor& f) { m_GetFlag.Subscribe(f); }
    void UnsubscribeGetSendDoneFlag(const GetFlagFunctor& f) { m_GetFlag.Unsubscribe(f); }
    void SubscribeSetSendDoneFlag(const SetFlagFunctor& f) { m_SetFlag.Subscribe(f); }
    void UnsubscribeSetSendDoneFlag(const SetFlagFunctor& f) { m_SetFlag.Unsubscribe(f); }

    // The aac_frame_length of an ADTS header at the start; 0 without one.
    static unsigned GetFrameSize(const ZQ::CSlice<unsigned char>& data);
    // One block; false (nothing read) while the ring is not mapped.
    bool ReadBlock(unsigned index);
    void WriteAudioFile(Dlv::AudioCodecInfo_t::Codec_e codec, const ZQ::CSlice<unsigned char>& frame);
    bool IsOutputFifoFull();
    unsigned GetRingBufferWaterLine();

private:
    bool ReceiveThread();
    void ReleaseBlock();
    // Reads the blocks first to last - 1; false when the pass is to end.
    bool ReadBlocks(unsigned first, unsigned last);

    ZQ::CDelegate<void(const Dlv::Fragment&)> m_Fragments;
    ZQ::CDelegate<bool()> m_GetFlag;
    ZQ::CDelegate<void(const bool&)> m_SetFlag;
    ZQ::CFile m_MemFile;
    ZQ::CMappedMem m_Map;
    const uint8_t* m_Ring = nullptr;
    IMemAdapter& m_Mem;
    ZQ::CThread m_Thread;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequest{false};
    ZQ::CSemaphore m_StopDone;
    std::vector<ZQ::CSlice<unsigned char>> m_Collected; // the reader thread's
    // The flag was forced after the wait: the next frame passes even
    // without a flag query (the reader thread's).
    bool m_Forced = false;
    AudioDumpFile m_Dump;
    log4cpp::Category& m_Logger;
};
