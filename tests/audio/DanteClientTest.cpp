// The server's client of the Dante service's shared memory against the
// service model: opening and mapping, the header and the channel tables, the
// timing object and the run loop that turns the period counter into
// transfers and layout changes into resets.

#include "audio/dante/Buffers.h"
#include "audio/dante/Priority.h"
#include "audio/dante/Runner.h"
#include "audio/dante/SharedMemory.h"
#include "audio/dante/Timing.h"
#include "sys/IpcName.h"

#include "DanteFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace DanteTest;

namespace {

// The count includes the dot entries and the descriptor opendir itself holds. That surplus is the
// same each time, so only a comparison of two calls means something.
size_t OpenDescriptors()
{
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        ++n;
    if (dir)
        closedir(dir);
    return n;
}

// Mappings of shared-memory objects whose name contains the text.
size_t Mappings(const std::string& text)
{
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    // The text follows the directory directly, so it is matched from the start of an object's
    // name.
    for (std::string line; std::getline(maps, line);)
        n += line.find("/dev/shm/" + text) != std::string::npos;
    return n;
}

// The run loop on a thread of its own, recording what it calls.
class LoopRun {
public:
    explicit LoopRun(ServiceFixture& fixture) : fixture(fixture) {}
    // Without the stop, running would stay true and the future's destructor would wait for a loop
    // that does not end, after lock and transfers, declared later, are already destroyed.
    ~LoopRun() { Stop(); }

    // Connects and runs the loop; waitReset: until its first reset.
    void Start(bool waitReset = true)
    {
        // A failed assertion only leaves Start; result then stays invalid, which Stop accepts.
        ASSERT_EQ(0, buffers.connect("DanteEP", false));
        // Set before the thread exists, since a loop that read false would end at once.
        running = true;
        result = std::async(std::launch::async, [this] {
            return runner.run(
                running,
                [this](uint32_t periods) {
                    std::lock_guard<std::mutex> g(lock);
                    transfers.push_back(periods);
                },
                [this] { ++resets; });
        });
        if (waitReset) {
            ASSERT_TRUE(WaitReset());
        }
    }
    // Stops the loop, waking it when it waits on the semaphore.
    int Stop()
    {
        // Nothing was started, or get has already taken the result and emptied the future. This
        // lets the destructor follow an explicit Stop.
        if (!result.valid())
            return -1;
        // Cleared before the post: a loop woken first could still read true and wait again.
        running = false;
        fixture.Post();
        return result.get();
    }
    bool WaitReset(int n = 1)
    {
        return TestSupport::WaitFor([&] { return resets >= n; });
    }
    // Hands out a copy, because the loop's thread may append while the caller looks at it.
    std::vector<uint32_t> Transfers()
    {
        std::lock_guard<std::mutex> g(lock);
        return transfers;
    }
    bool WaitTransfers(size_t n)
    {
        return TestSupport::WaitFor([&] { return Transfers().size() >= n; });
    }

    // Declared ahead of runner, which is built on it and so is destroyed first.
    Dante::Buffers buffers;
    Dante::Runner runner{buffers};
    ServiceFixture& fixture;
    std::atomic<bool> running{false};
    std::atomic<int> resets{0};
    std::future<int> result;

private:
    std::mutex lock;
    std::vector<uint32_t> transfers;
};

using DanteClient = ServiceFixture;

} // namespace

