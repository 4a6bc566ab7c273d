// What the builders and management put in the send ring, decoded by a real
// decoder: the frames go into a pcap file that tshark reads with IPv4
// checksum checking on.

#include "CoreFixture.h"
#include "Pcap.h"
#include "RealPeer.h"
#include "TempRoot.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_mng.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using PtpTest::CoreFixture;
using PtpTest::PtpBoard;

// Builds eight PTP messages, sends them through the stack's send path and checks that tshark reads
// back the expected fields. The fixture takes each queued frame out of the send ring straight
// after its send and appends it to an in-memory capture. The test then writes the capture to a
// file, runs tshark on it and searches each packet's text for expected lines. Packets are matched
// to expectations by position, so the order of the sends and the order of the packets table must
// stay the same.
struct WireDecode : CoreFixture {
    TestSupport::PcapFile pcap;
    int frames = 0;

    // A failed ASSERT here leaves just this helper, not the test. The frame then goes uncounted,
    // and the check of frames in the test body stops the run before a shifted capture is decoded.
    void TakeInto()
    {
        std::vector<uint8_t> frame = TakeFrame();
        ASSERT_FALSE(frame.empty());
        pcap.Append(std::string(frame.begin(), frame.end()));
        ++frames;
    }

    // An event message with the transmit time stamp the MAC unit captures.
    void SendEvent(const uint8_t* msg, uint8_t type, const ptp_net_address_t* dest = nullptr)
    {
        const uint16_t sequenceId = ptp_message_get_sequenceId(msg);
        // Pushed before the send, because the send call itself hands back the captured stamp. The
        // record carries the type and sequenceId of this very message.
        board.mac.Push(PtpBoard::Fifo::Tx, PtpBoard::Record(type, sequenceId, 1700000000, 125));
        ptp_int128_t tod{};
        uint16_t captured = 0;
        ASSERT_EQ(ptp_net_snd_event_message(msg, 44, &tod, dest, 0, &captured), 0);
        TakeInto();
    }

    void SendGeneral(const uint8_t* msg, uint32_t length, const ptp_net_address_t* dest = nullptr)
    {
        ASSERT_EQ(ptp_net_snd_general_message(msg, length, dest, 0), 0);
        TakeInto();
    }

    // A management request of the master's port 1, sequenceId 0x0777.
    std::vector<uint8_t> Request(uint8_t action, uint16_t id) const
    {
        // 54 octets: 34 of header, 10 of target port identity, 4 for hops, action and a reserved
        // octet, and 6 for a TLV without data.
        std::vector<uint8_t> m = Incoming(PTP_MSG_MANAGEMENT, 0x0777, 54);
        m[32] = 4;
        m[33] = 0x7F;
        // All ones in the target port identity address every clock and every port.
        memset(&m[34], 0xFF, 10);
        m[44] = 1;
        m[45] = 1;
        m[46] = action;
        ptp_conv_uint_to_array(&m[48], PTP_TLV_MANAGEMENT, 2);
        // The TLV length counts the managementId alone, 2 octets. The DEFAULT_DATA_SET response
        // adds 20 octets of data, hence its lengthField of 22 and messageLength of 74.
        ptp_conv_uint_to_array(&m[50], 2, 2);
        ptp_conv_uint_to_array(&m[52], id, 2);
        return m;
    }
};

