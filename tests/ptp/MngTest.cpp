// Management: replies checked octet by octet as they leave through the
// send ring, the requests that are refused or ignored, and the values the
// SETs may store.

#include "CoreFixture.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_mng.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using PtpTest::CoreFixture;
using Bytes = std::vector<uint8_t>;

// "0D 02 00 4A ...": octets in hexadecimal, blanks and '|' ignored.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Two digits make one octet, and a single digit left over at the end is dropped. "0D 02" gives
    // the octets 13 and 2.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The header of a reply from this clock to the master's port 1 (sequenceId
// 0x1234, domain 127, unicast), length and actionField as given, and the
// hops the requests below leave (3 - 1).
Bytes ReplyHead(uint16_t length, uint8_t action, uint8_t domain = 0x7F)
{
    // 48 octets: 34 of common header, ten of target port identity, the two hop counts, the
    // actionField and a reserved octet. The fields that differ per reply are filled in below: the
    // length at 2 and 3, the domain at 4, the action at 46. A length of 74 becomes 00 4A.
    Bytes h = Hex("0D 02 0000 00 00 04 08 | 0000000000000000 | 00000000 | 02005EFFFE102030 0001 | 1234 | 04 7F |"
                  "001DC1FFFE123456 0001 | 02 02 00 00");
    h[2] = static_cast<uint8_t>(length >> 8);
    h[3] = static_cast<uint8_t>(length);
    h[4] = domain;
    h[46] = action;
    return h;
}

struct Mng : CoreFixture {
    static constexpr uint16_t ALL_PORTS = 0xFFFF;

    Mng() { block.portDS.portState = PTP_PORT_STATE_SLAVE; }

    // A management request from the master's port 1 with sequenceId
    // 0x1234 and hops 3 and 1; lengthField 0 stands for 2 + the data.
    Bytes Request(uint8_t action, uint16_t id, const Bytes& data = {}, uint16_t lengthField = 0,
                  uint64_t targetClock = ~0ull, uint16_t targetPort = ALL_PORTS, uint16_t tlvType = PTP_TLV_MANAGEMENT) const
    {
        // 48 octets of header and management fields, then six for the TLV's type, length and
        // managementId, so the data starts at 54. A SET with two octets of data is 56 long and
        // gets lengthField 4.
        Bytes m = Incoming(PTP_MSG_MANAGEMENT, 0x1234, 54 + data.size());
        m[32] = 4;
        m[33] = 0x7F;
        // By default all ones for the clock and 0xFFFF for the port address every clock and every
        // port, so a request reaches this one unless a test names another target.
        ptp_conv_clockid_to_array(&m[34], targetClock);
        ptp_conv_uint_to_array(&m[42], targetPort, 2);
        m[44] = 3;
        m[45] = 1;
        m[46] = action;
        ptp_conv_uint_to_array(&m[48], tlvType, 2);
        ptp_conv_uint_to_array(&m[50], lengthField ? lengthField : 2 + data.size(), 2);
        ptp_conv_uint_to_array(&m[52], id, 2);
        std::copy(data.begin(), data.end(), m.begin() + 54);
        return m;
    }

    // The handler alone, as the dispatch would call it, whatever the port
    // state.
    static void Handle(const Bytes& msg, uint32_t eth = 0)
    {
        ptp_header_t header{};
        // A failed ASSERT leaves only this function, so the test that called it runs on.
        ASSERT_EQ(ptp_message_check_and_get_header(&header, msg.data(), static_cast<uint32_t>(msg.size())), 1);
        ptp_rcv_context_t context{};
        context.header = &header;
        context.body = msg.data() + PTP_HEADER_LENGTH;
        // Counted from the header's messageLength and not from the vector's size, so octets behind
        // the message stay outside the body.
        context.body_length = header.messageLength - PTP_HEADER_LENGTH;
        context.sender.ip = SENDER_IP;
        memcpy(context.sender.mac, SENDER_MAC, 6);
        context.eth_num = eth;
        ptp_mng_rcv_Management(&context);
    }

    static Bytes Ask(const Bytes& request, uint32_t eth = 0)
    {
        Deliver(request, eth);
        return TakeMessage();
    }

