// The stack's log filter, line forms and debug hooks.

#include "LogSink.h"

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using PtpTest::LogSink;

// Logs through the stack's own calls and macros and compares the exact text that comes out. A
// LogSink collects the lines: building one empties the shared line store, sets the level and
// registers the sink, and destroying it sets the level to 0 and removes the sink. The debug hooks
// write to globals instead and outlive a test, so the hook test unregisters them. Checkpoints are
// printed to standard output, which is captured.
TEST(PtpLog, LevelFilter)
{
    struct Case {
        int32_t global;
        const char* written; // line levels 1 to 7 that pass: 'x' written, '.' dropped
    };
    // In these cases a global level of 1, 5 or 6 passes the lines up to its own number, while 7
    // passes level 7 alone.
    const Case cases[] = {
        {0, "......."}, // never set: nothing
        {5, "xxxxx.."},
        {7, "......x"}, // dumps only
        {6, "xxxxxx."},
        {1, "x......"},
    };
    for (const auto& c : cases) {
        LogSink sink(c.global);
        for (int32_t level = 1; level <= 7; ++level)
            ptp_log(level, "line %d\n", level);
        std::string got;
        const auto lines = sink.Taken();
        for (int32_t level = 1; level <= 7; ++level) {
            const std::string line = "line " + std::to_string(level) + "\n";
            got += std::find(lines.begin(), lines.end(), line) != lines.end() ? 'x' : '.';
        }
        EXPECT_EQ(got, c.written) << "global level " << c.global;
        // The search above cannot see a line written twice or an unexpected one; the count can.
        EXPECT_EQ(lines.size(), static_cast<size_t>(std::count(got.begin(), got.end(), 'x')));
    }
}

TEST(PtpLog, LinePrefixes)
{
    LogSink sink(6);
    // The macro reports the line it stands on, so nothing may come between this line and PTP_ERR.
    // The same holds below, where FUNC_IN and FUNC_OUT must stay on the two lines after inLine.
    const unsigned errLine = __LINE__ + 1;
    PTP_ERR("bad thing: ret=%d\n", -8);
    PTP_LOG("life %d\n", 1);
    PTP_NOTICE("odd\n");
    PTP_INFO("info\n");
    PTP_DEBUG("detail\n");
    const unsigned inLine = __LINE__ + 1;
    PTP_FUNC_IN();
    PTP_FUNC_OUT();
    // Google Test compiles the test into a method called TestBody, which is the function name the
    // macros print.
    const std::string where = std::string("() @ ") + __FILE__ + ":";
    const std::vector<std::string> expected = {
        "[VIRIVI](ERR) func TestBody" + where + std::to_string(errLine) + "\n   ---> bad thing: ret=-8\n",
        "[VIRIVI](LOG)     life 1\n",
        "[VIRIVI](NOTICE)  odd\n",
        "[VIRIVI](INFO)    info\n",
        "[VIRIVI](DEBUG)   detail\n",
        "[VIRIVI](FUNC_IN) TestBody" + where + std::to_string(inLine) + "\n",
        "[VIRIVI](FUNC_OUT) TestBody" + where + std::to_string(inLine + 1) + "\n",
    };
    EXPECT_EQ(sink.Taken(), expected);
}

TEST(PtpLog, NoSinkNoOutput)
{
    {
        LogSink sink(5);
        // The level stays at 5, so it is the missing function and not the filter that stops both
        // calls.
        ptp_set_log_fnc(nullptr);
        ptp_log(1, "dropped\n");
        const ptp_int128_t v = {0, 5};
        ptp_log_counter(1, &v);
        EXPECT_TRUE(sink.Taken().empty());
        ptp_set_log_fnc(nullptr);
    }
    EXPECT_EQ(ptp_get_log_level(), 0);
}

TEST(PtpLog, CounterOfPositiveAndNegativeTimes)
{
    LogSink sink(5);
    // The second member is the low half and counts nanoseconds: 1500000000 prints as 1 sec and
    // 500000000 nsec. Its negative carries the minus sign on both parts.
    const ptp_int128_t plus = {0, 1500000000};
    ptp_int128_t minus;
    ptp_calc_twos_complement(&minus, &plus);
    const ptp_int128_t zero = {0, 0};
    ptp_log_counter(1, &plus);
    ptp_log_counter(1, &minus);
    ptp_log_counter(1, &zero);
    ptp_log_counter(6, &plus); // filtered like any line
    EXPECT_EQ(sink.Taken(), (std::vector<std::string>{"+1 sec : +500000000 nsec \n", "-1 sec : -500000000 nsec \n",
                                                      "+0 sec : +0 nsec \n"}));
}

