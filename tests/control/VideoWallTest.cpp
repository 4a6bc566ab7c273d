// The video wall on an in-process engine: crop geometry, the scaler job it
// builds from the wall settings and the decoder's formats, what it
// publishes, and the scaler's registers and driver calls.

#include "control/VideoWall.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/VpssController.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "xilinx/DriverJournal.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using TRM::COid;
using TRM::COp;
using Job = VpssController::VpssConfig_t;

const DisplayType_e UHD60 = DISPLAY_TYPE_3840x2160P_6000;
// The format tables are ready once main runs.
DisplayType_e Hd60()
{
    return IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080, VIDEO_FRAME_RATE_60);
}

// Records the order in which followed variables change.
struct Recorder : TRM::IManagedEventSink {
    // Only the label and the new value are kept, since every subscription in this fixture is for
    // instance ".1". The mutex lets the engine deliver on one thread while a test reads on
    // another.
    void HandleEvent(const std::string& label, const TRM::COid&, const std::string&, const std::string& newVal,
                     const TRM::CParam&) override
    {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(label + "=" + newVal);
    }
    // Returns a copy made under the lock, so a caller compares a fixed list even if more events
    // arrive.
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

// Used for both subscribing and unsubscribing, so a label added here is also released in the
// destructor. A transaction's changes are expected in this same order.
const char* const PUBLISHED[] = {"videowallCropX", "videowallCropY", "videowallCropWidth", "videowallCropHeight",
                                 "videowallVideoOutputFormat"};

// Each test calls Build() before anything else, because wall is null until then. After that, a
// test changes settings through server transactions or Notify(), runs the queued commit with
// schedule.RunDue(), and looks at the published variables, the job, the registers or the driver
// calls.
class Wall : public ::testing::Test {
protected:
    Wall()
    {
        // The journal of driver calls is shared by the whole process, so calls left by an earlier
        // test would otherwise show up in this one.
        Xilinx::ClearVprocSsCalls();
        server.reset(new CoreTest::UnitServer(1));
    }
    ~Wall() override
    {
        // The recorder is the last member and so the first one destroyed. The engine must have
        // dropped its pointer before the members go, which is why this happens in the destructor
        // body. The wall then goes before the server it was built on.
        for (const char* label : PUBLISHED)
            server->Engine().Unsubscribe(label, &recorder, ".1");
        wall.reset();
        server.reset();
    }
    // The decoder's formats as the decoder controller publishes them, then the wall.
    void Build(DisplayType_e native, DisplayType_e decoderOutput)
    {
        // The group has to exist before the wall is constructed, because the constructor already
        // commits a scaler job from these two formats.
        server->Group("VideoDecode", COid(1),
                      {{"videodecodeNativeFormat", TRM::NumberToText(native)},
                       {"videodecodeOutputFormat", TRM::NumberToText(decoderOutput)}});
        wall.reset(new VideoWall(COid(1), server->Server(), schedule, vpss));
        // Subscribing after construction keeps the constructor's own publication out of the
        // recorded list, so a test sees just the changes it causes.
        for (const char* label : PUBLISHED)
            server->Engine().Subscribe(label, &recorder, ".1");
    }
    void Notify(const std::string& label, const std::string& value)
    {
        // Calls the handler directly and bypasses the engine, so the variable stored in the server
        // keeps its old value; the wall alone learns the new one.
        wall->HandleEvent(label, COid(1), "", value, TRM::CParam());
    }
    Job CurrentJob()
    {
        // Starting from the default job gives a defined value to any field that GetVpssConfig
        // leaves untouched.
        Job job = VideoWall::DefaultJob();
        wall->GetVpssConfig(job);
        return job;
    }
    // Walks the whole journal so that the latest matching call wins. Without a match the result is
    // zero-initialised, and a check for a width such as 1920 then fails instead of reading
    // garbage.
    static Xilinx::VprocSsCall LastCall(const std::string& function)
    {
        Xilinx::VprocSsCall found{};
        for (const auto& call : Xilinx::VprocSsCalls())
            if (call.function == function)
                found = call;
        return found;
    }

