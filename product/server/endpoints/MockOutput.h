#pragma once
// A software test sink: passes the pictures and sounds of a flow on to its
// own subscribers, counts pictures and, per sound index, sounds and
// samples. Built with print status, it prints the rates to standard output
// every 2000 ms on the schedule given, from construction to destruction.
// Receive calls run on the thread that delivers the flow; the counts are
// guarded for the print on the schedule's thread.

#include "endpoints/FlowReceiver.h"

#include "zq/Delegate.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace log4cpp { class Category; }

class MockOutput {
public:
    static constexpr uint32_t PRINT_PERIOD_MS = 2000;

    struct SoundStatistics_t {
        unsigned long index = 0;
        uint64_t soundCount = 0;
        uint64_t sampleCount = 0;
    };

    MockOutput(bool printStatus, ZQ::CSchedule& schedule);
    ~MockOutput();
    MockOutput(const MockOutput&) = delete;
    MockOutput& operator=(const MockOutput&) = delete;

    // ReceivePicture and ReceiveSound of this object.
    FlowReceiver_t GetFlow();

    void SubscribePicture(const ZQ::CFunctor<void(const Dlv::Picture&)>& f) { m_Pictures.Subscribe(f); }
    void UnsubscribePicture(const ZQ::CFunctor<void(const Dlv::Picture&)>& f) { m_Pictures.Unsubscribe(f); }
    long SubscribeSound(const ZQ::CFunctor<void(unsigned long, const Dlv::Sound&)>& f) { return m_Sounds.Subscribe(f); }
    long UnsubscribeSound(const ZQ::CFunctor<void(unsigned long, const Dlv::Sound&)>& f)
    {
        return m_Sounds.Unsubscribe(f);
    }

    void ReceivePicture(const Dlv::Picture& picture);
    void ReceiveSound(unsigned long index, const Dlv::Sound& sound);
    void PrintStatus();

    uint64_t GetPictureCount() const { return m_PictureCount; }
    // Zeroes for an index not seen.
    SoundStatistics_t GetSoundStatistics(unsigned long index) const;

private:
    log4cpp::Category& m_Logger;
    ZQ::CDelegate<void(const Dlv::Picture&)> m_Pictures;
    ZQ::CDelegate<void(unsigned long, const Dlv::Sound&)> m_Sounds;
    ZQ::CSchedule& m_Schedule;
    ZQ::CSchedule::CEvent m_StatusEvent;
    uint64_t m_StartTime = 0;
    std::atomic<uint64_t> m_PictureCount{0};
    mutable std::mutex m_StatisticsLock;
    std::map<unsigned long, SoundStatistics_t> m_SoundStatistics;
};
