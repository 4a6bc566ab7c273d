// The whole stack in this process against a scripted grandmaster whose
// time is the host clock: a master thread sends Sync with Follow_Up and
// Announce through the facade, a MAC thread takes the frames the stack
// sends, gives each event message its transmit time and answers Delay_Req.
// The epoch counter of the simulated board runs on the host clock.

#include "RegisterCallbacks.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"
#include "src/app/VelmoraInterface.h"
#include "src/arch/ptp_net_kezo.h"
#include "src/arch/velmora_ll_api.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_main.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_misc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t TIMER_BASE = 0x90a00;
constexpr uint32_t MAC_BASE = 0x90400;
// The clock identity is MASTER_MAC with FF FE put between its third and fourth byte. Mac() and
// Master() both rely on it through Header().
constexpr uint64_t GRANDMASTER = 0x001DC1FFFE123456ull;
constexpr uint32_t MASTER_IP = 0xC0A80A01;
constexpr uint8_t MASTER_MAC[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};
constexpr uint8_t MAC0[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
constexpr uint8_t MAC1[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};
constexpr uint8_t IP0[4] = {192, 168, 10, 20};
constexpr uint8_t IP1[4] = {192, 168, 11, 21};
constexpr int64_t SECOND = 1000000000;

// Builds the 34-byte PTP header in network byte order and leaves the body zero for the caller to
// fill, so length must be at least 34. Domain 127 has to match the one the test sets on the
// facade, and the sending port is number 1 of the grandmaster. A negative logInterval is stored in
// two's complement: -3 becomes 0xFD.
std::vector<uint8_t> Header(uint8_t type, uint16_t sequenceId, size_t length, uint8_t flags0, int8_t logInterval)
{
    std::vector<uint8_t> w(length, 0);
    w[0] = type;
    w[1] = 2;
    ptp_conv_uint_to_array(&w[2], length, 2);
    w[4] = 127;
    w[6] = flags0;
    ptp_conv_clockid_to_array(&w[20], GRANDMASTER);
    ptp_conv_uint_to_array(&w[28], 1, 2);
    ptp_conv_uint_to_array(&w[30], sequenceId, 2);
    w[33] = static_cast<uint8_t>(logInterval);
    return w;
}

// Writes the 10 bytes of a PTP timestamp, 6 of seconds and 4 of nanoseconds, so at offset 34 it
// exactly fills a 44-byte message. The time must not be negative, as the remainder would then be
// negative too.
void PutTime(uint8_t* at, int64_t ns)
{
    const ptp_Timestamp_t t{static_cast<uint64_t>(ns / SECOND), static_cast<int32_t>(ns % SECOND)};
    ptp_conv_Timestamp_to_array(at, &t);
}

struct Subscriber {
    std::mutex lock;
    std::vector<std::pair<int, IVelmoraInterface::VelmorPtpMasterInfo_t>> heard;
    // A plain function, because the facade takes a function pointer and hands the object back
    // through user. The lock lets the test read the list while events still come in.
    static void Take(void* user, const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                     IVelmoraInterface::VelmoraPtpMasterEventType_e kind)
    {
        auto* self = static_cast<Subscriber*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->heard.emplace_back(kind, info);
    }
    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<std::pair<int, IVelmoraInterface::VelmorPtpMasterInfo_t>> Taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return heard;
    }
};

struct ScriptedMasterTest : testing::Test {
    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    // The models and callbacks keep hold of mem, so it's declared before them and outlives them.
    SimBoard::PtpTimestampModel mac{mem.Model(), MAC_BASE};
    SimBoard::PtpTimerModel timer{mem.Model(), TIMER_BASE};
    RegisterCallbacks callbacks{mem};
    VelmoraInterface facade;
    Subscriber subscriber;
    // Two flags, so that the master can fall silent while the MAC thread goes on serving the
    // frames the stack sends.
    std::atomic<bool> mastering{true}, running{true};
    std::thread macThread, masterThread;

    ScriptedMasterTest() { root.Write("/var/log/ptp.log", ""); }
    ~ScriptedMasterTest() override
    {
        // The threads use the facade and the models, so they are joined before the stack is
        // closed. This also covers a test that ends early on a failed ASSERT: destroying a
        // std::thread that is still joinable terminates the process.
        mastering = false;
        running = false;
        if (masterThread.joinable())
            masterThread.join();
        if (macThread.joinable())
            macThread.join();
        virivi_stop();
        virivi_close();
        facade.PtpClose();
        // Log function, log level and ll_api are global to the process and are put back for the
        // next test.
        ptp_set_log_fnc(nullptr);
        ptp_set_log_level(0);
        ll_api = velmora_ll_api{};
    }

