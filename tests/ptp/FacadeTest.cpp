// The stack facade: what each operation forwards, reads and converts.

#include "StackFixture.h"
#include "src/arch/ptp_net_kezo.h"

#include <vector>

using namespace PtpTest;

namespace {

using FacadeTest = StackFixture;

// Drives the facade from outside and compares what it returns with the core, the board's registers
// and the queued frames behind it. Tests that need the library running call Open and then
// PtpStart, because opening alone leaves the library closed. The log level and master callback
// tests need neither step: the callback is called directly, and a Heard object passed as the user
// pointer collects what gets through.
struct Heard {
    std::vector<IVelmoraInterface::VelmorPtpMasterInfo_t> infos;
    std::vector<int> kinds;
    // Static so that it fits a plain function pointer; the receiving object comes back through
    // user, which must point to a Heard.
    static void Take(void* user, const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                     IVelmoraInterface::VelmoraPtpMasterEventType_e kind)
    {
        auto* self = static_cast<Heard*>(user);
        self->infos.push_back(info);
        self->kinds.push_back(kind);
    }
};

ptp_master_record_t Entry()
{
    ptp_master_record_t e{};
    e.domainNumber = 127;
    e.address.ip = 0xC0A80A01;
    const uint8_t mac[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};
    memcpy(e.address.mac, mac, 6);
    e.grandmasterPriority1 = 128;
    e.grandmasterPriority2 = 127;
    // The MAC address above with FF FE put between its third and fourth octets.
    e.grandmasterIdentity = 0x001DC1FFFE123456ull;
    e.grandmasterClockQuality.clockClass = 6;
    e.grandmasterClockQuality.clockAccuracy = 0x21;
    e.timeSource = 0x20;
    e.selected = 1;
    return e;
}

} // namespace

TEST_F(FacadeTest, PtpStateIsZeroWhileClosedThreeInSlaveAndTwoOtherwise)
{
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(facade.GetPtpState(), 0) << "the library is not open yet";
    ASSERT_EQ(facade.PtpStart(0), 0);
    EXPECT_EQ(facade.GetPtpState(), 2) << "LISTENING";
    // From here on the states are set by hand instead of being reached by the protocol.
    ASSERT_EQ(virivi_stop(), 0);
    for (uint8_t state = PTP_PORT_STATE_INITIALIZING; state <= PTP_PORT_STATE_SLAVE; ++state) {
        SCOPED_TRACE(static_cast<int>(state));
        Locked([state] { return gp_portDS->portState = state; });
        // INITIALIZING also reads as 2, so 0 means a closed library and not a port that has yet to
        // start.
        EXPECT_EQ(facade.GetPtpState(), state == PTP_PORT_STATE_SLAVE ? 3 : 2);
    }
    Locked([] { return gp_portDS->portState = PTP_PORT_STATE_INITIALIZING; });
    ASSERT_EQ(virivi_close(), 0);
    EXPECT_EQ(facade.GetPtpState(), 0) << "after the close";
}

TEST_F(FacadeTest, LogLevelsAboveSevenBecomeErrors)
{
    // 7 is the last level passed through unchanged; 8 and 9 both turn into 2.
    const struct {
        int given, set;
    } cases[] = {{9, 2}, {8, 2}, {7, 7}, {5, 5}, {0, 0}};
    for (const auto& c : cases) {
        facade.SetLogLevel(static_cast<IVelmoraInterface::VelmoraLogLevel_e>(c.given));
        EXPECT_EQ(ptp_get_log_level(), c.set) << c.given;
    }
}

