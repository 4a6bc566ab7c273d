#pragma once
// The Dante service model below a private system root (so its shared-memory
// names are this test's own), with helpers to post and watch its semaphore
// and a clock the run loop reads that the test moves by hand.

#include "audio/dante/Clock.h"
#include "simboard/DanteService.h"

#include "TempRoot.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <utility>
#include <semaphore.h>
#include <string>

namespace DanteTest {

using Layout_t = SimBoard::DanteService::Layout_t;

inline Layout_t MakeLayout(uint32_t samplesPerPeriod, uint32_t bufferLength, uint32_t rx = 2, uint32_t tx = 2,
                           bool semaphore = true)
{
    Layout_t l;
    l.samplesPerPeriod = samplesPerPeriod;
    l.bufferLength = bufferLength;
    l.rxChannels = rx;
    l.txChannels = tx;
    l.semaphore = semaphore;
    return l;
}

// The run loop's clock while a test holds it: starts at 1000 s.
class MovedClock {
public:
    MovedClock()
    {
        Now().store(1000000000000ULL);
        Dante::setMonotonicSource(&Read);
    }
    ~MovedClock() { Dante::setMonotonicSource(nullptr); }
    void AdvanceMs(uint64_t ms) { Now().fetch_add(ms * 1000000ULL); }

private:
    static std::atomic<uint64_t>& Now()
    {
        static std::atomic<uint64_t> now{0};
        return now;
    }
    static uint64_t Read() { return Now().load(); }
};

struct ServiceFixture : testing::Test {
    TestSupport::TempRoot root;
    SimBoard::DanteService service;

    void StartService(const Layout_t& layout) { ASSERT_TRUE(service.Start(layout)); }

    // The semaphore's count, -1 when it cannot be opened.
    int SemaphoreCount()
    {
        sem_t* sem = sem_open(service.SemaphoreName().c_str(), 0);
        if (sem == SEM_FAILED)
            return -1;
        int value = -1;
        sem_getvalue(sem, &value);
        sem_close(sem);
        return value;
    }
    // Posts the semaphore once without a period.
    void Post()
    {
        sem_t* sem = sem_open(service.SemaphoreName().c_str(), 0);
        if (sem == SEM_FAILED)
            return;
        sem_post(sem);
        sem_close(sem);
    }
    // Posts twice, each time until a waiter took the post: the loop has made
    // a whole pass since the call.
    void Pass()
    {
        for (int i = 0; i < 2; ++i) {
            Post();
            EXPECT_TRUE(TestSupport::WaitFor([&] { return SemaphoreCount() == 0; }));
        }
    }
    // Runs stop (of a bridge) while posting the semaphore, so that a loop
    // waiting for the next period notices the stop at once.
    template <typename F>
    void StopWaking(F&& stop)
    {
        auto done = std::async(std::launch::async, std::forward<F>(stop));
        while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            Post();
        done.get();
    }
    // Completes periods and waits until the loop has taken the post.
    void Step(uint32_t periods)
    {
        service.Step(periods);
        if (service.GetLayout().semaphore) {
            EXPECT_TRUE(TestSupport::WaitFor([&] { return SemaphoreCount() == 0; }));
        }
    }
};

} // namespace DanteTest