// The text of packet n (from 1) of tshark's -V output.
std::string Packet(const std::string& out, int n)
{
    // The colon keeps a search for frame 1 from stopping at frame 10.
    const std::string start = "Frame " + std::to_string(n) + ":";
    const std::string next = "Frame " + std::to_string(n + 1) + ":";
    const size_t from = out.find(start);
    // An empty text makes every later search in it fail, so a missing packet shows up as failed
    // expectations.
    if (from == std::string::npos)
        return {};
    const size_t to = out.find(next, from);
    // The last packet has no successor and runs to the end of the output.
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST_F(WireDecode, TsharkDecodesEveryMessageAsPtpOverUdp)
{
    block.portDS.portState = PTP_PORT_STATE_SLAVE;
    block.defaultDS.domainNumber = 0;
    const ptp_Timestamp_t precise = {1700000000, 125};
    // With FF FE put between its halves, this MAC gives the clock identity 0x001dc1fffe123456 that
    // the decoded replies must name.
    const ptp_net_address_t master = {SENDER_IP, {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56}};
    uint8_t msg[PTP_MESSAGE_MAX_LENGTH];

    ptp_message_create_Sync(msg, nullptr);
    // Read now because msg is reused for the next message; the Follow_Up must carry the same
    // sequenceId as its Sync.
    const uint16_t syncSequence = ptp_message_get_sequenceId(msg);
    SendEvent(msg, PTP_MSG_SYNC);
    ptp_message_create_Follow_Up(msg, &precise);
    SendGeneral(msg, PTP_FOLLOW_UP_LENGTH);
    ptp_message_create_Delay_Req(msg, nullptr, 1);
    SendEvent(msg, PTP_MSG_DELAY_REQ, &master);
    ptp_header_t request{};
    // 0x0321 is the 801 expected in the Delay_Resp, which must repeat the request's sequenceId and
    // port identity.
    request.sequenceId = 0x0321;
    request.sourcePortIdentity = {MASTER_ID, 1};
    ptp_message_create_Delay_Resp(msg, &request, &precise);
    SendGeneral(msg, PTP_DELAY_RESP_LENGTH);
    ptp_message_create_Announce(msg, nullptr);
    SendGeneral(msg, PTP_ANNOUNCE_LENGTH);
    Deliver(Request(PTP_MNG_GET, 0x2000)); // response
    TakeInto();
    Deliver(Request(PTP_MNG_COMMAND, 0x0000)); // acknowledge
    TakeInto();
    // 0x2014 is 8212, an id answered with a NOT_SUPPORTED error TLV instead of data.
    Deliver(Request(PTP_MNG_GET, 0x2014)); // error status
    TakeInto();
    ASSERT_EQ(frames, 8);

    // Skipping this late keeps the building and sending above tested on hosts without tshark.
    if (!TestSupport::HasPeer("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    TestSupport::TempRoot root;
    const std::string file = root.Host("/ptp.pcap");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // tshark opens it.
    std::ofstream(file, std::ios::binary) << pcap.Data();
    std::string out;
    // -n keeps ports and addresses numeric, as the expected lines spell them. The checksum option
    // is needed for the "Good" status looked for below.
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-n", "-r", file, "-V", "-o", "ip.check_checksum:TRUE"}, out, true), 0)
        << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Severity level: Error]"), std::string::npos) << out;

    const std::string seq = std::to_string(syncSequence);
    struct Expect {
        const char* name;
        std::vector<std::string> lines;
    } packets[] = {
        {"Sync",
         {"Destination Port: 319", "messageType: Sync Message (0x0)", "messageLength: 44",
          "domainNumber: 0", ".... ..1. .... .... = PTP_TWO_STEP: True", "ClockIdentity: 0x02005efffe102030",
          "SourcePortID: 1", "sequenceId: " + seq, "controlField: Sync Message (0)", "logMessagePeriod: -3"}},
        {"Follow_Up",
         {"Destination Port: 320", "messageType: Follow_Up Message (0x8)", "sequenceId: " + seq,
          "controlField: Follow_Up Message (2)", "preciseOriginTimestamp (seconds): 1700000000",
          "preciseOriginTimestamp (nanoseconds): 125"}},
        {"Delay_Req",
         {"Destination Port: 319", "Destination Address: 192.168.10.1", "messageType: Delay_Req Message (0x1)",
          ".... .1.. .... .... = PTP_UNICAST: True", "controlField: Delay_Req Message (1)", "logMessagePeriod: 127"}},
        {"Delay_Resp",
         {"messageType: Delay_Resp Message (0x9)", "messageLength: 54", "sequenceId: 801",
          "controlField: Delay_Resp Message (3)", "receiveTimestamp (seconds): 1700000000",
          "requestingSourcePortIdentity: 0x001dc1fffe123456", "requestingSourcePortId: 1"}},
        {"Announce",
         {"messageType: Announce Message (0xb)", "messageLength: 64", "controlField: Other Message (5)",
          "logMessagePeriod: -2", "priority1: 255", "grandmasterClockClass: 255", "priority2: 255",
          "grandmasterClockIdentity: 0x02005efffe102030", "localStepsRemoved: 0",
          "TimeSource: INTERNAL_OSCILLATOR (0xa0)"}},
        {"response",
         {"Destination Port: 320", "messageType: Management Message (0xd)", "messageLength: 74", "sequenceId: 1911",
          "controlField: Management Message (4)", "targetPortIdentity: 0x001dc1fffe123456", "targetPortId: 1",
          "action: RESPONSE (2)", "tlvType: Management (1)", "lengthField: 22",
          "managementId: DEFAULT_DATA_SET (8192)", "Slave only: True", "priority1: 255", "domain number: 0"}},
        {"acknowledge",
         {"messageLength: 54", "action: ACKNOWLEDGE (4)", "managementId: NULL_MANAGEMENT (0)"}},
        {"error status",
         {"messageLength: 60", "action: RESPONSE (2)", "tlvType: Management error status (2)",
          "managementErrorId: NOT_SUPPORTED (6)", "managementId: UNICAST_NEGOTIATION_ENABLE (8212)"}},
    };
    int n = 1;
    for (const Expect& p : packets) {
        // tshark numbers frames from 1, so the first table entry pairs with frame 1.
        const std::string text = Packet(out, n++);
        EXPECT_NE(text.find("Precision Time Protocol (IEEE1588)"), std::string::npos) << p.name << "\n" << text;
        EXPECT_NE(text.find("Header checksum status: Good"), std::string::npos) << p.name << "\n" << text;
        EXPECT_NE(text.find("versionPTP: 2"), std::string::npos) << p.name;
        for (const std::string& line : p.lines)
            EXPECT_NE(text.find(line), std::string::npos) << p.name << ": " << line << "\n" << text;
    }
}

} // namespace