    static Bytes ErrorReply(uint8_t action, uint16_t errorId, uint16_t id)
    {
        // An error status TLV: type 2, length 8, then the error, the managementId it concerns and
        // four reserved octets. With the 48 of the head that makes the 60 passed below.
        Bytes tlv = Hex("0002 0008 0000 0000 00000000");
        tlv[4] = static_cast<uint8_t>(errorId >> 8);
        tlv[5] = static_cast<uint8_t>(errorId);
        tlv[6] = static_cast<uint8_t>(id >> 8);
        tlv[7] = static_cast<uint8_t>(id);
        return Cat(ReplyHead(60, action), tlv);
    }
};

TEST_F(Mng, GetDefaultDataSetAnswersTheSenderWithTheDefaults)
{
    Bytes frame;
    uint32_t eth = 9;
    Deliver(Request(PTP_MNG_GET, 0x2000));
    const Bytes reply = TakeMessage(&frame, &eth);
    // lengthField 0x16 is 22: the managementId and 20 octets of data. 48 + 6 + 20 gives the 74.
    const Bytes expected = Cat(ReplyHead(74, PTP_MNG_RESPONSE),
                               Hex("0001 0016 2000 | 03 00 0001 FF FF FE FFFF FF 02005EFFFE102030 7F 00"));
    EXPECT_EQ(reply, expected);
    // Ethernet (14), IPv4 (20) and UDP (8) headers precede the message. Octet 30 therefore starts
    // the IPv4 destination and octet 36 the UDP destination port.
    ASSERT_EQ(frame.size(), 42u + 74u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), Bytes(SENDER_MAC, SENDER_MAC + 6));
    EXPECT_EQ(ptp_conv_uint_from_array(&frame[30], 4), SENDER_IP);
    EXPECT_EQ(ptp_conv_uint_from_array(&frame[36], 2), 320u) << "a general message";
    EXPECT_EQ(eth, 0u);
}

TEST_F(Mng, GetPortDataSetReportsTheIeeePortState)
{
    block.portDS.logAnnounceInterval = -2;
    Deliver(Request(PTP_MNG_GET, 0x2004));
    EXPECT_EQ(TakeMessage(), Cat(ReplyHead(80, PTP_MNG_RESPONSE),
                                 Hex("0001 001C 2004 | 02005EFFFE102030 0001 | 09 FD 0000000000000000 FE 03 FD 01 00 02")));
    // Pairs of the library's constant and the number expected on the wire. The state follows the
    // ten octets of port identity in the data, hence 54 + 10 = 64 as its place in the reply.
    const std::pair<uint8_t, uint8_t> states[] = {{PTP_PORT_STATE_INITIALIZING, 0}, {PTP_PORT_STATE_FAULTY, 2},
                                                  {PTP_PORT_STATE_LISTENING, 4},    {PTP_PORT_STATE_MASTER, 6},
                                                  {PTP_PORT_STATE_UNCALIBRATED, 8}};
    for (const auto& s : states) {
        block.portDS.portState = s.first;
        Handle(Request(PTP_MNG_GET, 0x2004));
        const Bytes reply = TakeMessage();
        ASSERT_EQ(reply.size(), 80u);
        EXPECT_EQ(reply[64], s.second) << int(s.first);
    }
}

TEST_F(Mng, ClockDescriptionNamesTheReceivingInterfaceAndTheProfile)
{
    ASSERT_EQ(ptp_set_productDescription("abcd", 4), 0);
    ASSERT_EQ(ptp_set_revisionData("1.0", 3), 0);
    // Texts that are too long are refused with -5 and leave the earlier ones in place: the reply
    // below still carries abcd and 1.0.
    EXPECT_EQ(ptp_set_productDescription(std::string(65, 'x').c_str(), 65), -5);
    EXPECT_EQ(ptp_set_revisionData(std::string(33, 'x').c_str(), 33), -5);
    EXPECT_EQ(ptp_mng_get_manufacturerIdentity(), 0x02005Eu);
    // The two addresses are those of interface 1, 02005E102031 and 192.168.11.21. Each text has
    // its length in front, and the user description is empty, hence the lone 00 before the
    // profile. With its pad the data is 50 octets, and 2 + 50 is the 0x34 of the lengthField.
    const Bytes data = Hex("8000 | 0A 49454545203830322E33 | 0006 02005E102031 | 0001 0004 C0A80B15 | 02005E 00 |"
                           "04 61626364 | 03 312E30 | 00 | 6897E8000100 | 00"); // padded to an even length
    uint32_t eth = 0;
    Deliver(Request(PTP_MNG_GET, 0x0001), 1);
    EXPECT_EQ(TakeMessage(nullptr, &eth),
              Cat(ReplyHead(static_cast<uint16_t>(54 + data.size()), PTP_MNG_RESPONSE),
                  Cat(Hex("0001 0034 0001"), data)));
    EXPECT_EQ(eth, 1u) << "the interface the request came in on";
}