// A name may have 1 to 31 characters; the empty one and one of 32 give EINVAL, an unknown one
// ENOENT. A connected object refuses a second connect with EALREADY.
TEST_F(DanteClient, SharedMemoryNamesSizesAndSecondConnects)
{
    const std::string name31(31, 'n'), name32(32, 'n');
    // A second model under the longest name, so that the boundary case has an object to open.
    SimBoard::DanteService longName(name31);
    ASSERT_TRUE(longName.Start());
    StartService(Layout_t());

    struct Case {
        std::string name;
        int code;
    } const cases[] = {{"", EINVAL}, {name32, EINVAL}, {name31, 0}, {"DanteEP", 0}, {"DanteEPNone", ENOENT}};
    for (const Case& c : cases) {
        Dante::SharedMemory memory;
        EXPECT_EQ(c.code, memory.connect(c.name, false)) << c.name;
        EXPECT_EQ(c.code == 0, memory.get() != nullptr) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(EALREADY, memory.connect(c.name, false)) << c.name;
        }
    }

    // An object of size 0: EAGAIN, and nothing stays open or mapped.
    const std::string empty = Sys::IpcName("DanteEPEmpty");
    // The object is created but given no size, and the test's own descriptor is closed before the
    // count is taken.
    const int fd = shm_open(empty.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_LE(0, fd);
    close(fd);
    const size_t descriptors = OpenDescriptors();
    {
        Dante::SharedMemory memory;
        EXPECT_EQ(EAGAIN, memory.connect("DanteEPEmpty", false));
        EXPECT_EQ(nullptr, memory.get());
        // Checked while memory is still in scope, so the failed connect itself must have closed
        // the descriptor, not the destructor.
        EXPECT_EQ(descriptors, OpenDescriptors());
    }
    shm_unlink(empty.c_str());

    // The call also prints the code to stderr, even for 0, whose text is empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ("No such file or directory", Dante::SharedMemory::getErrorMessage(ENOENT));
    EXPECT_EQ("", Dante::SharedMemory::getErrorMessage(0));
    EXPECT_EQ("ERROR is 2\nERROR is 0\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ("Connection timed out", Dante::Timing::getErrorMessage(ETIMEDOUT));
}

TEST_F(DanteClient, BuffersFindTheChannelsOfBothDirectionsInOneObjectOrInSplitObjects)
{
    for (const bool split : {false, true}) {
        Layout_t layout = MakeLayout(16, 4800, 3, 2);
        layout.split = split;
        StartService(layout);
        // Two periods of 16 samples fill indexes 0 to 31, the two ends compared below.
        service.Step(2);
        Dante::Buffers buffers;
        ASSERT_EQ(0, buffers.connect("DanteEP", false)) << split;
        EXPECT_EQ(EALREADY, buffers.connect("DanteEP", false));
        ASSERT_NE(nullptr, buffers.getHeader());
        EXPECT_NE(nullptr, buffers.getTimingObjectSubheader());
        EXPECT_EQ(3u, buffers.getRxChannelCount());
        EXPECT_EQ(2u, buffers.getTxChannelCount());
        EXPECT_EQ(nullptr, buffers.getDanteRxChannel(3)); // past the table
        for (unsigned c = 0; c < 3; ++c)
            for (unsigned i : {0u, 31u})
                EXPECT_EQ(SimBoard::DanteService::RxSample(c, i), buffers.getDanteRxChannel(c)[i]) << split << c;
        // What the server writes into Tx channel 1 is what the service reads.
        buffers.getDanteTxChannel(1)[32] = 77;
        // The third period covers samples 32 to 47, so index 32 had to be written before this
        // step.
        service.Step(1);
        EXPECT_EQ(77, service.TxReceived(1).at(32)) << split;
        buffers.disconnect();
        EXPECT_EQ(nullptr, buffers.getHeader());
        EXPECT_EQ(0u, buffers.getRxChannelCount());
    }
}

TEST_F(DanteClient, AMissingSplitObjectFailsTheConnectAndLeavesNothingMapped)
{
    Layout_t layout;
    layout.split = true;
    StartService(layout);
    // Removes only the name: the model keeps its mapping, but connect can no longer open the Rx
    // object.
    shm_unlink(service.ObjectName("Rx").c_str());
    const size_t descriptors = OpenDescriptors();
    const size_t mappings = Mappings(service.ObjectName()); // the service's own
    Dante::Buffers buffers;
    EXPECT_EQ(ENOENT, buffers.connect("DanteEP", false));
    EXPECT_EQ(nullptr, buffers.getHeader());
    // The buffers object is still alive here, so connect itself must have undone what it mapped
    // before it failed.
    EXPECT_EQ(mappings, Mappings(service.ObjectName()));
    EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(DanteClient, EveryNewPeriodIsTransferredWithTheSemaphoreAndWhenPolling)
{
    for (const bool semaphore : {true, false}) {
        StartService(MakeLayout(16, 48000, 2, 2, semaphore));
        LoopRun loop(*this);
        loop.Start();
        EXPECT_EQ(semaphore, loop.buffers.getTimingObjectSubheader() != nullptr);
        Step(1);
        // Keeps the two steps apart; otherwise the loop could find the counter 6 ahead and make a
        // single transfer of 6.
        ASSERT_TRUE(loop.WaitTransfers(1));
        Step(5); // a counter +5 between two passes: one transfer of 5
        ASSERT_TRUE(loop.WaitTransfers(2));
        EXPECT_EQ((std::vector<uint32_t>{1, 5}), loop.Transfers()) << semaphore;
        EXPECT_TRUE(loop.runner.isActive());
        EXPECT_EQ(0, loop.Stop());
        EXPECT_EQ(1, loop.resets);
    }
}

TEST_F(DanteClient, ATimingSemaphoreThatCannotBeOpenedEndsTheRun)
{
    StartService(Layout_t());
    Dante::Buffers buffers;
    ASSERT_EQ(0, buffers.connect("DanteEP", false));
    // Removed after the connect, which shows that only the run opens the semaphore. The run ends
    // before it would call a callback, so both can be null.
    sem_unlink(service.SemaphoreName().c_str());
    Dante::Runner runner(buffers);
    std::atomic<bool> running{true};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ENOENT, runner.run(running, nullptr, nullptr));
    EXPECT_EQ("Error opening timing object: No such file or directory\n", testing::internal::GetCapturedStderr());

    Dante::Buffers none; // not connected: no header
    EXPECT_EQ(EINVAL, Dante::Runner(none).run(running, nullptr, nullptr));
}

// An odd sequence marks a change in progress, during which the loop neither resets nor transfers.
// The reset takes the current counter as its base: 3 periods before it and 2 after give one
// transfer of 2, not 5.
TEST_F(DanteClient, ALayoutChangeResetsOnlyOnceTheSequenceIsEvenAgain)
{
    StartService(MakeLayout(16, 48000));
    service.BeginLayoutChange(); // odd at the start of the run
    LoopRun loop(*this);
    // Does not wait for a reset, as none may come while the sequence is odd.
    loop.Start(false);
    Step(3);
    Pass();
    EXPECT_EQ(0, loop.resets);
    EXPECT_TRUE(loop.Transfers().empty());
    service.EndLayoutChange(MakeLayout(16, 48000));
    Pass();
    EXPECT_EQ(1, loop.resets);
    Step(2);
    ASSERT_TRUE(loop.WaitTransfers(1));
    EXPECT_EQ(2u, loop.Transfers()[0]); // the periods before the reset are not owed

    // A change while running: one more reset, no transfer for it.
    service.ChangeLayout(MakeLayout(32, 48000));
    Pass();
    EXPECT_EQ(2, loop.resets);
    // A stop ends a wait for an odd sequence.
    service.BeginLayoutChange();
    Pass();
    EXPECT_EQ(0, loop.Stop());
    EXPECT_EQ(2, loop.resets);
    EXPECT_EQ(1u, loop.Transfers().size());
}

TEST_F(DanteClient, ASequenceAboveSixteenBitsKeepsTransferring)
{
    StartService(MakeLayout(16, 48000));
    // The low 16 bits of this even value are 2. A loop that remembered only those would see a
    // change at each pass and reset again and again.
    service.SetSequence(0x10002);
    LoopRun loop(*this);
    loop.Start();
    for (uint32_t i = 1; i <= 3; ++i) {
        Step(i);
        ASSERT_TRUE(loop.WaitTransfers(i));
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), loop.Transfers());
    EXPECT_EQ(1, loop.resets);
}

