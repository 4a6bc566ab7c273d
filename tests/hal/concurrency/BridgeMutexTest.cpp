// Two threads on one bridge chip: the chip mutex keeps every page-selecting
// sequence whole, so no register lands on another sequence's page. A mix-up
// would show as a model fault (a page selected with the window closed, a
// mailbox register written outside a transaction), a corrupted command
// frame, timing or CEC frame, or a failed handshake.

#include "hal/Lt86121exControlHal.h"
#include "hal/Lt9611uxcControlHal.h"

#include "BridgeBoard.h"

#include <atomic>
#include <thread>

namespace {

using Bytes_t = std::vector<uint8_t>;

class BridgeMutex : public BridgeBoard {
protected:
    // Messages of the "qrl" category below WARN are dropped, so the many rounds of both tests do
    // not fill the output.
    BridgeMutex() : BridgeBoard("qrl") { log4cpp::Category::getInstance("qrl").setPriority(log4cpp::Priority::WARN); }
};

} // namespace

TEST_F(BridgeMutex, MailboxAndAudioInfoFrameFromTwoThreads)
{
    using Hal_t = Lt86121exControlHal;
    SimBoard::Lt86121exModel& chip = devices.Lt86121ex();
    chip.Set(0xE0, 0xA7, 0x01);
    Hal_t hal(bus0, gpio);
    // Whatever constructing hal wrote is dropped here, so the scan of the writes at the end covers
    // the two threads' calls.
    chip.ClearJournal();
    constexpr int ROUNDS = 60;

    std::vector<Bytes_t> expectedFrames;
    std::vector<std::vector<unsigned char>> avis;
    // Round i expects the four header characters, eighteen bytes of value i and zeros up to 34
    // bytes. Round 5 is "WF4:", eighteen 5s and twelve zeros, so a byte from another round stands
    // out.
    for (int i = 0; i < ROUNDS; ++i) {
        avis.emplace_back(18, static_cast<unsigned char>(i));
        Bytes_t frame = {'W', 'F', '4', ':'};
        frame.insert(frame.end(), avis.back().begin(), avis.back().end());
        frame.resize(34, 0);
        expectedFrames.push_back(frame);
    }
    bool configured = true, plugged = true;
    std::atomic<bool> done{false};
    std::thread mailbox([&] {
        // Config stands before the &&, so a failed round still lets the remaining commands be sent
        // and compared.
        for (int i = 0; i < ROUNDS; ++i)
            configured = hal.Config(Hal_t::LT86121EX_CMD_AVI_INFOFRAME, &avis[i]) && configured;
        done = true;
    });
    // The other thread's sequences for as long as the mailbox is busy.
    LtCommon::AudioInfoFrame_u frame{};
    // At least ten frames are written even if the mailbox thread finishes first. The last one
    // stays in frame for the register check after the join.
    for (unsigned i = 0; !done || i < 10; ++i) {
        for (unsigned b = 0; b < 14; ++b)
            frame.m_Bytes[b] = static_cast<unsigned char>(i * 3 + b);
        // Byte values wrap at 256: i = 100 and b = 13 give 313, stored as 57. Successive frames
        // differ by 3 in every byte, so a mixture of two is visible.
        hal.WriteAudioInfoFrame(frame);
        plugged = hal.GetHotPlugStatus() && plugged;
    }
    mailbox.join();

    EXPECT_TRUE(configured) << "every handshake answered";
    EXPECT_TRUE(plugged);
    EXPECT_EQ(expectedFrames, chip.Commands());
    for (unsigned b = 0; b < 14; ++b)
        EXPECT_EQ(frame.m_Bytes[b], chip.Get(0xEB, static_cast<uint8_t>(0xB1 + b)));
    // With page 0xEB selected, only 0xFF and the fourteen frame registers 0xB1 to 0xBE may be
    // written. Any other register here belongs to a sequence meant for another page.
    for (const auto& w : Writes(chip))
        if (std::get<0>(w) == 0xEB) {
            EXPECT_TRUE(std::get<1>(w) == 0xFF || (std::get<1>(w) >= 0xB1 && std::get<1>(w) <= 0xBE))
                << "register " << std::get<1>(w) << " written on the InfoFrame page";
        }
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
}

TEST_F(BridgeMutex, TimingCecAndEdidFromTwoThreads)
{
    using Hal_t = Lt9611uxcControlHal;
    SimBoard::Lt9611uxcModel& chip = devices.Lt9611uxc();
    Bytes_t edid(256);
    // All 256 bytes differ (0x5A, 0x5B, 0x58 and so on), so a shifted or repeated block cannot
    // compare equal.
    for (size_t i = 0; i < edid.size(); ++i)
        edid[i] = static_cast<uint8_t>(i ^ 0x5A);
    chip.SetDownstreamEdid(edid);
    Hal_t hal(bus0, gpio);
    constexpr int ROUNDS = 40;

    std::vector<Bytes_t> expectedTimings;
    std::atomic<bool> done{false};
    std::thread output([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            const uint16_t v = static_cast<uint16_t>(0x100 + i);
            const Hal_t::VideoTiming_t timing = {v, v, v, v, v, v, v, v};
            // The expected bytes come from the class's own translation, so this checks that each
            // timing arrives whole and in order, not how it is encoded. Only this thread touches
            // the vector until the join.
            expectedTimings.push_back(hal.TranslateTimingToRegData(timing));
            hal.SetVideoTiming(timing);
            hal.SetCecPower(i % 2 ? Hal_t::LT9611UXC_DISABLE : Hal_t::LT9611UXC_ENABLE);
        }
        done = true;
    });
    bool edidWhole = true;
    for (unsigned i = 0; !done || i < 2; ++i) {
        const ZQ::CSlice<unsigned char> read = hal.GetDownstreamEdid();
        edidWhole = edidWhole && Bytes_t(read.begin(), read.end()) == edid;
        hal.PackageYuv444ToRgb888(Hal_t::LT9611UXC_ENABLE);
    }
    output.join();

    EXPECT_TRUE(edidWhole) << "every EDID read whole";
    EXPECT_EQ(expectedTimings, chip.TimingsTaken());
    // Asserted, because the loop below indexes the frames up to ROUNDS.
    ASSERT_EQ(size_t(ROUNDS), chip.CecFrames().size());
    for (int i = 0; i < ROUNDS; ++i)
        EXPECT_EQ((Bytes_t{0x40, uint8_t(i % 2 ? 0x36 : 0x04)}), chip.CecFrames()[i]) << i;
    EXPECT_EQ(1, chip.Get(0xB0, 0x2B));
    EXPECT_TRUE(chip.Faults().empty()) << chip.Faults().front();
}
