// The HDMI transmitter against its chip model: the command mailbox, hot
// plug and the audio InfoFrame.

#include "hal/Lt86121exControlHal.h"

#include "BridgeBoard.h"
#include "simboard/I2cBus.h"

#include <memory>

namespace {

using Hal_t = Lt86121exControlHal;
using Bytes_t = std::vector<uint8_t>;
// Register page that holds the mailbox and the hot plug status. The chip is expected to be back on
// it after a transfer.
constexpr uint8_t MAILBOX = 0xE0;

// Puts the transmitter HAL on bus 0 in front of a chip model that keeps a journal of register
// accesses and a list of the commands it took. Tests prepare the model's registers, call the HAL,
// and then compare the journal, the commands and the log. A journal entry for a write is page,
// register and value, where the page is the one in force when the write arrived.
class HdmiTransmitter : public BridgeBoard {
protected:
    HdmiTransmitter() : BridgeBoard("qrl.lt86121excontrolhal") {}

    // Fills the hal member, so a test has to call this before it uses hal directly.
    Hal_t& Hal() { return Made(hal, bus0, chip); }
    // Writes and reads of the mailbox frame registers 0xB0 to 0xD1 and of the response.
    size_t FrameWrites() const
    {
        size_t n = 0;
        // The range is 34 registers: a header of 4 at 0xB0 to 0xB3 and room for 30 payload bytes
        // at 0xB4 to 0xD1. Each comparison adds 0 or 1.
        for (const auto& w : Writes(chip))
            n += std::get<0>(w) == MAILBOX && std::get<1>(w) >= 0xB0 && std::get<1>(w) <= 0xD1;
        return n;
    }
    size_t ResponseReads() const
    {
        size_t n = 0;
        for (const auto& r : Reads(chip))
            n += r.first == MAILBOX && r.second >= 0x85 && r.second <= 0xA6;
        return n;
    }

