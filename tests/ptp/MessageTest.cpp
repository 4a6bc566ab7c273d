// PTP messages: the header check, the receive dispatch, the builders and
// the wire conversions.

#include "CoreFixture.h"
#include "virivi/src/core/ptp_bmc.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_mng.h"
#include "virivi/src/core/ptp_rcv.h"
#include "virivi/src/core/ptp_slave.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using PtpTest::CoreFixture;

// Follows messages both ways: received octets pass the header check, become a parsed header and go
// to a handler chosen by type and port state, while the builders write octets that the tests read
// back by offset or with a parser. The check returns 1 or 0 and gives its reason in a debug line,
// so the fixture raises the log level and Refusals picks those lines out. Builders draw on the
// data sets in block and on sequence counters that carry over between builds, so their numbers are
// compared with each other. The conversion tests at the end need no fixture.
struct Message : CoreFixture {
    Message() { ptp_set_log_level(PTP_LOG_LEVEL_DEBUG); }

    // The refusal reasons logged.
    std::vector<std::string> Refusals() const
    {
        std::vector<std::string> reasons;
        // Lines from other functions share the log. What is kept is the text after the prefix,
        // with its newline, which is why the reasons in the table end in one.
        const std::string prefix = "[VIRIVI](DEBUG)   ptp_message_check_and_get_header() false: ";
        for (const std::string& line : log.Taken())
            if (line.compare(0, prefix.size(), prefix) == 0)
                reasons.push_back(line.substr(prefix.size()));
        return reasons;
    }
};

TEST_F(Message, TheHeaderCheckRefusesWhatTheClockMustNotTake)
{
    using Msg = std::vector<uint8_t>;
    // Rows start from a message built for the type and bend it. The clock's domain is 127: domain
    // 0 is refused for Sync but let through for Announce, and the alternate master flag is refused
    // for Follow_Up and Announce but let through for Management.
    struct Case {
        const char* name;
        uint8_t type;
        size_t length;
        std::function<void(Msg&)> change;
        uint32_t received; // 0: the message's length
        const char* refusal; // null: accepted
    } cases[] = {
        {"Sync", PTP_MSG_SYNC, 44, [](Msg&) {}, 0, nullptr},
        {"header only", PTP_MSG_SYNC, 34, [](Msg&) {}, 0, "length\n"},
        {"version 1", PTP_MSG_SYNC, 44, [](Msg& m) { m[1] = 1; }, 0, "versionNumber\n"},
        {"transportSpecific set", PTP_MSG_SYNC, 44, [](Msg& m) { m[0] |= 0x10; m[1] |= 0xF0; }, 0, nullptr},
        {"Sync of domain 0", PTP_MSG_SYNC, 44, [](Msg& m) { m[4] = 0; }, 0, "domainNumber\n"},
        {"Announce of domain 0", PTP_MSG_ANNOUNCE, 64, [](Msg& m) { m[4] = 0; }, 0, nullptr},
        {"own port identity", PTP_MSG_ANNOUNCE, 64,
         [](Msg& m) {
             // sourcePortIdentity is the clock identity in octets 20 to 27 and the port in 28 and
             // 29. With the clock's own identity and port 1 the message is its own echo; port 2,
             // in the next row, makes it another port's and is accepted.
             ptp_conv_clockid_to_array(&m[20], OWN_ID);
             m[29] = 1;
         },
         0, "same port\n"},
        {"own clock, other port", PTP_MSG_ANNOUNCE, 64,
         [](Msg& m) {
             ptp_conv_clockid_to_array(&m[20], OWN_ID);
             m[29] = 2;
         },
         0, nullptr},
        {"Follow_Up of an alternate master", PTP_MSG_FOLLOW_UP, 44, [](Msg& m) { m[6] = 0x01; }, 0,
         "alternate master\n"},
        {"Announce of an alternate master", PTP_MSG_ANNOUNCE, 64, [](Msg& m) { m[6] = 0x01; }, 0,
         "alternate master\n"},
        {"Management of an alternate master", PTP_MSG_MANAGEMENT, 54, [](Msg& m) { m[6] = 0x01; }, 0, nullptr},
        {"messageLength above the received length", PTP_MSG_SYNC, 44, [](Msg&) {}, 43, "messageLength\n"},
        {"messageLength of a bare header", PTP_MSG_SYNC, 44, [](Msg& m) { m[3] = 34; }, 0, "messageLength\n"},
        {"messageLength below the received length", PTP_MSG_SYNC, 44, [](Msg& m) { m[3] = 40; }, 0, nullptr},
    };
    for (const Case& c : cases) {
        Msg m = Incoming(c.type, 0x4321, c.length);
        c.change(m);
        // The received length can differ from messageLength, which is 44 for a Sync. 43 received
        // is refused as cut short, messageLength 40 in 44 received is taken with octets left over,
        // and messageLength 34 is refused because a Sync needs its body.
        const uint32_t received = c.received ? c.received : static_cast<uint32_t>(m.size());
        log.Clear();
        ptp_header_t h{};
        const int accepted = ptp_message_check_and_get_header(&h, m.data(), received);
        EXPECT_EQ(accepted, c.refusal ? 0 : 1) << c.name;
        const auto reasons = Refusals();
        if (c.refusal)
            EXPECT_EQ(reasons, std::vector<std::string>{c.refusal}) << c.name;
        else
            EXPECT_TRUE(reasons.empty()) << c.name;
    }
}

