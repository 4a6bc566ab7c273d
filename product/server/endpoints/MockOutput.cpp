/*
 * Relays pictures and sounds to subscribers while counting them. GetFlow hands out functors bound
 * to this object, which lead into ReceivePicture and ReceiveSound; PrintStatus turns the running
 * totals into average rates. The picture count is atomic, while the sound statistics share one
 * mutex.
 */
#include "endpoints/MockOutput.h"

#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cstdio>

MockOutput::MockOutput(bool printStatus, ZQ::CSchedule& schedule)
    : m_Logger(log4cpp::Category::getInstance("qrl.MockOutput")), m_Schedule(schedule)
{
    if (printStatus) {
        m_StartTime = ZQ::Time::GetTicks1K();
        m_StatusEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &MockOutput::PrintStatus), PRINT_PERIOD_MS, true);
    }
}

MockOutput::~MockOutput()
{
    // The task is bound to this object, so its event is cancelled before the subscriber lists are
    // emptied.
    m_StatusEvent.Cancel();
    m_Sounds.Clear();
    m_Pictures.Clear();
}

FlowReceiver_t MockOutput::GetFlow()
{
    return FlowReceiver_t{ZQ::CFunctor<void(const Dlv::Picture&)>(this, &MockOutput::ReceivePicture),
                          ZQ::CFunctor<void(unsigned long, const Dlv::Sound&)>(this, &MockOutput::ReceiveSound)};
}

void MockOutput::ReceivePicture(const Dlv::Picture& picture)
{
    m_Pictures(picture);
    ++m_PictureCount;
}

void MockOutput::ReceiveSound(unsigned long index, const Dlv::Sound& sound)
{
    // Forwarded before the lock is taken, so a subscriber can call GetSoundStatistics without
    // deadlocking on the non-recursive mutex.
    m_Sounds(index, sound);
    std::lock_guard<std::mutex> g(m_StatisticsLock);
    SoundStatistics_t& s = m_SoundStatistics[index];
    s.index = index;
    ++s.soundCount;
    s.sampleCount += sound.GetSampleCount();
}

MockOutput::SoundStatistics_t MockOutput::GetSoundStatistics(unsigned long index) const
{
    std::lock_guard<std::mutex> g(m_StatisticsLock);
    // Uses find because operator[] would add an entry for an unseen index.
    const auto it = m_SoundStatistics.find(index);
    return it == m_SoundStatistics.end() ? SoundStatistics_t{index, 0, 0} : it->second;
}

void MockOutput::PrintStatus()
{
    // Time counts from construction, so the rates are overall averages: 120 pictures after 2000 ms
    // give 120 / 2000 * 1000 = 60 per second.
    const double elapsed = static_cast<double>(ZQ::Time::GetTicks1K() - m_StartTime);
    const uint64_t pictures = m_PictureCount;
    std::printf("\rFrames %lu fps %f ", static_cast<unsigned long>(pictures), pictures / elapsed * 1000);
    std::lock_guard<std::mutex> g(m_StatisticsLock);
    for (const auto& entry : m_SoundStatistics) {
        const SoundStatistics_t& s = entry.second;
        std::printf("Sound %zu count %lu samplerate %f ", static_cast<size_t>(s.index),
                    static_cast<unsigned long>(s.soundCount), s.sampleCount / elapsed * 1000);
        std::fflush(stdout);
    }
    std::fflush(stdout);
}
