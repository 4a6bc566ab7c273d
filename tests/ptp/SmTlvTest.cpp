// The ST 2059-2 synchronization metadata TLV on the wire: a slave takes it
// over from its master's Management message through the management
// module's extension table, checked in order; as master the unit sends it
// in a 100-octet Management message that tshark decodes.

#include "CoreFixture.h"
#include "Pcap.h"
#include "RealPeer.h"
#include "virivi/src/core/profile/ptp_st2059.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks both directions of the SM TLV against one fixed set of values. For the slave side,
// Message() lays an SmFields out octet by octet, Deliver() feeds it to the stack, and the tests
// read the result from the profile and from the log lines that Notices() picks out. For the master
// side, the profile is filled by hand, one send cycle runs, and the message taken back is compared
// octet by octet and then by tshark. The port state and smEnable gate both directions, so each
// test sets them before it delivers or sends.
struct SmFields {
    uint8_t actionField = 3;
    uint16_t lengthField = 48;
    uint32_t organizationId = 0x6897E8;
    uint32_t subType = 0x000001;
    uint32_t numerator = 30000, denominator = 1001;
    uint8_t lockingStatus = 2, flags = 1;
    int32_t localOffset = -3600, jumpSeconds = 3600;
    uint64_t nextJump = 0x123456789ABCull, nextJam = 1234567, previousJam = 0x800000000001ull;
    int32_t previousJamOffset = -7200;
    uint8_t daylightSaving = 1, leapSecondJump = 2;
};

// The port starts as a slave because only that state takes the TLV over. The log is cleared last,
// so Notices() sees nothing from the set-up.
struct SmTlv : PtpTest::CoreFixture {
    ptp_profile_state_t& profile = block.profile;

    SmTlv()
    {
        ptp_set_log_level(PTP_LOG_LEVEL_DEBUG);
        block.portDS.portState = PTP_PORT_STATE_SLAVE;
        log.Clear();
    }

    // A master's Management message to all clocks carrying the SM TLV,
    // cut to length octets.
    std::vector<uint8_t> Message(const SmFields& f = SmFields{}, size_t length = 100) const
    {
        std::vector<uint8_t> m = Incoming(PTP_MSG_MANAGEMENT, 7, 100);
        // Ten octets of 0xFF after the 34-octet header are the target port identity that addresses
        // all clocks and all ports.
        memset(m.data() + 34, 0xFF, 10);
        m[44] = 32;
        m[45] = 32;
        m[46] = f.actionField;
        // The TLV starts at octet 48 and fills 52 octets, up to 100. Its lengthField leaves out
        // the type and length fields themselves, hence 52 - 4 = 48.
        uint8_t* t = m.data() + 48;
        ptp_conv_uint_to_array(t, PTP_TLV_ORGANIZATION_EXTENSION, 2);
        ptp_conv_uint_to_array(t + 2, f.lengthField, 2);
        ptp_conv_uint_to_array(t + 4, f.organizationId, 3);
        ptp_conv_uint_to_array(t + 7, f.subType, 3);
        ptp_conv_uint_to_array(t + 10, f.numerator, 4);
        ptp_conv_uint_to_array(t + 14, f.denominator, 4);
        t[18] = f.lockingStatus;
        t[19] = f.flags;
        // The cast keeps the two's-complement pattern of a negative offset: -3600 goes out as FF
        // FF F1 F0.
        ptp_conv_uint_to_array(t + 20, uint32_t(f.localOffset), 4);
        ptp_conv_uint_to_array(t + 24, uint32_t(f.jumpSeconds), 4);
        // The three times are 48 bits wide. The default nextJump has a different value in each of
        // its six octets, so a swapped one shows, and previousJam has the top bit set, so a sign
        // extension would show.
        ptp_conv_uint_to_array(t + 28, f.nextJump, 6);
        ptp_conv_uint_to_array(t + 34, f.nextJam, 6);
        ptp_conv_uint_to_array(t + 40, f.previousJam, 6);
        ptp_conv_uint_to_array(t + 46, uint32_t(f.previousJamOffset), 4);
        t[50] = f.daylightSaving;
        t[51] = f.leapSecondJump;
        // The header's messageLength is rewritten after the cut so that it agrees with the octets
        // delivered. The TLV's own lengthField stays as the caller gave it, which lets a test make
        // the two disagree.
        m.resize(length);
        ptp_conv_uint_to_array(m.data() + 2, length, 2);
        return m;
    }

