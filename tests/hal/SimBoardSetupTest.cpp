// The server's start-up on the simulated board: the set-up attaches the
// models and places firmware images; building the three bridge chips then
// blocks no longer than their reset pulses and version checks, or the
// flashing of an image of another version.

#include "audio/dante/Buffers.h"
#include "control/EdidController.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "hal/SimBoardSetup.h"
#include "sys/CommandRunner.h"
#include "sys/Journal.h"

#include "Capture.h"
#include "HexRecords.h"
#include "TempRoot.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace {

// Sets up the simulated board below a temporary root and runs the server's own hardware classes
// against it. The root has to exist before SetUp, which places images and EDID files below it, and
// the board has to stay alive while the bridge objects work, because its models answer their bus
// and pin accesses. The tests time the constructors, look into the models' flash and restart
// counters through Devices(), or run the Dante script through CommandRunner. The last two tests
// cover the HDMI source, first its format texts alone and then a format change seen through the
// receiver bridge.
const char* const IMAGES[] = {
    "/srv/lontium/LT8668SX_HDMI+TypeC_To_2Port_DSI_V1.0_sim.hex",
    "/srv/lontium/LT86121EX_V1.0_sim.hex",
    "/srv/lontium/LT9611UXC_DSI_V1.0.0_sim.hex",
};

// The path as the server knows it. TempRoot and UpdateEdid are given the same text, and both find
// the file below the test's root.
const char* const DEFAULT_EDID = "/srv/edid/default/default.bin";