    // The switch register lives in the one FPGA window: simulated first.
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    // Declaration order matters here: the schedule takes the clock's address and the scaler
    // controller a reference to the register model, so each must follow what it uses. Nothing runs
    // the schedule in the background; a queued commit waits until the test calls RunDue().
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel mem;
    VpssController vpss{mem};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<VideoWall> wall;
    Recorder recorder;
};

TEST(WallGeometry, PanelIdsGoColumnByColumnFourPerColumn)
{
    // For panels 2 to 16 the column is (panel - 1) / 4 and the row (panel - 1) % 4. Panel 6 gives
    // 5 / 4 = 1 and 5 % 4 = 1, hence x = 100 and y = 10. Panel 1 is the origin anyway, and 0, 17
    // and 18 lie outside the range and also give 0.
    for (unsigned panel = 0; panel <= 18; ++panel) {
        // The non-zero start values show that the function writes both outputs even for a panel
        // outside the range.
        unsigned x = 7, y = 7;
        VideoWall::GetCropCoordinates(static_cast<PanelId_e>(panel), 100, 10, x, y);
        const bool inside = panel >= 2 && panel <= 16;
        EXPECT_EQ(x, inside ? 100 * ((panel - 1) / 4) : 0u) << "panel " << panel;
        EXPECT_EQ(y, inside ? 10 * ((panel - 1) % 4) : 0u) << "panel " << panel;
    }
}

TEST(WallGeometry, MatrixGivesTheCellOfTheFormat)
{
    // Matrix 2 halves both sides and 3 divides both by three. Matrix 4 divides the width alone
    // (3840 / 3 = 1280) and 5 the height alone (2160 / 3 = 720). Value 1 is the whole picture, and
    // the values 0 and 6 on either side of the range fall back to it.
    const struct {
        unsigned matrix;
        unsigned width, height;
    } cases[] = {{0, 3840, 2160}, {1, 3840, 2160}, {2, 1920, 1080}, {3, 1280, 720},
                 {4, 1280, 2160}, {5, 3840, 720},  {6, 3840, 2160}};
    for (const auto& c : cases) {
        unsigned w = 0, h = 0;
        VideoWall::GetCropResolution(UHD60, static_cast<DisplayMatrix_e>(c.matrix), w, h);
        EXPECT_EQ(w, c.width) << "matrix " << c.matrix;
        EXPECT_EQ(h, c.height) << "matrix " << c.matrix;
    }
}

TEST_F(Wall, DefaultsScaleTheDecodedPictureBeforeTheServerRuns)
{
    // The native format differs from the decoder's output format on purpose: with default settings
    // the first is the scaler's input and the second its output, so 1920x1080 has to be scaled to
    // 3840x2160.
    Build(Hd60(), UHD60);
    // The constructor's own commit programmed the scaler; nothing is queued.
    EXPECT_EQ(schedule.Pending(), 0u);
    const XVidC_VideoStream in = LastCall("XVprocSs_SetVidStreamIn").stream;
    EXPECT_EQ(in.Timing.HActive, 1920);
    EXPECT_EQ(in.Timing.VActive, 1080);
    EXPECT_EQ(mem.Peek(0x9a040), 0u) << "no crop";
    EXPECT_EQ(server->Read("videowallVideoOutputFormat.1"), TRM::NumberToText(UHD60));

    const Job job = CurrentJob();
    EXPECT_EQ(job.mode, VpssController::VPSS_MODE_SCALER);
    EXPECT_EQ((std::vector<unsigned>{job.inputX, job.inputY, job.inputWidth, job.inputHeight}),
              (std::vector<unsigned>{0, 0, 1920, 1080}));
    EXPECT_EQ(job.outputWidth, 3840u);
    EXPECT_EQ(job.outputHeight, 2160u);
}

TEST_F(Wall, PanelOfATwoByTwoWallCropsItsCellLessTheBezels)
{
    Build(UHD60, UHD60);
    // Construction has already programmed the scaler once for the full picture. Clearing the
    // journal ensures that the output stream checked at the end comes from this transaction.
    mem.ClearLog();
    Xilinx::ClearVprocSsCalls();
    // Matrix 2 gives cells of 1920x1080, and panel 6 sits in column 1, row 1. The left and top
    // bezels move the origin to 1920 + 20 = 1940 and 1080 + 10 = 1090. Both bezels of an axis
    // shrink the window to 1920 - 40 = 1880 by 1080 - 20 = 1060. Panel resolution 2 with rate 8
    // selects the 1080p60 output.
    ASSERT_TRUE(server->Txn({COp("videowallMode", COid(1), "1"), COp("videowallMatrix", COid(1), "2"),
                             COp("videowallPanelId", COid(1), "6"), COp("videowallPanelResolution", COid(1), "2"),
                             COp("videowallPanelFrameRate", COid(1), "8"), COp("videowallLeftPixels", COid(1), "20"),
                             COp("videowallRightPixels", COid(1), "20"), COp("videowallTopPixels", COid(1), "10"),
                             COp("videowallBottomPixels", COid(1), "10")}));
    // Nine changed variables in one transaction lead to a single commit.
    EXPECT_EQ(schedule.RunDue(), 1u);
    // Pending notifications must reach the recorder before its list is compared.
    server->Engine().Flush();
    EXPECT_EQ(recorder.Seen(),
              (std::vector<std::string>{"videowallCropX=1940", "videowallCropY=1090", "videowallCropWidth=1880",
                                        "videowallCropHeight=1060",
                                        "videowallVideoOutputFormat=" + TRM::NumberToText(Hd60())}));
    const Job job = CurrentJob();
    EXPECT_EQ(job.mode, VpssController::VPSS_MODE_CROP_AND_SCALER);
    EXPECT_EQ((std::vector<unsigned>{job.inputX, job.inputY, job.inputWidth, job.inputHeight}),
              (std::vector<unsigned>{1940, 1090, 1880, 1060}));
    EXPECT_EQ(job.outputWidth, 1920u);
    EXPECT_EQ(job.outputHeight, 1080u);
    EXPECT_EQ(job.chromaFormat, VIDEO_CHROMA_FORMAT_RGB);

    // The scaler: crop window (multiples of 4), crop on, region off at the panel's size.
    EXPECT_EQ(mem.Peek(0x9a044), 1940u + (1088u << 16));
    // The horizontal value is in the low 16 bits and the vertical one in the high 16. Both sizes
    // are already multiples of 4 and stay as they are, whereas the y origin 1090 was rounded down
    // to 1088 for the register above. The job and the published variable keep 1090.
    EXPECT_EQ(mem.Peek(0x9a048), 1880u + (1060u << 16));
    EXPECT_EQ(mem.Peek(0x9a040), 1u);
    EXPECT_EQ(mem.Peek(0x9a0f0), 0u);
    EXPECT_EQ(mem.Peek(0x9a0f4), 1920u | 1080u << 16);
    EXPECT_EQ(mem.Peek(0x9a0f8), 0u);
    EXPECT_EQ(mem.Peek(0x9a0fc), 0u);
    EXPECT_EQ(LastCall("XVprocSs_SetVidStreamOut").stream.Timing.HActive, 1920);
}

TEST_F(Wall, JobModeFollowsWallModeMatrixAndSizes)
{
    Build(UHD60, UHD60);
    Notify("videodecodeAspectRatioMode", "2");
    const struct {
        const char* name;
        const char* mode;
        const char* matrix;
        const char* panelResolution;
        DisplayType_e decoderOutput;
        VpssController::VpssMode_e job;
    } cases[] = {
        {"wall, one panel, sizes differ", "1", "1", "2", UHD60, VpssController::VPSS_MODE_SCALER},
        {"wall, one panel, same size", "1", "1", "3", UHD60, VpssController::VPSS_MODE_DISABLE},
        {"wall mode 3, 2 x 2, same size", "3", "2", "3", UHD60, VpssController::VPSS_MODE_CROP_AND_SCALER},
        {"wall, 3 x 1", "1", "4", "2", UHD60, VpssController::VPSS_MODE_CROP_AND_SCALER},
        {"no wall, same size", "2", "2", "2", UHD60, VpssController::VPSS_MODE_DISABLE},
        {"no wall, decoder output differs", "2", "2", "3", Hd60(), VpssController::VPSS_MODE_SCALER},
        {"unknown mode", "4", "2", "2", Hd60(), VpssController::VPSS_MODE_DISABLE},
    };
    // All rows run on the same wall, so each one sets every input that decides the mode. The
    // native picture stays 3840x2160. Modes 1 and 3 compare it with the panel format, mode 2 with
    // the decoder's output format. A matrix of several panels needs the crop even when the sizes
    // match, but has no effect in mode 2. Mode 4 disables the scaler although the sizes differ.
    for (const auto& c : cases) {
        Notify("videodecodeOutputFormat", TRM::NumberToText(c.decoderOutput));
        ASSERT_TRUE(server->Txn({COp("videowallMode", COid(1), c.mode), COp("videowallMatrix", COid(1), c.matrix),
                                 COp("videowallPanelResolution", COid(1), c.panelResolution),
                                 COp("videowallPanelFrameRate", COid(1), "8")}));
        schedule.RunDue();
        EXPECT_EQ(CurrentJob().mode, c.job) << c.name;
    }
}

TEST_F(Wall, UnusableValuesLeaveTheScalerAlone)
{
    Build(UHD60, UHD60);
    // A 1280x720 rate without a display type.
    unsigned missing = 0;
    // Searches the format table for the first rate that translates to 0 instead of fixing one, so
    // the test still holds when formats are added. The assertion after the loop stops the test if
    // every rate is supported.
    for (unsigned rate = 1; rate <= 10 && missing == 0; ++rate)
        if (IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1280x720, static_cast<VideoFrameRate_e>(rate)) == 0)
            missing = rate;
    ASSERT_NE(missing, 0u);

