/*
 * Plays the HDMI output: pictures from the read DMA model or from ShowDecoded are counted, and the
 * newest is kept. Show stores the picture and a text record under the lock and wakes a writer
 * thread. That thread writes a PNG, the records and the count to files at a limited rate, so
 * encoding does not hold up the source of the pictures.
 */
#include "simboard/HdmiOutputModel.h"

#include "simboard/TestPicture.h"
#include "sys/Root.h"
#include "zq/Fs.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace SimBoard {

HdmiOutputModel::HdmiOutputModel(FpgaWindowModel& window)
    : m_Dma(window, [this](const ReadDmaModel::Setup& setup, std::vector<uint8_t>&& planar) {
        Show(setup, std::move(planar));
    })
{
    // Started in the body, when all members exist, because Run uses the lock and the condition at
    // once.
    m_Thread = std::thread([this] { Run(); });
}

HdmiOutputModel::~HdmiOutputModel()
{
    {
        // Changed under the lock, so that Run cannot miss it between testing its condition and
        // going to sleep. Run still writes a picture that is waiting before it returns.
        std::lock_guard<std::mutex> l(m_Lock);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

uint64_t HdmiOutputModel::Shown() const
{
    std::lock_guard<std::mutex> l(m_Lock);
    return m_Shown;
}

PlanarPicture HdmiOutputModel::Last() const
{
    std::lock_guard<std::mutex> l(m_Lock);
    return m_Last;
}

// Takes the same path as a DMA picture by filling in a setup with the output switched on.
void HdmiOutputModel::ShowDecoded(PlanarPicture&& picture)
{
    ReadDmaModel::Setup setup;
    setup.format = picture.format;
    setup.width = picture.width;
    setup.height = picture.height;
    setup.outputEnabled = true;
    Show(setup, std::move(picture.bytes));
}

void HdmiOutputModel::Show(const ReadDmaModel::Setup& setup, std::vector<uint8_t>&& planar)
{
    if (!setup.outputEnabled || planar.empty())
        return;
    // Taken before the code is read and the lock is awaited, so neither delays the recorded time.
    const uint64_t shownUs = ZQ::Time::GetTicks1M();
    // The code is read from the 8-bit luma plane (the first plane).
    TestPicture::Code code;
    // The size is checked before Read touches the plane, which needs width times height bytes. The
    // size_t keeps that product from overflowing 32 bits.
    const bool coded = (setup.format == 18 || setup.format == 19) &&
                       planar.size() >= size_t{setup.width} * setup.height &&
                       TestPicture::Read(planar.data(), setup.width, setup.height, setup.width, code);
    {
        std::lock_guard<std::mutex> l(m_Lock);
        ++m_Shown;
        // One line holds the picture's number, the time shown, and the code's frame and capture
        // time: "7 5000 42 4000", or "7 5000 - -" without a code.
        m_Records += std::to_string(m_Shown) + " " + std::to_string(shownUs) + " " +
                     (coded ? std::to_string(code.frame) + " " + std::to_string(code.captureUs) : "- -") + "\n";
        m_Last.format = setup.format;
        m_Last.width = setup.width;
        m_Last.height = setup.height;
        // Swapping takes over the new buffer without copying the pixels under the lock.
        m_Last.bytes.swap(planar);
        m_Fresh = true;
    }
    m_Wake.notify_all();
}

void HdmiOutputModel::Run()
{
    std::unique_lock<std::mutex> l(m_Lock);
    while (true) {
        m_Wake.wait(l, [this] { return m_Stop || m_Fresh; });
        if (m_Fresh) {
            m_Fresh = false;
            const uint64_t shown = m_Shown;
            // Copied, and the records swapped out, so that the slow write can run unlocked while
            // Show goes on. The swap leaves m_Records empty, so each record is written once.
            const PlanarPicture last = m_Last;
            std::string records;
            records.swap(m_Records);
            l.unlock();
            Write(shown, last, records);
            l.lock();
        }
        // A picture that came during the write sets m_Fresh again, and then one more round writes
        // it before stopping.
        if (m_Stop && !m_Fresh)
            return;
        // Spaces the writes out; only a stop cuts the pause short. Of the pictures that come
        // meanwhile, the last one is written, but the records of all.
        m_Wake.wait_for(l, std::chrono::milliseconds(WRITE_PERIOD_MS), [this] { return m_Stop; });
    }
}

void HdmiOutputModel::Write(uint64_t shown, const PlanarPicture& last, const std::string& records)
{
    const std::string png = EncodePng(last);
    ZQ::CFs::MkDir(std::filesystem::path(PICTURE_FILE).parent_path().string());
    const std::string recordFile = Sys::Path(SHOWN_FILE);
    std::error_code error;
    const auto size = std::filesystem::file_size(recordFile, error);
    // Above the limit the file starts again with just these records. A file that does not exist
    // gives an error from file_size and is created by appending.
    std::ofstream(recordFile, !error && size > SHOWN_FILE_LIMIT ? std::ios::trunc : std::ios::app) << records;
    if (!png.empty())
        ZQ::CFs::ReplaceFile(PICTURE_FILE, png);
    else
        log4cpp::Category::getInstance("qrl.simboard").warn("cannot make a PNG of a %ux%u picture (format %u)",
                                                            last.width, last.height, last.format);
    // Written last, so that a reader who sees the count change finds the records and any new PNG
    // in place.
    ZQ::CFs::ReplaceFile(COUNT_FILE, std::to_string(shown) + "\n");
}

std::string HdmiOutputModel::EncodePng(const PlanarPicture& picture)
{
    const std::vector<uint8_t> rgb = picture.Convert(PlanarPicture::RGB24, picture.width, picture.height);
    if (rgb.empty())
        return "";
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    std::string png;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // Each of these may be null after a failed allocation; the free calls at the end accept that.
    if (context && frame && packet) {
        context->width = w;
        context->height = h;
        context->pix_fmt = AV_PIX_FMT_RGB24;
        context->time_base = AVRational{1, 25};
        frame->width = w;
        frame->height = h;
        frame->format = AV_PIX_FMT_RGB24;
        if (avcodec_open2(context, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
            // Copied row by row because the frame's lines may be padded: linesize can be more than
            // the 3 * w bytes of a row.
            for (int row = 0; row < h; ++row)
                std::memcpy(frame->data[0] + row * frame->linesize[0], rgb.data() + size_t(row) * 3 * size_t(w),
                            3 * size_t(w));
            // The null frame tells the encoder that no more input follows, so it hands out the
            // packet for this single picture.
            if (avcodec_send_frame(context, frame) == 0 && avcodec_send_frame(context, nullptr) == 0 &&
                avcodec_receive_packet(context, packet) == 0)
                png.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return png;
}

} // namespace SimBoard
