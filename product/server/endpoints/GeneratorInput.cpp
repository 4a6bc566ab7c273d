/*
 * Produces a test flow: one plain-coloured picture sent over and over, and two sound streams. Each
 * send delivers to the subscribers, works out its next due time and puts a job for itself on
 * m_JobQueue; the generator's thread passes that job to the precise scheduler, which calls the
 * send again. Enable makes the first sends itself, on the caller's thread. Disable waits until the
 * outstanding jobs have come back and found the flow stopped.
 */
#include "endpoints/GeneratorInput.h"

#include "dlv/PreciseScheduler.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace {

constexpr unsigned QUEUE_WAIT_MS = 100; // lets Cancel end the thread
constexpr uint64_t PTS_CLOCK = 90000;

} // namespace

// Durations are in 90 kHz ticks. Rates without a whole number of ticks cycle through several
// values that average out: 3754, 3754, 3754 and 3753 give 3753.75, which is 90000 * 1001 / 24000.
const std::map<int, std::vector<int32_t>> GeneratorInput::PICTURE_DURATIONS = {
    {0, {3754, 3754, 3754, 3753}}, // 23.976 Hz
    {1, {3750}},                   // 24 Hz
    {2, {3600}},                   // 25 Hz
    {3, {3003}},                   // 29.97 Hz
    {4, {3000}},                   // 30 Hz
    {5, {1800}},                   // 50 Hz
    {6, {1501, 1502}},             // 59.94 Hz
    {7, {1500}},                   // 60 Hz
};

// ---- the generator ----

GeneratorInput::GeneratorInput()
    : m_Logger(log4cpp::Category::getInstance("qrl.GeneratorInput")),
      m_PictureFormat(std::make_shared<Dlv::PictureInfo_t>()),
      m_Thread("Qrl-GenInput", ZQ::CThread::Body(this, &GeneratorInput::RegisterCallback), ZQ::CThread::GetPriority(),
               ZQ::CThread::GetPolicy())
{
    // The index has to name the same rate as the format below: sending times come from this table,
    // timestamps from frameRateNum and frameRateDen.
    m_Durations = PICTURE_DURATIONS.at(FRAME_RATE_INDEX);
    m_PictureFormat->width = 1920;
    m_PictureFormat->height = 1080;
    m_PictureFormat->frameRateNum = 30000; // 29.97 Hz
    m_PictureFormat->frameRateDen = 1001;
    m_PictureFormat->pixelFormat = {Dlv::PictureInfo_t::PIXEL_FORMAT_YUV420P, false};
    m_PictureFormat->scanType = Dlv::PictureInfo_t::SCAN_TYPE_INTERLACED;
    m_Picture = GeneratePicture();
    for (unsigned long index = 0; index < 2; ++index)
        m_SoundSenders.emplace_back(new SoundSender(index, m_JobQueue));
    m_Thread.Run();
}

GeneratorInput::~GeneratorInput()
{
    // Has to come before the thread is cancelled: a job still in the queue reaches the scheduler
    // only through that thread, and Disable waits for the job to run.
    Disable();
    m_Thread.Cancel();
    m_SoundSenders.clear();
}

uint32_t GeneratorInput::Translate(Color_e color) const
{
    static const uint32_t WORDS[] = {
        0x10801080, 0xEB80EB80, 0xD292D210, 0xAA10AAA6, 0x6BDE6BCA, 0x52F0525A, 0x296E29F0, 0x91229136, 0x55805580,
    };
    return color < sizeof(WORDS) / sizeof(WORDS[0]) ? WORDS[color] : 0;
}

Dlv::Picture GeneratorInput::GeneratePicture() const
{
    Dlv::Picture picture(m_PictureFormat, Dlv::Pcr(), false);
    // A word 0xAABBCCDD fills the planes with Y 0xAA, Cb 0xDD and Cr 0xBB; the byte 0xCC is not
    // used.
    const uint32_t word = Translate(m_Color);
    const uint8_t values[3] = {
        static_cast<uint8_t>(word >> 24), // Y
        static_cast<uint8_t>(word),       // Cb
        static_cast<uint8_t>(word >> 16), // Cr
    };
    for (unsigned i = 0; i < 3; ++i) {
        ZQ::CSlice<uint8_t> plane = picture.GetChannel(i);
        std::fill(plane.Data(), plane.Data() + plane.Length(), values[i]);
    }
    return picture;
}

void GeneratorInput::SubscribeFlow(const FlowReceiver_t& receiver)
{
    m_Pictures.Subscribe(receiver.pictureFunctor);
    for (auto& sender : m_SoundSenders)
        sender->SubscribeSound(receiver.soundFunctor);
}

