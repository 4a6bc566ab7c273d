// The scaler's jobs: crop window, driver streams and calls, mode registers,
// aspect-ratio region and the owner flag on the shared switch register.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/VpssController.h"
#include "xilinx/DriverJournal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Job = VpssController::VpssConfig_t;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// The scalers of the driver's device 0 (physical 0x800A0000) in the window.
constexpr unsigned HSCALER = 0xA0000 + XVPROCSS_HSCALER_OFFSET;
// Both scalers lie at window offsets from 0xA0000 up, above the controller's own registers at
// 0x9a0xx. The test without a scaler core relies on this to tell the two apart.
constexpr unsigned VSCALER = 0xA0000 + XVPROCSS_VSCALER_OFFSET;

// The plain job from which the tests start: 2160p60 scaled to 1080p60 with equal rates and the
// region off, which leaves the switch flag at 0. Each test changes the fields it is about, so a
// different result comes from those.
Job ScaleJob()
{
    Job job{};
    job.inputX = 0;
    job.inputY = 0;
    job.inputWidth = 3840;
    job.inputHeight = 2160;
    job.inputFrameRate = VIDEO_FRAME_RATE_60;
    job.chromaFormat = VIDEO_CHROMA_FORMAT_YCBCR422;
    job.outputWidth = 1920;
    job.outputHeight = 1080;
    job.outputFrameRate = VIDEO_FRAME_RATE_60;
    job.outputScanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
    job.mode = VpssController::VPSS_MODE_SCALER;
    job.region = {ENABLE_OFF, 1920, 1080, 0, 0, 0, 0};
    return job;
}

// The driver's call journal and its device table are global to the process. The constructor
// empties the journal, and the destructor puts the default table back even if a test that replaced
// it ends early.
struct Vpss : ::testing::Test {
    // The switch register lives in the one FPGA window; map it on a simulated device first.
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    // Two register spaces are in play: the controller's own writes land in this model, while the
    // shared switch register at 0x9a084 has to be read through fpga.
    TestSupport::RegisterModel mem;

    Vpss() { Xilinx::ClearVprocSsCalls(); }
    ~Vpss() override { Xilinx::SetVprocSsConfigTable(Xilinx::DefaultVprocSsConfigTable()); }

    static std::vector<std::string> CallNames()
    {
        std::vector<std::string> names;
        for (const auto& call : Xilinx::VprocSsCalls())
            names.push_back(call.function);
        return names;
    }
    // Returns the first call of that name, so a test that configures more than once has to clear
    // the journal in between. If there was none, the empty record makes the comparisons fail
    // instead of crashing.
    static Xilinx::VprocSsCall Call(const std::string& function)
    {
        for (const auto& call : Xilinx::VprocSsCalls())
            if (call.function == function)
                return call;
        return {};
    }
};

TEST_F(Vpss, ConstructionRegistersTheOwnerSetsModeZeroAndInitialises)
{
    VpssController vpss(mem);
    EXPECT_EQ(mem.Writes(), (Writes{{0x9a040, 0}, {0x9a080, 1}, {0x9a08c, 0}}));
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"XVprocSs_LookupConfig", "XVprocSs_CfgInitialize"}));
    // With default 0 the register is the or of its owners' flags. It follows this one flag up and
    // down again, so no other owner holds it at 1.
    for (bool flag : {true, false, true}) {
        fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, VpssController::SWITCH_OWNER, flag);
        EXPECT_EQ(fpga.Read(0x9a084), flag ? 1u : 0u) << "the owner is registered with default 0";
    }
}

TEST_F(Vpss, CropWindowIsRoundedDownToMultiplesOfFour)
{
    VpssController vpss(mem);
    Job job = ScaleJob();
    job.mode = VpssController::VPSS_MODE_CROP_AND_SCALER;
    // None of the four values is a multiple of four: 1921 becomes 1920, 7 becomes 4, 1283 becomes
    // 1280 and 723 becomes 720.
    job.inputX = 1921;
    job.inputY = 7;
    job.inputWidth = 1283;
    job.inputHeight = 723;
    TestSupport::LogCapture log("quorlin.vpsscontroller", true);
    EXPECT_TRUE(vpss.Configure(job));

    // The horizontal value goes into the low half and the vertical one into the high half, here
    // 1920 + (4 << 16).
    EXPECT_EQ(mem.Peek(0x9a044), 1920u + (4u << 16));
    EXPECT_EQ(mem.Peek(0x9a048), 1280u + (720u << 16));
    EXPECT_EQ(log.Count("VPSS input original values: x: 1921, y: 7, w: 1283, h: 723"), 1u);
    EXPECT_EQ(log.Count("VPSS input adjusted values: x: 1920, y: 4, w: 1280, h: 720"), 1u);

    // 1280 x 720 at 60 is a standard mode: the stream carries its whole timing.
    const XVidC_VideoStream in = Call("XVprocSs_SetVidStreamIn").stream;
    EXPECT_EQ(in.VmId, XVIDC_VM_1280x720_60_P);
    EXPECT_EQ(in.Timing.HActive, 1280);
    EXPECT_EQ(in.Timing.VActive, 720);
    EXPECT_EQ(in.Timing.HTotal, 1650);
    EXPECT_EQ(in.ColorFormatId, XVIDC_CSF_YCRCB_422);
    EXPECT_EQ(in.ColorDepth, XVIDC_BPC_10);
    EXPECT_EQ(in.PixPerClk, XVIDC_PPC_4);
    EXPECT_EQ(in.FrameRate, XVIDC_FR_60HZ);
    EXPECT_EQ(in.IsInterlaced, 0);

    // Compared with mode 0, where these three registers hold 0, 1 and 0, each one is inverted. The
    // second is 1 when the scaler is out of use.
    EXPECT_EQ(mem.Peek(0x9a040), 1u);
    EXPECT_EQ(mem.Peek(0x9a080), 0u);
    EXPECT_EQ(mem.Peek(0x9a08c), 1u);
    EXPECT_EQ(fpga.Read(0x9a084), 1u);
}

