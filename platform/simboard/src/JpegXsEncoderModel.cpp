/*
 * Codes frames from m_Source at the cadence set in a register window and sends them as RTP. The
 * constructor hooks START, RESET and OUTPUT_RATE, then starts the thread; Run asks Due for the
 * settings before each frame, encodes, and hands the result to the payloader, which sends through
 * m_Sender. m_Lock guards the stop flag, the rate and the frame count.
 */
#include "simboard/JpegXsEncoderModel.h"

#include "simboard/SpareTime.h"

#include "zq/Time.h"

#include <chrono>

namespace SimBoard {

namespace {

constexpr uint32_t SSRC = 0x51524c00;
constexpr unsigned RTP_CLOCK_HZ = 90000;
// Frame periods past this (in 90 kHz ticks) are taken as a misconfigured
// cadence; the core then runs at 60 frames a second.
constexpr unsigned MAX_FRAME_TICKS = RTP_CLOCK_HZ;
// 90000 / 60 = 1500 ticks a frame.
constexpr unsigned DEFAULT_FRAME_TICKS = RTP_CLOCK_HZ / 60;

} // namespace

JpegXsEncoderModel::JpegXsEncoderModel(FpgaWindowModel& window, RtpTxTable& transmit, Source source)
    : m_Window(window)
    , m_Source(std::move(source))
    , m_Sender(transmit, SOURCE_PORT)
    , m_Payloader(PAYLOAD_TYPE, SSRC, [this](const uint8_t* p, size_t n) { m_Sender.Send(CHANNEL, p, n); })
{
    {
        std::lock_guard<FpgaWindowModel> hold(m_Window);
        m_Window.OnWrite(START, [this](unsigned value) {
            if (value == 1)
                m_Started = true;
        });
        m_Window.OnWrite(RESET, [this](unsigned value) {
            if (value == 1)
                m_Started = false;
        });
        // This callback takes m_Lock, so code that holds m_Lock must not lock the window, or the
        // two orders could deadlock. Run unlocks before it calls Due for that reason.
        m_Window.OnRead(OUTPUT_RATE, [this](unsigned) {
            std::lock_guard<std::mutex> l(m_Lock);
            return m_Rate.Read(ZQ::Time::GetTicks1M());
        });
    }
    m_Thread = std::thread([this] { Run(); });
}

JpegXsEncoderModel::~JpegXsEncoderModel()
{
    {
        std::lock_guard<std::mutex> l(m_Lock);
        m_Stop = true;
    }
    m_Stopping = true;
    SpareTime::Raise(m_Thread.native_handle());
    m_Wake.notify_all();
    m_Thread.join();
    // The callbacks capture this, so they are removed before the members they use are destroyed.
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    m_Window.OnWrite(START, nullptr);
    m_Window.OnWrite(RESET, nullptr);
    m_Window.OnRead(OUTPUT_RATE, nullptr);
}

uint64_t JpegXsEncoderModel::Frames() const
{
    std::lock_guard<std::mutex> l(m_Lock);
    return m_Frames;
}

// Whether the core codes a frame now, with what.
bool JpegXsEncoderModel::Due(Job& job)
{
    {
        std::lock_guard<FpgaWindowModel> hold(m_Window);
        if (!m_Started)
            return false;
        job.width = m_Window.Peek(WIDTH);
        job.height = m_Window.Peek(HEIGHT);
        job.budget = m_Window.Peek(BUDGET);
        job.ticks = m_Window.Peek(FRAME_TICKS);
    }
    if (job.ticks == 0 || job.ticks > MAX_FRAME_TICKS)
        job.ticks = DEFAULT_FRAME_TICKS;
    return job.width != 0 && job.height != 0 && job.budget != 0 && m_Sender.Reaches(CHANNEL);
}

void JpegXsEncoderModel::Run()
{
    pthread_setname_np(pthread_self(), "SimJpegXsEnc");
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now();
    std::unique_lock<std::mutex> l(m_Lock);
    while (!m_Stop) {
        m_Wake.wait_until(l, next, [this] { return m_Stop; });
        if (m_Stop)
            return;
        l.unlock();
        Job job;
        if (!Due(job)) {
            // While there is nothing to code, the registers are polled every IDLE_MS. The deadline
            // starts from now, so no burst of late frames follows.
            next = Clock::now() + std::chrono::milliseconds(IDLE_MS);
            l.lock();
            continue;
        }
        // 1500 ticks give 1500 * 1000000 / 90000 = 16666 microseconds. The product needs 64 bits:
        // at 90000 ticks it is 90000000000.
        const auto period = std::chrono::microseconds(uint64_t{job.ticks} * 1000000 / RTP_CLOCK_HZ);
        // Counting from the last deadline, not from now, keeps encoding time from stretching the
        // cadence.
        next += period;
        // A core that fell behind (a loaded machine) skips the frames missed.
        if (next < Clock::now())
            next = Clock::now() + period;
        const uint64_t nowUs = ZQ::Time::GetTicks1M();
        std::vector<uint8_t> frame;
        {
            SpareTime spare(m_Stopping);
            if (spare.Begin())
                frame = m_Encoder.Encode(m_Source(++m_SourceFrame, nowUs, job.width, job.height), job.budget);
        }
        // Microseconds to 90 kHz ticks: 1000000 * 9 / 100 = 90000. The cast wraps at 32 bits, as
        // RTP timestamps do.
        m_Payloader.Frame(frame.data(), frame.size(), static_cast<uint32_t>(nowUs * 9 / 100));
        l.lock();
        // An empty frame enters the rate as zero bytes but is left out of m_Frames.
        m_Rate.Add(nowUs, frame.size());
        if (!frame.empty())
            ++m_Frames;
    }
}

} // namespace SimBoard