TEST_F(Message, TheCheckFillsTheParsedHeader)
{
    std::vector<uint8_t> m = Incoming(PTP_MSG_DELAY_RESP, 0xBEEF, 54);
    // The high half of octet 0 is transportSpecific, the low half the type: 0x29 splits into 2 and
    // Delay_Resp.
    m[0] |= 0x20;
    m[6] = 0x06;
    m[7] = 0x3C;
    // correctionField counts nanoseconds times 65536, and the parser has to keep the sign of all
    // 64 bits.
    ptp_conv_uint_to_array(&m[8], 0xFFFFFFFFFFFF8000ull, 8); // -0.5 ns
    m[32] = 3;
    m[33] = 0xFD;
    ptp_header_t h{};
    ASSERT_EQ(ptp_message_check_and_get_header(&h, m.data(), 60), 1);
    EXPECT_EQ(h.transportSpecific, 2);
    EXPECT_EQ(h.messageType, PTP_MSG_DELAY_RESP);
    EXPECT_EQ(h.versionPTP, 2);
    EXPECT_EQ(h.messageLength, 54);
    EXPECT_EQ(h.domainNumber, 127);
    EXPECT_EQ(h.flagField, 0x063C);
    EXPECT_EQ(h.correctionField, -0x8000);
    EXPECT_EQ(h.sourcePortIdentity.clockIdentity, MASTER_ID);
    EXPECT_EQ(h.sourcePortIdentity.portNumber, 1);
    EXPECT_EQ(h.sequenceId, 0xBEEF);
    EXPECT_EQ(h.controlField, 3);
    EXPECT_EQ(h.logMessageInterval, -3);
}

