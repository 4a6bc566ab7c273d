#pragma once
// The Dante receive and send components on a framework server of the test's
// root, with the register model under the IP block and the Dante block, the
// simulated "/dev/mem" behind the Dante window and the Dante service model.
// The schedule runs on a manual clock on the test's thread; while it runs,
// a bridge being stopped is woken at once.

#include "hal/DanteAudioHal.h"
#include "hal/IpFpgaHal.h"
#include "hal/MemDevice.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"
#include "zq/Slice.h"

#include "DanteFixture.h"
#include "RegisterModel.h"
#include "TestEngine.h"
#include "TestServer.h"

#include <chrono>
#include <future>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <utility>
#include <vector>

namespace DanteTest {

struct ComponentFixture : ServiceFixture {
    const bool simulatedMemory = MemDevice::CreateSim();
    CoreTest::TestServer server{root.Dir()};
    TestSupport::RegisterModel mem;
    IpFpgaHal ip{mem};
    DanteAudioHal window{mem};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};

    ComponentFixture()
    {
        EXPECT_TRUE(simulatedMemory);
        EXPECT_TRUE(window.IsMapped());
        server.Engine().CreateGroup("DanteDevice", TRM::COid(1), nullptr);
        Set("dantedeviceNic", TRM::COid(1), "1");
    }

    // A value as its owner writes it; followers are told before it returns.
    void Set(const std::string& label, const TRM::COid& inst, const std::string& value)
    {
        server.Engine().UpdateVar(label, inst, value, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
        server.Engine().Flush();
    }
    // Runs what is due on the schedule.
    size_t Run()
    {
        auto done = std::async(std::launch::async, [this] { return schedule.RunDue(); });
        while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
            if (SemaphoreCount() == 0)
                Post();
        return done.get();
    }
    // Takes the posts nobody waited for (a stopped bridge's wake-ups).
    void Drain()
    {
        sem_t* sem = sem_open(service.SemaphoreName().c_str(), 0);
        if (sem == SEM_FAILED)
            return;
        while (sem_trywait(sem) == 0) {
        }
        sem_close(sem);
    }
    // One status period.
    size_t StatusPass()
    {
        clock.Advance(2000);
        return Run();
    }
    // n words of the Dante window from a byte offset.
    std::vector<int> Window(unsigned offset, size_t n)
    {
        ZQ::CSlice<int> words(n);
        window.ReadAudioData(offset, words);
        return std::vector<int>(words.begin(), words.end());
    }
};

} // namespace DanteTest
