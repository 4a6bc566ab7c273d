// The video-common mode tables and the video processing subsystem driver,
// reaching a plain register map through register hooks of the test's own.

#include "xilinx/DriverJournal.h"
#include "xilinx/xil_io.h"
#include "xilinx/xvidc.h"
#include "xilinx/xvprocss.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {
// The simulated registers by address. They are shared by the whole file, so the fixture clears
// them before each of its tests.
std::map<uintptr_t, uint32_t> g_Registers;
// The same writes in their order, which the map cannot show because a later value replaces an
// earlier one.
std::vector<std::pair<uintptr_t, uint32_t>> g_Writes;
} // namespace

// C linkage gives the hook the name under which the driver calls it.
extern "C" uint32_t Xil_In32(uintptr_t address)
{
    // Reading an address never written gives 0 and also adds it to the map, so a stray read would
    // show in a comparison of the whole map.
    return g_Registers[address];
}

extern "C" void Xil_Out32(uintptr_t address, uint32_t value)
{
    g_Registers[address] = value;
    g_Writes.emplace_back(address, value);
}

namespace {

// Looks up a mode by size, rate and scan, then checks the timing behind its id. For an interlaced
// mode the height asked for is that of the frame, while the totals are those of a field: 1080
// lines at 50 Hz have a vertical total of 562.
TEST(XVidC, ModeIdsAndTimingsOfSizesRatesAndScans)
{
    struct Case {
        u32 width, height, rate;
        u8 interlaced;
        XVidC_VideoMode mode;
        u16 hTotal, vTotal; // vertical: field 0 of an interlaced mode
    } cases[] = {
        {1920, 1080, 60, 0, XVIDC_VM_1920x1080_60_P, 2200, 1125},
        {1920, 1080, 24, 0, XVIDC_VM_1920x1080_24_P, 2750, 1125},
        {1280, 720, 50, 0, XVIDC_VM_1280x720_50_P, 1980, 750},
        {3840, 2160, 30, 0, XVIDC_VM_3840x2160_30_P, 4400, 2250},
        {4096, 2160, 24, 0, XVIDC_VM_4096x2160_24_P, 5500, 2250},
        {720, 576, 50, 0, XVIDC_VM_720x576_50_P, 864, 625},
        {1920, 1080, 50, 1, XVIDC_VM_1920x1080_50_I, 2640, 562}, // frame height, field timing
        {1920, 540, 60, 1, XVIDC_VM_NOT_SUPPORTED, 0, 0},        // a field height is no frame
        {1000, 700, 60, 0, XVIDC_VM_NOT_SUPPORTED, 0, 0},
        {1920, 1080, XVIDC_FR_UNKNOWN, 0, XVIDC_VM_NOT_SUPPORTED, 0, 0},
        {1280, 720, 60, 1, XVIDC_VM_NOT_SUPPORTED, 0, 0},
    };
    for (const Case& c : cases) {
        const XVidC_VideoMode mode = XVidC_GetVideoModeId(c.width, c.height, c.rate, c.interlaced);
        EXPECT_EQ(mode, c.mode) << c.width << "x" << c.height << "@" << c.rate;
        const XVidC_VideoTiming* t = XVidC_GetTimingInfo(mode);
        if (c.mode == XVIDC_VM_NOT_SUPPORTED) {
            // An unsupported mode has no timing, so the row ends here before the pointer is used.
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->HActive, c.width);
        EXPECT_EQ(t->HTotal, c.hTotal);
        EXPECT_EQ(t->F0PVTotal, c.vTotal);
    }
    // The count of modes is one past the last valid id.
    EXPECT_EQ(XVidC_GetTimingInfo(XVIDC_VM_NUM_SUPPORTED), nullptr);
}

// The parts of a line and of each field must add up to the total: 1920 active pixels in a line of
// 2200 leave 280 for the porches and the sync.
TEST(XVidC, EveryModeAddsUpAndIsFoundAgain)
{
    for (int id = 0; id < XVIDC_VM_NUM_SUPPORTED; ++id) {
        const XVidC_VideoTiming* t = XVidC_GetTimingInfo(static_cast<XVidC_VideoMode>(id));
        ASSERT_NE(t, nullptr) << id;
        EXPECT_EQ(t->HActive + t->HFrontPorch + t->HSyncWidth + t->HBackPorch, t->HTotal) << id;
        EXPECT_EQ(t->VActive + t->F0PVFrontPorch + t->F0PVSyncWidth + t->F0PVBackPorch, t->F0PVTotal) << id;
        // A progressive mode has no second field, so its total for field 1 is 0.
        const bool interlaced = t->F1VTotal != 0;
        if (interlaced) {
            EXPECT_EQ(t->VActive + t->F1VFrontPorch + t->F1VSyncWidth + t->F1VBackPorch, t->F1VTotal) << id;
        }
        // Found again by its size and scan at one of the rates of its raster.
        bool found = false;
        // The table stores the field height of an interlaced mode, but the lookup takes the frame
        // height, so 540 is doubled to 1080.
        for (u32 rate : {24u, 25u, 30u, 50u, 60u})
            found |= XVidC_GetVideoModeId(t->HActive, interlaced ? 2u * t->VActive : t->VActive, rate,
                         interlaced) == id;
        EXPECT_TRUE(found) << id;
    }
}

// Has to match the base address in the default configuration table; the first test of the fixture
// checks that.
constexpr UINTPTR BASE = 0x800A0000;
constexpr UINTPTR H = BASE + XVPROCSS_HSCALER_OFFSET;
constexpr UINTPTR V = BASE + XVPROCSS_VSCALER_OFFSET;

struct VprocSs : ::testing::Test {
    // Zeroed, so the instance counts as not initialised until Initialise has run.
    XVprocSs vpss{};