// The flag is 1 if the rates differ, if the job crops, or if the scaler runs with the region on.
// In the disabled mode the region does not count, but differing rates still do.
TEST_F(Vpss, SwitchFlagRules)
{
    struct Case {
        VpssController::VpssMode_e mode;
        Enable_e region;
        VideoFrameRate_e in, out;
        unsigned flag;
    } cases[] = {
        {VpssController::VPSS_MODE_SCALER, ENABLE_OFF, VIDEO_FRAME_RATE_60, VIDEO_FRAME_RATE_60, 0},
        {VpssController::VPSS_MODE_SCALER, ENABLE_OFF, VIDEO_FRAME_RATE_50, VIDEO_FRAME_RATE_60, 1},
        {VpssController::VPSS_MODE_SCALER, ENABLE_ON, VIDEO_FRAME_RATE_60, VIDEO_FRAME_RATE_60, 1},
        {VpssController::VPSS_MODE_CROP_AND_SCALER, ENABLE_OFF, VIDEO_FRAME_RATE_60, VIDEO_FRAME_RATE_60, 1},
        {VpssController::VPSS_MODE_DISABLE, ENABLE_ON, VIDEO_FRAME_RATE_60, VIDEO_FRAME_RATE_60, 0},
        {VpssController::VPSS_MODE_DISABLE, ENABLE_OFF, VIDEO_FRAME_RATE_59_94, VIDEO_FRAME_RATE_60, 1},
    };
    // One controller serves all cases, so the flag also has to be withdrawn again: the fifth case
    // expects 0 right after three cases that left it at 1.
    VpssController vpss(mem);
    for (const Case& c : cases) {
        Job job = ScaleJob();
        job.mode = c.mode;
        job.region.enable = c.region;
        job.inputFrameRate = c.in;
        job.outputFrameRate = c.out;
        EXPECT_TRUE(vpss.Configure(job));
        EXPECT_EQ(fpga.Read(0x9a084), c.flag) << "mode " << c.mode << " region " << c.region << " rates " << c.in
                                              << "/" << c.out;
    }
}

TEST_F(Vpss, ModeZeroWritesRegionAndModeRegistersOnly)
{
    VpssController vpss(mem);
    // Model and journal still hold what the constructor did. Both are cleared so that the lists
    // below contain nothing but the work of Configure.
    mem.ClearLog();
    Xilinx::ClearVprocSsCalls();
    Job job = ScaleJob();
    job.mode = VpssController::VPSS_MODE_DISABLE;
    // After the enable come width and height, then two pairs. In each pair the first number goes
    // to the high half: 420 and 421 become 421 | 420 << 16. The unequal numbers make a swap
    // visible.
    job.region = {ENABLE_ON, 3000, 1600, 420, 421, 280, 281};
    EXPECT_TRUE(vpss.Configure(job));

    EXPECT_EQ(CallNames(), (std::vector<std::string>{"XVprocSs_Stop"}));
    // The order matters in two places: the scalers stop before anything else changes, and the
    // region is enabled at 0x9a0f0 after its size and positions are written.
    EXPECT_EQ(mem.Writes(), (Writes{{HSCALER, 0}, {VSCALER, 0}, // scalers stopped
                                {0x9a0f4, 3000u | 1600u << 16}, {0x9a0f8, 421u | 420u << 16},
                                {0x9a0fc, 281u | 280u << 16}, {0x9a0f0, 1},
                                {0x9a040, 0}, {0x9a080, 1}, {0x9a08c, 0}}));
    EXPECT_EQ(fpga.Read(0x9a084), 0u);
}

