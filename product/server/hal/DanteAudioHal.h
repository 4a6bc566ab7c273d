#pragma once
// The exchange of PCM samples between the FPGA and the Dante service: the
// DDR window of 256 KiB at physical 0xb0000000 (mapped through "/dev/mem",
// MemDevice.h), its block metadata, the input clock, the source and volume
// of the audio sent to Dante and the epoch time stamp.
//
// Sample accesses are bounded by the window: a block that does not lie
// wholly inside it is refused with an error line and nothing is copied.
// The window takes no lock: the Dante input writes and the Dante output
// reads disjoint areas.

#include "common/MediaTypes.h"
#include "zq/File.h"
#include "zq/MappedMem.h"
#include "zq/Slice.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class DanteAudioHal {
public:
    static constexpr const char* MEM_DEV = "/dev/mem";
    static constexpr uint64_t DANTE_DDR_BASE = 0xb0000000;
    static constexpr unsigned DANTE_DDR_SIZE = 0x40000;
    static constexpr unsigned ONE_WORD_BYTES = 4;
    static constexpr uint32_t MASTER_CLOCK_REFERENCE = 148500000;

    // Maps the window; a failure leaves it unmapped (sample accesses do nothing).
    explicit DanteAudioHal(IMemAdapter& mem);
    ~DanteAudioHal();
    DanteAudioHal(const DanteAudioHal&) = delete;
    DanteAudioHal& operator=(const DanteAudioHal&) = delete;

    bool IsMapped() const { return m_Samples != nullptr; }

    // Copies the samples to the window from the byte offset. Nothing for an
    // unmapped window, an offset not a multiple of 4, no samples, or a block
    // reaching beyond the window.
    void WriteAudioInputData(unsigned offset, const ZQ::CSlice<int>& samples);
    // Fills the slice from the window at the byte offset, with the same
    // conditions.
    void ReadAudioData(unsigned offset, ZQ::CSlice<int>& samples);

    // Word 1, offset << 16 | (count & 0xffff), then the metadata strobe 0, 1, 0.
    void WriteAudioInputMetadata(unsigned word1, unsigned offset, unsigned count);
    void SetAudioInputReferenceTimestamp(unsigned timestamp);
    // Input master clock of the rate (Hz x 512), the reference, the load strobe 0, 1, 0.
    void SetAudioInputMclk(unsigned rate);
    void SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec);
    void SetOutputVolume(unsigned char volume);
    unsigned GetEpochNsTimestamp();

private:
    // True when count samples at the byte offset lie inside the mapped window.
    bool Fits(unsigned offset, size_t count, const char* what);

    IMemAdapter& m_Mem;
    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    uint32_t* m_Samples = nullptr;
    log4cpp::Category& m_Logger;
};