    std::vector<std::string> Notices() const
    {
        std::vector<std::string> found;
        // The log spells the name in two ways, with a space in the refusals and with an underscore
        // in the debug lines, so both are matched.
        for (const std::string& line : log.Taken())
            if (line.find("SM TLV") != std::string::npos || line.find("SM_TLV") != std::string::npos)
                found.push_back(line);
        return found;
    }
};

TEST_F(SmTlv, SlaveTakesOverTheMastersMetadata)
{
    Deliver(Message());
    EXPECT_TRUE(Notices().empty());
    // 30000/1001 is found in the rate table as code 7; the profile keeps the code, not the
    // fraction.
    EXPECT_EQ(profile.masterRateCode, 7u);
    EXPECT_EQ(profile.masterLockingStatus, 2);
    EXPECT_EQ(profile.timeAddressFlags, 1);
    EXPECT_EQ(profile.currentLocalOffset, -3600);
    EXPECT_EQ(profile.jumpSeconds, 3600);
    EXPECT_EQ(profile.timeOfNextJump, 0x123456789ABCull);
    EXPECT_EQ(profile.timeOfNextJam, 1234567u);
    EXPECT_EQ(profile.timeOfPreviousJam, 0x800000000001ull);
    EXPECT_EQ(profile.previousJamLocalOffset, -7200);
    EXPECT_EQ(profile.daylightSaving, 1);
    EXPECT_EQ(profile.leapSecondJump, 2);
    EXPECT_TRUE(TakeMessage().empty()) << "an SM TLV gets no reply";

    // A rate outside the table keeps the code; the other fields are taken.
    SmFields other;
    // 120/1 has no code. Only the changed lockingStatus can show that the rest of the message was
    // still taken.
    other.numerator = 120;
    other.denominator = 1;
    other.lockingStatus = 3;
    Deliver(Message(other));
    EXPECT_EQ(profile.masterRateCode, 7u);
    EXPECT_EQ(profile.masterLockingStatus, 3);
    // With the denominator still 1 this is 25/1, code 8, so an unknown rate does not block a later
    // known one.
    other.numerator = 25;
    Deliver(Message(other));
    EXPECT_EQ(profile.masterRateCode, 8u);
}

TEST_F(SmTlv, RefusalsComeInOrder)
{
    struct Refusal {
        const char* what;
        SmFields fields;
        size_t length;
        const char* message;
    };
    // Each case also carries every fault the later checks look for.
    SmFields all;
    // The faults are removed one at a time in the order of the checks. The vector holds copies of
    // the fields, so repairing one here leaves the earlier cases faulty.
    all.actionField = 1;
    all.lengthField = 40;
    all.organizationId = 0x6897E9;
    all.subType = 0x000002;
    // Cut to 98 octets, the message leaves 98 - 48 = 50 for the TLV. Its lengthField is wrong as
    // well, but the size on the wire is checked first.
    std::vector<Refusal> cases = {{"short", all, 98, "Incorrect TLV length: 50"},
                                  {"action", all, 100, "unsupported actionField: 1"}};
    all.actionField = 3;
    cases.push_back({"lengthField", all, 100, "Incorrect lengthField: 40"});
    all.lengthField = 48;
    cases.push_back({"organizationId", all, 100, "Incorrect organizationId: 0x68.0x97.0xe9"});
    all.organizationId = 0x6897E8;
    cases.push_back({"subType", all, 100, "Incorrect organizationSubType: 0x0.0x0.0x2"});
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        Deliver(Message(c.fields, c.length));
        // Comparing the whole list, not searching it, proves that exactly one refusal is logged
        // and that checking ends at the first fault.
        EXPECT_EQ(Notices(), std::vector<std::string>{std::string("[VIRIVI](NOTICE)    --> Received SM TLV: ") +
                                                      c.message + "\n"});
        // Code 0 and locking status 1 are the values of a freshly opened profile, so a refused TLV
        // has left no partial update.
        EXPECT_EQ(profile.masterRateCode, 0u);
        EXPECT_EQ(profile.masterLockingStatus, 1);
    }
}