TEST_F(Mng, UnknownIdsAndUnsupportedCommandsGetNotSupported)
{
    // Error 6 is NOT_SUPPORTED. A GET or SET is refused in a RESPONSE, a COMMAND in an
    // ACKNOWLEDGE, so the action of the error reply follows the request.
    EXPECT_EQ(Ask(Request(PTP_MNG_GET, 0x2014)), ErrorReply(PTP_MNG_RESPONSE, 6, 0x2014));
    EXPECT_EQ(Ask(Request(PTP_MNG_SET, 0x2005, Hex("80 00"))), ErrorReply(PTP_MNG_RESPONSE, 6, 0x2005))
        << "PRIORITY1 is read-only";
    EXPECT_EQ(Ask(Request(PTP_MNG_COMMAND, 0x0005)), ErrorReply(PTP_MNG_ACKNOWLEDGE, 6, 0x0005));
}

TEST_F(Mng, ASupportedCommandIsAcknowledgedAndPassedOn)
{
    // Static because the callback is a plain function pointer, so the lambda can't capture a local
    // list.
    static std::vector<int32_t> kinds;
    kinds.clear();
    ptp_callback_set_fnc([](int32_t kind, int32_t v1, int32_t v2) { kinds.push_back(kind * 100 + v1 + v2); });
    ptp_mng_cmd_support_t support{};
    support.initialize = 1;
    ptp_mng_set_cmd_support_table(&support);

    const Bytes ack = Cat(ReplyHead(54, PTP_MNG_ACKNOWLEDGE), Hex("0001 0002 0005"));
    EXPECT_EQ(Ask(Request(PTP_MNG_COMMAND, 0x0005)), ack);
    EXPECT_EQ(Ask(Request(PTP_MNG_COMMAND, 0x200E)), ErrorReply(PTP_MNG_ACKNOWLEDGE, 6, 0x200E));
    EXPECT_EQ(Ask(Request(PTP_MNG_COMMAND, 0x0000)), Cat(ReplyHead(54, PTP_MNG_ACKNOWLEDGE), Hex("0001 0002 0000")));
    ptp_callback_execute_queue();
    // Exactly one entry: neither the refused 0x200E nor the acknowledged managementId 0 reached
    // the callback. 2500 is what kind 25 gives with two values that add up to 0.
    EXPECT_EQ(kinds, std::vector<int32_t>{2500});
}

TEST_F(Mng, SetDomainMovesTheClockToTheNewDomain)
{
    // The header of the reply already carries domain 5, so the new domain is in force by the time
    // the answer is built.
    EXPECT_EQ(Ask(Request(PTP_MNG_SET, 0x2007, Hex("05 00"))),
              Cat(ReplyHead(56, PTP_MNG_RESPONSE, 5), Hex("0001 0004 2007 05 00")));
    EXPECT_EQ(block.defaultDS.domainNumber, 5);
    EXPECT_EQ(block.portDS.portState, PTP_PORT_STATE_SLAVE);
    ptp_header_t h{};
    Bytes sync = Incoming(PTP_MSG_SYNC, 1, 44);
    // Octet 4 is the domainNumber. The same Sync is passed over with the old domain and accepted
    // with the new one, which checks both sides of the change.
    sync[4] = 127;
    EXPECT_EQ(ptp_message_check_and_get_header(&h, sync.data(), 44), 0);
    sync[4] = 5;
    EXPECT_EQ(ptp_message_check_and_get_header(&h, sync.data(), 44), 1);
}

