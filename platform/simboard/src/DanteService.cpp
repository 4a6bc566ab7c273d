/*
 * Plays the service side of an audio exchange through shared memory. Start creates the objects and
 * writes a header that describes the layout; Step or the clock thread then advances period by
 * period, filling the rx channels with a known pattern and recording what the client left in the
 * tx channels. Stop takes everything down. One mutex guards the state, and the methods ending in
 * Locked expect it to be held. The clock thread needs that mutex as well, so it is stopped before
 * Start and Stop take it.
 */
#include "simboard/DanteService.h"

#include "sys/IpcName.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SimBoard {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.simboard.dante");
}

// Room of the header and the timing subheader at the main object's start.
constexpr uint32_t TIMING_SUBHEADER = 0x80;
// The subheader's name field starts at 0x88 and takes 64 bytes, so it ends at 0xC8, below this
// offset.
constexpr uint32_t AREAS = 0x100;
constexpr size_t SEMAPHORE_NAME_MAX = 64;
// Area offsets inside the split objects: not 0, so that a client that
// ignores them reads the wrong place.
constexpr uint32_t SPLIT_TX_OFFSET = 0x40, SPLIT_RX_OFFSET = 0x80;
// Counts samples per channel. Once it is reached, later samples are dropped and the first ones
// stay.
constexpr size_t TX_KEPT_MAX = size_t(1) << 20;

// The client reads while the service writes: every word goes through atomic
// accesses, and the period counter is published last.
void Put32(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

} // namespace

DanteService::DanteService(const std::string& name) : m_Name(name) {}

DanteService::~DanteService()
{
    Stop();
}

std::string DanteService::ObjectName(const std::string& suffix) const
{
    return Sys::IpcName(m_Name + suffix);
}

std::string DanteService::SemaphoreName() const
{
    return Sys::IpcName(m_Name + "Sem");
}

int32_t DanteService::RxSample(unsigned channel, uint64_t index)
{
    // The top byte names the channel, from 1 to 127, and the low 24 bits the sample: channel 2 at
    // index 5 gives 0x03000005. A sample is therefore never 0 and never negative, which sets it
    // apart from silence.
    return static_cast<int32_t>(((channel % 127 + 1) << 24) | static_cast<uint32_t>(index & 0xFFFFFF));
}

uint32_t* DanteService::Word(uint32_t offset) const
{
    return reinterpret_cast<uint32_t*>(m_Main.base + offset);
}

uint64_t* DanteService::Word64(uint32_t offset) const
{
    return reinterpret_cast<uint64_t*>(m_Main.base + offset);
}

size_t DanteService::AreaOffset(bool tx) const
{
    if (m_Layout.split)
        return tx ? SPLIT_TX_OFFSET : SPLIT_RX_OFFSET;
    // Each channel has its samples in one run, with the tx channels before the rx ones. With 1024
    // samples and 2 tx channels the stride is 4096 and rx starts at 256 + 8192 = 8448.
    const size_t stride = size_t(m_Layout.bufferLength) * 4;
    return tx ? AREAS : AREAS + stride * m_Layout.txChannels;
}

size_t DanteService::MainSize() const
{
    // With split objects the main one holds just the header.
    if (m_Layout.split)
        return AREAS;
    return AreaOffset(false) + size_t(m_Layout.bufferLength) * 4 * m_Layout.rxChannels;
}

size_t DanteService::SplitSize(bool tx) const
{
    return AreaOffset(tx) + size_t(m_Layout.bufferLength) * 4 * (tx ? m_Layout.txChannels : m_Layout.rxChannels);
}

int32_t* DanteService::Channel(bool tx, unsigned channel) const
{
    const Object_t& object = m_Layout.split ? (tx ? m_Tx : m_Rx) : m_Main;
    return reinterpret_cast<int32_t*>(object.base + AreaOffset(tx) + size_t(m_Layout.bufferLength) * 4 * channel);
}

bool DanteService::MakeObject(Object_t& object, const std::string& name, size_t size)
{
    object.name = name;
    // O_TRUNC empties an object left over under this name, so the header and the period counter
    // start from zeros.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        Log().error("cannot create the shared memory %s (%s)", name.c_str(), std::strerror(errno));
        object.name.clear();
        return false;
    }
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved because close may change errno before it is logged. The mapping outlives the
    // descriptor.
    const int err = errno;
    close(fd);
    if (base == MAP_FAILED) {
        Log().error("cannot size or map the shared memory %s (%s)", name.c_str(), std::strerror(err));
        shm_unlink(name.c_str());
        // Without a name, DropObject has nothing to unlink.
        object.name.clear();
        return false;
    }
    object.base = static_cast<uint8_t*>(base);
    object.size = size;
    return true;
}

// Enlarges the object under its old name and never shrinks it. The new mapping is made before the
// old one goes, so a failure leaves a valid base. As the base may move, pointers from Word or
// Channel must not be kept across this call.
bool DanteService::GrowObject(Object_t& object, size_t size)
{
    if (size <= object.size)
        return true;
    const int fd = shm_open(object.name.c_str(), O_RDWR, 0600);
    if (fd < 0)
        return false;
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
        Log().error("cannot grow the shared memory %s", object.name.c_str());
        return false;
    }
    munmap(object.base, object.size);
    object.base = static_cast<uint8_t*>(base);
    object.size = size;
    return true;
}

