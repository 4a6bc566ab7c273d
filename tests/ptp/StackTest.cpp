// The stack's API states, the stack thread's life and its log, through the
// task layer and the library API on the simulated board.

#include "StackFixture.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_misc.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace PtpTest;

namespace {

using StackTest = StackFixture;

// Drives the stack through its states from outside and watches what follows: return codes, port
// states, the thread count, the log file and the events a subscriber hears. Open() brings up only
// the facade and the task layer. The library below has its own states, closed, open and started,
// which facade.PtpStart() and PtpStop() run through as a whole and virivi_* calls one step at a
// time. Datasets and the loop state belong to the stack thread as well, so tests read them under
// sem_app. This counter is shared by tests and never reset, so only differences count.
std::atomic<int> s_loops{0};

// Runs on the stack thread at the start of each loop, while the test thread reads the count; hence
// the atomic.
void CountLoop()
{
    ++s_loops;
}

// The thread count once it has read the same for a while: a detached
// thread that was told to end may still be on its way out.
int SettledThreadCount()
{
    // Five readings in a row, 10 ms apart, must equal the one before them. After 500 polls, about
    // five seconds, the last reading is returned even if it has not settled.
    int last = StackFixture::ThreadCount(), same = 0;
    for (int polls = 0; polls < 500 && same < 5; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = StackFixture::ThreadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

} // namespace

TEST_F(StackTest, CallsInTheWrongStateAreRefusedAndChangeNothing)
{
    ASSERT_EQ(Open(), 0);
    struct Case {
        const char* what;
        uint32_t state; // API state reached before the call
        std::function<int()> call;
        int expected;
    };
    // A state change out of turn gives -6, while reading or writing a dataset of a closed library
    // gives -1. PortState() passes any such failure on as -1.
    const Case cases[] = {
        {"start before open", VIRIVI_STATE_CLOSED, [] { return virivi_start(); }, -6},
        {"stop before open", VIRIVI_STATE_CLOSED, [] { return virivi_stop(); }, -6},
        {"close while closed", VIRIVI_STATE_CLOSED, [] { return virivi_close(); }, -6},
        {"domain while closed", VIRIVI_STATE_CLOSED, [] { return virivi_set_domainNumber(5); }, -1},
        {"state while closed", VIRIVI_STATE_CLOSED, [] { return PortState(); }, -1},
        {"open while open", VIRIVI_STATE_OPEN, [] { return virivi_open(); }, -6},
        {"stop while open", VIRIVI_STATE_OPEN, [] { return virivi_stop(); }, -6},
        {"faulty while open", VIRIVI_STATE_OPEN, [] { return virivi_change_state_faulty(); }, -6},
        {"close while started", VIRIVI_STATE_STARTED, [] { return virivi_close(); }, -6},
        {"start while started", VIRIVI_STATE_STARTED, [] { return virivi_start(); }, -6},
        {"task start twice", VIRIVI_STATE_STARTED, [] { return ptp_task_kezo_start(); }, -6},
        {"version in any state", VIRIVI_STATE_CLOSED, [] { return static_cast<int>(virivi_get_version()); },
         0x04020000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The states rise from closed through open to started, so these comparisons take just the
        // steps needed to reach the case's state.
        if (c.state >= VIRIVI_STATE_OPEN) {
            ASSERT_EQ(virivi_open(), 0);
        }
        if (c.state >= VIRIVI_STATE_STARTED) {
            ASSERT_EQ(virivi_start(), 0);
        }
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(Locked([] { return g_main_loop_state; }), c.state) << "the state stays";
        if (c.state >= VIRIVI_STATE_STARTED) {
            // Undoing the steps starts the next case from closed, and it fails here if the refused
            // call moved the state after all.
            EXPECT_EQ(virivi_stop(), 0);
        }
        if (c.state >= VIRIVI_STATE_OPEN) {
            EXPECT_EQ(virivi_close(), 0);
        }
    }
}

TEST_F(StackTest, ALogFileThatCannotBeOpenedStopsTheOpen)
{
    // This root replaces the fixture's, whose log file would let the open succeed.
    TestSupport::TempRoot bare; // no /var/log
    // With no log file to write to, the error goes to standard output. The failed Open() leaves
    // opened false, so the destructor closes nothing.
    testing::internal::CaptureStdout();
    const int ret = Open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -99);
    EXPECT_NE(out.find("fopen() error: file=/var/log/ptp.log\n"), std::string::npos) << out;
}

TEST_F(StackTest, PortStatesFollowOpenStartAndStop)
{
    ASSERT_EQ(Open(), 0);
    ptp_set_core_loop_start_fnc(CountLoop);
    ASSERT_EQ(virivi_open(), 0);
    EXPECT_EQ(PortState(), PTP_PORT_STATE_INITIALIZING);

    ASSERT_EQ(virivi_start(), 0);
    EXPECT_EQ(PortState(), PTP_PORT_STATE_LISTENING);
    // The cycle timers wake the stack thread while it is started.
    const int before = s_loops;
    // At least three further loops are needed, so the first pass after the start cannot satisfy
    // this by itself.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return s_loops > before + 2; }));

    ASSERT_EQ(virivi_stop(), 0);
    EXPECT_EQ(PortState(), PTP_PORT_STATE_INITIALIZING);
    // Read after virivi_stop() has returned, when the loop has ended and no late pass can still
    // add to it.
    const int stopped = s_loops;
    // The receipt timeout (3 s at the default interval) would have fired
    // at least once in this time, and the foreign-master window many times.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(s_loops, stopped) << "no timer wakes a stopped stack";
    ptp_set_core_loop_start_fnc(nullptr);
}

TEST_F(StackTest, LibraryRestartKeepsTheDatasetsAndFacadeRestartRebuildsThem)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(facade.PtpStart(0), 0);
    ASSERT_EQ(facade.SetGrandMasterDomain(5), 0);
    // The address of the dataset is kept to compare after the restart. The changed domain is the
    // second witness, in case a rebuild reuses the same memory.
    const ptp_defaultDS_t* block = Locked([] { return gp_defaultDS; });

    ASSERT_EQ(virivi_stop(), 0);
    ASSERT_EQ(virivi_start(), 0);
    EXPECT_EQ(Locked([] { return gp_defaultDS; }), block) << "nothing rebuilt";
    uint8_t domain = 0;
    ASSERT_EQ(virivi_get_domainNumber(&domain), 0);
    EXPECT_EQ(domain, 5);

    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t ip[4] = {10, 0, 0, 7};
    // The new address is given while the stack runs and is expected in the clock identity only
    // after the facade's restart.
    facade.SetPtpIpAddress(ip, mac);
    ASSERT_EQ(facade.PtpStop(), 0);
    ASSERT_EQ(facade.PtpStart(0), 0);
    ASSERT_EQ(virivi_get_domainNumber(&domain), 0);
    // The domain is back at its default of 127, so the facade's restart built the datasets afresh.
    EXPECT_EQ(domain, 127);
    // The clock identity is the new MAC address with FFFE put between its third and fourth octets.
    EXPECT_EQ(Locked([] { return gp_defaultDS->clockIdentity; }), 0x021122FFFE334455ull);
}

TEST_F(StackTest, EveryOpenMakesOneStackThreadAndCloseEndsIt)
{
    ASSERT_EQ(Open(), 0);
    // A first round leaves the C library's own timer helper behind.
    ASSERT_EQ(facade.PtpStart(0), 0);
    ASSERT_EQ(facade.PtpStop(), 0);
    // The base count is taken once the thread of the first round has gone; otherwise it would be
    // one too high.
    const int idle = SettledThreadCount();

    ASSERT_EQ(virivi_open(), 0);
    EXPECT_EQ(ThreadCount(), idle + 1);
    ASSERT_EQ(virivi_close(), 0);
    // The stack thread is detached and may outlive virivi_close() for a moment, so the count is
    // awaited here, while after the open it is right at once.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return ThreadCount() == idle; }));

    // A thread left behind by each round would hold the count at idle + 3, and the wait below
    // would run out.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(facade.PtpStart(0), 0);
        ASSERT_EQ(facade.PtpStop(), 0);
    }
    EXPECT_TRUE(TestSupport::WaitFor([&] { return ThreadCount() == idle; }));
}