TEST_F(Mng, SetUserDescriptionTakesATextThatFitsItsTlv)
{
    // The data starts with the text's length. 0x81 with 129 characters is complete, so only the
    // limit can refuse it, while 0x07 with six characters claims a text that runs past the data.
    struct Case {
        const char* name;
        Bytes data;
        uint16_t error; // 0: stored
    } cases[] = {
        {"six characters", Cat(Hex("06"), Hex("756E69742041 00")), 0},
        {"128 characters", Cat(Hex("80"), Cat(Bytes(128, 'd'), Hex("00"))), 0},
        {"129 characters", Cat(Hex("81"), Bytes(129, 'd')), PTP_MNG_ERR_WRONG_LENGTH},
        {"text longer than the data", Cat(Hex("07"), Hex("756E69742041")), PTP_MNG_ERR_WRONG_LENGTH},
        {"no data", {}, PTP_MNG_ERR_WRONG_LENGTH},
    };
    for (const Case& c : cases) {
        const uint8_t before = block.mng.userDescription_length;
        const Bytes reply = Ask(Request(PTP_MNG_SET, 0x0002, c.data));
        if (c.error) {
            EXPECT_EQ(reply, ErrorReply(PTP_MNG_RESPONSE, c.error, 0x0002)) << c.name;
            EXPECT_EQ(block.mng.userDescription_length, before) << c.name;
            continue;
        }
        const uint8_t length = c.data[0];
        EXPECT_EQ(block.mng.userDescription_length, length) << c.name;
        EXPECT_EQ(std::string(block.mng.userDescription, length),
                  std::string(c.data.begin() + 1, c.data.begin() + 1 + length))
            << c.name;
        // Answered like a GET: the text padded to an even length.
        const Bytes get = Ask(Request(PTP_MNG_GET, 0x0002));
        ASSERT_EQ(reply.size(), get.size()) << c.name;
        EXPECT_EQ(reply, get) << c.name;
        // The length octet, the text and one pad octet: 54 + 6 + 2 = 62 for the short text. The
        // sum holds for even lengths, which both stored texts have; an odd one would need no pad.
        EXPECT_EQ(reply.size(), 54u + length + 2u) << c.name;
    }
}

TEST_F(Mng, IntervalSetsTakeOnlyTheRangesTheLibraryAccepts)
{
    // Both ranges are tried just inside and just outside each edge: 0x2009 takes -3 to 1, 0x200A
    // takes 2 to 10. The values are the octets sent, so negative ones stand in two's complement.
    struct Case {
        uint16_t id;
        uint8_t value;
        bool stored;
    } cases[] = {
        {0x2009, 0xFC, false}, // -4
        {0x2009, 0xFD, true},  // -3
        {0x2009, 0x01, true},
        {0x2009, 0x02, false},
        {0x2009, 0x64, false}, // 100
        {0x200A, 0x01, false},
        {0x200A, 0x02, true},
        {0x200A, 0x0A, true},
        {0x200A, 0x0B, false},
        {0x200A, 0x00, false},
    };
    // Copied before the first SET and compared after the last, so a timer changed by one of the
    // cases shows up.
    const ptp_cycle_state_t timers = block.cycle;
    for (const Case& c : cases) {
        const int8_t announce = block.portDS.logAnnounceInterval;
        const uint8_t timeout = block.portDS.announceReceiptTimeout;
        const Bytes reply = Ask(Request(PTP_MNG_SET, c.id, Bytes{c.value, 0}));
        if (!c.stored) {
            EXPECT_EQ(reply, ErrorReply(PTP_MNG_RESPONSE, PTP_MNG_ERR_WRONG_VALUE, c.id)) << c.id << " " << int(c.value);
            EXPECT_EQ(block.portDS.logAnnounceInterval, announce);
            EXPECT_EQ(block.portDS.announceReceiptTimeout, timeout);
            continue;
        }
        Bytes tlv = Hex("0001 0004 0000 00 00");
        tlv[4] = static_cast<uint8_t>(c.id >> 8);
        tlv[5] = static_cast<uint8_t>(c.id);
        tlv[6] = c.value;
        EXPECT_EQ(reply, Cat(ReplyHead(56, PTP_MNG_RESPONSE), tlv)) << c.id << " " << int(c.value);
        // The announce interval is signed. Without the cast a stored -3 would be compared with 253
        // and fail.
        EXPECT_EQ(c.id == 0x2009 ? static_cast<uint8_t>(block.portDS.logAnnounceInterval)
                                 : block.portDS.announceReceiptTimeout,
                  c.value);
    }
    EXPECT_EQ(memcmp(&timers, &block.cycle, sizeof timers), 0) << "no timer is reprogrammed";
}

