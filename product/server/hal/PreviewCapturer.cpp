/*
 * Takes still pictures from the FPGA's preview writer through a mapped DDR buffer. The constructor
 * maps the buffer and gives the FPGA its address; PreparePicture sets the geometry and lays
 * m_CapturePicture over the mapping; RequestPicture pulses the request, polls the status, copies
 * the picture and converts the copy. PreparePicture therefore has to succeed before a request can
 * deliver anything, and has to be called again when the format changes.
 */
#include "hal/PreviewCapturer.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/IMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

namespace {
constexpr unsigned REG_BUFFER_LOW = 0x9a120;
constexpr unsigned REG_BUFFER_HIGH = 0x9a124;
constexpr unsigned REG_GEOMETRY = 0x9a128;
constexpr unsigned REG_REQUEST = 0x9a12c;
constexpr unsigned REG_STATUS = 0x9a130;
constexpr unsigned STATUS_BUSY_BITS = 0x7;
// The limit of each 16-bit half: the stride is in bits 0 to 15, the height in bits 16 to 31.
constexpr uint64_t FIELD_MAX = 0xffff; // stride and height fields of the geometry register
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
constexpr unsigned BYTES_PER_PIXEL = 3;

using Info = Dlv::PictureInfo_t;

// A failure of the run is reported (process-wide, one capturer per process).
std::atomic<bool> s_WaitReported{false};
std::atomic<bool> s_TranslateReported{false};
} // namespace

PreviewCapturer::PreviewCapturer() : PreviewCapturer(FpgaMemAdapter::Instance()) {}

PreviewCapturer::PreviewCapturer(IMemAdapter& mem)
    : m_Mem(&mem), m_Logger(log4cpp::Category::getInstance("qrl.previewcapturer"))
{
    Map();
    IMemAdapter::Hold hold(*m_Mem);
    // The address is wider than a register, so it is split: 0x87e000000 gives 0x7e000000 here and
    // 0x8 in the high register.
    m_Mem->Write(REG_BUFFER_LOW, static_cast<uint32_t>(PREVIEW_PICTURE_DDR_BASE));
    m_Mem->Write(REG_BUFFER_HIGH, static_cast<uint32_t>(PREVIEW_PICTURE_DDR_BASE >> 32));
}

PreviewCapturer::~PreviewCapturer()
{
    // The capture picture points into the mapping, so it is dropped before the mapping goes.
    m_CapturePicture = Dlv::Picture();
    m_Map.Unmap();
    m_File.Close();
}

void PreviewCapturer::Map()
{
    if (!MemDevice::Open(m_File))
        return;
    m_Buffer = static_cast<uint8_t*>(m_Map.MapFile(m_File, PREVIEW_PICTURE_DDR_SIZE, PREVIEW_PICTURE_DDR_BASE));
    if (!m_Buffer)
        m_Logger.error("%s() cannot map 0x%llx bytes at 0x%llx", __func__,
            static_cast<unsigned long long>(PREVIEW_PICTURE_DDR_SIZE),
            static_cast<unsigned long long>(PREVIEW_PICTURE_DDR_BASE));
}

uint64_t PreviewCapturer::GetStride(uint64_t width)
{
    if (width > UINT32_MAX)
        width = UINT32_MAX; // no picture is that wide; keeps the products in range
    // Both divisions round up. A width of 1366 makes 342 groups of 4 pixels, or 4104 bytes, which
    // the next line aligns to 4112.
    const uint64_t bytes = (width + PPC_MODE - 1) / PPC_MODE * PPC_MODE_BYTES;
    return (bytes + DATA_WIDTH_ALIGN_BYTES - 1) / DATA_WIDTH_ALIGN_BYTES * DATA_WIDTH_ALIGN_BYTES;
}

bool PreviewCapturer::PreparePicture(const Dlv::PictureInfo_t& info)
{
    const uint64_t stride = GetStride(info.width);
    const uint64_t height = info.height;
    // The field limits are tested first, so the product is formed only from factors of at most
    // 65535 and cannot overflow. 3840x2160 needs 11520 x 2160 = 24883200 bytes and fits; 7680x4320
    // needs 99532800 and is refused.
    if (stride > FIELD_MAX || height > FIELD_MAX || stride * height > PREVIEW_PICTURE_DDR_SIZE) {
        m_Logger.error("%s() width %llu height %llu refused: %llu lines of %llu bytes exceed the capture buffer of "
                       "0x%llx bytes or the geometry register",
            __func__, static_cast<unsigned long long>(info.width), static_cast<unsigned long long>(height),
            static_cast<unsigned long long>(height), static_cast<unsigned long long>(stride),
            static_cast<unsigned long long>(PREVIEW_PICTURE_DDR_SIZE));
        // Without this, a later request could deliver the buffer under the geometry of the
        // previous format.
        m_CapturePicture = Dlv::Picture();
        return false;
    }
    // For 1920x1080 the stride is 5760 (0x1680) and the height 0x438, so the word is 0x04381680.
    m_Mem->Write(REG_GEOMETRY, static_cast<uint32_t>(stride | height << 16));
    Dlv::Picture picture(info.Clone(), Dlv::Pcr(), true);
    // The whole frame is channel 0, with its components interleaved, even when the format is a
    // planar one; GetTranslatePicture separates the planes later.
    picture.SetChannel(0, ZQ::CSlice<uint8_t>(m_Buffer, static_cast<size_t>(stride * height)), stride);
    m_CapturePicture = picture;
    m_Logger.debug("width %u height %u stride %u pixelFormat %u", static_cast<unsigned>(info.width),
        static_cast<unsigned>(height), static_cast<unsigned>(stride),
        static_cast<unsigned>(info.pixelFormat.format));
    return true;
}

