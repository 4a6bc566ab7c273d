// The HDR relay in process on a manual clock: the metadata of each kind of
// source, what reaches the HDMI transmitter's mailbox and the FPGA's HDR
// send buffer, the published status, forced updates and the retries of a
// transmitter that does not answer.

#include "control/HdrController.h"
#include "simboard/RtcpMailboxModel.h"

#include "OutputFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ControlTest::OutputFixture;
using ControlTest::Values;
using Bytes = std::vector<uint8_t>;

constexpr char HDR_ON = '7';
constexpr char HDR_OFF = '8';
// The LT86121EX frame (from 0xB0): the command at 0xB2, the payload from 0xB4.
constexpr size_t PAYLOAD = 4;

// A Dynamic Range and Mastering InfoFrame with the EOTF given, its checksum right.
LtCommon::HdrMetaData_t InfoFrame(uint8_t eotf, uint8_t seed = 1)
{
    LtCommon::HdrMetaData_t data{};
    data.m_Bytes[0] = 0x87;
    data.m_Bytes[1] = 1;
    data.m_Bytes[2] = 26;
    data.m_Bytes[4] = eotf;
    data.m_Bytes[5] = 0;
    for (unsigned i = 6; i < LtCommon::HDR_METADATA_LENGTH; ++i)
        data.m_Bytes[i] = static_cast<uint8_t>(seed * 7 + i);
    data.m_Bytes[3] = LtCommon::CalculateHdrDataCheckSum(data);
    return data;
}

Bytes ToBytes(const LtCommon::HdrMetaData_t& data)
{
    return Bytes(data.m_Bytes, data.m_Bytes + LtCommon::HDR_METADATA_LENGTH);
}

std::vector<unsigned> Words(const ZQ::CSlice<unsigned int>& packet)
{
    return std::vector<unsigned>(packet.begin(), packet.end());
}

class HdrControllerTest : public OutputFixture {
protected:
    void TearDown() override { controller.reset(); }
    void Build(unsigned unitMode, const Values& values = {})
    {
        MakeUnit(unitMode, values);
        // The chip reports a state change (2: in progress, read every time).
        board->devices.Lt8668sx().Set(0xE0, 0x93, 2);
        controller.reset(new HdrController(server->Server(), schedule, board->receiver, board->lt86121ex, ipmx));
        server->Engine().Flush();
        m_Commands = board->devices.Lt86121ex().Commands().size();
    }
    // The HDR commands the transmitter took since the last call.
    std::vector<Bytes> Commands()
    {
        const auto all = board->devices.Lt86121ex().Commands();
        std::vector<Bytes> found;
        for (size_t i = m_Commands; i < all.size(); ++i)
            if (all[i][2] == HDR_ON || all[i][2] == HDR_OFF)
                found.push_back(all[i]);
        m_Commands = all.size();
        return found;
    }
    static Bytes Payload(const Bytes& frame)
    {
        return Bytes(frame.begin() + PAYLOAD, frame.begin() + PAYLOAD + LtCommon::HDR_METADATA_LENGTH);
    }
    void Event(const std::string& label, const std::string& oldVal, const std::string& newVal)
    {
        controller->HandleEvent(label, TRM::COid(0), oldVal, newVal, TRM::CParam());
    }

    SimBoard::RtcpMailboxModel mailbox{journal};
    std::unique_ptr<HdrController> controller;

private:
    size_t m_Commands = 0;
};

const Values HDMI_CONNECTED = {{"inputselectionPrimary", "1"}, {"inputSelectionActive", "1"},
                               {"inputselectionIpGroup", "1"}, {"hdmiinputConnectionStatus", "1"}};

TEST_F(HdrControllerTest, HdmiSourceMetadataByTransferFunction)
{
    const struct {
        const char* name;
        uint8_t eotf;
        char command;
        const char* status;
    } cases[] = {{"PQ", 2, HDR_ON, "1"}, {"HLG", 3, HDR_OFF, "2"}, {"SDR", 0, HDR_OFF, "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Build(1, HDMI_CONNECTED);
        board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(c.eotf)));
        Run(HdrController::UPDATE_PERIOD_MS);
        const auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0][2], c.command);
        if (c.command == HDR_ON) {
            EXPECT_EQ(Payload(commands[0]), ToBytes(InfoFrame(c.eotf)));
        }
        EXPECT_EQ(Read("hdrStatus.0"), c.status);
        // The receiver's FPGA send buffer stays untouched.
        EXPECT_EQ(mailbox.HdrTxBuffer(), std::vector<unsigned>(SimBoard::RtcpMailboxModel::BUFFER_WORDS, 0));

        // The source gone: no longer HDR, the metadata still in force.
        Set({{"hdmiinputConnectionStatus", "2"}});
        Run(HdrController::UPDATE_PERIOD_MS);
        EXPECT_EQ(Read("hdrStatus.0"), "2");
        EXPECT_TRUE(Commands().empty());
        controller.reset();
    }
}