// Selection depends on type and state together. In the states tried, Sync is taken in SLAVE but
// not in LISTENING or UNCALIBRATED, Announce also in LISTENING, MASTER and PASSIVE, and Management
// even in FAULTY. INITIALIZING takes neither of the last two. Peer delay and Signaling messages
// and the unassigned types 0x4 and 0xF find no row.
TEST_F(Message, DispatchSelectsTheRowOfTheTypeWhenThePortStateTakesIt)
{
    struct Case {
        uint8_t type;
        uint8_t state;
        ptp_rcv_fnc_t handler; // null: dropped
    } cases[] = {
        {PTP_MSG_SYNC, PTP_PORT_STATE_SLAVE, ptp_slave_rcv_Sync},
        {PTP_MSG_SYNC, PTP_PORT_STATE_LISTENING, nullptr},
        {PTP_MSG_SYNC, PTP_PORT_STATE_UNCALIBRATED, nullptr},
        {PTP_MSG_DELAY_REQ, PTP_PORT_STATE_MASTER, ptp_master_rcv_Delay_Req},
        {PTP_MSG_DELAY_REQ, PTP_PORT_STATE_SLAVE, nullptr},
        {PTP_MSG_PDELAY_REQ, PTP_PORT_STATE_SLAVE, nullptr},
        {PTP_MSG_PDELAY_RESP, PTP_PORT_STATE_MASTER, nullptr},
        {PTP_MSG_FOLLOW_UP, PTP_PORT_STATE_SLAVE, ptp_slave_rcv_Follow_Up},
        {PTP_MSG_FOLLOW_UP, PTP_PORT_STATE_MASTER, nullptr},
        {PTP_MSG_DELAY_RESP, PTP_PORT_STATE_SLAVE, ptp_slave_rcv_Delay_Resp},
        {PTP_MSG_PDELAY_RESP_FOLLOW_UP, PTP_PORT_STATE_SLAVE, nullptr},
        {PTP_MSG_ANNOUNCE, PTP_PORT_STATE_LISTENING, ptp_bmc_rcv_Announce},
        {PTP_MSG_ANNOUNCE, PTP_PORT_STATE_MASTER, ptp_bmc_rcv_Announce},
        {PTP_MSG_ANNOUNCE, PTP_PORT_STATE_PASSIVE, ptp_bmc_rcv_Announce},
        {PTP_MSG_ANNOUNCE, PTP_PORT_STATE_SLAVE, ptp_bmc_rcv_Announce},
        {PTP_MSG_ANNOUNCE, PTP_PORT_STATE_INITIALIZING, nullptr},
        {PTP_MSG_ANNOUNCE, PTP_PORT_STATE_UNCALIBRATED, nullptr},
        {PTP_MSG_SIGNALING, PTP_PORT_STATE_SLAVE, nullptr},
        {PTP_MSG_MANAGEMENT, PTP_PORT_STATE_LISTENING, ptp_mng_rcv_Management},
        {PTP_MSG_MANAGEMENT, PTP_PORT_STATE_FAULTY, ptp_mng_rcv_Management},
        {PTP_MSG_MANAGEMENT, PTP_PORT_STATE_INITIALIZING, nullptr},
        {0x4, PTP_PORT_STATE_SLAVE, nullptr},
        {0xF, PTP_PORT_STATE_SLAVE, nullptr},
    };
    for (const Case& c : cases) {
        const ptp_rcv_row_t* row = ptp_rcv_select(c.type, c.state);
        if (!c.handler) {
            EXPECT_EQ(row, nullptr) << int(c.type) << " in " << int(c.state);
            continue;
        }
        ASSERT_NE(row, nullptr) << int(c.type) << " in " << int(c.state);
        EXPECT_EQ(row->messageType, c.type);
        EXPECT_EQ(row->handler, c.handler) << int(c.type) << " in " << int(c.state);
    }
}

TEST_F(Message, AManagementRequestIsHandledInListeningButNotInInitializing)
{
    std::vector<uint8_t> get = Incoming(PTP_MSG_MANAGEMENT, 7, 54);
    // An identity of all ones addresses any clock and any port, so this clock has to answer.
    memset(&get[34], 0xFF, 10);
    ptp_conv_uint_to_array(&get[48], PTP_TLV_MANAGEMENT, 2);
    // Length 2 covers the managementId alone, as this request carries no data.
    ptp_conv_uint_to_array(&get[50], 2, 2);
    ptp_conv_uint_to_array(&get[52], 0x2007, 2); // DOMAIN

    Deliver(get);
    EXPECT_TRUE(TakeMessage().empty()) << "INITIALIZING";
    block.portDS.portState = PTP_PORT_STATE_LISTENING;
    Deliver(get);
    const std::vector<uint8_t> reply = TakeMessage();
    // The 54 octets of the request plus 2 of data, whose first octet is the domain number.
    ASSERT_EQ(reply.size(), 56u);
    EXPECT_EQ(reply[54], 127);
    // A refused header reaches no handler.
    get[1] = 1;
    // The port is still LISTENING and answered this request a moment ago, so the version octet
    // alone causes the silence.
    Deliver(get);
    EXPECT_TRUE(TakeMessage().empty()) << "version 1";
}