// Makes flash contents comparable with the text TempRoot::Read returns. Building from the iterator
// range keeps zero bytes, which a C string would end at.
std::string Text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Times one call on the steady clock, so a change of the system time cannot spoil the result. The
// cast drops fractions: 1799.9 ms becomes 1799 and fails a lower bound of 1800.
template <typename F>
long Millis(F&& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

TEST(SimBoardStartUp, TheThreeChipsAreBuiltWithinTheirResetAndVersionWaits)
{
    TestSupport::TempRoot root;
    std::unique_ptr<SimBoardSetup> board = SimBoardSetup::SetUp();
    ASSERT_TRUE(board);
    for (const char* image : IMAGES)
        EXPECT_TRUE(root.Exists(image)) << image;
    I2cCommunicator bus0("/dev/i2c-0"), bus1("/dev/i2c-1");
    GpioController gpio;
    bool resetKeyReleased = false;
    // The return value is the status, with 0 for success, and the level comes back through the
    // last argument. Both are checked, since the initial false would otherwise pass for a level
    // that was read.
    EXPECT_EQ(0, gpio.GetValue(30, GpioController::GPIO_PIN_TYPE_MIO, resetKeyReleased));
    EXPECT_TRUE(resetKeyReleased);

    // Declared outside the timed lambda so that the three objects outlive it and can be asked for
    // their chip ids further down.
    std::unique_ptr<Lt8668sxControlHal> receiver;
    std::unique_ptr<Lt9611uxcControlHal> dsi;
    std::unique_ptr<Lt86121exControlHal> transmitter;
    std::string printed;
    const long ms = Millis([&] {
        printed = CaptureLontium([&] {
            receiver = std::make_unique<Lt8668sxControlHal>(bus1, gpio);
            dsi = std::make_unique<Lt9611uxcControlHal>(bus0, gpio);
            transmitter = std::make_unique<Lt86121exControlHal>(bus0, gpio);
        });
    });
    // Three reset pulses of 200 ms; version checks of 500, 200 and 500 ms.
    EXPECT_LE(1800, ms);
    // The waits add up to 3 * 200 + 500 + 200 + 500 = 1800 ms. The upper bound leaves one second
    // for everything else, so an additional long wait in a constructor would show.
    EXPECT_GT(1800 + 1000, ms);
    // The versions are those in the file names in IMAGES; with equal versions each driver reports
    // that there is nothing to upgrade.
    EXPECT_NE(std::string::npos, printed.find("LT8668SX firmware current version=1.0, it is the latest already!"));
    EXPECT_NE(std::string::npos, printed.find("LT9611UX firmware current version=1.0.0, it is the latest already!"));
    EXPECT_NE(std::string::npos, printed.find("lt86121ex firmware current version=1.0, it is the latest already!"));

    SimBoard::BoardDevices& devices = board->Devices();
    SimBoard::LontiumChip* chips[] = {&devices.Lt8668sx(), &devices.Lt9611uxc(), &devices.Lt86121ex()};
    for (SimBoard::LontiumChip* chip : chips) {
        // One restart is the constructor's reset pulse. A second one, or an erase, would mean that
        // the chip had been flashed.
        EXPECT_EQ(1u, chip->RestartCount()) << chip->Name();
        EXPECT_EQ(0u, chip->Flash().EraseCount()) << chip->Name();
        EXPECT_TRUE(chip->Faults().empty()) << chip->Name();
    }
    EXPECT_TRUE(receiver->VerifyChipId() && dsi->VerifyChipId() && transmitter->VerifyChipId());
    // Without an upgrade, none of the three .bin files may turn up under /tmp.
    for (const char* bin : {"/tmp/lt8668sx.bin", "/tmp/lt9611uxc.bin", "/tmp/lt86121ex.bin"})
        EXPECT_FALSE(root.Exists(bin)) << bin;
}

// Goes through the upgrade twice, first with sound flash and then with a program fault, so that
// both the verified and the failed ending are covered. The constructor does the whole upgrade, so
// everything that steers it must be in place before the object is built.
TEST(SimBoardStartUp, AnImageOfAnotherVersionIsFlashedAndAVerifiedOneEndsWithASecondPulse)
{
    const std::string newer = "/srv/lontium/LT9611UXC_DSI_V1.0.1_new.hex";
    // The same 40 bytes are expected back from flash address 0 once the upgrade has succeeded.
    const std::string hex = HexImage(Bytes(40, 0x30));
    for (bool damaged : {false, true}) {
        TestSupport::TempRoot root;
        root.Write(newer, hex);
        // The newer image has to be there before this call: the set-up then leaves the chip's
        // image alone and adds none of its own, which the next two checks confirm.
        std::unique_ptr<SimBoardSetup> board = SimBoardSetup::SetUp();
        EXPECT_FALSE(root.Exists(IMAGES[2])) << "an image of the chip is there already";
        EXPECT_EQ(hex, root.Read(newer));
        SimBoard::Lt9611uxcModel& chip = board->Devices().Lt9611uxc();
        // The fault has to be placed before the driver object exists, as its constructor already
        // programs the flash.
        if (damaged)
            chip.Flash().InjectProgramFault(7);
        I2cCommunicator bus0("/dev/i2c-0");
        GpioController gpio;

        std::string printed;
        // The driver object lives only inside the lambda. Its constructor does the work measured
        // here, and the results are read afterwards from the board's model, which outlives it.
        const long ms = Millis([&] { printed = CaptureLontium([&] { Lt9611uxcControlHal dsi(bus0, gpio); }); });
        // Reset pulses, version, configuration, erase and verification waits,
        // and 10 ms twice per page written.
        EXPECT_GT(200 + 200 + 200 + 200 + 2 * 20 + 200 + 200 + 1000, ms) << damaged;
        // Both runs erase exactly once, so a failed verification does not lead to another attempt.
        EXPECT_EQ(1u, chip.Flash().EraseCount()) << damaged;
        EXPECT_EQ(damaged ? 1u : 2u, chip.RestartCount()) << damaged << ": a second pulse only when verified";
        EXPECT_NE(std::string::npos,
                  printed.find(damaged ? "Firmware Upgrade Fail!" : "Firmware Upgrade Successful!"))
            << printed;
        if (!damaged) {
            EXPECT_EQ(Bytes(40, 0x30), chip.Flash().Read(0, 40));
        }
    }
}

TEST(SimBoardStartUp, TheDanteScriptIsAnsweredAsTheServiceWouldWhileTheSetUpLives)
{
    TestSupport::TempRoot root;
    // This handler is installed before the set-up, which puts its own answers for the Dante script
    // in front and passes other commands on. The 9 differs from the script's 0 and 1, so the
    // result tells who answered.
    Sys::CommandRunner::SetSimHandler([](const Sys::Argv&, std::string&) { return 9; });
    const Sys::Argv check = {"/etc/init.d/dante", "check"};
    {
        const auto board = SimBoardSetup::SetUp();
        ASSERT_NE(board, nullptr);
        Sys::Journals::SetOn(true); // off while a server's board lives; read here
        // Starts the count afresh: three checks, one start, one stop and the reboot make the 6
        // commands expected below.
        Sys::CommandRunner::ClearJournal();
        EXPECT_EQ(Sys::CommandRunner::Run(check), 1) << "stopped";
        EXPECT_EQ(Sys::CommandRunner::Run({"/etc/init.d/dante", "start"}), 0);
        EXPECT_EQ(Sys::CommandRunner::Run(check), 0) << "running";
        EXPECT_EQ(Sys::CommandRunner::Run({"/etc/init.d/dante", "stop"}), 0);
        EXPECT_EQ(Sys::CommandRunner::Run(check), 1);
        EXPECT_EQ(Sys::CommandRunner::Run({"reboot"}), 9) << "the catch-all answers the rest";
        EXPECT_EQ(Sys::CommandRunner::Journal().size(), 6u) << "every command is recorded";
    }
    // The board is gone at the end of the scope, and the handler installed before it answers the
    // script's path as well.
    EXPECT_EQ(Sys::CommandRunner::Run(check), 9) << "the stand-in goes with the set-up";
    // Handler and journal are shared by the whole process, so both are put back for the tests that
    // follow.
    Sys::CommandRunner::SetSimHandler(nullptr);
    Sys::CommandRunner::ClearJournal();
}

// Follows the service through stopped, running and stopped again, each time comparing the script's
// answer with what a client of the shared memory finds.
TEST(SimBoardStartUp, TheDanteScriptStartsAndStopsTheServiceWithItsSharedMemory)
{
    TestSupport::TempRoot root;
    std::unique_ptr<SimBoardSetup> board = SimBoardSetup::SetUp();
    ASSERT_TRUE(board);
    const char* script = "/etc/init.d/dante";
    Dante::Buffers buffers;
    EXPECT_EQ(1, Sys::CommandRunner::Run({script, "check"}));
    // While the service is stopped there is no shared memory to open, so connect returns ENOENT
    // rather than waiting for it.
    EXPECT_EQ(ENOENT, buffers.connect("DanteEP", false));

    EXPECT_EQ(0, Sys::CommandRunner::Run({script, "start"}));
    EXPECT_EQ(0, Sys::CommandRunner::Run({script, "check"}));
    // An ASSERT, because the next line reads through the header and needs a connection.
    ASSERT_EQ(0, buffers.connect("DanteEP", false));
    // Mapped memory alone does not show that the service runs. The counter has to pass the value
    // taken here, which needs a periodic writer on the other side.
    const uint64_t counter = Dante::load(buffers.getHeader()->periodCounter);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Dante::load(buffers.getHeader()->periodCounter) > counter; }));
    // Lets go of the mapping before the stop, so that the connect at the end is a new attempt and
    // not an answer from the old connection.
    buffers.disconnect();

    EXPECT_EQ(0, Sys::CommandRunner::Run({script, "stop"}));
    EXPECT_EQ(1, Sys::CommandRunner::Run({script, "check"}));
    EXPECT_EQ(ENOENT, buffers.connect("DanteEP", false));
}