TEST_F(SmTlv, IgnoredOutsideSlaveAndWhenDisabled)
{
    block.portDS.portState = PTP_PORT_STATE_LISTENING;
    Deliver(Message());
    EXPECT_EQ(profile.masterRateCode, 0u);
    EXPECT_EQ(Notices(), std::vector<std::string>{"[VIRIVI](DEBUG)   Management SM_TLV is disabled\n"});
    // Back in the slave state, only smEnable can now keep the metadata out.
    block.portDS.portState = PTP_PORT_STATE_SLAVE;
    profile.smEnable = 0;
    Deliver(Message());
    EXPECT_EQ(profile.masterRateCode, 0u);
}

TEST_F(SmTlv, MasterSendsItAsTsharkDecodesIt)
{
    block.portDS.portState = PTP_PORT_STATE_MASTER;
    profile.masterRateCode = 7;
    profile.masterLockingStatus = 2;
    profile.timeAddressFlags = 1;
    profile.currentLocalOffset = -3600;
    profile.jumpSeconds = 3600;
    profile.timeOfNextJam = 1234567;
    profile.previousJamLocalOffset = -7200;
    // The cycle function is called directly, so no timer is needed. TakeMessage() returns the PTP
    // message and also hands out the whole frame for the capture file.
    ptp_st2059_cycle_send_sm_tlv();
    std::vector<uint8_t> frame;
    const std::vector<uint8_t> msg = TakeMessage(&frame);
    ASSERT_EQ(msg.size(), 100u);
    EXPECT_EQ(msg[0] & 0x0F, PTP_MSG_MANAGEMENT);
    EXPECT_EQ(ptp_conv_uint_from_array(msg.data() + 2, 2), 100u);
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 34, msg.begin() + 44), std::vector<uint8_t>(10, 0xFF));
    EXPECT_EQ(msg[44], 32);
    EXPECT_EQ(msg[45], 32);
    EXPECT_EQ(msg[46], 3);
    std::vector<uint8_t> tlv(52);
    // The expected octets come from the stack's own writer, so this proves where the TLV is placed
    // and that it ends the message. What the octets mean is left to tshark.
    ptp_st2059_write_sm_tlv(tlv.data());
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 48, msg.end()), tlv);
    EXPECT_EQ(Notices(), std::vector<std::string>{"[VIRIVI](DEBUG)   Sent message: Management SM_TLV\n"});

    // The skip stands after the stack's own checks, so these still run on a machine without
    // tshark.
    if (!TestSupport::HasPeer("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    TestSupport::PcapFile pcap;
    pcap.Append(std::string(frame.begin(), frame.end()));
    const std::string file = testing::TempDir() + "/sm_tlv.pcap";
    std::ofstream(file, std::ios::binary) << pcap.Data();
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-n", "-V", "-r", file}, out), 0) << out;
    for (const char* expected :
         {"messageType: Management Message (0xd)", "messageLength: 100", "action: COMMAND (3)",
          "tlvType: Organization extension (3)", "lengthField: 48", "organizationId: 68:97:e8",
          "Numerator: 30000", "Denominator: 1001", "masterLockingStatus: Cold Locking (2)", "Drop frame: In use",
          "currentLocalOffset: -3600", "jumpSeconds: 3600", "timeOfNextJam: 1234567",
          "previousJamLocalOffset: -7200"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

TEST_F(SmTlv, DisabledSendsNothing)
{
    // As a master the port would send, so smEnable alone holds the message back.
    block.portDS.portState = PTP_PORT_STATE_MASTER;
    profile.smEnable = 0;
    ptp_st2059_cycle_send_sm_tlv();
    EXPECT_TRUE(TakeMessage().empty());
    EXPECT_EQ(Notices(), (std::vector<std::string>{"[VIRIVI](DEBUG)   Sent message: Management SM_TLV\n",
                                                   "[VIRIVI](DEBUG)   Management SM_TLV is disabled\n"}));
}

} // namespace