TEST_F(Message, BuildersFillTheHeaderOfEachMessage)
{
    // 0x01 for leap61, 0x08 for ptpTimescale and 0x20 for frequencyTraceable add up to the 0x29
    // expected in octet 7 of each message.
    block.timePropertiesDS.leap61 = 1;
    block.timePropertiesDS.frequencyTraceable = 1; // with ptpTimescale: 0x29
    // Three different intervals show which one a message carries: Sync and Follow_Up -4,
    // Delay_Resp -2, Announce 1. Delay_Req and Management carry none of them and send 0x7F.
    block.portDS.logSyncInterval = -4;
    block.portDS.logMinDelayReqInterval = -2;
    block.portDS.logAnnounceInterval = 1;
    const ptp_Timestamp_t time = {0x123456789ABCull, 987654321};
    ptp_header_t request{};
    request.sequenceId = 0x0A0B;
    // Answers take over the unicast flag: Delay_Resp and the Management response must show 0x04 in
    // octet 6.
    request.flagField = PTP_FLAG_UNICAST;
    request.sourcePortIdentity = {MASTER_ID, 3};
    const ptp_PortIdentity_t target = {~0ull, 0xFFFF};
    ptp_rcv_context_t context{};
    context.header = &request;

    using Build = std::function<void(uint8_t*)>;
    struct Case {
        const char* name;
        Build build;
        uint8_t type;
        // For Management this is 48 octets plus the size passed in: 52 gives 100 and 6 gives 54.
        uint16_t length;
        uint8_t control;
        int8_t logInterval;
        uint8_t flags;
    } cases[] = {
        {"Sync", [&](uint8_t* m) { ptp_message_create_Sync(m, &time); }, 0x0, 44, 0, -4, 0x02},
        {"Follow_Up", [&](uint8_t* m) { ptp_message_create_Follow_Up(m, &time); }, 0x8, 44, 2, -4, 0x00},
        {"Delay_Req", [&](uint8_t* m) { ptp_message_create_Delay_Req(m, &time, 0); }, 0x1, 44, 1, 0x7F, 0x00},
        {"unicast Delay_Req", [&](uint8_t* m) { ptp_message_create_Delay_Req(m, &time, 1); }, 0x1, 44, 1, 0x7F,
         0x04},
        {"Delay_Resp", [&](uint8_t* m) { ptp_message_create_Delay_Resp(m, &request, &time); }, 0x9, 54, 3, -2,
         0x04},
        {"Announce", [&](uint8_t* m) { ptp_message_create_Announce(m, nullptr); }, 0xB, 64, 5, 1, 0x00},
        {"Management", [&](uint8_t* m) { ptp_message_create_Management(m, 52, &target, 32, 3); }, 0xD, 100, 4, 0x7F,
         0x00},
        {"Management response", [&](uint8_t* m) { ptp_message_create_Management_response(m, 6, &context, 2, 2); },
         0xD, 54, 4, 0x7F, 0x04},
    };
    for (const Case& c : cases) {
        uint8_t m[PTP_MESSAGE_MAX_LENGTH];
        // The filler makes a skipped field show up as 0xEE instead of a lucky zero, and marks the
        // first octet after the message, checked last.
        memset(m, 0xEE, sizeof m);
        c.build(m);
        EXPECT_EQ(m[0], c.type) << c.name;
        EXPECT_EQ(m[1], 2) << c.name;
        EXPECT_EQ(ptp_conv_uint_from_array(m + 2, 2), c.length) << c.name;
        EXPECT_EQ(m[4], 127) << c.name;
        EXPECT_EQ(m[5], 0) << c.name;
        EXPECT_EQ(m[6], c.flags) << c.name;
        EXPECT_EQ(m[7], 0x29) << c.name;
        EXPECT_EQ(ptp_conv_uint_from_array(m + 8, 8), 0u) << c.name << ": correctionField";
        EXPECT_EQ(ptp_conv_uint_from_array(m + 16, 4), 0u) << c.name;
        EXPECT_EQ(ptp_conv_clockid_from_array(m + 20), OWN_ID) << c.name;
        EXPECT_EQ(ptp_conv_uint_from_array(m + 28, 2), 1u) << c.name;
        EXPECT_EQ(m[32], c.control) << c.name;
        EXPECT_EQ(static_cast<int8_t>(m[33]), c.logInterval) << c.name;
        // The other types begin their body with a 10-octet time stamp, so the Sync parser can read
        // them all. Announce was built without a time and Management has none.
        if (c.type != 0xB && c.type != 0xD) {
            ptp_Timestamp_t t{};
            ptp_message_get_body_Sync(&t, m + 34);
            EXPECT_EQ(t.seconds, time.seconds) << c.name;
            EXPECT_EQ(t.nanoseconds, time.nanoseconds) << c.name;
        }
        EXPECT_EQ(m[c.length], 0xEE) << c.name << ": nothing written past the message";
    }
}

