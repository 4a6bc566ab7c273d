// The DSI-to-HDMI bridge against its chip model: timing, packing, CEC,
// CRC status and the downstream EDID.

#include "hal/Lt9611uxcControlHal.h"

#include "BridgeBoard.h"
#include "sys/Backend.h"
#include "sys/CommandRunner.h"

#include <memory>

namespace {

using Hal_t = Lt9611uxcControlHal;
using Bytes_t = std::vector<uint8_t>;
constexpr uint8_t DEFAULT_PAGE = 0x80;
constexpr uint8_t VIDEO = 0xB0;
constexpr uint8_t TIMING = 0xD0;

// Each test drives the real class over bus0 and then compares what the chip model recorded. hal
// starts out null and Hal() is the one place here that hands it to Made(), so a test goes through
// Hal() before it uses hal directly.
class DsiBridge : public BridgeBoard {
protected:
    DsiBridge() : BridgeBoard("qrl.lt9611uxccontrolhal") {}

    Hal_t& Hal() { return Made(hal, bus0, chip); }
    static Writes_t Window(uint8_t page, const Writes_t& inside)
    {
        // Each entry is page, register, value, with the page in force when the write happens.
        // Register 0xFF selects the page and 0xEE brackets the access with 1 and 0, so the closing
        // 0xFF write is still listed under the inner page and the last 0xEE under the default
        // page.
        Writes_t w = {{DEFAULT_PAGE, 0xFF, DEFAULT_PAGE}, {DEFAULT_PAGE, 0xEE, 1}, {DEFAULT_PAGE, 0xFF, page}};
        w.insert(w.end(), inside.begin(), inside.end());
        w.insert(w.end(), {{page, 0xFF, DEFAULT_PAGE}, {DEFAULT_PAGE, 0xEE, 0}});
        return w;
    }
    void ExpectLeftOnTheDefaultPage()
    {
        EXPECT_EQ(DEFAULT_PAGE, chip.Page());
        // The message is evaluated on failure alone, so front() is not called on an empty list.
        EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
    }

    SimBoard::Lt9611uxcModel& chip = devices.Lt9611uxc();
    std::unique_ptr<Hal_t> hal;
};

const Hal_t::VideoTiming_t TIMING_1080P = {2200, 1920, 88, 44, 1125, 1080, 4, 5};

} // namespace