TEST_F(HdrControllerTest, UsbcAndIpGroupTwoAreNeverHdr)
{
    const Values usbc = {{"inputselectionPrimary", "2"}, {"inputSelectionActive", "1"}, {"inputselectionIpGroup", "1"}};
    const Values group2 = {{"inputselectionPrimary", "3"},
                           {"inputSelectionActive", "1"},
                           {"inputselectionIpGroup", "2"},
                           {"videodecodeStatus", "1"}};
    for (const Values* values : {&usbc, &group2}) {
        Build(1, *values);
        board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(2)));
        mailbox.SetHdrRxPacket(Words(HdrController::BuildPacket(InfoFrame(2))));
        Run(HdrController::UPDATE_PERIOD_MS);
        const auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0][2], HDR_OFF);
        EXPECT_EQ(Read("hdrStatus.0"), "2");
        controller.reset();
    }
}

TEST_F(HdrControllerTest, NetworkSourceOfGroupOneTakesThePacketWithItsChecksumRecomputed)
{
    Build(1, {{"inputselectionPrimary", "3"},
              {"inputSelectionActive", "1"},
              {"inputselectionIpGroup", "1"},
              {"videodecodeStatus", "1"}});
    LtCommon::HdrMetaData_t sent = InfoFrame(2, 5);
    mailbox.SetHdrRxPacket(Words(HdrController::BuildPacket(sent)));
    Run(HdrController::UPDATE_PERIOD_MS);
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][2], HDR_ON);
    EXPECT_EQ(Payload(commands[0]), ToBytes(sent));
    EXPECT_EQ(Read("hdrStatus.0"), "1");

    // New mastering values: a transition too.
    sent = InfoFrame(2, 9);
    mailbox.SetHdrRxPacket(Words(HdrController::BuildPacket(sent)));
    Run(HdrController::UPDATE_PERIOD_MS);
    commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Payload(commands[0]), ToBytes(sent));

    // Unchanged: nothing sent again. The decoder stopped: not present.
    Set({{"videodecodeStatus", "2"}});
    Run(HdrController::UPDATE_PERIOD_MS);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Read("hdrStatus.0"), "2");
}

TEST_F(HdrControllerTest, ATransmitterWritesEveryChangeToTheSendBuffer)
{
    Build(2, HDMI_CONNECTED);
    const LtCommon::HdrMetaData_t pq = InfoFrame(2, 3);
    board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(pq));
    Run(HdrController::UPDATE_PERIOD_MS);
    std::vector<unsigned> expected = Words(HdrController::BuildPacket(pq));
    expected.resize(SimBoard::RtcpMailboxModel::BUFFER_WORDS, 0);
    EXPECT_EQ(mailbox.HdrTxBuffer(), expected);
    EXPECT_EQ(expected[0], 8u);
    EXPECT_EQ(Read("hdrStatus.0"), "1");

    // No HDR any more: 8 and eight zero words.
    board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(3)));
    Run(HdrController::UPDATE_PERIOD_MS);
    expected.assign(SimBoard::RtcpMailboxModel::BUFFER_WORDS, 0);
    expected[0] = 8;
    EXPECT_EQ(mailbox.HdrTxBuffer(), expected);
    EXPECT_EQ(Read("hdrStatus.0"), "2");
}