bool PreviewCapturer::RequestPicture(Dlv::Picture& out)
{
    {
        // The hold covers just the request pulse and ends before the wait, which could otherwise
        // keep other threads off the window for about 2 s.
        IMemAdapter::Hold hold(*m_Mem);
        m_Mem->Write(REG_REQUEST, 1);
        m_Mem->Write(REG_REQUEST, 0);
    }
    if (!WaitDataReady())
        return false;
    // A copy of its own: the FPGA may write the buffer again once we return.
    const Dlv::Picture captured(m_CapturePicture, true, true);
    return GetTranslatePicture(captured, out);
}

bool PreviewCapturer::WaitDataReady()
{
    // 199 polls with a 10 ms pause after each make about 1.99 s before the time-out.
    for (unsigned poll = 0; poll < DATA_READY_POLLS; ++poll) {
        if ((m_Mem->Read(REG_STATUS) & STATUS_BUSY_BITS) == 0) {
            // exchange returns the old value and clears the flag in one step, so the message
            // appears only after a reported time-out.
            if (s_WaitReported.exchange(false))
                m_Logger.info("data ready");
            return true;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    if (!s_WaitReported.exchange(true))
        m_Logger.warn("wait data ready timeout");
    return false;
}

// Returns false whether or not it logs, so a caller can report and fail in one return statement. A
// successful conversion clears the flag and so ends the run.
bool PreviewCapturer::TranslationFails(const char* format, ...)
{
    if (!s_TranslateReported.exchange(true)) {
        va_list args;
        va_start(args, format);
        m_Logger.logva(log4cpp::Priority::ERROR, format, args);
        va_end(args);
    }
    return false;
}

// Splits lines of interleaved 3-byte pixels into three planes, component 0 to plane 0 and so on.
// RGB24 needs no split and is passed on with its captured stride.
bool PreviewCapturer::GetTranslatePicture(const Dlv::Picture& in, Dlv::Picture& out)
{
    if (!in.GetInfo())
        return false;
    const std::shared_ptr<const Info> info = in.GetInfo()->Clone();
    const Info::PixelFormat_e format = info->pixelFormat.format;
    if (format == Info::PIXEL_FORMAT_RGB24) {
        out = in;
        s_TranslateReported = false;
        return true;
    }
    if (format != Info::PIXEL_FORMAT_YUV422P && format != Info::PIXEL_FORMAT_YUV444P)
        return TranslationFails("%s Unsupport pixel format(%u)", __func__, static_cast<unsigned>(format));

    const ZQ::CSlice<uint8_t> source = in.GetChannel(0);
    const uint64_t lineSize = in.GetLineSize(0);
    const uint64_t height = info->height;
    uint64_t expected = 0;
    // The length has to match exactly, which keeps each row read below inside the source.
    if (__builtin_mul_overflow(lineSize, height, &expected) || source.Length() != expected)
        return TranslationFails("%s Input picture size(%lu) is not dismatch lineSize(%lu) height(%lu)", __func__,
            static_cast<unsigned long>(source.Length()), static_cast<unsigned long>(lineSize),
            static_cast<unsigned long>(height));

    Dlv::Picture picture(info, Dlv::Pcr(), false);
    ZQ::CSlice<uint8_t> planes[3] = {picture.GetChannel(0), picture.GetChannel(1), picture.GetChannel(2)};
    // The planes have line sizes of their own, unrelated to the captured stride, so source and
    // target offsets are computed separately.
    const uint64_t lines[3] = {picture.GetLineSize(0), picture.GetLineSize(1), picture.GetLineSize(2)};

    // Whole pixels of a line: at most the width, and no pixel beyond the line.
    const uint64_t pixels = std::min<uint64_t>(info->width, lineSize / BYTES_PER_PIXEL);
    // 4:2:2 takes the chroma of every second pixel.
    const uint64_t chromaStep = format == Info::PIXEL_FORMAT_YUV422P ? 2 : 1;
    for (uint64_t row = 0; row < height; ++row) {
        const uint8_t* line = source.Data() + row * lineSize;
        for (unsigned plane = 0; plane < 3; ++plane) {
            // A component goes into its plane's line, within the plane.
            const uint64_t start = row * lines[plane];
            // A plane with fewer lines than the picture's height takes no more rows once it is
            // full.
            if (start >= planes[plane].Length())
                continue;
            const uint64_t room = std::min<uint64_t>(lines[plane], planes[plane].Length() - start);
            uint8_t* dst = planes[plane].Data() + start;
            const uint64_t step = plane == 0 ? 1 : chromaStep;
            // Each target column uses up step source pixels, so room columns cover room x step of
            // them. With 960 bytes of room and step 2, a 1920-pixel line is read to its end and
            // fills columns 0 to 959.
            const uint64_t end = std::min<uint64_t>(pixels, room * step);
            const uint8_t* component = line + plane;
            // x counts source pixels and column target bytes. In 4:2:2 the chroma comes from
            // pixels 0, 2, 4 and so on, with no averaging of neighbours.
            for (uint64_t x = 0, column = 0; x < end; x += step, ++column)
                dst[column] = component[BYTES_PER_PIXEL * x];
        }
    }
    // Assigned only once the conversion is complete, so the failing returns above leave out
    // untouched.
    out = picture;
    s_TranslateReported = false;
    return true;
}