    // Registers, writes and the call journal are global. Without clearing them a test would also
    // see what the one before it did.
    VprocSs()
    {
        g_Registers.clear();
        g_Writes.clear();
        Xilinx::ClearVprocSsCalls();
    }
    // One test installs an empty table, and the next would then find no subsystem to look up.
    ~VprocSs() override { Xilinx::SetVprocSsConfigTable(Xilinx::DefaultVprocSsConfigTable()); }

    // The mode id is left unsupported on purpose: the driver has to work from the active sizes
    // alone.
    static XVidC_VideoStream Stream(u16 width, u16 height, XVidC_ColorFormat color = XVIDC_CSF_YCRCB_422)
    {
        XVidC_VideoStream s{};
        s.ColorFormatId = color;
        s.ColorDepth = XVIDC_BPC_10;
        s.PixPerClk = XVIDC_PPC_4;
        s.FrameRate = XVIDC_FR_60HZ;
        s.VmId = XVIDC_VM_NOT_SUPPORTED;
        s.Timing.HActive = width;
        s.Timing.VActive = height;
        return s;
    }

    // A failed ASSERT leaves this function but not the test that called it.
    void Initialise()
    {
        XVprocSs_Config* config = XVprocSs_LookupConfig(0);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(XVprocSs_CfgInitialize(&vpss, config, config->BaseAddress), XST_SUCCESS);
    }