// The loop remembers 10. With the counter at 5, a plain unsigned difference would be 4294967291
// periods; instead nothing is transferred until 11, which gives 11 - 10 = 1.
TEST_F(DanteClient, ACounterGoingBackIsNotTransferredUntilItPassesTheRememberedValue)
{
    StartService(MakeLayout(16, 48000));
    LoopRun loop(*this);
    loop.Start();
    Step(10);
    ASSERT_TRUE(loop.WaitTransfers(1));
    service.SetPeriodCounter(5);
    Pass();
    Step(5); // back at 10: nothing new
    Pass();
    EXPECT_EQ(1u, loop.Transfers().size());
    Step(1);
    ASSERT_TRUE(loop.WaitTransfers(2));
    EXPECT_EQ((std::vector<uint32_t>{10, 1}), loop.Transfers());
    EXPECT_EQ(1, loop.resets);
}

TEST_F(DanteClient, TheActiveFlagClearsAfterMoreThanOneSecondWithoutTransferAndSetsAtTheNext)
{
    // Declared before loop, so that it outlives the thread running on it.
    MovedClock clock;
    StartService(MakeLayout(16, 48000));
    LoopRun loop(*this);
    EXPECT_FALSE(loop.runner.isActive());
    loop.Start();
    Step(1);
    ASSERT_TRUE(loop.WaitTransfers(1));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return loop.runner.isActive(); }));
    clock.AdvanceMs(1000); // exactly one second: still active
    Pass();
    EXPECT_TRUE(loop.runner.isActive());
    // Now 1001 ms have passed since the transfer, the first millisecond over the limit.
    clock.AdvanceMs(1);
    Pass();
    EXPECT_FALSE(loop.runner.isActive());
    Step(1);
    ASSERT_TRUE(loop.WaitTransfers(2));
    // Set once the transfer returned.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return loop.runner.isActive(); }));
    EXPECT_EQ(0, loop.Stop());
    EXPECT_TRUE(loop.runner.isActive()); // kept after the run
}