// Does nothing for an empty object, so StopLocked can run twice or after a Start that got only
// halfway.
void DanteService::DropObject(Object_t& object)
{
    if (object.base)
        munmap(object.base, object.size);
    if (!object.name.empty())
        shm_unlink(object.name.c_str());
    object = Object_t();
}

bool DanteService::Start(const Layout_t& layout)
{
    StopClock();
    std::lock_guard<std::mutex> g(m_Lock);
    StopLocked();
    m_Layout = layout;
    bool made = MakeObject(m_Main, ObjectName(), MainSize());
    if (made && layout.split)
        made = MakeObject(m_Tx, ObjectName("Tx"), SplitSize(true)) && MakeObject(m_Rx, ObjectName("Rx"), SplitSize(false));
    if (made && layout.semaphore) {
        sem_t* sem = sem_open(SemaphoreName().c_str(), O_CREAT, 0600, 0);
        if (sem == SEM_FAILED) {
            Log().error("cannot create the semaphore %s (%s)", SemaphoreName().c_str(), std::strerror(errno));
            made = false;
        } else {
            m_Semaphore = sem;
        }
    }
    if (!made) {
        StopLocked();
        return false;
    }
    m_Running = true;
    // Recordings are cleared here and not in StopLocked, so they can still be read after a stop.
    m_TxReceived.assign(layout.txChannels, {});
    Put32(Word(SEQUENCE), 2);
    WriteLayoutLocked();
    // Set last: a client that sees the service active also sees the finished header.
    Put32(Word(ACTIVE), 1);
    return true;
}

void DanteService::WriteLayoutLocked()
{
    const Layout_t& l = m_Layout;
    Put32(Word(FLAGS), l.split ? 1 : 0);
    Put32(Word(TX_OFFSET), static_cast<uint32_t>(AreaOffset(true)));
    Put32(Word(RX_OFFSET), static_cast<uint32_t>(AreaOffset(false)));
    if (l.semaphore) {
        Put32(Word(TIMING_SUBHEADER + 4), 1);
        char* name = reinterpret_cast<char*>(m_Main.base + TIMING_SUBHEADER + 8);
        std::memset(name, 0, SEMAPHORE_NAME_MAX);
        // copy adds no terminator; the cleared buffer and the byte left over provide it.
        SemaphoreName().copy(name, SEMAPHORE_NAME_MAX - 1);
    }
    // Written after the subheader it points to. An offset of 0 stands for no timing subheader.
    Put32(Word(TIMING_OFFSET), l.semaphore ? TIMING_SUBHEADER : 0);
    Put32(Word(SAMPLE_RATE), l.sampleRate);
    Put32(Word(FORMAT), l.format);
    Put32(Word(BUFFER_LENGTH), l.bufferLength);
    Put32(Word(STRIDE), l.bufferLength * 4);
    Put32(Word(TX_CHANNELS), l.txChannels);
    Put32(Word(RX_CHANNELS), l.rxChannels);
    Put32(Word(SAMPLES_PER_PERIOD), l.samplesPerPeriod);
}

void DanteService::Stop()
{
    StopClock();
    std::lock_guard<std::mutex> g(m_Lock);
    StopLocked();
}

void DanteService::StopLocked()
{
    // Done while the object is still mapped, because unlinking removes the name but not a client's
    // own mapping, which still shows this word.
    if (m_Main.base)
        Put32(Word(ACTIVE), 0);
    DropObject(m_Tx);
    DropObject(m_Rx);
    DropObject(m_Main);
    if (m_Semaphore) {
        sem_close(static_cast<sem_t*>(m_Semaphore));
        sem_unlink(SemaphoreName().c_str());
        m_Semaphore = nullptr;
    }
    m_Running = false;
}

bool DanteService::IsRunning() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Running;
}

void DanteService::Step(uint32_t periods)
{
    std::lock_guard<std::mutex> g(m_Lock);
    StepLocked(periods);
}

void DanteService::StepLocked(uint32_t periods)
{
    if (!m_Running || periods == 0)
        return;
    const Layout_t& l = m_Layout;
    // The position is kept in the shared memory itself, so SetPeriodCounter also moves the audio.
    // At counter 10 with 16 samples a period, 2 periods cover samples 160 to 191 and leave the
    // counter at 12.
    const uint64_t counter = __atomic_load_n(Word64(PERIOD_COUNTER), __ATOMIC_RELAXED);
    const uint64_t first = counter * l.samplesPerPeriod;
    const uint64_t count = uint64_t(periods) * l.samplesPerPeriod;
    // Without a buffer there is no place to take modulo; just the counters move.
    if (l.bufferLength != 0) {
        for (uint64_t s = first; s < first + count; ++s) {
            const size_t at = static_cast<size_t>(s % l.bufferLength);
            for (unsigned c = 0; c < l.rxChannels; ++c)
                __atomic_store_n(Channel(false, c) + at, m_RxSilent ? 0 : RxSample(c, s), __ATOMIC_RELAXED);
            for (unsigned c = 0; c < l.txChannels && c < m_TxReceived.size(); ++c) {
                if (m_TxReceived[c].size() < TX_KEPT_MAX)
                    m_TxReceived[c].push_back(__atomic_load_n(Channel(true, c) + at, __ATOMIC_RELAXED));
            }
        }
    }
    __atomic_store_n(Word64(TIMESTAMP), first + count, __ATOMIC_RELAXED);
    // The release store makes the samples and the timestamp above visible to a client that reads
    // this counter with acquire.
    __atomic_store_n(Word64(PERIOD_COUNTER), counter + periods, __ATOMIC_RELEASE);
    if (m_Semaphore)
        sem_post(static_cast<sem_t*>(m_Semaphore));
}