TEST_F(HdrControllerTest, ReconnectionForcesAResendAndTheOtherNotificationsDoNot)
{
    Build(1, HDMI_CONNECTED);
    board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(2)));
    Run(HdrController::UPDATE_PERIOD_MS);
    ASSERT_EQ(Commands().size(), 1u);
    // The chip reports no change from now on: the stored metadata is used.
    board->devices.Lt8668sx().Set(0xE0, 0x93, 0);

    // 1 -> 2: nothing until the next period, which finds nothing changed.
    Event("hdmiinputConnectionStatus", "1", "2");
    EXPECT_EQ(schedule.RunDue(), 0u);
    Run(HdrController::UPDATE_PERIOD_MS);
    EXPECT_TRUE(Commands().empty());

    // 2 -> 1: an update at once, forced: the chip read and the metadata sent again.
    board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(2, 4)));
    Event("hdmiinputConnectionStatus", "2", "1");
    Run();
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Payload(commands[0]), ToBytes(InfoFrame(2, 4)));

    // The same primary input again: an update, not forced (the chip's
    // InfoFrame is not read, nothing is sent).
    board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(2, 6)));
    Event("inputselectionPrimary", "1", "1");
    EXPECT_EQ(schedule.RunDue(), 2u); // the update and its status run
    EXPECT_TRUE(Commands().empty());
    // Another IP group forces one, with the HDMI input still the source.
    Event("inputselectionIpGroup", "1", "2");
    Run();
    commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Payload(commands[0]), ToBytes(InfoFrame(2, 6)));
}

TEST_F(HdrControllerTest, FiveFailuresInARowEndTheRetries)
{
    Build(1, HDMI_CONNECTED);
    TestSupport::LogCapture log("qrl.hdrController");
    board->devices.Lt86121ex().StallMailbox(true, false);
    board->devices.Lt8668sx().SetInfoFrame(0x87, ToBytes(InfoFrame(2)));
    clock.Advance(HdrController::UPDATE_PERIOD_MS);
    const uint64_t start = clock.NowMs();
    std::vector<uint64_t> attempts;
    size_t begins = 0;
    // The begin flags the transmitter saw, one handshake per attempt.
    auto attempted = [&] {
        const size_t now = board->devices.Lt86121ex().WrittenValues(0xE0, 0xDE).size();
        const bool tried = now != begins;
        begins = now;
        return tried;
    };
    attempted();
    // The first attempt with the first period's update, then one retry every
    // 500 ms; the fifth (beside the next period's update, which finds
    // nothing changed) is the last.
    for (unsigned step = 0; step <= 6; ++step) {
        schedule.RunDue();
        if (attempted())
            attempts.push_back(clock.NowMs() - start);
        clock.Advance(HdrController::RETRY_DELAY_MS);
    }
    EXPECT_EQ(attempts, (std::vector<uint64_t>{0, 500, 1000, 1500, 2000}));
    EXPECT_EQ(log.Count("ConfigLt86121: Failed to configure HDR ON/OFF."), 1u);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(HdrControllerTest, PacketsRoundTripAndAWrongCountIsNoHdr)
{
    std::mt19937 random(37);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (unsigned n = 0; n < 200; ++n) {
        LtCommon::HdrMetaData_t data{};
        for (auto& b : data.m_Bytes)
            b = static_cast<uint8_t>(byte(random));
        // Only the low three bits of the EOTF and descriptor bytes are carried.
        data.m_Bytes[4] &= 7;
        data.m_Bytes[5] &= 7;
        data.m_Bytes[3] = LtCommon::CalculateHdrDataCheckSum(data);
        const ZQ::CSlice<unsigned int> packet = HdrController::BuildPacket(data);
        ASSERT_EQ(packet.Length(), HdrController::PACKET_WORDS);
        EXPECT_EQ(packet[0], 8u);
        LtCommon::HdrMetaData_t back{};
        HdrController::ParsePacket(packet, back);
        ASSERT_EQ(ToBytes(back), ToBytes(data));
    }
    LtCommon::HdrMetaData_t back = InfoFrame(2);
    ZQ::CSlice<unsigned int> packet = HdrController::BuildPacket(InfoFrame(2));
    for (unsigned count : {0u, 7u, 9u, 0x108u}) {
        packet[0] = count;
        HdrController::ParsePacket(packet, back);
        EXPECT_EQ(ToBytes(back), Bytes(LtCommon::HDR_METADATA_LENGTH, 0)) << count;
    }
    // Bits above the count are not looked at; a short packet is no HDR.
    packet[0] = 0x208;
    HdrController::ParsePacket(packet, back);
    EXPECT_TRUE(HdrController::IsHdrInputSource(back));
    HdrController::ParsePacket(ZQ::CSlice<unsigned int>::Copy(packet.Data(), 5), back);
    EXPECT_FALSE(HdrController::IsHdrInputSource(back));
}

} // namespace
