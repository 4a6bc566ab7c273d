#pragma once
// A software test source: one solid-colour 1920x1080 picture (blue) at
// 29.97 pictures per second and two 48 kHz sound streams (indexes 0 and 1)
// in sounds of 1024 samples, paced in real time by the media framework's
// precise scheduler. Each producer (the pictures, each sound sender) keeps
// one job in flight: a job delivers, then queues its successor with the
// next deadline; the thread "Qrl-GenInput" hands queued jobs (at most 3) to
// the precise scheduler, whose thread runs them and with them every
// subscriber. Enable delivers the first picture and sounds on the caller's
// thread; Disable waits, without a time-out, until every producer's last
// job has seen the stop. Subscribers are attached before Enable and
// detached after Disable.

#include "endpoints/FlowReceiver.h"
#include "endpoints/Serializer.h"

#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"
#include "dlv/Sound.h"
#include "dlv/SoundGenerator.h"
#include "zq/Delegate.h"
#include "zq/MessageQueue.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace log4cpp { class Category; }

class GeneratorInput {
public:
    // Picture durations in 90 kHz ticks by frame-rate index, used in turn.
    static const std::map<int, std::vector<int32_t>> PICTURE_DURATIONS;
    static constexpr int FRAME_RATE_INDEX = 3; // 29.97 Hz
    static constexpr size_t JOB_QUEUE_DEPTH = 3;
    static constexpr size_t SOUND_SAMPLES = 1024;
    static constexpr uint32_t SOUND_RATE = 48000;

    enum Color_e : uint32_t {
        COLOR_BLACK = 0,
        COLOR_WHITE = 1,
        COLOR_YELLOW = 2,
        COLOR_CYAN = 3,
        COLOR_MAGENTA = 4,
        COLOR_RED = 5,
        COLOR_BLUE = 6,
        COLOR_GREEN = 7,
        COLOR_GREY = 8,
    };

    // (job, deadline in microseconds of ZQ::Time::GetTicks1M)
    using Job = std::pair<std::function<void(unsigned long)>, unsigned long>;
    using JobQueue = ZQ::CMessageQueue<Job>;
    using SoundFunctor = ZQ::CFunctor<void(unsigned long, const Dlv::Sound&)>;

    // One 48 kHz sound stream of the generator.
    class SoundSender {
    public:
        SoundSender(unsigned long soundIndex, JobQueue& queue);
        ~SoundSender();
        SoundSender(const SoundSender&) = delete;
        SoundSender& operator=(const SoundSender&) = delete;

        void Enable();
        void Disable();
        void SubscribeSound(const SoundFunctor& f) { m_Sounds.Subscribe(f); }
        void UnsubscribeSound(const SoundFunctor& f) { m_Sounds.Unsubscribe(f); }
        // The sound job (the time is not used).
        void SendSound(unsigned long time);

    private:
        friend class GeneratorInput;
        // Clears the running flag; true when it was set.
        bool Stop() { return m_Running.exchange(false); }
        Serializer& Gate() { return m_Serializer; }

        const unsigned long m_SoundIndex;
        Dlv::SoundInfo_t m_SoundFormat;
        Dlv::SoundGenerator m_Generator; // the precise scheduler's thread only (and Enable's)
        std::atomic<bool> m_Running{false};
        Serializer m_Serializer;
        std::atomic<uint64_t> m_PendingSoundJobs{0};
        ZQ::CDelegate<void(unsigned long, const Dlv::Sound&)> m_Sounds;
        uint64_t m_NextSoundTime = 0;
        JobQueue& m_Queue;
    };

    GeneratorInput();
    ~GeneratorInput();
    GeneratorInput(const GeneratorInput&) = delete;
    GeneratorInput& operator=(const GeneratorInput&) = delete;

    void Enable();
    void Disable();
    void SubscribeFlow(const FlowReceiver_t& receiver);
    void UnsubscribeFlow(const FlowReceiver_t& receiver);

    // The packed colour word: Y in bits 31-24 and 15-8, Cr in 23-16, Cb in
    // 7-0 (BT.601 colour-bar values); 0 for values outside the table.
    uint32_t Translate(Color_e color) const;
    // A picture of the picture format in the colour, without time stamp.
    Dlv::Picture GeneratePicture() const;

    // The picture job (the time is not used) and the thread body.
    void SendPicture(unsigned long time);
    bool RegisterCallback();

private:
    log4cpp::Category& m_Logger;
    Color_e m_Color = COLOR_BLUE;
    Dlv::Picture m_Picture;
    std::shared_ptr<Dlv::PictureInfo_t> m_PictureFormat;
    std::vector<int32_t> m_Durations;
    uint64_t m_DurationIndex = 0;
    uint64_t m_NextPictureTime = 0;
    uint64_t m_PictureCount = 0;
    std::atomic<uint64_t> m_PendingPictureJobs{0};
    ZQ::CDelegate<void(const Dlv::Picture&)> m_Pictures;
    Serializer m_Serializer;
    std::atomic<bool> m_Running{false};
    JobQueue m_JobQueue{JOB_QUEUE_DEPTH};
    ZQ::CThread m_Thread;
    std::vector<std::unique_ptr<SoundSender>> m_SoundSenders;
};