void DanteService::StartClock()
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Clock.joinable())
        return;
    m_ClockStop = false;
    m_Clock = std::thread(&DanteService::ClockMain, this);
}

void DanteService::StopClock()
{
    std::thread clock;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_ClockStop = true;
        m_ClockChanged.notify_all();
        // The thread is moved out under the lock but joined without it: ClockMain needs the lock
        // to wake up and leave, so a join under it would never return.
        clock = std::move(m_Clock);
    }
    if (clock.joinable())
        clock.join();
}

void DanteService::ClockMain()
{
    // Held except during the wait, which is when other calls get their turn.
    std::unique_lock<std::mutex> g(m_Lock);
    auto next = std::chrono::steady_clock::now();
    while (!m_ClockStop) {
        const uint32_t rate = m_Layout.sampleRate ? m_Layout.sampleRate : 48000;
        // 48 samples at 48000 Hz give 1000 microseconds; a fraction is cut off, so 16 samples give
        // 333.
        const auto period = std::chrono::microseconds(uint64_t(m_Layout.samplesPerPeriod) * 1000000 / rate);
        // Counted from the last deadline and not from now, so small delays do not add up. The
        // lower bound keeps a period of 0 from spinning.
        next += period < std::chrono::microseconds(100) ? std::chrono::microseconds(100) : period;
        m_ClockChanged.wait_until(g, next, [&] { return m_ClockStop; });
        if (m_ClockStop)
            break;
        // A late wake-up completes every period it missed in one step.
        uint32_t due = 1;
        const auto now = std::chrono::steady_clock::now();
        // Woken 3500 microseconds late with a period of 1000, this counts up to 4. The limit also
        // ends the loop when the period is 0.
        while (next + period <= now && due < 1000) {
            next += period;
            ++due;
        }
        StepLocked(due);
    }
}

void DanteService::BeginLayoutChange()
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (!m_Running)
        return;
    const uint32_t sequence = __atomic_load_n(Word(SEQUENCE), __ATOMIC_RELAXED);
    // An odd sequence marks a header in change; one that is already odd stays as it is.
    Put32(Word(SEQUENCE), sequence | 1);
}

void DanteService::EndLayoutChange(const Layout_t& layout)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (!m_Running)
        return;
    const bool split = m_Layout.split;
    m_Layout = layout;
    // The kinds of objects were settled by Start, so these two fields of the new layout are
    // ignored.
    m_Layout.split = split;
    m_Layout.semaphore = m_Semaphore != nullptr;
    bool grown = GrowObject(m_Main, MainSize());
    if (split)
        grown = GrowObject(m_Tx, SplitSize(true)) && GrowObject(m_Rx, SplitSize(false)) && grown;
    if (grown)
        WriteLayoutLocked();
    m_TxReceived.resize(m_Layout.txChannels);
    const uint32_t sequence = __atomic_load_n(Word(SEQUENCE), __ATOMIC_RELAXED);
    // Goes to the next even number: 3 becomes 4, and so does 2 if BeginLayoutChange was not
    // called.
    Put32(Word(SEQUENCE), (sequence | 1) + 1);
}

void DanteService::ChangeLayout(const Layout_t& layout)
{
    BeginLayoutChange();
    EndLayoutChange(layout);
}

// Changes just the word the client sees; steps go on while it is 0.
void DanteService::SetActive(bool active)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Running)
        Put32(Word(ACTIVE), active ? 1 : 0);
}

void DanteService::SetPeriodCounter(uint64_t counter)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Running)
        __atomic_store_n(Word64(PERIOD_COUNTER), counter, __ATOMIC_RELEASE);
}

void DanteService::SetSequence(uint32_t sequence)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Running)
        Put32(Word(SEQUENCE), sequence);
}

void DanteService::SetRxSilent(bool silent)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_RxSilent = silent;
}

uint64_t DanteService::PeriodCounter() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    // The word is mapped only while the service runs.
    return m_Running ? __atomic_load_n(Word64(PERIOD_COUNTER), __ATOMIC_RELAXED) : 0;
}

DanteService::Layout_t DanteService::GetLayout() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Layout;
}

std::vector<int32_t> DanteService::TxReceived(unsigned channel) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return channel < m_TxReceived.size() ? m_TxReceived[channel] : std::vector<int32_t>();
}

} // namespace SimBoard