TEST_F(Message, BodiesCarryTheirFields)
{
    block.parentDS.grandmasterPriority1 = 128;
    block.parentDS.grandmasterPriority2 = 127;
    block.parentDS.grandmasterClockQuality = {6, 0x21, 0x4E5D};
    block.parentDS.grandmasterIdentity = MASTER_ID;
    block.currentDS.stepsRemoved = 2;
    block.timePropertiesDS.currentUtcOffset = 37;
    block.timePropertiesDS.timeSource = 0x20;
    uint8_t m[PTP_MESSAGE_MAX_LENGTH];
    ptp_message_create_Announce(m, nullptr);
    ptp_Announce_t a{};
    ptp_message_get_body_Announce(&a, m + 34);
    EXPECT_EQ(a.originTimestamp.seconds, 0u);
    EXPECT_EQ(a.originTimestamp.nanoseconds, 0);
    EXPECT_EQ(a.currentUtcOffset, 37);
    EXPECT_EQ(a.grandmasterPriority1, 128);
    EXPECT_EQ(a.grandmasterClockQuality.clockClass, 6u);
    EXPECT_EQ(a.grandmasterClockQuality.clockAccuracy, 0x21);
    EXPECT_EQ(a.grandmasterClockQuality.offsetScaledLogVariance, 0x4E5D);
    EXPECT_EQ(a.grandmasterPriority2, 127);
    EXPECT_EQ(a.grandmasterIdentity, MASTER_ID);
    EXPECT_EQ(a.stepsRemoved, 2);
    EXPECT_EQ(a.timeSource, 0x20u);
    EXPECT_EQ(m[46], 0);

    ptp_header_t request{};
    request.sequenceId = 99;
    request.sourcePortIdentity = {MASTER_ID, 3};
    const ptp_Timestamp_t t4 = {1700000000, 5};
    ptp_message_create_Delay_Resp(m, &request, &t4);
    // The answer repeats the request's sequenceId and, below, its sender, which is how a requester
    // knows the answer is its own.
    EXPECT_EQ(ptp_message_get_sequenceId(m), 99);
    ptp_Delay_Resp_t r{};
    ptp_message_get_body_Delay_Resp(&r, m + 34);
    EXPECT_EQ(r.receiveTimestamp.seconds, 1700000000u);
    EXPECT_EQ(r.receiveTimestamp.nanoseconds, 5);
    EXPECT_EQ(r.requestingPortIdentity.clockIdentity, MASTER_ID);
    EXPECT_EQ(r.requestingPortIdentity.portNumber, 3);

    const ptp_PortIdentity_t target = {OWN_ID, 1};
    // The action goes by the low half of its octet, so of 0x13 just the 3 comes back. The one hop
    // count given fills both hop fields.
    ptp_message_create_Management(m, 6, &target, 5, 0x13);
    ptp_Management_t mng{};
    ptp_message_get_body_Management(&mng, m + 34);
    EXPECT_EQ(mng.targetPortIdentity.clockIdentity, OWN_ID);
    EXPECT_EQ(mng.targetPortIdentity.portNumber, 1);
    EXPECT_EQ(mng.startingBoundaryHops, 5);
    EXPECT_EQ(mng.boundaryHops, 5);
    EXPECT_EQ(mng.actionField, 3);
    EXPECT_EQ(m[47], 0);
}

TEST_F(Message, SyncAndItsFollowUpShareOneSequenceId)
{
    uint8_t sync[44], followUp[44], next[44], a[64], b[64];
    ptp_message_create_Sync(sync, nullptr);
    // Building the Follow_Up reuses the Sync's number and then moves the counter on, so next gets
    // the following one.
    ptp_message_create_Follow_Up(followUp, nullptr);
    ptp_message_create_Sync(next, nullptr);
    EXPECT_EQ(ptp_message_get_sequenceId(followUp), ptp_message_get_sequenceId(sync));
    EXPECT_EQ(ptp_message_get_sequenceId(next), uint16_t(ptp_message_get_sequenceId(sync) + 1));
    // A Sync that is never followed up leaves the counter where it was.
    uint8_t again[44];
    ptp_message_create_Sync(again, nullptr);
    EXPECT_EQ(ptp_message_get_sequenceId(again), ptp_message_get_sequenceId(next));

    // Delay_Req and Announce advance with each build, and multicast and unicast Delay_Req draw on
    // the same counter. The casts cover the wrap from 65535 to 0.
    ptp_message_create_Delay_Req(a, nullptr, 0);
    ptp_message_create_Delay_Req(b, nullptr, 1);
    EXPECT_EQ(ptp_message_get_sequenceId(b), uint16_t(ptp_message_get_sequenceId(a) + 1));
    ptp_message_create_Announce(a, nullptr);
    ptp_message_create_Announce(b, nullptr);
    EXPECT_EQ(ptp_message_get_sequenceId(b), uint16_t(ptp_message_get_sequenceId(a) + 1));
}

