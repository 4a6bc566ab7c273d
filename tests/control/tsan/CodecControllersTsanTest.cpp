// The decoder and encoder controllers between the framework's threads
// (transactions, followed variables) and a running shared schedule (commits,
// status, watchdog), destroyed while their tasks are under way; run under
// ThreadSanitizer by the tsan preset.

#include "control/DecoderController.h"
#include "control/EncoderController.h"
#include "hal/IpmxFpgaHal.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include "CodecRecorders.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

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

// Runs a schedule on its own thread for the lifetime of the object. The tests declare it before
// the controller, so the schedule is still running while the controller is destroyed.
struct RunningSchedule {
    ZQ::CSchedule schedule;
    // Declared after the schedule because the thread's body points to it; the destructor cancels
    // the thread before either member goes away.
    ZQ::CThread thread{"codec-tsan", ZQ::CThread::Body(&schedule, &ZQ::CSchedule::ProcessSchedule)};
    RunningSchedule() { thread.Run(); }
    ~RunningSchedule() { thread.Cancel(); }
};

// Runs body on two client threads for the time given.
template <typename Body>
void Clients(std::chrono::milliseconds time, Body body)
{
    // The clients use this flag and the body by reference, which holds because both threads are
    // joined before the function returns. The client number is captured by value, since the loop
    // variable changes while the threads start.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&, c] {
            for (unsigned n = 0; !stop; ++n)
                body(c, n);
        });
    std::this_thread::sleep_for(time);
    // Must be set before joining, or the clients would never leave their loops. Each one still
    // finishes the body call it is in.
    stop = true;
    for (auto& t : clients)
        t.join();
}

TEST(CodecControllersTsan, DecoderChangesMeetItsTasksAndItsDestruction)
{
    CoreTest::UnitServer server(1);
    server.Group("InputSelection", COid(0), {{"inputselectionActiveSrc", "3"}, {"inputselectionIpGroup", "1"}});
    server.Group("TestModeDecode", COid(1), {{"testmodedecodeEnable", "2"}});
    TestSupport::RegisterModel regs;
    IpmxFpgaHal ipmx(regs);
    RunningSchedule running;
    // The test shares ownership of the recorders with the controller, so it can read their counts
    // at any time, even after the controller is gone.
    auto decoders = std::vector<std::shared_ptr<ControlTest::RecordingDecoder>>{
        std::make_shared<ControlTest::RecordingDecoder>(), std::make_shared<ControlTest::RecordingDecoder>()};
    std::unique_ptr<DecoderController> controller(new DecoderController(
        COid(1), server.Server(), running.schedule, ipmx, [&](unsigned i) { return decoders[i]; }));
    // Client 0 sends transactions that toggle the decoder state. Client 1 changes followed
    // variables and also calls the controller directly, so entry points on two threads overlap
    // with the tasks on the schedule's thread.
    Clients(std::chrono::milliseconds(1500), [&](int c, unsigned n) {
        if (c == 0) {
            server.Txn({COp("videodecodeState", COid(1), n % 2 ? "1" : "2"),
                        COp("videodecodeMonitorEnable", COid(1), "1")});
        } else {
            server.Set("inputselectionIpGroup", COid(0), std::to_string(1 + n % 2));
            server.Set("videodecodeNativeFormat", COid(1), std::to_string(n % 60));
            controller->ReceiveStreamStopped();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    });
    // The churn drove the decoders; on a loaded machine the commit may still
    // be on its way when the clients stop.
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] { return decoders[0]->Count("CommitConfig") + decoders[1]->Count("CommitConfig") > 0; }, 20000));
    // The schedule's thread is still running here, so the destructor has to cope with tasks that
    // are queued or in progress.
    controller.reset();
}

TEST(CodecControllersTsan, EncoderChangesMeetItsTasksAndItsDestruction)
{
    CoreTest::UnitServer server(2);
    server.Group("InputSelection", COid(0), {{"inputselectionActiveVideoFormat", "0"}});
    server.Group("HdmiInput", COid(1), {{"hdmiinputVideoColorimetry", "0"}});
    TestSupport::RegisterModel regs;
    IpmxFpgaHal ipmx(regs);
    RunningSchedule running;
    auto encoders = std::vector<std::shared_ptr<ControlTest::RecordingEncoder>>{
        std::make_shared<ControlTest::RecordingEncoder>(), std::make_shared<ControlTest::RecordingEncoder>()};
    std::unique_ptr<EncoderController> controller(new EncoderController(
        COid(1), server.Server(), running.schedule, ipmx, [&](unsigned i) { return encoders[i]; }));
    // Atomic because the controller may report from the schedule's thread while the test polls the
    // count.
    std::atomic<unsigned> reports{0};
    struct Node {
        std::atomic<unsigned>* reports;
        void Update(const std::string&, const std::string&, const std::string&) { ++*reports; }
    } node{&reports};
    controller->SubscribeUpdateVars(EncoderController::UpdateVarsFunctor(&node, &Node::Update));
    // Only the first encoder is given a live rate, so it is the one with something to report.
    encoders[0]->liveOutBitrate = 5000000;
    Clients(std::chrono::milliseconds(1500), [&](int c, unsigned n) {
        // Transactions alternate between encoder instances 1 and 2, with bitrates cycling through
        // 0 to 49, while the other client keeps changing the followed input format.
        if (c == 0)
            server.Txn({COp("videoencodeBitrate", COid(1 + n % 2), std::to_string(n % 50))});
        else
            server.Set("inputselectionActiveVideoFormat", COid(0), std::to_string(1 + n % 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    });
    // The status pass after the last commit reports the rate once.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return reports == 1u; }, 10000));
    controller.reset();
    // Read after the controller is destroyed, when no task of its can add to the counts any more.
    // The number of reports must still be one, so the destruction itself sends none.
    EXPECT_GT(encoders[0]->Count("CommitConfig"), 1u);
    EXPECT_EQ(reports, 1u);
}

} // namespace