TEST_F(Mng, ALengthFieldBeyondTheMessageIsWrongLength)
{
    // 8 octets of data claimed, none sent.
    EXPECT_EQ(Ask(Request(PTP_MNG_GET, 0x2000, {}, 10)), ErrorReply(PTP_MNG_RESPONSE, 3, 0x2000));
    // lengthField 4 promises two octets of data, yet the message ends at 54.
    Bytes request = Request(PTP_MNG_SET, 0x2007, {}, 4);
    EXPECT_EQ(Ask(request), ErrorReply(PTP_MNG_RESPONSE, 3, 0x2007));
    // The value lies past the messageLength, inside what was received.
    request.push_back(9);
    request.push_back(0);
    // messageLength still says 54. A handler that went by the received size would take 9 as the
    // new domain; the next check shows that 127 stands.
    EXPECT_EQ(Ask(request), ErrorReply(PTP_MNG_RESPONSE, 3, 0x2007));
    EXPECT_EQ(block.defaultDS.domainNumber, 127);
    EXPECT_EQ(Ask(Request(PTP_MNG_COMMAND, 0x0005, {}, 3)), ErrorReply(PTP_MNG_ACKNOWLEDGE, 3, 0x0005));
}

TEST_F(Mng, RequestsNotForThisPortOrNotRequestsAreIgnored)
{
    Mng& f = *this;
    struct Case {
        const char* name;
        Bytes request;
    } ignored[] = {
        {"port 2", f.Request(PTP_MNG_GET, 0x2000, {}, 0, ~0ull, 2)},
        {"another clock", f.Request(PTP_MNG_GET, 0x2000, {}, 0, MASTER_ID, ALL_PORTS)},
        {"a RESPONSE", f.Request(PTP_MNG_RESPONSE, 0x2000)},
        {"an ACKNOWLEDGE", f.Request(PTP_MNG_ACKNOWLEDGE, 0x2000)},
        {"actionField 5", f.Request(5, 0x2000)},
        {"an error status TLV", f.Request(PTP_MNG_GET, 0x2000, {}, 0, ~0ull, ALL_PORTS, PTP_TLV_MANAGEMENT_ERROR_STATUS)},
    };
    for (const Case& c : ignored)
        EXPECT_TRUE(Ask(c.request).empty()) << c.name;

    Bytes bare = f.Request(PTP_MNG_GET, 0x2000);
    // 48 octets end just before the TLV. messageLength is cut to match, so the missing TLV is the
    // only thing out of order.
    bare.resize(48);
    bare[3] = 48;
    EXPECT_TRUE(Ask(bare).empty()) << "no TLV";

    ptp_mng_enable(0);
    EXPECT_TRUE(Ask(f.Request(PTP_MNG_GET, 0x2000)).empty()) << "management off";
    ptp_mng_enable(1);
    // Names this clock and port 1 exactly instead of by wildcard. The answer also shows that the
    // silence before came from the requests and the switch, not from a handler that had stopped
    // answering.
    EXPECT_EQ(Ask(f.Request(PTP_MNG_GET, 0x2007, {}, 0, OWN_ID, 1)).size(), 56u) << "this very port";
}

TEST_F(Mng, ExtensionRowsTakeTheirTlvTypesAndIds)
{
    static std::vector<uint32_t> calls;
    calls.clear();
    static const ptp_mng_tlv_row_t tlvRows[] = {
        {PTP_TLV_ORGANIZATION_EXTENSION, [](uint8_t action, const uint8_t* tlv, uint32_t length) {
             // Packs a call into one number: the action, the low octet of the TLV type and the
             // length. Below, 3, 3 and 52 are expected, 52 being the four octets of type and
             // lengthField plus the 48 that the lengthField claims.
             calls.push_back(action << 24 | tlv[1] << 16 | length);
         }}};
    // 0xC001 has a row but no function, and is answered like an unknown id.
    static const ptp_mng_row_t getRows[] = {{0xC000, [](const ptp_mng_request_t* r) { calls.push_back(r->managementId); }},
                                            {0xC001, nullptr}};
    ptp_mng_set_handler_extension_table(getRows, 2, nullptr, 0, nullptr, 0, tlvRows, 1);

    Deliver(Request(PTP_MNG_COMMAND, 0x0000, Bytes(46, 0), 48, ~0ull, ALL_PORTS, PTP_TLV_ORGANIZATION_EXTENSION));
    Deliver(Request(PTP_MNG_GET, 0xC000));
    EXPECT_EQ(calls, (std::vector<uint32_t>{3u << 24 | 3u << 16 | 52u, 0xC000}));
    EXPECT_TRUE(TakeMessage().empty()) << "the extension answers for itself";
    EXPECT_EQ(Ask(Request(PTP_MNG_GET, 0xC001)), ErrorReply(PTP_MNG_RESPONSE, 6, 0xC001));
    // Takes the rows out again, so that the library holds no extension once the test is over.
    ptp_mng_set_handler_extension_table(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

} // namespace