TEST_F(DanteClient, AClearedActiveWordEndsTheRunWithZero)
{
    StartService(MakeLayout(16, 48000));
    LoopRun loop(*this);
    loop.Start();
    service.SetActive(false);
    // Wakes a loop waiting on the semaphore so that it looks at the active word again. Here
    // running stays true, so the word alone ends the run.
    Post();
    // The wait is bounded, so a loop that does not end fails here instead of blocking in get.
    ASSERT_EQ(std::future_status::ready, loop.result.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, loop.result.get());
    EXPECT_TRUE(loop.Transfers().empty());
}

// Root moves an ordinary thread to the lowest FIFO priority and raises a realtime one by one step
// within its policy, such as RR 20 to 21. A thread at its policy's maximum, or one without root,
// is left as it is.
TEST(DantePriority, TheDecisionForEachPolicyAndPriority)
{
    const int fifoMin = sched_get_priority_min(SCHED_FIFO), fifoMax = sched_get_priority_max(SCHED_FIFO);
    const int rrMax = sched_get_priority_max(SCHED_RR);
    struct Case {
        bool root;
        int policy, priority;
        bool change;
        int newPolicy, newPriority;
    } const cases[] = {
        {false, SCHED_OTHER, 0, false, 0, 0},
        {false, SCHED_FIFO, 10, false, 0, 0},
        {true, SCHED_OTHER, 0, true, SCHED_FIFO, fifoMin},
        {true, SCHED_BATCH, 0, true, SCHED_FIFO, fifoMin},
        {true, SCHED_FIFO, 10, true, SCHED_FIFO, 11},
        {true, SCHED_RR, 20, true, SCHED_RR, 21},
        {true, SCHED_FIFO, fifoMax, false, 0, 0},
        {true, SCHED_RR, rrMax, false, 0, 0},
    };
    for (const Case& c : cases) {
        const Dante::PriorityChange_t d = Dante::decidePriority(c.root, c.policy, c.priority);
        EXPECT_EQ(c.change, d.change) << c.root << " " << c.policy << " " << c.priority;
        // Policy and priority count only when a change is decided, so the zeros of the other rows
        // are not compared.
        if (c.change) {
            EXPECT_EQ(c.newPolicy, d.policy);
            EXPECT_EQ(c.newPriority, d.priority);
        }
    }
    // On the simulated board the thread keeps its scheduling.
    int before = 0, after = 0;
    sched_param p{};
    pthread_getschedparam(pthread_self(), &before, &p);
    testing::internal::CaptureStderr();
    setDantePriority("AudioReceiveThread");
    const std::string printed = testing::internal::GetCapturedStderr();
    pthread_getschedparam(pthread_self(), &after, &p);
    EXPECT_EQ(before, after);
    // The warning depends on the user running the test, while the scheduling policy must stay the
    // same for both.
    if (geteuid() != 0)
        EXPECT_EQ("WARNING: AudioReceiveThread has not been run as root so thread priority will not be changed to "
                  "realtime.\n",
                  printed);
    else
        EXPECT_EQ("", printed);
}