TEST_F(StackTest, TheLogFileTellsTheStacksLife)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(facade.PtpStart(0), 0);
    ASSERT_EQ(facade.PtpStop(), 0);
    ASSERT_EQ(facade.PtpClose(), 0);
    // The test has closed the facade itself, so the destructor must not do it again.
    opened = false;
    const std::string log = Log();
    // Each line is looked up on its own, so their order is not checked. The exit line comes from
    // the detached thread and need not stand at a fixed place.
    for (const char* line : {
             "PTP logging START: FW_version=0x4020000\n",
             "[VIRIVI](LOG)     ptp_task_kezo_open finished\n",
             "[VIRIVI](LOG)     --- VIRIVI main loop open ---\n",
             "[VIRIVI](LOG)     --- VIRIVI main loop start ---\n",
             "[VIRIVI](LOG)     ptp_task_kezo_start finished\n",
             "[VIRIVI](LOG)     --- VIRIVI main loop stop ---\n",
             "[VIRIVI](LOG)     --- VIRIVI main loop close ---\n",
             "[VIRIVI](LOG)     --- VIRIVI main loop exit ---\n",
             "[VIRIVI](LOG)     ptp_task_kezo_stop finished\n",
             "[VIRIVI](LOG)     ptp_task_kezo_close finished\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    EXPECT_EQ(log.rfind("PTP logging START", 0), 0u) << "the first line";
}

namespace {

// The identity is built from MASTER_MAC with FFFE in the middle, as a clock forms its own.
constexpr uint64_t GRANDMASTER = 0x001DC1FFFE123456ull;
constexpr uint32_t MASTER_IP = 0xC0A80A01;
constexpr uint8_t MASTER_MAC[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};

// An Announce of the grandmaster (its own port 1) in domain 127.
std::vector<uint8_t> Announce(uint16_t sequenceId)
{
    std::vector<uint8_t> w(PTP_ANNOUNCE_LENGTH, 0);
    w[0] = PTP_MSG_ANNOUNCE;
    w[1] = 2;
    ptp_conv_uint_to_array(&w[2], w.size(), 2);
    w[4] = 127;
    ptp_conv_clockid_to_array(&w[20], GRANDMASTER);
    ptp_conv_uint_to_array(&w[28], 1, 2);
    ptp_conv_uint_to_array(&w[30], sequenceId, 2);
    // The interval is a power of two in seconds: 2 to the -2 is 250 ms, the pace at which the
    // master thread below sends.
    w[33] = static_cast<uint8_t>(-2);
    ptp_conv_uint_to_array(&w[44], 37, 2);
    w[47] = 128;  // priority1
    w[48] = 6;    // clockClass
    w[49] = 0x21; // clockAccuracy
    w[52] = 127;  // priority2
    // The grandmaster's identity equals the sender's above, and the steps removed stay zero, so
    // the sender announces itself and not a clock behind it.
    ptp_conv_clockid_to_array(&w[53], GRANDMASTER);
    w[63] = 0x20; // timeSource
    return w;
}

// Events arrive on a thread of the stack while the test looks through them, so heard is touched
// only under lock.
struct Subscriber {
    std::mutex lock;
    std::vector<std::pair<int, IVelmoraInterface::VelmorPtpMasterInfo_t>> heard;
    static void Take(void* user, const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                     IVelmoraInterface::VelmoraPtpMasterEventType_e kind)
    {
        auto* self = static_cast<Subscriber*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->heard.emplace_back(kind, info);
    }
    // Takes the lock itself, so it must not be called by a thread that already holds it: a
    // std::mutex cannot be locked twice.
    bool Has(int kind)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& h : heard)
            if (h.first == kind)
                return true;
        return false;
    }
};

} // namespace