TEST(PtpMisc, LogIntervalsInMilliseconds)
{
    // The interval is 2 to that power in seconds. Below 125 ms the values are rounded up to
    // multiples of 8: -4 is 62.5 and becomes 64, -7 is 7.8125 and becomes 8. A result of 0 marks
    // an exponent outside -7 to 10.
    const std::pair<int8_t, uint32_t> cases[] = {{-8, 0},   {-7, 8},      {-6, 16},      {-5, 32},
                                                 {-4, 64},  {-3, 125},    {-2, 250},     {0, 1000},
                                                 {1, 2000}, {7, 128000},  {10, 1024000}, {11, 0},
                                                 {127, 0},  {-128, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ptp_conv_logInterval_to_ms(c.first), c.second) << int(c.first);
}

TEST(PtpMisc, PortIdentitiesOrderByUnsignedClockIdentityThenPort)
{
    // The clock identity decides first, so {2, 0} is above {1, 0xFFFF}. The rows with
    // 0x8000000000000000 and with port 0x8000 would come out reversed if the values were compared
    // as signed.
    struct Case {
        ptp_PortIdentity_t a, b;
        int result;
    } cases[] = {
        {{1, 1}, {1, 1}, 0},
        {{2, 0}, {1, 0xFFFF}, 1},
        {{1, 0xFFFF}, {2, 0}, -1},
        {{0x8000000000000000ull, 1}, {0x7FFFFFFFFFFFFFFFull, 1}, 1},
        {{~0ull, 1}, {~0ull, 2}, -1},
        {{5, 0x8000}, {5, 0x7FFF}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ptp_cmp_PortIdentity(&c.a, &c.b), c.result)
            << std::hex << c.a.clockIdentity << "." << c.a.portNumber << " vs " << c.b.clockIdentity << "."
            << c.b.portNumber;
}

TEST(PtpMisc, WireFormsRoundTrip)
{
    uint8_t octets[10];
    // Seconds take 48 bits and nanoseconds 32, highest octet first; 999999999, the largest valid
    // nanoseconds value, is 0x3B9AC9FF.
    const ptp_Timestamp_t t = {0xFEDCBA987654ull, 999999999};
    EXPECT_EQ(ptp_conv_Timestamp_to_array(octets, &t), 10u);
    const uint8_t expected[10] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x3B, 0x9A, 0xC9, 0xFF};
    EXPECT_EQ(memcmp(octets, expected, 10), 0);
    ptp_Timestamp_t back{};
    ptp_conv_Timestamp_from_array(&back, octets);
    EXPECT_EQ(back.seconds, t.seconds);
    EXPECT_EQ(back.nanoseconds, t.nanoseconds);

    ptp_conv_clockid_to_array(octets, 0x0102030405060708ull);
    EXPECT_EQ(octets[0], 1);
    EXPECT_EQ(octets[7], 8);
    EXPECT_EQ(ptp_conv_clockid_from_array(octets), 0x0102030405060708ull);

    // Bit n - 1 of the mask stands for state n. 0x168 has bits 3, 5, 6 and 8 set, so LISTENING (4)
    // is enabled and UNCALIBRATED (8), which is bit 7, is not.
    EXPECT_EQ(ptp_check_enable_state(0x168, PTP_PORT_STATE_LISTENING), 1);
    EXPECT_EQ(ptp_check_enable_state(0x168, PTP_PORT_STATE_UNCALIBRATED), 0);
    // 16 is no port state and is refused although the mask has all 16 bits set.
    EXPECT_EQ(ptp_check_enable_state(0xFFFF, 16), 0);
}

} // namespace
