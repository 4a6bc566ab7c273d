#pragma once
// The last stage of the transmitter's compressed-audio path: every encoded
// access unit becomes an ADTS packet (7-byte header without CRC, then the
// unit's data), cut into slices of at most 504 bytes, each written with an
// 8-byte slice head into the next 512-byte slot of the 2 MiB ring in DDR
// (physical 0x879D00000, mapped through "/dev/mem") from which the FPGA
// sends the IPMX compressed-audio stream. After each slot the write offset
// register is advanced; the FPGA's read position is not consulted, so slots
// the FPGA has not read are overwritten after 4096 slots. While
// "/dev/shm/audio_record_output" exists the packets are also dumped into
// "/dev/shm/audio_record_output.aac" (".ac3", ".mp2" by codec; 10 MiB at
// most).
//
// Slice head: byte 0 bits 7-6 the slice's position (00 only, 01 first, 10
// middle, 11 last) and bit 5 set, byte 1 the slice's index in its packet,
// byte 2 the process-wide slice counter (one more for every slice, modulo
// 256, never reset); the other bits and bytes are 0.
//
// Units arrive on the encode chain's thread; Start and Stop come from the
// owner's thread.

#include "audio/AudioDumpFile.h"
#include "dlv/AccessUnit.h"
#include "dlv/AudioCodecInfo.h"
#include "zq/File.h"
#include "zq/MappedMem.h"
#include "zq/Slice.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class IMemAdapter;
namespace log4cpp { class Category; }

class AudioFragmentOutput {
public:
    static constexpr uint64_t RBUF_DDR_BASE = 0x879D00000ull;
    static constexpr uint32_t RBUF_DDR_SIZE = 0x200000;
    static constexpr uint32_t RBUF_BLK_SIZE = 512;
    static constexpr uint32_t SLICE_HEAD_SIZE = 8;
    static constexpr uint32_t SLICE_PAYLOAD_SIZE = RBUF_BLK_SIZE - SLICE_HEAD_SIZE;
    static constexpr uint32_t ADTS_HEADER_SIZE = 7;
    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_output";
    static constexpr uint64_t DUMP_MAX_BYTES = 10485760;

    // Transmit ring registers of the FPGA window.
    static constexpr unsigned RBUF_BASE_LOW_REG = 0x99040;
    static constexpr unsigned RBUF_BASE_HIGH_REG = 0x99044;
    static constexpr unsigned RBUF_BLK_SIZE_REG = 0x9904C;
    static constexpr unsigned RBUF_ENABLE_REG = 0x99050;
    static constexpr unsigned RBUF_SIZE_REG = 0x99054;
    static constexpr unsigned RBUF_WR_POS_REG = 0x99058;

    // Slice positions (bits 7-6 of head byte 0).
    enum SlicePosition_e : uint8_t {
        SLICE_ONLY = 0,
        SLICE_FIRST = 1,
        SLICE_MIDDLE = 2,
        SLICE_LAST = 3,
    };

    // Maps the ring (a failure is logged; nothing is written then) on the
    // FPGA window or the given one. No register is written.
    AudioFragmentOutput();
    explicit AudioFragmentOutput(IMemAdapter& mem);
    ~AudioFragmentOutput();
    AudioFragmentOutput(const AudioFragmentOutput&) = delete;
    AudioFragmentOutput& operator=(const AudioFragmentOutput&) = delete;

    // Resets the ring (write offset 0) and takes units.
    bool Start();
    // Takes no more units; the ring stays enabled.
    void Stop();
    // The ring registers in the FPGA's order: disabled, base, slot size,
    // size, write offset 0, enabled.
    void ResetRingBuffer();

    // Writes the unit's packet (ignored while stopped).
    void ReceiveAccessUnit(const Dlv::AudioAccessUnit& unit);
    // The ADTS packet of a unit of codec 1 to 4; empty (with a warning for
    // codes 0 and 5 to 12) for any other codec.
    ZQ::CSlice<unsigned char> ConstructAudioPacket(const Dlv::AudioAccessUnit& unit);
    // The ADTS sampling_frequency_index of a rate in Hz: the standard's
    // table from 96000 (0) down to 8000 (11); 3 for any other rate.
    static unsigned GetTranslateAdtsAudioSampleRate(unsigned hz);
    // The dump of one packet.
    void WriteAudioFile(Dlv::AudioCodecInfo_t::Codec_e codec, const ZQ::CSlice<unsigned char>& packet);

private:
    // One slice into the slot at the write offset, then the offset advanced.
    void WriteSlice(SlicePosition_e position, uint8_t index, const unsigned char* payload, size_t size);

    ZQ::CFile m_MemFile;
    ZQ::CMappedMem m_Map;
    uint8_t* m_Ring = nullptr;
    IMemAdapter& m_Mem;
    std::atomic<bool> m_Running{false};
    std::mutex m_WriteLock; // one unit at a time, and Start against a unit
    AudioDumpFile m_Dump;
    log4cpp::Category& m_Logger;
};