    SimBoard::Lt86121exModel& chip = devices.Lt86121ex();
    std::unique_ptr<Hal_t> hal;
};

// Neighbouring bytes differ, so a shifted or swapped byte shows up in a comparison. Values wrap
// past 0xFF.
Bytes_t Counting(size_t n, uint8_t first)
{
    Bytes_t bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

} // namespace

// Config takes its data as an untyped pointer, and the command decides how it is read: an enum
// value, an HDR record or a byte vector. Each row must therefore pair a command with the matching
// type. The second AVI row fills all 30 payload bytes.
TEST_F(HdmiTransmitter, ConfigWritesOneFrameWithItsPayloadAndReadsTheResponse)
{
    const Hal_t::Lt86121exAudioMode_e mode = Hal_t::LT86121EX_AUDIO_I2S_PCM;
    const Hal_t::Lt86121exAudioSampleRate_e rate = Hal_t::LT86121EX_SAMPLE_RATE_48000;
    const Hal_t::ColorFormatConvert_e convert = Hal_t::COLOR_FORMAT_CONVERT_YUV420_10BIT;
    LtCommon::HdrMetaData_t hdr;
    for (unsigned i = 0; i < 30; ++i)
        hdr.m_Bytes[i] = static_cast<unsigned char>(0x80 + i);
    const std::vector<unsigned char> avi = Counting(18, 0x10), fullAvi = Counting(30, 0xC0);
    const Bytes_t response = Counting(34, 0x61);
    chip.SetResponse(response);

    const struct {
        Hal_t::Lt86121exCommand_e command;
        const void* data;
        Bytes_t payload;
    } cases[] = {
        {Hal_t::LT86121EX_CMD_HDR_OFF, nullptr, {}},
        {Hal_t::LT86121EX_CMD_AUDIO_MODE, &mode, {0x01}},
        {Hal_t::LT86121EX_CMD_AUDIO_SAMPLE_RATE, &rate, {0x2B}},
        {Hal_t::LT86121EX_CMD_COLOR_FORMAT_CONVERT, &convert, {0x03}},
        {Hal_t::LT86121EX_CMD_HDR_ON, &hdr, Bytes_t(hdr.m_Bytes, hdr.m_Bytes + 30)},
        {Hal_t::LT86121EX_CMD_AVI_INFOFRAME, &avi, avi},
        {Hal_t::LT86121EX_CMD_AVI_INFOFRAME, &fullAvi, fullAvi},
    };
    for (const auto& c : cases) {
        const char code = static_cast<char>(c.command);
        // Stale bytes from an earlier command: the frame is cleared first.
        for (unsigned reg = 0xB4; reg <= 0xD1; ++reg)
            chip.Set(MAILBOX, static_cast<uint8_t>(reg), 0xEE);
        // Clears the register accesses only; the list of commands keeps growing, which the count
        // after the loop relies on.
        chip.ClearJournal();
        log.Clear();
        EXPECT_TRUE(Hal().Config(c.command, c.data)) << code;
        // Fatal, because back() on an empty list would be undefined.
        ASSERT_FALSE(chip.Commands().empty());
        EXPECT_EQ(MailboxFrame(code, c.payload), chip.Commands().back()) << code;
        // The two steps of the handshake: 1 asks for the mailbox before the frame is written, 2
        // hands the frame over.
        EXPECT_EQ((Bytes_t{1, 2}), chip.WrittenValues(MAILBOX, 0xDE)) << code;
        // Clearing covers all 34 registers whatever the payload size, so HDR off costs 38 writes
        // and HDR on 68.
        EXPECT_EQ(34u + 4u + c.payload.size(), FrameWrites()) << code << ": clear, header, payload";
        EXPECT_EQ(34u, ResponseReads()) << code;
        EXPECT_TRUE(log.Contains("Config LT86121EX success, get the response data:"));
        EXPECT_TRUE(log.Contains(LtCommon::FormatArrayToString(response.data(), 34)));
        EXPECT_EQ(MAILBOX, chip.Page());
        // The message is evaluated only when the check fails, so front() is not reached on an
        // empty list.
        EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
    }
    EXPECT_EQ(std::size(cases), chip.Commands().size());
}

// In the first row the chip never grants the mailbox, so only flag 1 is written and no frame
// follows. In the second row one poll succeeds, the frame goes out, and the 51 polls after flag 2
// run dry. The value in the log text is the flag that was last read, which differs between the
// rows.
TEST_F(HdmiTransmitter, AStalledHandshakeFailsAfter51PollsAndReadsNoResponse)
{
    const struct {
        bool begin, end;
        size_t flagReads;
        Bytes_t flags;
        size_t frameWrites;
        const char* logged;
    } cases[] = {
        {true, false, 51, {1}, 0, "SetI2cCommunication: Lt86121ex i2c not ready[value=0], return."},
        {false, true, 1 + 51, {1, 2}, 34 + 4, "SetI2cCommunication: Lt86121ex i2c not ready[value=1], return."},
    };
    for (const auto& c : cases) {
        // Made outside the timed call and before the journal is cleared, so that only Config is
        // measured and counted.
        Hal();
        chip.StallMailbox(c.begin, c.end);
        chip.ClearJournal();
        bool ok = true;
        const long ms = Millis([&] { ok = hal->Config(Hal_t::LT86121EX_CMD_HDR_OFF, nullptr); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.flagReads, chip.ReadCount(MAILBOX, 0xAE));
        // 51 polls have 50 gaps of 10 ms between them. There is no upper bound, since a busy
        // machine may take longer.
        EXPECT_LE(500, ms) << "polled 10 ms apart";
        EXPECT_EQ(c.flags, chip.WrittenValues(MAILBOX, 0xDE));
        // HDR off has no payload, so the frame is the clearing and the header alone, 38 writes.
        EXPECT_EQ(c.frameWrites, FrameWrites());
        EXPECT_EQ(0u, ResponseReads());
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_TRUE(chip.Commands().empty());
    }
}

// The mailbox has 30 payload registers, so 31 bytes is the first length that does not fit. A null
// pointer is refused for commands that carry data, while HDR off is sent with one.
TEST_F(HdmiTransmitter, APayloadBeyondTheMailboxOrAMissingOneIsRefusedBeforeAnyTransfer)
{
    const std::vector<unsigned char> tooLong = Counting(31, 1);
    const struct {
        Hal_t::Lt86121exCommand_e command;
        const void* data;
        const char* logged;
    } cases[] = {
        {Hal_t::LT86121EX_CMD_AVI_INFOFRAME, &tooLong, "payload of 31 bytes, the mailbox takes 30"},
        {Hal_t::LT86121EX_CMD_AVI_INFOFRAME, nullptr, "no payload"},
        {Hal_t::LT86121EX_CMD_HDR_ON, nullptr, "no payload"},
        {Hal_t::LT86121EX_CMD_AUDIO_MODE, nullptr, "no payload"},
    };
    for (const auto& c : cases) {
        Hal();
        log.Clear();
        EXPECT_FALSE(hal->Config(c.command, c.data)) << char(c.command);
        // Not even a page select may reach the chip.
        EXPECT_TRUE(chip.Journal().empty()) << char(c.command);
        EXPECT_TRUE(log.Contains(c.logged)) << char(c.command);
    }
    EXPECT_FALSE(hal->WriteAviInfoFrame(&tooLong));
    EXPECT_TRUE(chip.Journal().empty()) << "the building block refuses it too";
    EXPECT_TRUE(chip.Commands().empty());
}

// Values with other bits set show that only bit 0 counts: 0xFE is unplugged although seven bits
// are on.
TEST_F(HdmiTransmitter, HotPlugIsBitZeroOfTheStatusRegister)
{
    const struct {
        uint8_t value;
        bool plugged;
    } cases[] = {{0x03, true}, {0x02, false}, {0x01, true}, {0xFE, false}, {0x00, false}};
    for (const auto& c : cases) {
        chip.Set(MAILBOX, 0xA7, c.value);
        chip.ClearJournal();
        EXPECT_EQ(c.plugged, Hal().GetHotPlugStatus()) << int(c.value);
        EXPECT_EQ((Writes_t{{MAILBOX, 0xFF, MAILBOX}}), Writes(chip));
    }
    // Leaves the bit at plugged, so the false below can only come from the chip being gone.
    chip.Set(MAILBOX, 0xA7, 0x01);
    SimBoard::I2cBus::Bus0().Detach(0x4D);
    EXPECT_FALSE(hal->GetHotPlugStatus()) << "no sink seen through an absent chip";
}

TEST_F(HdmiTransmitter, AudioInfoFrameGoesToItsPageByteByByte)
{
    const LtCommon::AudioInfoFrame_u frame = {{0x84, 0x01, 0x0A, 0x40, 0x13, 0x0F, 0, 0x13, 0, 0, 0, 0, 0, 0x5A}};
    Hal().WriteAudioInfoFrame(frame);
    // Another page is reached through a fixed sequence: select the mailbox page, open access with
    // 1 in 0xEE, then switch. The end of the list undoes it in reverse, the page first and then
    // the access.
    Writes_t expected = {{MAILBOX, 0xFF, MAILBOX}, {MAILBOX, 0xEE, 1}, {MAILBOX, 0xFF, 0xEB}};
    // Byte 0 goes to 0xB1, so the 14 bytes end at 0xBE.
    for (int i = 0; i < 14; ++i)
        expected.emplace_back(0xEB, 0xB1 + i, frame.m_Bytes[i]);
    expected.insert(expected.end(), {{0xEB, 0xFF, MAILBOX}, {MAILBOX, 0xEE, 0}});
    EXPECT_EQ(expected, Writes(chip));
    // One log line for each byte, named after the low digit of its register in hex: byte 7 is EBB8
    // and byte 13 is EBBe.
    EXPECT_EQ(14u, log.Count("Config LT86121EX audio infoframe success, EBB"));
    EXPECT_TRUE(log.Contains("EBB1=0x84"));
    EXPECT_TRUE(log.Contains("EBB8=0x13"));
    EXPECT_TRUE(log.Contains("EBBe=0x5a"));
    EXPECT_EQ(MAILBOX, chip.Page());
    EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
}
