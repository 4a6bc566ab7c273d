/*
 * Generates blocks of interleaved sine samples, copies them into a ring in mapped memory, presets
 * the fill register and raises the UIO device so that a reader wakes. Step makes one block;
 * RunClock starts a thread whose Tick paces Step by the sample rate and pauses while nobody wants
 * blocks. An optional tap gets each block too. The window's lock guards the ring position, block
 * count and tap, while a separate lock guards the wake counter the clock sleeps on.
 */
#include "simboard/PcmCaptureModel.h"

#include "simboard/UioDev.h"
#include "zq/Time.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

namespace SimBoard {

using Hold = std::lock_guard<FpgaWindowModel>;

namespace {

// How often a clock waiting for a tap's consumer that may come unannounced
// looks again.
constexpr unsigned LOOK_AGAIN_MS = 1000;

} // namespace

PcmCaptureModel::PcmCaptureModel(FpgaWindowModel& window) : PcmCaptureModel(window, Signal_t()) {}

PcmCaptureModel::PcmCaptureModel(FpgaWindowModel& window, const Signal_t& signal)
    : m_Window(window), m_Signal(signal), m_Area(PCM_BASE, RING_BYTES), m_FillLevel(signal.blockSamples + FILL_MARGIN)
{
    m_Periods.resize(signal.channels);
    for (uint32_t c = 0; c < signal.channels && signal.sampleRate != 0; ++c) {
        const double frequency = Frequency(signal, c);
        // Only whole frequencies from 1 Hz up to the sample rate get a table. For others the table
        // stays empty and BlockSample computes each sample afresh.
        if (frequency <= 0 || frequency != std::floor(frequency) || frequency > signal.sampleRate)
            continue;
        // A sine of f Hz repeats after rate / gcd(f, rate) samples.
        const uint64_t period = signal.sampleRate / std::gcd(static_cast<uint64_t>(frequency), uint64_t{signal.sampleRate});
        // At 48000 Hz a 1000 Hz tone needs 48 entries, a 1001 Hz tone all 48000.
        m_Periods[c].resize(period);
        for (uint64_t n = 0; n < period; ++n)
            m_Periods[c][n] = Sample(signal, n, c);
    }
}

PcmCaptureModel::~PcmCaptureModel()
{
    StopClock();
}

double PcmCaptureModel::Frequency(const Signal_t& signal, uint32_t channel)
{
    return signal.frequency + channel * signal.channelStep;
}

int32_t PcmCaptureModel::Sample(const Signal_t& signal, uint64_t n, uint32_t channel)
{
    const double pi = std::acos(-1.0);
    // 0 dB is full scale of a signed 32-bit sample; -20 dB is a tenth of it.
    const double amplitude = std::pow(10.0, signal.levelDb / 20.0) * 2147483647.0;
    const double phase = 2.0 * pi * Frequency(signal, channel) * static_cast<double>(n) / signal.sampleRate;
    return static_cast<int32_t>(std::lround(amplitude * std::sin(phase)));
}

int32_t PcmCaptureModel::BlockSample(uint64_t n, uint32_t channel) const
{
    const std::vector<int32_t>& period = m_Periods[channel];
    return period.empty() ? Sample(m_Signal, n, channel) : period[n % period.size()];
}

bool PcmCaptureModel::Step()
{
    const size_t words = size_t{m_Signal.blockSamples} * m_Signal.channels;
    const size_t bytes = words * sizeof(int32_t);
    // A block larger than the ring would overwrite itself, so it is refused, as is an empty one;
    // no interrupt is raised then.
    if (!m_Area.IsMapped() || bytes == 0 || bytes > RING_BYTES)
        return false;
    {
        Hold hold(m_Window);
        std::vector<int32_t>& block = m_Block;
        block.resize(words);
        // The sample index runs on across blocks, so the sine has no jump where two blocks meet.
        const uint64_t first = m_Blocks * m_Signal.blockSamples;
        for (size_t i = 0; i < m_Signal.blockSamples; ++i)
            for (uint32_t c = 0; c < m_Signal.channels; ++c)
                block[i * m_Signal.channels + c] = BlockSample(first + i, c);
        // The ring wraps at its end, as the reader's offsets do.
        const size_t head = std::min<size_t>(bytes, RING_BYTES - m_Offset);
        uint8_t* ring = m_Area.At(PCM_BASE, RING_BYTES);
        // A block that reaches past the end continues at the start of the ring. One that fits has
        // head equal to bytes, and the second copy moves nothing.
        std::memcpy(ring + m_Offset, block.data(), head);
        std::memcpy(ring, reinterpret_cast<const uint8_t*>(block.data()) + head, bytes - head);
        m_Offset = static_cast<uint32_t>((m_Offset + bytes) % RING_BYTES);
        ++m_Blocks;
        m_Window.Preset(FILL_REG, (m_FillLevel & 0xFFFF) << 16);
        if (m_Tap)
            m_Tap(block.data(), m_Signal.blockSamples, m_Signal.channels, m_Signal.sampleRate);
    }
    // Raised only once samples and fill level are in place, and after the window's lock is
    // released.
    UioDev::Raise(UIO_PATH);
    return true;
}

PcmCaptureModel::Want PcmCaptureModel::HasConsumer() const
{
    Want tap = Want::NO;
    {
        Hold hold(m_Window);
        if (m_Tap)
            tap = m_Wanted ? m_Wanted() : Want::YES;
    }
    // A tap without m_Wanted counts as a steady consumer. An armed waiter on the device turns any
    // answer into YES, so NOT_YET comes back only when nobody is armed.
    return tap == Want::YES || UioDev::WaitArmed(UIO_PATH, 0) ? Want::YES : tap;
}

uint64_t PcmCaptureModel::Wakes() const
{
    std::lock_guard<std::mutex> g(m_WakeLock);
    return m_Wakes;
}

void PcmCaptureModel::Wake()
{
    {
        std::lock_guard<std::mutex> g(m_WakeLock);
        ++m_Wakes;
    }
    m_Woken.notify_all();
}

bool PcmCaptureModel::Tick()
{
    // 480 samples at 48000 Hz give 10000 us.
    const uint64_t periodUs = uint64_t{m_Signal.blockSamples} * 1000000 / m_Signal.sampleRate;
    const uint64_t now = ZQ::Time::GetTicks1M();
    // Zero means that no schedule exists yet, so the first block is due at once.
    if (m_NextDueUs == 0)
        m_NextDueUs = now;
    if (now < m_NextDueUs) {
        // Rounded up to whole milliseconds, so 2300 us left sleeps 3 ms. The cap of 50 ms makes
        // Tick return regularly during long periods.
        ZQ::CThread::Sleep(static_cast<unsigned>(std::min<uint64_t>((m_NextDueUs - now + 999) / 1000, 50)));
        return true;
    }
    // A block due with nobody to take it is not written: the clock waits for
    // a consumer (or its own end), looking again every second while the
    // tap's consumer may come unannounced. Wakes are counted before looking,
    // so one that comes meanwhile ends the wait at once.
    const uint64_t wakes = Wakes();
    const Want want = HasConsumer();
    if (want != Want::YES) {
        const auto woken = [&] { return m_Wakes != wakes || ZQ::CThread::StopRequested(); };
        std::unique_lock<std::mutex> g(m_WakeLock);
        if (want == Want::NOT_YET)
            m_Woken.wait_for(g, std::chrono::milliseconds(LOOK_AGAIN_MS), woken);
        else
            m_Woken.wait(g, woken);
        g.unlock();
        // After a pause longer than one period the schedule starts anew; otherwise the missed
        // blocks would all come out in a burst.
        if (ZQ::Time::GetTicks1M() > m_NextDueUs + periodUs)
            m_NextDueUs = 0;
        return true;
    }
    // Advances from the due time and not from now, so small delays do not add up to drift.
    m_NextDueUs += periodUs;
    Step();
    return true;
}

void PcmCaptureModel::RunClock()
{
    StopClock();
    m_NextDueUs = 0;
    m_Clock = std::make_unique<ZQ::CThread>("QRL-SimPcm", ZQ::CThread::Body(this, &PcmCaptureModel::Tick));
    // Tick can wait without a time limit, so both ways to wake it are in place before the thread
    // runs.
    m_Clock->SetWaker(ZQ::CFunctor<void()>(this, &PcmCaptureModel::Wake));
    UioDev::OnArmed(UIO_PATH, [this] { Wake(); });
    m_Clock->Run();
}

void PcmCaptureModel::StopClock()
{
    if (m_Clock) {
        UioDev::OnArmed(UIO_PATH, nullptr);
        m_Clock->Cancel();
        m_Clock.reset();
    }
}

void PcmCaptureModel::SetFillLevel(unsigned samples)
{
    Hold hold(m_Window);
    m_FillLevel = samples;
}

void PcmCaptureModel::OnBlock(Tap tap, Wanted wanted)
{
    {
        Hold hold(m_Window);
        m_Tap = std::move(tap);
        m_Wanted = std::move(wanted);
    }
    // A clock paused for lack of a consumer has to look again now that the tap has changed.
    Wake();
}

uint64_t PcmCaptureModel::Blocks() const
{
    Hold hold(m_Window);
    return m_Blocks;
}

uint32_t PcmCaptureModel::NextOffset() const
{
    Hold hold(m_Window);
    return m_Offset;
}

} // namespace SimBoard