void GeneratorInput::UnsubscribeFlow(const FlowReceiver_t& receiver)
{
    m_Pictures.Unsubscribe(receiver.pictureFunctor);
    for (auto& sender : m_SoundSenders)
        sender->UnsubscribeSound(receiver.soundFunctor);
}

void GeneratorInput::Enable()
{
    if (m_Running.exchange(true))
        return;
    m_DurationIndex = 0;
    m_PictureCount = 0;
    m_Serializer.Reset();
    for (auto& sender : m_SoundSenders)
        sender->Enable();
    m_NextPictureTime = ZQ::Time::GetTicks1M();
    ++m_PendingPictureJobs;
    SendPicture(0);
}

void GeneratorInput::Disable()
{
    if (!m_Running.exchange(false))
        return;
    for (auto& sender : m_SoundSenders)
        if (sender->Stop())
            sender->Gate().Wait();
    m_Serializer.Wait();
}

void GeneratorInput::SendPicture(unsigned long)
{
    // Each call takes itself off the count first, which is why Enable counts up before calling.
    // After a stop, the call that brings the count to 0 wakes the waiting Disable.
    const uint64_t pending = --m_PendingPictureJobs;
    if (!m_Serializer.Continue()) {
        if (pending == 0)
            m_Serializer.Notify();
        return;
    }
    const uint64_t num = m_PictureFormat->frameRateNum;
    // Computed from the picture count, so rounding does not add up. At 30000/1001 the pictures get
    // 0, 3003, 6006 and so on.
    const uint64_t ticks = num == 0 ? 0 : m_PictureCount * m_PictureFormat->frameRateDen * PTS_CLOCK / num;
    ++m_PictureCount;
    m_Picture.SetPts(Dlv::Pcr(ticks, 0));

    const int32_t d = m_Durations[m_DurationIndex];
    m_DurationIndex = (m_DurationIndex + 1) % m_Durations.size();
    // Ticks to microseconds: 3003 gives 33366, the fraction dropped. Adding to the previous due
    // time, not to the current time, keeps one late call from delaying those after it.
    m_NextPictureTime += static_cast<int32_t>(d * 1000 / 90);

    m_Pictures(m_Picture);

    ++m_PendingPictureJobs;
    m_JobQueue.Put(Job([this](unsigned long t) { SendPicture(t); }, m_NextPictureTime));
}

bool GeneratorInput::RegisterCallback()
{
    Job job;
    if (m_JobQueue.Get(job, QUEUE_WAIT_MS))
        Dlv::PreciseScheduler::GetInstance().ScheduleEvent(job.first, job.second);
    return true;
}

// ---- a sound sender ----

GeneratorInput::SoundSender::SoundSender(unsigned long soundIndex, JobQueue& queue)
    : m_SoundIndex(soundIndex), m_Queue(queue)
{
    m_SoundFormat.layout = Dlv::SoundInfo_t::LAYOUT_PLANAR;
    m_SoundFormat.sampleRate = SOUND_RATE;
}

GeneratorInput::SoundSender::~SoundSender()
{
    Disable();
    m_Sounds.Clear();
}

void GeneratorInput::SoundSender::Enable()
{
    if (m_Running.exchange(true))
        return;
    m_Generator.SetBasePts(Dlv::Pcr(0));
    m_Serializer.Reset();
    m_NextSoundTime = ZQ::Time::GetTicks1M();
    ++m_PendingSoundJobs;
    SendSound(0);
}

void GeneratorInput::SoundSender::Disable()
{
    if (Stop())
        m_Serializer.Wait();
}

void GeneratorInput::SoundSender::SendSound(unsigned long)
{
    const uint64_t pending = --m_PendingSoundJobs;
    if (!m_Serializer.Continue()) {
        if (pending == 0)
            m_Serializer.Notify();
        return;
    }
    Dlv::Sound sound(SOUND_SAMPLES, m_SoundFormat, Dlv::Pcr(0));
    m_Generator.GenerateSound(sound);
    m_Sounds(m_SoundIndex, sound);
    const uint32_t rate = m_SoundFormat.sampleRate;
    // The constant is 1024 * 1000000, the microseconds of a 1024-sample block times the rate; at
    // 48000 Hz the step is 21333. SOUND_SAMPLES has to agree with it.
    m_NextSoundTime += rate == 0 ? 0 : 1024000000u / rate;
    ++m_PendingSoundJobs;
    m_Queue.Put(Job([this](unsigned long t) { SendSound(t); }, m_NextSoundTime));
}