// The hooks are plain function pointers without a user argument, so the lambdas cannot capture and
// must record in globals.
std::vector<uint8_t> g_gpio0, g_gpio1;
int g_loopStarts = 0;
std::vector<std::string> g_analysis;

TEST(PtpLog, HooksCallOnlyWhatIsRegistered)
{
    g_gpio0.clear();
    g_gpio1.clear();
    g_loopStarts = 0;
    g_analysis.clear();

    // Nothing registered: nothing happens.
    ptp_set_gpio_fnc(nullptr, nullptr);
    ptp_set_core_loop_start_fnc(nullptr);
    ptp_set_print_analysis_fnc(nullptr);
    // Enabled without a function, so the print call below shows that the switch alone is not
    // enough to print.
    ptp_enable_print_analysis(1);
    ptp_debug_set_gpio_0(1);
    ptp_debug_set_gpio_1(1);
    ptp_debug_core_loop_start();
    ptp_print_analysis("x %d\n", 1);

    ptp_set_gpio_fnc([](uint8_t v) { g_gpio0.push_back(v); }, [](uint8_t v) { g_gpio1.push_back(v); });
    ptp_set_core_loop_start_fnc([] { ++g_loopStarts; });
    ptp_set_print_analysis_fnc([](const char* format, va_list args) {
        char line[128];
        vsnprintf(line, sizeof line, format, args);
        g_analysis.push_back(line);
    });
    // The hook takes a uint8_t: 0x1234 arrives as 0x34 and, below, 0xFFFFFF01 as 0x01.
    ptp_debug_set_gpio_0(0x1234);
    ptp_debug_set_gpio_0(0);
    ptp_debug_set_gpio_1(0xFFFFFF01u);
    ptp_debug_core_loop_start();
    ptp_debug_core_loop_start();
    ptp_print_analysis("offset %d\n", -5);
    ptp_enable_print_analysis(0);
    ptp_print_analysis("not printed\n");

    EXPECT_EQ(g_gpio0, (std::vector<uint8_t>{0x34, 0}));
    EXPECT_EQ(g_gpio1, (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(g_loopStarts, 2);
    EXPECT_EQ(g_analysis, (std::vector<std::string>{"offset -5\n"}));

    ptp_set_gpio_fnc(nullptr, nullptr);
    ptp_set_core_loop_start_fnc(nullptr);
    ptp_set_print_analysis_fnc(nullptr);
}

TEST(PtpLog, CheckpointRingKeepsTheLast64)
{
    // 65 checkpoints: the 65th overwrites the first. The last few carry
    // data of various lengths.
    uint8_t data[100];
    // With values from 1 up, each octet prints with its 0x prefix; %#04x would give 0000 for zero.
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    for (uint32_t n = 1; n <= 61; ++n)
        ptp_dbg_set_checkpoint(0x100 + n, nullptr, 0);
    ptp_dbg_set_checkpoint(0x100 + 62, data, 2);
    ptp_dbg_set_checkpoint(0x100 + 63, data, 0);       // length 0: no data
    ptp_dbg_set_checkpoint(0x100 + 64, nullptr, 5);    // no data given
    ptp_dbg_set_checkpoint(0x100 + 65, data, sizeof data); // capped at 64 octets

    testing::internal::CaptureStdout();
    ptp_dbg_print_checkpoint();
    const std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 64u) << out;
    EXPECT_EQ(lines.front(), "[id]0x00000102 [time]0sec 0nsec ");
    EXPECT_EQ(lines[59], "[id]0x0000013d [time]0sec 0nsec ");
    EXPECT_EQ(lines[60], "[id]0x0000013e [time]0sec 0nsec [data]0x01.0x02.");
    EXPECT_EQ(lines[61], "[id]0x0000013f [time]0sec 0nsec ");
    EXPECT_EQ(lines[62], "[id]0x00000140 [time]0sec 0nsec ");
    std::string capped = "[id]0x00000141 [time]0sec 0nsec [data]";
    for (int i = 1; i <= 64; ++i) {
        char octet[8];
        snprintf(octet, sizeof octet, "%#04x.", i);
        capped += octet;
    }
    EXPECT_EQ(lines[63], capped);
}

} // namespace