TEST_F(DsiBridge, TimingRegisterBytes)
{
    // The bytes run vertical first, high byte before low: 1125 gives 0x04 0x65, then 1080, 2200
    // and 1920, the one-byte vertical sync 5, the horizontal sync 44, and the porches 4 and 88. In
    // the second case 0xFABC is cut to 0x0ABC and 0x01FF to 0xFF.
    const struct {
        Hal_t::VideoTiming_t timing;
        Bytes_t bytes;
    } cases[] = {
        {TIMING_1080P, {0x04, 0x65, 0x04, 0x38, 0x08, 0x98, 0x07, 0x80, 0x05, 0x00, 0x2C, 0x00, 0x04, 0x00, 0x58}},
        // Porches and horizontal sync keep 12 bits, the vertical sync 8.
        {{0x1234, 0x5678, 0xFABC, 0x1234, 0x9ABC, 0xDEF0, 0x0321, 0x01FF},
         {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0x02, 0x34, 0x03, 0x21, 0x0A, 0xBC}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, Hal().TranslateTimingToRegData(c.timing));

    Hal().SetVideoTiming(TIMING_1080P);
    Writes_t timing;
    // The 15 bytes fill consecutive registers 0x0D to 0x1B.
    for (int i = 0; i < 15; ++i)
        timing.emplace_back(TIMING, 0x0D + i, cases[0].bytes[i]);
    Writes_t expected = Window(TIMING, timing);
    // The apply write lives on another page, so it needs a second complete window after the timing
    // one has been closed.
    const Writes_t apply = Window(VIDEO, {{VIDEO, 0x28, 0x80}});
    expected.insert(expected.end(), apply.begin(), apply.end());
    EXPECT_EQ(expected, Writes(chip));
    EXPECT_EQ(cases[0].bytes, chip.Timing()) << "the chip took the timing";
    ExpectLeftOnTheDefaultPage();

    hal->Enable();
    EXPECT_TRUE(chip.Timing().empty()) << "a reset loses the timing";
}

TEST_F(DsiBridge, PackingCecAndCrcStatus)
{
    // An empty writes list means the register traffic is not compared, while an empty cec list
    // means that no frame may be sent at all.
    const struct {
        const char* name;
        std::function<void(Hal_t&)> run;
        Writes_t writes;
        Bytes_t cec;
    } cases[] = {
        {"packing on", [](Hal_t& h) { h.PackageYuv444ToRgb888(Hal_t::LT9611UXC_ENABLE); },
         Window(VIDEO, {{VIDEO, 0x2B, 1}}), {}},
        {"packing off", [](Hal_t& h) { h.PackageYuv444ToRgb888(Hal_t::LT9611UXC_DISABLE); },
         Window(VIDEO, {{VIDEO, 0x2B, 0}}), {}},
        {"packing, another value", [](Hal_t& h) { h.PackageYuv444ToRgb888(Hal_t::Enable_e(7)); },
         Window(VIDEO, {{VIDEO, 0x2B, 0}}), {}},
        {"image view on", [](Hal_t& h) { h.SetCecPower(Hal_t::LT9611UXC_ENABLE); },
         Window(VIDEO, {{VIDEO, 0x41, 2}, {VIDEO, 0x42, 0x40}, {VIDEO, 0x43, 0x04}, {VIDEO, 0x24, 0x40}}),
         {0x40, 0x04}},
        {"standby", [](Hal_t& h) { h.SetCecPower(Hal_t::LT9611UXC_DISABLE); },
         Window(VIDEO, {{VIDEO, 0x41, 2}, {VIDEO, 0x42, 0x40}, {VIDEO, 0x43, 0x36}, {VIDEO, 0x24, 0x40}}),
         {0x40, 0x36}},
        {"mute", [](Hal_t& h) { h.SetCecAudioMute(Hal_t::LT9611UXC_ENABLE); }, {}, {0x40, 0x44, 0x65}},
        {"restore volume", [](Hal_t& h) { h.SetCecAudioMute(Hal_t::LT9611UXC_DISABLE); }, {}, {0x40, 0x44, 0x66}},
        {"custom frame", [](Hal_t& h) { h.SetCecCustomCommand({0x4F, 0x82, 0x10, 0x00}); }, {},
         {0x4F, 0x82, 0x10, 0x00}},
        {"longest frame", [](Hal_t& h) { h.SetCecCustomCommand(Bytes_t(16, 0x5C)); }, {}, Bytes_t(16, 0x5C)},
        {"clear CRC status", [](Hal_t& h) { h.ClearMipiRxCrcFifoStatus(); },
         Window(TIMING, {{TIMING, 0x0A, 0x3F}, {TIMING, 0x0A, 0x03}}), {}},
    };
    for (const auto& c : cases) {
        // Frames are counted relative to this value, so a case is judged by its own frame and not
        // by those of earlier cases.
        const size_t framesBefore = chip.CecFrames().size();
        chip.ClearJournal();
        c.run(Hal());
        if (!c.writes.empty()) {
            EXPECT_EQ(c.writes, Writes(chip)) << c.name;
        }
        if (c.cec.empty()) {
            EXPECT_EQ(framesBefore, chip.CecFrames().size()) << c.name;
        } else {
            ASSERT_EQ(framesBefore + 1, chip.CecFrames().size()) << c.name;
            EXPECT_EQ(c.cec, chip.CecFrames().back()) << c.name;
        }
        ExpectLeftOnTheDefaultPage();
    }

    chip.ClearJournal();
    Hal().SetCecCustomCommand(Bytes_t(17, 0x5C));
    EXPECT_TRUE(chip.Journal().empty()) << "a frame beyond the CEC maximum is refused";
    EXPECT_TRUE(log.Contains("a CEC frame of 17 bytes, at most 16"));
    // With frame bytes stored from 0x42 upwards, byte 189 counted from zero would land on 0x42 +
    // 189 = 0xFF, the page register. The refusal has to come before the first bus access.
    Hal().SetCecCustomCommand(Bytes_t(200, 0x5C));
    EXPECT_TRUE(chip.Journal().empty()) << "it would have reached the page register";

    chip.Set(TIMING, 0x97, 0x5A);
    EXPECT_EQ(0x5A, Hal().GetMipiRxCrcFifoStatus());
    ExpectLeftOnTheDefaultPage();
}

TEST_F(DsiBridge, DownstreamEdidIsEmptyWhileTheChipDeliversItsDefault)
{
    Bytes_t edid(Hal_t::DEFAULT_EDID, Hal_t::DEFAULT_EDID + 256);
    chip.SetDownstreamEdid(edid);
    EXPECT_TRUE(Hal().GetDownstreamEdid().IsEmpty());
    // All 256 bytes come from one register, read once per byte, not from consecutive addresses.
    EXPECT_EQ(256u, chip.ReadCount(VIDEO, 0xB0));
    EXPECT_EQ((Bytes_t{0x10}), chip.WrittenValues(VIDEO, 0x0B));
    ExpectLeftOnTheDefaultPage();

    // One changed bit in the first byte, at the start of the second block or in the last byte must
    // be enough to count as a real display, so the whole 256 bytes have to be compared. The flip
    // also upsets the block's checksum, and the data is still returned.
    for (size_t at : {size_t(0), size_t(0x80), size_t(255)}) {
        Bytes_t display = edid;
        display[at] ^= 0x01;
        chip.SetDownstreamEdid(display);
        const ZQ::CSlice<unsigned char> read = hal->GetDownstreamEdid();
        ASSERT_EQ(256u, read.Length()) << at;
        EXPECT_EQ(display, Bytes_t(read.begin(), read.end())) << at;
    }
}

TEST(DsiBridgeDefaultEdid, DecodesWithBothBlocksAndValidChecksums)
{
    // edid-decode only reads and prints: it runs for real, on a temporary file.
    char path[] = "/tmp/qrl-edid-XXXXXX";
    // mkstemp writes the chosen name into path, which is why path is a writable array.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(256, write(fd, Lt9611uxcControlHal::DEFAULT_EDID, 256));
    close(fd);
    const Sys::Backend previous = Sys::GetBackend();
    Sys::SetBackend(Sys::Backend::Board);
    std::string out;
    const int rc = Sys::CommandRunner::Run({"edid-decode", path}, out);
    // The back end is process-wide state, so it is put back before any check can end the test.
    Sys::SetBackend(previous);
    unlink(path);
    if (rc == -1 || out.find("Block 0") == std::string::npos)
        GTEST_SKIP() << "edid-decode is missing";

    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Block 1, CTA-861 Extension Block")) << out;
    EXPECT_NE(std::string::npos, out.find("Manufacturer: XXX")) << out;
    EXPECT_NE(std::string::npos, out.find("Display Product Name: 'AAA'")) << out;
    EXPECT_EQ(std::string::npos, out.find("should be")) << "a wrong checksum: " << out;
}