    // Called from both the master thread and the MAC thread.
    void Receive(const std::vector<uint8_t>& msg)
    {
        facade.PtpRcvPkt(msg.data(), static_cast<uint32_t>(msg.size()), 0, MASTER_IP, MASTER_MAC);
    }

    // The MAC: each event frame gets its transmit time, each Delay_Req the
    // master's answer with its own time at that moment.
    void Mac()
    {
        uint8_t frame[PTP_NET_FRAME_MAX_LENGTH];
        uint32_t length = 0, eth = 0;
        while (running) {
            // A frame too short for the network header and the 34-byte PTP header is skipped, as
            // the code below reads up to byte 31 of the message.
            if (facade.PtpSndPkt(frame, &length, &eth) != 0 || length < PTP_NET_HEADER_LENGTH + 34)
                continue;
            // One snapshot gives both clocks at the same instant. The epoch becomes the stack's
            // transmit time and the host clock the master's receive time, so their difference is
            // the offset alone, with no path delay in it.
            const SimBoard::PtpTimerModel::Snapshot now = timer.Now();
            const uint8_t* msg = frame + PTP_NET_HEADER_LENGTH;
            const uint8_t type = msg[0] & 0x0F;
            // Event messages have types below 8; general messages such as Announce get no time
            // stamp.
            if (type >= 8)
                continue;
            SimBoard::PtpTimestampModel::Record r;
            std::copy(msg + 20, msg + 28, r.clockIdentity.begin());
            r.portNumber = static_cast<uint16_t>(ptp_conv_uint_from_array(msg + 28, 2));
            r.messageType = type;
            r.sequenceId = static_cast<uint16_t>(ptp_conv_uint_from_array(msg + 30, 2));
            r.seconds = static_cast<uint32_t>(now.epochNs / SECOND);
            r.nanoseconds = static_cast<uint32_t>(now.epochNs % SECOND);
            // The transmit time is in the FIFO before the answer below is delivered, so the stack
            // can find it when the Delay_Resp arrives.
            mac.Push(SimBoard::PtpTimestampModel::Fifo::Tx, r);
            if (type != PTP_MSG_DELAY_REQ)
                continue;
            std::vector<uint8_t> resp = Header(PTP_MSG_DELAY_RESP, r.sequenceId, PTP_DELAY_RESP_LENGTH, 0, 0);
            PutTime(&resp[34], now.hostNs);
            // Echoes the requester's clock identity and port number, 10 bytes, which together with
            // the repeated sequence id tie the answer to its request.
            std::copy(msg + 20, msg + 30, resp.begin() + 44);
            Receive(resp);
        }
    }

    // The grandmaster: Sync and Follow_Up every 125 ms, Announce every
    // 250 ms, with its time the host clock.
    void Master()
    {
        for (uint16_t sequenceId = 0; mastering; ++sequenceId) {
            const SimBoard::PtpTimerModel::Snapshot now = timer.Now();
            SimBoard::PtpTimestampModel::Record r;
            const std::array<uint8_t, 8> id = {0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56};
            r.clockIdentity = id;
            r.portNumber = 1;
            r.messageType = PTP_MSG_SYNC;
            r.sequenceId = sequenceId;
            r.seconds = static_cast<uint32_t>(now.epochNs / SECOND);
            r.nanoseconds = static_cast<uint32_t>(now.epochNs % SECOND);
            // The receive time is pushed ahead of the Sync it belongs to, so it's already there
            // when the stack handles the message.
            mac.Push(SimBoard::PtpTimestampModel::Fifo::Rx, r);
            // Flag 0x02 marks a two-step Sync: the precise time follows in the Follow_Up of the
            // same sequence id. The interval of -3 stands for 2^-3 s, the 125 ms slept below.
            Receive(Header(PTP_MSG_SYNC, sequenceId, 44, 0x02, -3));
            std::vector<uint8_t> followUp = Header(PTP_MSG_FOLLOW_UP, sequenceId, 44, 0, -3);
            PutTime(&followUp[34], now.hostNs);
            Receive(followUp);
            // Even sequence ids only, so one Announce goes out per two Syncs, matching its
            // interval of -2 (2^-2 s = 250 ms).
            if (sequenceId % 2 == 0) {
                std::vector<uint8_t> a = Header(PTP_MSG_ANNOUNCE, sequenceId, PTP_ANNOUNCE_LENGTH, 0, -2);
                ptp_conv_uint_to_array(&a[44], 37, 2);
                a[47] = 128;
                a[48] = 6;
                a[49] = 0x21;
                a[52] = 127;
                // The grandmaster identity equals the sender's own and the steps removed stay 0,
                // so the sender announces itself as the source of time.
                ptp_conv_clockid_to_array(&a[53], GRANDMASTER);
                a[63] = 0x20;
                Receive(a);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(125));
        }
    }
};

} // namespace