    std::vector<std::string> CallNames() const
    {
        std::vector<std::string> names;
        for (const auto& call : Xilinx::VprocSsCalls())
            names.push_back(call.function);
        return names;
    }
};

TEST_F(VprocSs, ScalesTheActiveSizesOfItsStreamsAndStops)
{
    Initialise();
    EXPECT_EQ(vpss.Config.BaseAddress, BASE);
    EXPECT_TRUE(g_Writes.empty()) << "initialisation writes no register";

    const XVidC_VideoStream in = Stream(1920, 1080);
    const XVidC_VideoStream out = Stream(1000, 700); // no standard mode: only the active size
    EXPECT_EQ(XVprocSs_SetVidStreamIn(&vpss, &in), XST_SUCCESS);
    EXPECT_EQ(XVprocSs_SetVidStreamOut(&vpss, &out), XST_SUCCESS);
    XVprocSs_Reset(&vpss);
    ASSERT_EQ(XVprocSs_SetSubsystemConfig(&vpss), XST_SUCCESS);

    // The horizontal scaler comes first, so the vertical one receives lines that are already 1000
    // pixels wide, still 1080 of them. The steps are input over output times 65536, cut to a whole
    // number: 1920 * 65536 / 1000 = 125829.12 and 1080 * 65536 / 700 = 101112.68.
    const std::map<UINTPTR, uint32_t> expected = {
        {BASE, 1},                                  // out of reset
        {H + XVPROCSS_SCALER_LINES, 1080},
        {H + XVPROCSS_SCALER_PIXELS, 1920},
        {H + XVPROCSS_SCALER_OUTPUT, 1000},
        {H + XVPROCSS_SCALER_COLOR, XVIDC_CSF_YCRCB_422},
        {H + XVPROCSS_SCALER_STEP, 125829},         // 1920 / 1000 in 16.16
        {H + XVPROCSS_SCALER_CTRL, XVPROCSS_SCALER_RUN},
        {V + XVPROCSS_SCALER_LINES, 1080},
        {V + XVPROCSS_SCALER_PIXELS, 1000},
        {V + XVPROCSS_SCALER_OUTPUT, 700},
        {V + XVPROCSS_SCALER_COLOR, XVIDC_CSF_YCRCB_422},
        {V + XVPROCSS_SCALER_STEP, 101112},         // 1080 / 700 in 16.16
        {V + XVPROCSS_SCALER_CTRL, XVPROCSS_SCALER_RUN},
    };
    // Comparing the whole map also shows that no other register was touched.
    EXPECT_EQ(g_Registers, expected);
    // The map holds the final 1 at this address; the 0 written before it is found in the list of
    // writes alone.
    EXPECT_EQ(g_Writes.front(), std::make_pair(BASE, 0u)) << "the reset holds the scalers first";

    XVprocSs_Stop(&vpss);
    EXPECT_EQ(g_Registers[H + XVPROCSS_SCALER_CTRL], 0u);
    EXPECT_EQ(g_Registers[V + XVPROCSS_SCALER_CTRL], 0u);

    EXPECT_EQ(CallNames(), (std::vector<std::string>{"XVprocSs_LookupConfig", "XVprocSs_CfgInitialize",
                               "XVprocSs_SetVidStreamIn", "XVprocSs_SetVidStreamOut", "XVprocSs_Reset",
                               "XVprocSs_SetSubsystemConfig", "XVprocSs_Stop"}));
    const auto calls = Xilinx::VprocSsCalls();
    // Entry 3 is the call that set the output stream, after the lookup, the initialisation and the
    // input stream.
    EXPECT_EQ(calls[3].stream.Timing.HActive, 1000);
    EXPECT_EQ(calls[3].stream.Timing.VActive, 700);
    EXPECT_EQ(calls[0].stream.Timing.HActive, 0) << "no stream recorded for other calls";
}

// Each row spoils one property of an otherwise usable pair of streams. Sizes are tried one step
// past the limit: 4097 is refused for a core 4096 wide, 2161 for one 2160 high.
TEST_F(VprocSs, RefusesWhatTheScalersCannotDoAndWritesNothing)
{
    struct Case {
        const char* what;
        std::function<void(XVidC_VideoStream& in, XVidC_VideoStream& out)> change;
    } cases[] = {
        {"no width", [](auto& in, auto&) { in.Timing.HActive = 0; }},
        {"no height", [](auto&, auto& out) { out.Timing.VActive = 0; }},
        {"wider than the core", [](auto&, auto& out) { out.Timing.HActive = 4097; }},
        {"higher than the core", [](auto& in, auto&) { in.Timing.VActive = 2161; }},
        {"no colour format", [](auto& in, auto& out) { in.ColorFormatId = out.ColorFormatId = XVIDC_CSF_NOT_SUPPORTED; }},
        {"a memory format", [](auto& in, auto& out) { in.ColorFormatId = out.ColorFormatId = XVIDC_CSF_MEM_Y_UV8; }},
        {"a colour conversion", [](auto&, auto& out) { out.ColorFormatId = XVIDC_CSF_RGB; }},
        {"other pixels per clock", [](auto& in, auto&) { in.PixPerClk = XVIDC_PPC_2; }},
    };
    Initialise();
    for (const Case& c : cases) {
        // Made anew for each row, so that one change does not carry over into the next.
        XVidC_VideoStream in = Stream(3840, 2160), out = Stream(1920, 1080);
        c.change(in, out);
        XVprocSs_SetVidStreamIn(&vpss, &in);
        XVprocSs_SetVidStreamOut(&vpss, &out);
        // The setters' results are not checked in this loop; the refusal that counts is the one
        // here, before a register is written.
        EXPECT_EQ(XVprocSs_SetSubsystemConfig(&vpss), XST_FAILURE) << c.what;
    }
    EXPECT_TRUE(g_Writes.empty());

    // Never initialised: the calls with a result fail, and Stop and Reset return without a write.
    XVprocSs idle{};
    const XVidC_VideoStream in = Stream(1920, 1080);
    EXPECT_EQ(XVprocSs_SetVidStreamIn(&idle, &in), XST_FAILURE) << "not initialised";
    EXPECT_EQ(XVprocSs_SetSubsystemConfig(&idle), XST_FAILURE);
    XVprocSs_Stop(&idle);
    XVprocSs_Reset(&idle);
    EXPECT_TRUE(g_Writes.empty());
}

TEST_F(VprocSs, ConfigurationLookupAndInitialisationFailures)
{
    EXPECT_EQ(XVprocSs_LookupConfig(1), nullptr);
    XVprocSs_Config* config = XVprocSs_LookupConfig(0);
    ASSERT_NE(config, nullptr);
    // A missing configuration and a base address of 0 are both refused, and neither attempt may
    // leave the instance marked as ready.
    EXPECT_EQ(XVprocSs_CfgInitialize(&vpss, nullptr, BASE), XST_FAILURE);
    EXPECT_EQ(XVprocSs_CfgInitialize(&vpss, config, 0), XST_FAILURE);
    EXPECT_NE(vpss.IsReady, XIL_COMPONENT_IS_READY);

    Xilinx::SetVprocSsConfigTable({}); // a design without the subsystem
    EXPECT_EQ(XVprocSs_LookupConfig(0), nullptr);
    const auto calls = Xilinx::VprocSsCalls();
    ASSERT_FALSE(calls.empty());
    // The failed lookup is in the journal too, with its result.
    EXPECT_EQ(calls.back().function, "XVprocSs_LookupConfig");
    EXPECT_EQ(calls.back().result, XST_FAILURE);
}

TEST_F(VprocSs, TheJournalKeepsTheLatestCalls)
{
    // Puts two calls in the journal, a lookup and an initialisation. The stops that follow fill it
    // completely, so exactly these two have to fall out.
    Initialise();
    for (size_t i = 0; i < Xilinx::VPROCSS_JOURNAL_SIZE; ++i)
        XVprocSs_Stop(&vpss);
    const auto calls = Xilinx::VprocSsCalls();
    ASSERT_EQ(calls.size(), Xilinx::VPROCSS_JOURNAL_SIZE);
    EXPECT_EQ(calls.front().function, "XVprocSs_Stop") << "the oldest calls went first";
    EXPECT_EQ(calls.back().function, "XVprocSs_Stop");
}

} // namespace
