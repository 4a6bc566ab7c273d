// The output clock recovery between the framework's threads (client tuning,
// followed output format) and a running shared schedule that delivers the
// RTCP status every few milliseconds, then destroyed while both go on; run
// under ThreadSanitizer by the tsan preset.

#include "control/ClockRecovery.h"
#include "hal/VideoInputFpgaHal.h"
#include "zq/Delegate.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using TRM::COid;
using TRM::COp;

TEST(ClockRecoveryTsan, TuningAndFormatChangesMeetTheReceivePassesAndTheDestruction)
{
    CoreTest::UnitServer server(1);
    server.Group("InputSelection", COid(0));
    server.Group("Output", COid(0), {{"outputVideoFormat", "42"}});
    server.Group("VideoDecode", COid(1));
    TestSupport::RegisterModel regs;
    regs.Preset(0x92094, 20); // the video channels receive
    VideoInputFpgaHal videoInput{regs};
    ClockRecoveryHal hal{regs, videoInput};
    ZQ::CSchedule schedule;
    ZQ::CThread thread{"cr-tsan", ZQ::CThread::Body(&schedule, &ZQ::CSchedule::ProcessSchedule)};
    thread.Run();

    // The RTCP controller's side: a pass every 5 ms hands the status over.
    ZQ::CDelegate<void(DisplayType_e, VideoTimingStandard_e, unsigned int)> rtcpStatus;
    std::atomic<unsigned> passes{0};
    struct Pass {
        ZQ::CDelegate<void(DisplayType_e, VideoTimingStandard_e, unsigned int)>& status;
        std::atomic<unsigned>& passes;
        void Run()
        {
            const unsigned n = ++passes;
            status(n % 50 == 0 ? DISPLAY_TYPE_3840x2160P_6000 : DISPLAY_TYPE_1920x1080P_6000,
                   VIDEO_TIMING_STANDARD_CTA861, 37125000 + n % 7);
        }
    } pass{rtcpStatus, passes};
    ZQ::CSchedule::CEvent passEvent = schedule.AddEvent(ZQ::CSchedule::Task(&pass, &Pass::Run), 5, true);

    auto controller = std::make_unique<ClockRecovery>(COid(1), server.Server(), schedule, hal);
    const ZQ::CFunctor<void(DisplayType_e, VideoTimingStandard_e, unsigned int)> adjust(
        controller.get(), &ClockRecovery::AdjustClock);
    rtcpStatus.Subscribe(adjust);

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&, c] {
            for (unsigned n = 0; !stop; ++n) {
                if (c == 0) {
                    server.Txn({COp("clockrecoveryAdjustValue", COid(1), std::to_string(30 + n % 5)),
                                COp("clockrecoveryClearStatusApply", COid(1), "1")});
                    server.Read("clockrecoveryMaxDiff.1");
                } else {
                    // A configuration holds the video output in reset for 200 ms.
                    server.Set("outputVideoTimingStandard", COid(0), std::to_string(n % 2));
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
            }
        });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (passes < 100 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The owner's order: no status delivery, then no controller, while the
    // clients go on.
    rtcpStatus.Unsubscribe(adjust);
    controller.reset();
    stop = true;
    for (auto& t : clients)
        t.join();
    passEvent.Cancel();
    thread.Cancel();
    EXPECT_GE(passes.load(), 100u);
}

} // namespace