TEST_F(ScriptedMasterTest, TheStackFollowsTheMasterAndLetsGoWhenItStops)
{
    // The control adapter's order.
    facade.SetLogLevel(IVelmoraInterface::VELMORA_LOG_DEBUG);
    facade.PtpInit(RegisterCallbacks::Read, RegisterCallbacks::Write, RegisterCallbacks::BlockRead, TIMER_BASE,
                   MAC_BASE);
    ASSERT_EQ(facade.PtpOpen(nullptr, nullptr, nullptr, MAC0, IP0, MAC1, IP1, 0), 0);
    // Subscribed before the start and before the master speaks, so the first ADDED event can't be
    // missed.
    facade.SetVelmoraMasterCbFunc(&Subscriber::Take, &subscriber);
    facade.SetPtpIpAddress(IP0, MAC0);
    ASSERT_EQ(facade.PtpStart(0), 0);
    ASSERT_EQ(facade.SetGrandMasterDomain(127), 0);
    ASSERT_EQ(facade.SetPtpLogAnnounceInterval(-2), 0);
    // The host clock is far from 0, so the epoch can only come near it later if the servo steps
    // it.
    ASSERT_LT(std::llabs(timer.Now().epochNs), 10 * SECOND) << "the epoch starts at 0";

    // The MAC runs first, so there is already a taker for the stack's frames when the first Sync
    // arrives.
    macThread = std::thread([this] { Mac(); });
    masterThread = std::thread([this] { Master(); });

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return facade.GetPtpState() == 3; }));
    const auto reached = std::chrono::steady_clock::now() - started;
    EXPECT_LT(reached, std::chrono::seconds(4)) << "about 2 s, more on a loaded machine";

    // The facade hands out the servo's last sample as the servo stored it.
    int32_t seconds = 0, nanoseconds = 0, result = 0;
    // The result and both parts come from the same call, the last one made, so the comparison
    // below can't mix two samples. A sample of exactly zero would look like none and be polled
    // again.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        result = facade.GetPtpSampleOffset(&seconds, &nanoseconds);
        return seconds != 0 || nanoseconds != 0;
    })) << "the servo takes a sample";
    EXPECT_EQ(result, nanoseconds);

    // The servo steps the epoch from 0 to the master's time once and holds
    // it there: no second step (a stale delay after the step would halve
    // the offset step by step), and |E - h| stays within 2 ms, far above
    // the jitter of the scripted time stamps.
    const int64_t bound = 2000000;
    EXPECT_TRUE(TestSupport::WaitFor([&] { return std::llabs(timer.OffsetNs()) < bound; }, 20000))
        << "E - h = " << timer.OffsetNs() << " ns";
    long long worst = 0;
    // One look within the bound could be the offset just passing through, so the worst of 20
    // looks, 50 ms apart, has to stay inside it too.
    for (int i = 0; i < 20; ++i) {
        worst = std::max(worst, std::llabs(timer.OffsetNs()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(worst, bound) << "held for a second";

    const auto heard = subscriber.Taken();
    // An ASSERT, because heard[0] is read next.
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, IVelmoraInterface::VELMORA_PTP_MASTER_ADDED);
    EXPECT_EQ(heard[0].second.clockIdentity, GRANDMASTER);
    EXPECT_EQ(heard[0].second.srcIpAddress, MASTER_IP);
    EXPECT_EQ(heard[0].second.srcMacAddress, 0x001DC1123456ull);
    // A master is added before it's followed; the later CHANGED event carries isSyncMaster 1.
    EXPECT_EQ(heard[0].second.isSyncMaster, 0);
    bool followed = false;
    // Looks through the whole list, since other events may come before the one wanted.
    for (const auto& h : heard)
        followed |= h.first == IVelmoraInterface::VELMORA_PTP_MASTER_CHANGED && h.second.isSyncMaster == 1;
    EXPECT_TRUE(followed) << "changed to the followed master";

    mastering = false;
    // Once joined, the master can't send another message, so the wait below measures real silence.
    // The join also keeps the destructor from joining again.
    masterThread.join();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return facade.GetPtpState() == 2; })) << "LISTENING again";
    // The removal is polled for on its own, without assuming that it comes together with the
    // change of state.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        for (const auto& h : subscriber.Taken())
            if (h.first == IVelmoraInterface::VELMORA_PTP_MASTER_REMOVED)
                return true;
        return false;
    }));
    // The MAC thread ends before PtpStop, so it makes no PtpSndPkt call while the stack is being
    // stopped.
    running = false;
    macThread.join();
    ASSERT_EQ(facade.PtpStop(), 0);
}
