#pragma once
// One still picture of the active input, written by the FPGA's preview
// writer into a reserved DDR buffer (32 MiB at physical 0x87e000000, mapped
// through "/dev/mem", MemDevice.h), requested, waited for and turned into a
// Dlv::Picture in the layout the media framework expects.
//
// The FPGA writes pixel x of line r at bytes r * stride + 3x .. 3x + 2
// (components 0, 1, 2), the stride being the width in groups of 4 pixels of
// 12 bytes, aligned up to 16 bytes. A geometry whose stride times height
// exceeds the buffer (or whose stride or height does not fit its 16-bit
// register field) is refused: the FPGA is not told of it and captures fail.
//
// Calls come from one thread (the preview thread) at a time; there is no
// lock of its own. A capture blocks its caller for at most about 2 s.

#include "dlv/Picture.h"
#include "zq/File.h"
#include "zq/MappedMem.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class PreviewCapturer {
public:
    static constexpr const char* MEM_DEV = "/dev/mem";
    static constexpr uint64_t PREVIEW_PICTURE_DDR_BASE = 0x87e000000;
    static constexpr uint64_t PREVIEW_PICTURE_DDR_SIZE = 0x2000000;
    static constexpr unsigned PPC_MODE = 4;
    static constexpr unsigned PPC_MODE_BYTES = 12;
    static constexpr unsigned DATA_WIDTH_ALIGN_BYTES = 16;
    // Polls of the completion bits, 10 ms apart.
    static constexpr unsigned DATA_READY_POLLS = 199;

    // On the FPGA window (FpgaMemAdapter::Instance()).
    PreviewCapturer();
    // On the given register window.
    explicit PreviewCapturer(IMemAdapter& mem);
    ~PreviewCapturer();
    PreviewCapturer(const PreviewCapturer&) = delete;
    PreviewCapturer& operator=(const PreviewCapturer&) = delete;

    // Bytes per captured line of a width: ceil(width / 4) x 12, aligned up to 16.
    static uint64_t GetStride(uint64_t width);

    // Tells the FPGA the geometry of the picture format and describes the
    // buffer as the capture picture. False (nothing written, the capture
    // picture emptied) when the geometry is refused.
    bool PreparePicture(const Dlv::PictureInfo_t& info);
    // Captures one picture into out; false when none could be delivered
    // (time-out, a picture format it cannot convert); out is then untouched.
    bool RequestPicture(Dlv::Picture& out);
    // Polls the completion bits; false after the last poll. The first
    // time-out of a run warns "wait data ready timeout"; the first success
    // after one logs "data ready".
    bool WaitDataReady();
    // Converts a captured picture: pixel format 14 (RGB) as it is, 6 (4:4:4)
    // and 3 (4:2:2) into planar pictures; others fail (an error once per run).
    bool GetTranslatePicture(const Dlv::Picture& in, Dlv::Picture& out);

private:
    void Map();
    // Logs the error unless a run of translation failures is already reported.
    bool TranslationFails(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    uint8_t* m_Buffer = nullptr;
    Dlv::Picture m_CapturePicture;
    IMemAdapter* m_Mem;
    log4cpp::Category& m_Logger;
};
