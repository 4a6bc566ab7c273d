#pragma once
// The writer of the encoded-stream ring that the FPGA packetises as RTP
// (16 MiB of DDR at 0x87D000000, read by the FPGA in 512-byte blocks). It
// copies the encoder's fragments into the ring, closes every encoded unit
// with 6 zero bytes and zero padding to the next 512-byte boundary, ends
// every frame with a filler NAL unit and the stream with an end-of-stream
// unit, and publishes its write position through a register; the FPGA
// publishes its read position. A unit that does not fit in the free space
// is dropped whole, so data not yet read is never overwritten.
//
// Fragments arrive on the codec library's callback thread; Start, Stop and
// ReceiveCodec come from the owner's thread. Writes into the ring are
// serialised, so the end-of-stream unit of Stop never interleaves with a
// fragment.

#include "codecs/VcuCodec.h"
#include "dlv/Fragment.h"
#include "zq/File.h"
#include "zq/MappedMem.h"
#include "zq/Semaphore.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class IMemAdapter;
namespace log4cpp { class Category; }

class VcuEncoderOutput : private ZQ::CUncopyable {
public:
    static constexpr const char* MEM_DEV = "/dev/mem";
    static constexpr uint64_t DDR_RBUF_BASE = 0x87D000000ull;
    static constexpr uint32_t DDR_RBUF_SIZE = 0x1000000;
    static constexpr uint32_t RBUF_RD_BLK_SIZE = 512;
    static constexpr uint32_t PADDING_ZERO_BYTES = 6;
    static constexpr unsigned STOP_WAIT_MS = 1000;

    // Ring registers of the FPGA window.
    static constexpr unsigned RBUF_BASE_LOW_REG = 0x99020;
    static constexpr unsigned RBUF_BASE_HIGH_REG = 0x99024;
    static constexpr unsigned RBUF_ENABLE_REG = 0x99030;
    static constexpr unsigned RBUF_SIZE_REG = 0x99034;
    static constexpr unsigned RBUF_WR_POS_REG = 0x99038;
    static constexpr unsigned RBUF_RD_POS_REG = 0x9903C;

    // Maps the ring (a failure is logged; nothing is written then) on the
    // FPGA window or the given one.
    VcuEncoderOutput();
    explicit VcuEncoderOutput(IMemAdapter& mem);
    ~VcuEncoderOutput();

    // Resets and enables the ring and starts writing.
    void Start();
    // Writes the end-of-stream unit of the codec and stops writing.
    void Stop();
    // Log every n-th unit's position (0 off); zeroes the unit counter.
    void ConfigureLogFreq(unsigned frequency);
    // The codec whose filler and end units are written; before the first
    // empty fragment.
    void ReceiveCodec(const Vcu::Codec_e& codec);
    // A data fragment (a valid PTS closes the unit), or an empty one: the
    // end of a frame (a filler unit).
    void ReceiveFragment(const Dlv::Fragment& fragment);

private:
    void ResetRingBuffer();
    void WriteLocked(const uint8_t* data, size_t size, bool closesUnit);
    // Copies into the ring from a position; the position after them.
    uint32_t CopyIn(uint32_t position, const uint8_t* data, size_t size);
    uint32_t ZeroIn(uint32_t position, size_t size);

    IMemAdapter& m_Mem;
    log4cpp::Category& m_Logger;
    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    uint8_t* m_Ring = nullptr;
    std::atomic<Vcu::Codec_e> m_Codec{Vcu::CODEC_AVC};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_Stopping{false};
    ZQ::CSemaphore m_Stopped{0};
    std::mutex m_WriteLock;
    std::atomic<unsigned> m_LogFreq{0};
    unsigned m_UnitCount = 0; // under m_WriteLock
};