TEST(SimBoardStartUp, TheEdidLibraryGetsAValidDefaultAndSampleWhereMissing)
{
    TestSupport::TempRoot root;
    // Placed before the set-up under a name from its EDID library. The text is no valid EDID, so a
    // replacement by the set-up would be noticed at the end.
    root.Write("/srv/edid/pre-defined/1080p60.bin", "kept");
    {
        const auto board = SimBoardSetup::SetUp();
        ASSERT_NE(board, nullptr);
        // The default written into the receiver bridge's flash, which is
        // ready at once: far below the chip's 2.2 s of waits.
        I2cCommunicator bus1("/dev/i2c-1");
        GpioController gpio;
        std::unique_ptr<Lt8668sxControlHal> receiver;
        // Built outside the measured call, as the constructor has its own reset and version waits
        // that would spoil the bound on UpdateEdid.
        CaptureLontium([&] { receiver = std::make_unique<Lt8668sxControlHal>(bus1, gpio); });
        bool updated = false;
        const long ms = Millis([&] { CaptureLontium([&] { updated = receiver->UpdateEdid(DEFAULT_EDID); }); });
        EXPECT_TRUE(updated);
        EXPECT_GT(2000, ms) << "the reset pulse only";
        // Compares the whole 256-byte file with the flash from 0x70000 on, so a return value of
        // true without the data written does not pass.
        EXPECT_EQ(root.Read(DEFAULT_EDID), Text(board->Devices().Lt8668sx().Flash().Read(0x70000, 256)));
    }
    // The call clears the installed wait and returns the previous one. Null here shows that the
    // set-up took its own wait away when it was destroyed.
    EXPECT_EQ(LtFlash::SetTableWait(nullptr), nullptr) << "the chip's own waits again";
    const std::string image = root.Read("/srv/edid/default/default.bin");
    // An ASSERT, since the image is parsed next. 256 bytes are two EDID blocks of 128, the base
    // block and one extension.
    ASSERT_EQ(image.size(), 256u);
    const auto edid = EdidController::Image::Copy(reinterpret_cast<const unsigned char*>(image.data()), image.size());
    EXPECT_TRUE(EdidController::IsEdidValid(edid));
    const EdidController::EdidInfo_t info = EdidController::GetInfoFromEdid(edid);
    EXPECT_EQ(info.nativeFormat, "1920x1080p 60Hz");
    EXPECT_EQ(info.audioInfo, "LPCM 2ch");
    EXPECT_EQ(info.productName, "QRL DEFAULT");
    EXPECT_EQ(root.Read("/srv/edid/pre-defined/1080p60.bin"), "kept") << "an existing file stays";
    for (const char* dir : {"/srv/edid/copy", "/srv/edid/upload"})
        EXPECT_TRUE(std::filesystem::is_directory(root.Host(dir))) << dir;
}