// A master heard and lost while two threads call the API, a receive
// thread feeds Announce messages and a send thread drains the frames.
TEST_F(StackTest, ApiCallsFromTwoThreadsWhileTheStackRunsAMasterComesAndGoes)
{
    Subscriber subscriber;
    ASSERT_EQ(Open(), 0);
    // Registered before the start, so the first master cannot appear unheard.
    facade.SetVelmoraMasterCbFunc(&Subscriber::Take, &subscriber);
    ASSERT_EQ(facade.PtpStart(0), 0);
    ASSERT_EQ(facade.SetGrandMasterDomain(127), 0);
    // An interval of 250 ms also shortens the receipt timeout, which is counted in intervals, so
    // the loss of the master shows sooner.
    ASSERT_EQ(facade.SetPtpLogAnnounceInterval(-2), 0);

    // Two flags, because the master has to fall silent while the sender and the callers keep
    // working through its loss.
    std::atomic<bool> announcing{true}, running{true};
    std::thread master([&] {
        for (uint16_t sequenceId = 0; announcing; ++sequenceId) {
            const std::vector<uint8_t> a = Announce(sequenceId);
            facade.PtpRcvPkt(a.data(), static_cast<uint32_t>(a.size()), 0, MASTER_IP, MASTER_MAC);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::thread sender([&] {
        uint8_t frame[PTP_NET_FRAME_MAX_LENGTH];
        uint32_t length = 0, eth = 0;
        while (running)
            facade.PtpSndPkt(frame, &length, &eth);
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] {
            while (running) {
                const int state = facade.GetPtpState();
                // The callers run across the whole life of the master, so the state without one,
                // 2, and the state with one, 3, are both right at any moment.
                EXPECT_TRUE(state == 2 || state == 3) << state;
                EXPECT_EQ(facade.SetGrandMasterDomain(127), 0);
                int32_t seconds = 0, nanoseconds = 0;
                facade.GetPtpSampleOffset(&seconds, &nanoseconds);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

    EXPECT_TRUE(TestSupport::WaitFor([&] { return subscriber.Has(IVelmoraInterface::VELMORA_PTP_MASTER_ADDED); }));
    {
        // The lock is held while info refers into the vector, since a further event could move its
        // elements. The block ends before Has() is called again.
        std::lock_guard<std::mutex> hold(subscriber.lock);
        ASSERT_FALSE(subscriber.heard.empty());
        const IVelmoraInterface::VelmorPtpMasterInfo_t& info = subscriber.heard.front().second;
        EXPECT_EQ(subscriber.heard.front().first, IVelmoraInterface::VELMORA_PTP_MASTER_ADDED);
        EXPECT_EQ(info.domainNumber, 127);
        EXPECT_EQ(info.srcIpAddress, MASTER_IP);
        EXPECT_EQ(info.srcMacAddress, 0x001DC1123456ull);
        EXPECT_EQ(info.clockIdentity, GRANDMASTER);
        EXPECT_EQ(info.priority1, 128);
        EXPECT_EQ(info.priority2, 127);
        EXPECT_EQ(info.clockClass, 6u);
        EXPECT_EQ(info.clockAccuracy, 0x21);
        EXPECT_EQ(info.timeSource, 0x20u);
    }
    // Joining after the flag is cleared makes sure that no Announce is still on its way when the
    // loss is awaited.
    announcing = false;
    master.join();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return subscriber.Has(IVelmoraInterface::VELMORA_PTP_MASTER_REMOVED); }));
    // The two calls number the states differently: with no master the facade reports 2 and the
    // library 3.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return facade.GetPtpState() == 2 && PortState() == 3; }))
        << "LISTENING once the master is gone";

    // The callers accept only states 2 and 3, so they are ended before PtpStop() takes the stack
    // out of both.
    running = false;
    sender.join();
    for (std::thread& t : callers)
        t.join();
    ASSERT_EQ(facade.PtpStop(), 0);
}

// A stop holds sem_app while it waits for the stack thread to stop; a
// message the thread took just before makes it wait for sem_app as well.
// The thread leaves the message and stops instead of waiting for ever.
TEST_F(StackTest, AStopWhileTheStackThreadAwaitsTheLockEndsTheLoop)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(virivi_open(), 0);
    ASSERT_EQ(virivi_start(), 0);
    // Taken on this thread, so the stack thread blocks as soon as it wants sem_app for the message
    // queued below.
    ptp_sys_get_sem_app();   // as virivi_stop holds it
    std::vector<uint8_t> announce(64, 0);
    announce[0] = PTP_MSG_ANNOUNCE;
    announce[1] = 2;
    announce[3] = 64;
    ASSERT_EQ(ptp_net_kezo_set_rcv_ptp_pkt(announce.data(), static_cast<uint32_t>(announce.size()), 0, MASTER_IP,
                                           MASTER_MAC),
              0);
    // The thread takes the message and waits for sem_app (nothing to poll
    // for: a stop before it took the message passes as well).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> stopped{false};
    // ptp_stop() is called directly because virivi_stop() would itself ask for sem_app, which is
    // held here. On a thread of its own, a stop that never returns fails the test and does not
    // hang it.
    std::thread stopper([&stopped] {
        ptp_stop();
        stopped = true;
    });
    const bool ended = TestSupport::WaitFor([&stopped] { return stopped.load(); }, 10000);
    // Still under sem_app, the state is set by hand because virivi_stop() was bypassed. Left at
    // started, it would make the destructor's virivi_close() refuse; from open, the close goes
    // through.
    g_main_loop_state = VIRIVI_STATE_OPEN;   // what virivi_stop does after
    ptp_sys_put_sem_app();
    if (ended)
        stopper.join();
    else
        stopper.detach();   // still blocked: the fixture cannot close the stack
    EXPECT_TRUE(ended);
}