TEST_F(FacadeTest, MasterCallbackReachesOnlyASubscriberWithItsUserPointer)
{
    Heard heard;
    const ptp_master_record_t entry = Entry();

    VelmoraInterface::PtpMasterCbFunc(&facade, &entry, 0);
    EXPECT_TRUE(heard.kinds.empty()) << "no subscriber";

    facade.SetVelmoraMasterCbFunc(&Heard::Take, nullptr);
    // Take would write through the null pointer if it were called here.
    VelmoraInterface::PtpMasterCbFunc(&facade, &entry, 0);
    EXPECT_TRUE(heard.kinds.empty()) << "no user pointer";

    facade.SetVelmoraMasterCbFunc(&Heard::Take, &heard);
    VelmoraInterface::PtpMasterCbFunc(&facade, &entry, 2);
    // A single 2 also shows that the two earlier calls, made with kind 0, left nothing behind.
    ASSERT_EQ(heard.kinds, std::vector<int>{2});
    const IVelmoraInterface::VelmorPtpMasterInfo_t& info = heard.infos[0];
    EXPECT_EQ(info.domainNumber, 127);
    EXPECT_EQ(info.srcIpAddress, 0xC0A80A01u);
    // Six octets packed into the low 48 bits, the first one highest.
    EXPECT_EQ(info.srcMacAddress, 0x001DC1123456ull);
    EXPECT_EQ(info.priority1, 128);
    EXPECT_EQ(info.priority2, 127);
    EXPECT_EQ(info.clockIdentity, 0x001DC1FFFE123456ull);
    EXPECT_EQ(info.clockClass, 6u);
    EXPECT_EQ(info.clockAccuracy, 0x21);
    EXPECT_EQ(info.timeSource, 0x20u);
    EXPECT_EQ(info.isSyncMaster, 1);
}

TEST_F(FacadeTest, FramesQueuedBackToBackComeOutOneByOne)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(facade.PtpStart(0), 0);
    uint8_t first[44] = {0x0B, 2}, second[44] = {0x0C, 2};
    ASSERT_EQ(ptp_net_snd_general_message(first, sizeof first, nullptr, 0), 0);
    ASSERT_EQ(ptp_net_snd_general_message(second, sizeof second, nullptr, 0), 0);

    uint8_t frame[PTP_NET_FRAME_MAX_LENGTH];
    uint32_t length = 0, eth = 9;
    ASSERT_EQ(facade.PtpSndPkt(frame, &length, &eth), 0);
    EXPECT_EQ(length, PTP_NET_HEADER_LENGTH + sizeof first);
    EXPECT_EQ(frame[PTP_NET_HEADER_LENGTH], 0x0B);
    EXPECT_EQ(eth, 0u);
    ASSERT_EQ(facade.PtpSndPkt(frame, &length, &eth), 0);
    EXPECT_EQ(frame[PTP_NET_HEADER_LENGTH], 0x0C);
    EXPECT_NE(facade.PtpSndPkt(frame, &length, &eth), 0) << "the ring is empty";
}

TEST_F(FacadeTest, StartWritesThePortToTheMacUnitAndReceivedMessagesAreChecked)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(facade.PtpStart(1), 0);
    // PtpStart(1) must show up in both registers; with port 0 a written register would look like
    // one that merely reads zero.
    EXPECT_EQ(board.mem.Read(PtpBoard::MAC_BASE + 0x30), 1u);
    EXPECT_EQ(board.mem.Read(PtpBoard::MAC_BASE + 0x130), 1u);

    const uint8_t mac[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};
    // A Sync is taken only with its receive time stamp, which the MAC unit
    // has not captured here.
    uint8_t sync[44] = {0x00, 2, 0, 44};
    EXPECT_EQ(facade.PtpRcvPkt(sync, sizeof sync, 0, 0xC0A80A01, mac), -10);
    std::vector<uint8_t> tooLong(PTP_MESSAGE_MAX_LENGTH + 1, 0);
    // 0x0B is a general message, which needs no receive time stamp, so a missing one cannot be the
    // cause of the refusal.
    tooLong[0] = 0x0B;
    EXPECT_EQ(facade.PtpRcvPkt(tooLong.data(), static_cast<uint32_t>(tooLong.size()), 0, 0xC0A80A01, mac), -11);
}

TEST_F(FacadeTest, SampleOffsetIsTheServosLastSampleWithBothPartsSigned)
{
    const struct {
        int32_t seconds, nanoseconds;
    } cases[] = {{0, 0}, {0, 250}, {-1, -500000000}, {3, 7}};
    ASSERT_EQ(Open(), 0);
    for (const auto& c : cases) {
        ll_api.ptp.set_sample_offset(c.seconds, c.nanoseconds);
        int32_t seconds = 99, nanoseconds = 99;
        // The return value is the nanoseconds part alone: for -1.5 s it is -500000000, with -1
        // left in seconds. A negative result is therefore a valid offset and no error code.
        EXPECT_EQ(facade.GetPtpSampleOffset(&seconds, &nanoseconds), c.nanoseconds);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(nanoseconds, c.nanoseconds);
    }
}