// The format texts of the simulated HDMI source: the catalogue's
// progressive formats with their frame period and a pixel clock the bridge
// driver measures as their rate; anything else is no format.
TEST(SimBoardHdmiSource, FormatTextsGiveTheCataloguesFormats)
{
    struct Case {
        const char* text;
        bool known;
        unsigned width, height, periodUs;
    };
    // Periods are whole microseconds with the fraction dropped: 1000000 / 60 gives 16666, and
    // 59.94 Hz, being 60000 / 1001, gives 16683. The refused texts cover a missing rate, an
    // interlaced format, trailing characters, an unknown size, an unknown rate and an empty text.
    const Case cases[] = {
        {"1920x1080p60", true, 1920, 1080, 16666},
        {"1280x720p50", true, 1280, 720, 20000},
        {"1920x1080p59.94", true, 1920, 1080, 16683},
        {"1920x1080p25", true, 1920, 1080, 40000},
        {"1280x720p", false, 0, 0, 0},
        {"1280x720i50", false, 0, 0, 0},
        {"1280x720p50x", false, 0, 0, 0},
        {"1234x567p50", false, 0, 0, 0},
        {"1920x1080p61", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const SimHdmiSource::Format f = SimHdmiSource::Parse(c.text);
        // DISPLAY_TYPE_NONE is the mark of a refused text. The other fields are compared just for
        // accepted ones.
        EXPECT_EQ(f.type != DISPLAY_TYPE_NONE, c.known) << c.text;
        if (!c.known)
            continue;
        EXPECT_EQ(f.width, c.width) << c.text;
        EXPECT_EQ(f.height, c.height) << c.text;
        EXPECT_EQ(f.periodUs, c.periodUs) << c.text;
    }
}

// A switch through the file below the root reaches the bridge driver's
// report while the board runs; without the file it is 1920x1080p60 again.
TEST(SimBoardHdmiSource, TheBridgeReportsTheFormatTheFileSwitchesTo)
{
    TestSupport::TempRoot root;
    const auto board = SimBoardSetup::SetUp();
    ASSERT_NE(board, nullptr);
    I2cCommunicator bus1("/dev/i2c-1");
    GpioController gpio;
    std::unique_ptr<Lt8668sxControlHal> receiver;
    CaptureLontium([&] { receiver = std::make_unique<Lt8668sxControlHal>(bus1, gpio); });
    // Takes all three values from a single GetStatus call, so a new size seen in one report and a
    // new rate in another cannot add up to a match.
    auto is = [&](uint32_t width, uint32_t height, VideoFrameRate_e rate) {
        const Lt8668sxControlHal::Status_t s = receiver->GetStatus();
        return s.m_ActiveWidth == width && s.m_ActiveHeight == height && s.m_FrameRate == rate;
    };
    EXPECT_TRUE(is(1920, 1080, VIDEO_FRAME_RATE_60));
    // The file's text ends with a newline and is still accepted, although Parse refuses trailing
    // characters such as those in "1280x720p50x".
    root.Write(SimHdmiSource::FORMAT_FILE, "1280x720p50\n");
    // The running board takes up the file with some delay, so the status is polled instead of read
    // once.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return is(1280, 720, VIDEO_FRAME_RATE_50); }, 10000));
    // The size stays the same and only the rate moves, from 50 to 59.94 Hz. The bridge driver has
    // to measure the rate anew and keep 59.94 apart from 60.
    root.Write(SimHdmiSource::FORMAT_FILE, "1280x720p59.94\n");
    EXPECT_TRUE(TestSupport::WaitFor([&] { return is(1280, 720, VIDEO_FRAME_RATE_59_94); }, 10000));
    // Nothing is checked between this text and the removal of the file. What counts is that a text
    // without a format does not block the return to 1920x1080p60.
    root.Write(SimHdmiSource::FORMAT_FILE, "no format\n");
    std::filesystem::remove(root.Host(SimHdmiSource::FORMAT_FILE));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return is(1920, 1080, VIDEO_FRAME_RATE_60); }, 10000));
}