TEST_F(Vpss, NonStandardOutputSizeIsStillConfiguredAtTheInputRate)
{
    VpssController vpss(mem);
    Xilinx::ClearVprocSsCalls();
    Job job = ScaleJob();
    // No standard video mode has 1000 x 700, so the stream is built from the active size alone and
    // its VmId says not supported.
    job.outputWidth = 1000;
    job.outputHeight = 700;
    job.inputFrameRate = VIDEO_FRAME_RATE_50;
    job.outputFrameRate = VIDEO_FRAME_RATE_60;
    TestSupport::LogCapture log("quorlin.vpsscontroller", true);
    EXPECT_TRUE(vpss.Configure(job));

    // The core is stopped before its streams change, and reset once both are set, before the
    // configuration that starts it again.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"XVprocSs_Stop", "XVprocSs_SetVidStreamIn",
                               "XVprocSs_SetVidStreamOut", "XVprocSs_Reset", "XVprocSs_SetSubsystemConfig"}));
    const XVidC_VideoStream out = Call("XVprocSs_SetVidStreamOut").stream;
    EXPECT_EQ(out.VmId, XVIDC_VM_NOT_SUPPORTED);
    EXPECT_EQ(out.Timing.HActive, 1000);
    EXPECT_EQ(out.Timing.VActive, 700);
    EXPECT_EQ(out.Timing.HTotal, 0) << "only the active size";
    // The job asks for 60 at the output, but the stream is given the input's 50. The difference is
    // passed on through the switch flag, checked at the end.
    EXPECT_EQ(out.FrameRate, XVIDC_FR_50HZ) << "the scaler keeps the input's rate";
    EXPECT_EQ(Call("XVprocSs_SetSubsystemConfig").result, XST_SUCCESS);
    EXPECT_EQ(mem.Peek(HSCALER + XVPROCSS_SCALER_OUTPUT), 1000u);
    EXPECT_EQ(mem.Peek(VSCALER + XVPROCSS_SCALER_OUTPUT), 700u);
    EXPECT_EQ(mem.Peek(HSCALER + XVPROCSS_SCALER_CTRL), XVPROCSS_SCALER_RUN);
    EXPECT_EQ(log.Count("VPSS non-standard stream w: 1000, h: 700, fps: 50, intf: 0"), 1u);
    EXPECT_EQ(log.Count("VPSS output w: 1000, h: 700, fps: 50"), 1u);
    EXPECT_EQ(fpga.Read(0x9a084), 1u) << "the rates differ";
}

TEST_F(Vpss, AStartFailureIsLoggedAndTheJobGoesOn)
{
    VpssController vpss(mem);
    Job job = ScaleJob();
    job.chromaFormat = VIDEO_CHROMA_FORMAT_NONE; // no stream colour format
    TestSupport::LogCapture log("quorlin.vpsscontroller");
    // Configure returns true although the scaler did not start. A caller learns of the failure
    // from the log or from Start, which returns false below.
    EXPECT_TRUE(vpss.Configure(job));
    EXPECT_EQ(log.Count("VPSS start failed"), 1u);
    EXPECT_EQ(mem.Peek(0x9a080), 0u) << "mode registers written";
    EXPECT_EQ(mem.Peek(HSCALER + XVPROCSS_SCALER_CTRL), 0u) << "scalers stay stopped";
    EXPECT_FALSE(vpss.Start());
}

TEST_F(Vpss, WithoutAUsableScalerCoreTheRegistersAreStillWritten)
{
    // A copy of the default entry without a base address. The device is then found in the table
    // but cannot be initialised, whereas the empty table already fails at the lookup.
    XVprocSs_Config noBase = Xilinx::DefaultVprocSsConfigTable().front();
    noBase.BaseAddress = 0;
    const struct {
        std::vector<XVprocSs_Config> table;
        const char* message;
    } cases[] = {{{}, "VPSS device not found"}, {{noBase}, "VPSS init failed"}};
    for (const auto& c : cases) {
        // The table has to be in place before the controller is built, because its constructor
        // looks the device up.
        Xilinx::SetVprocSsConfigTable(c.table);
        // A model of its own for each case, so the writes checked at the end come from one
        // controller only.
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("quorlin.vpsscontroller");
        VpssController vpss(window);
        EXPECT_EQ(log.Count(c.message), 1u);

        Job job = ScaleJob();
        job.mode = VpssController::VPSS_MODE_CROP_AND_SCALER;
        // 8 is a multiple of four and passes the rounding unchanged, so it can be compared
        // directly.
        job.inputX = 8;
        EXPECT_TRUE(vpss.Configure(job));
        EXPECT_EQ(window.Peek(0x9a044), 8u);
        EXPECT_EQ(window.Peek(0x9a040), 1u);
        EXPECT_EQ(log.Count("VPSS start failed"), 1u);
        // Goes through the whole log, including the constructor's part. Writes at 0xA0000 and
        // above would mean that the driver had been called for a core that is not usable.
        for (const auto& w : window.Writes())
            EXPECT_LT(w.first, 0xA0000u) << "no scaler register without the core";
    }
}

} // namespace
