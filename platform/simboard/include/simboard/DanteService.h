#pragma once
// The Dante service of the simulated board: a stand-in of the separate
// program that exchanges PCM with the server through POSIX shared memory.
// It creates the main object with its header (and, when asked, the split
// "Tx"/"Rx" objects), the channel rings and a timing subheader naming a
// semaphore that it posts once per period (or no subheader: the client
// polls). A period writes a known signal into every Rx channel, keeps what
// the Tx channels hold at the service's position and moves the period
// counter. Periods run on the service's own clock or are stepped by a test.
// Every object is named through Sys::IpcName and unlinked again at Stop and
// destruction. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SimBoard {

class DanteService {
public:
    struct Layout_t {
        uint32_t sampleRate = 48000;
        uint32_t format = 24;
        uint32_t bufferLength = 48000; // samples per channel ring
        uint32_t samplesPerPeriod = 16;
        uint32_t txChannels = 2;
        uint32_t rxChannels = 2;
        bool split = false;     // Tx and Rx areas in objects of their own
        bool semaphore = true;  // a timing subheader (mode 1); else none
    };

    // Header offsets the service writes (bytes from the main object's start).
    static constexpr uint32_t ACTIVE = 0x00, FLAGS = 0x0C, TX_OFFSET = 0x10, RX_OFFSET = 0x14,
                              TIMING_OFFSET = 0x18, SEQUENCE = 0x1C, SAMPLE_RATE = 0x20, FORMAT = 0x24,
                              BUFFER_LENGTH = 0x28, STRIDE = 0x2C, TX_CHANNELS = 0x30, RX_CHANNELS = 0x34,
                              SAMPLES_PER_PERIOD = 0x48, PERIOD_COUNTER = 0x50, TIMESTAMP = 0x60;

    // name: the main object's name as the server knows it ("DanteEP").
    explicit DanteService(const std::string& name = "DanteEP");
    ~DanteService();
    DanteService(const DanteService&) = delete;
    DanteService& operator=(const DanteService&) = delete;

    // Creates the objects (active word 1, sequence 2, counter 0); false
    // (logged) when they cannot be made. A running service is stopped first.
    bool Start(const Layout_t& layout);
    bool Start() { return Start(Layout_t()); }
    // Stops the clock and unlinks and unmaps every object.
    void Stop();
    bool IsRunning() const;

    // One period every samplesPerPeriod / sampleRate seconds on a thread of
    // the service, until StopClock or Stop.
    void StartClock();
    void StopClock();
    // Completes periods at once: writes their Rx samples and reads their Tx
    // samples, then moves the counter by all of them in one step and posts
    // the semaphore once.
    void Step(uint32_t periods = 1);

    // A layout change: the sequence is odd while the header is rewritten
    // (objects grow when the new layout needs more room; the split choice
    // stays that of Start). Begin and End split it for tests.
    void ChangeLayout(const Layout_t& layout);
    void BeginLayoutChange();
    void EndLayoutChange(const Layout_t& layout);

    void SetActive(bool active);
    void SetPeriodCounter(uint64_t counter); // a jump or a rewind, nothing written
    void SetSequence(uint32_t sequence);
    void SetRxSilent(bool silent);           // Rx periods of zeros
    uint64_t PeriodCounter() const;
    Layout_t GetLayout() const;

    // Tx samples of one channel the service has read so far, oldest first
    // (at most the first 1 Mi per channel are kept).
    std::vector<int32_t> TxReceived(unsigned channel) const;
    // The Rx signal: channel c's sample at absolute sample index i, never 0.
    static int32_t RxSample(unsigned channel, uint64_t index);

    // Names as made (after Sys::IpcName).
    std::string ObjectName(const std::string& suffix = "") const;
    std::string SemaphoreName() const;

private:
    struct Object_t {
        std::string name;
        uint8_t* base = nullptr;
        size_t size = 0;
    };

    bool MakeObject(Object_t& object, const std::string& name, size_t size);
    bool GrowObject(Object_t& object, size_t size);
    void DropObject(Object_t& object);
    void StopLocked();
    void WriteLayoutLocked();
    void StepLocked(uint32_t periods);
    void ClockMain();
    uint32_t* Word(uint32_t offset) const;
    uint64_t* Word64(uint32_t offset) const;
    int32_t* Channel(bool tx, unsigned channel) const;
    // Sizes and area offsets of the current layout.
    size_t AreaOffset(bool tx) const;
    size_t MainSize() const;
    size_t SplitSize(bool tx) const;

    const std::string m_Name;
    mutable std::mutex m_Lock;
    Layout_t m_Layout;
    Object_t m_Main, m_Tx, m_Rx;
    void* m_Semaphore = nullptr; // sem_t*
    bool m_Running = false;
    bool m_RxSilent = false;
    std::vector<std::vector<int32_t>> m_TxReceived;

    std::thread m_Clock;
    std::condition_variable m_ClockChanged;
    bool m_ClockStop = false;
};

} // namespace SimBoard