    // The panel rate while the resolution is 720p picks the 720p format.
    ASSERT_TRUE(server->Txn({COp("videowallMode", COid(1), "1"), COp("videowallPanelResolution", COid(1), "1"),
                             COp("videowallPanelFrameRate", COid(1), "8")}));
    // A valid format is committed first, so the later 0 is a real change and not a leftover.
    schedule.RunDue();
    EXPECT_EQ(server->Read("videowallVideoOutputFormat.1"),
              TRM::NumberToText(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1280x720, VIDEO_FRAME_RATE_60)));

    mem.ClearLog();
    Xilinx::ClearVprocSsCalls();
    ASSERT_TRUE(server->Txn({COp("videowallPanelFrameRate", COid(1), std::to_string(missing))}));
    // The commit does run and publishes format 0, but it stops short of the scaler: neither a
    // driver call nor a register write follows.
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(server->Read("videowallVideoOutputFormat.1"), "0");
    EXPECT_TRUE(Xilinx::VprocSsCalls().empty());
    EXPECT_TRUE(mem.Writes().empty());

    // Nothing to do: rotation, an unknown label, a notification of 0.
    ASSERT_TRUE(server->Txn({COp("videowallPanelRotation", COid(1), "3")}));
    Notify("videodecodeOutputFormat", "0");
    Notify("videodecodeRandom", "5");
    EXPECT_EQ(schedule.Pending(), 0u);
    // The previous decoder output format stays in use.
    ASSERT_TRUE(server->Txn({COp("videowallMode", COid(1), "2")}));
    // Mode 2 publishes the decoder's output format, which reveals whether the notified 0 had
    // replaced the stored one.
    schedule.RunDue();
    EXPECT_EQ(server->Read("videowallVideoOutputFormat.1"), TRM::NumberToText(UHD60));
}

TEST_F(Wall, CropOutsideThePictureIsNotClamped)
{
    Build(UHD60, UHD60);
    ASSERT_TRUE(server->Txn({COp("videowallMode", COid(1), "1"), COp("videowallMatrix", COid(1), "2"),
                             COp("videowallPanelId", COid(1), "4"), COp("videowallLeftPixels", COid(1), "1000"),
                             COp("videowallRightPixels", COid(1), "1000")}));
    schedule.RunDue();
    // Row 3 of 1080-line cells, the bezels wider than the cell.
    EXPECT_EQ(server->Read("videowallCropX.1"), "1000");
    // Panel 4 is column 0, row 3, so y is 3 * 1080 = 3240, already below the 2160 lines of the
    // picture.
    EXPECT_EQ(server->Read("videowallCropY.1"), "3240");
    // The bezels add up to 1000 + 1000 = 2000, more than the 1920 of the cell. The width then
    // stays at the full cell, while x still moves by the left bezel.
    EXPECT_EQ(server->Read("videowallCropWidth.1"), "1920");
}

} // namespace
