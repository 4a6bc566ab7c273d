/*
 * Turns the text of a watched file into a simulated HDMI source format and shows it to the rest of
 * the board. Scan reads the text, falls back to the default, lets Parse check it and derive the
 * timing, and hands an accepted result to Apply, which updates the bridge, FPGA and capture
 * models. The constructor scans once itself. With a system root, a thread then repeats the scan
 * when the directory watch reports a change.
 */
#include "hal/SimHdmiSource.h"

#include "common/IpmxCommon.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// The bridge's control page and its format registers.
constexpr uint8_t CONTROL_PAGE = 0xE0;
// First addresses of big-endian runs: pixel clock 0x85 to 0x87, totals 0x88 to 0x8B, active size
// 0x8C to 0x8F.
constexpr uint8_t ACTIVE_WIDTH = 0x8C, PIXEL_CLOCK = 0x85, TOTAL_WIDTH = 0x88;

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.simboard");
}

// The file's first line without surrounding blanks; empty without the file.
std::string ReadFormatText()
{
    std::ifstream in(Sys::Path(SimHdmiSource::FORMAT_FILE));
    std::string line;
    // Without the file the read fails and the line stays empty, so a missing file and a blank
    // first line both lead to the default format.
    std::getline(in, line);
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    return line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
}

} // namespace

SimHdmiSource::Format SimHdmiSource::Parse(const std::string& text)
{
    Format format;
    unsigned width = 0, height = 0, whole = 0;
    char p = 0;
    int used = 0;
    // %n does not count as a conversion, so a full match gives 4. It records where the text after
    // the whole rate begins.
    if (std::sscanf(text.c_str(), "%ux%u%c%u%n", &width, &height, &p, &whole, &used) != 4 || p != 'p')
        return format;
    // The rate in hundredths of a frame a second: "50", "59.94".
    unsigned hundredths = whole * 100;
    const std::string rest = text.substr(static_cast<size_t>(used));
    if (!rest.empty()) {
        unsigned fraction = 0;
        int digits = 0;
        // At most two fraction digits are read, and they must reach the end of the text. ".94"
        // uses 2 digits of a 3-character rest and passes; ".941" or trailing characters are
        // refused.
        if (rest[0] != '.' || std::sscanf(rest.c_str() + 1, "%2u%n", &fraction, &digits) != 1 ||
            static_cast<size_t>(digits) + 1 != rest.size())
            return format;
        // A single digit means tenths: "59.9" gives 5990, while "59.94" gives 5994.
        hundredths += digits == 1 ? fraction * 10 : fraction;
    }
    const VideoFrameRate_e rate = IpmxCommon::GetTranslateFrameRate(hundredths, 100);
    const DisplayType_e type = IpmxCommon::GetTranslateVideoFormat(
        IpmxCommon::VideoInfo_t{width, height, rate, VIDEO_SCAN_TYPE_PROGRESSIVE});
    if (type == DISPLAY_TYPE_NONE || rate == VIDEO_FRAME_RATE_NONE)
        return format;
    unsigned numerator = 0, denominator = 0;
    IpmxCommon::GetTranslateFrameRateRatio(rate, numerator, denominator);
    const IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(type, VIDEO_TIMING_STANDARD_CTA861);
    // Keeps the period's division below away from a zero numerator and refuses formats without
    // known totals.
    if (numerator == 0 || timing.hTotal == 0 || timing.vTotal == 0)
        return format;
    format.type = type;
    format.width = width;
    format.height = height;
    format.hTotal = timing.hTotal;
    format.vTotal = timing.vTotal;
    // Truncated to whole microseconds: a ratio of 60/1 gives 16666.
    format.periodUs = static_cast<unsigned>(uint64_t{denominator} * 1000000 / numerator);
    // Rounded up: the bridge's rate, measured from the clock, is not below the nominal one.
    format.clockKhz = static_cast<unsigned>(
        (uint64_t{timing.hTotal} * timing.vTotal * numerator + uint64_t{denominator} * 1000 - 1) /
        (uint64_t{denominator} * 1000));
    return format;
}

SimHdmiSource::SimHdmiSource(SimBoard::Lt8668sxModel& bridge, SimBoard::FpgaWindowModel* window,
                             SimBoard::WriteDmaModel* capture)
    : m_Bridge(bridge)
    , m_Window(window)
    , m_Capture(capture)
    , m_Thread("SimHdmiSource", ZQ::CThread::Body(this, &SimHdmiSource::Watch))
{
    // The watch must exist before the thread runs, because Watch uses it unchecked. Without a
    // system root there is neither, and the default format stays.
    if (!Sys::Root::Get().empty())
        m_Watch = std::make_unique<SimBoard::DirWatch>(Sys::Path(FORMAT_DIR), SCAN_PERIOD_MS);
    // Scanning before the thread starts puts a format in force by the time the constructor
    // returns.
    Scan();
    if (m_Watch)
        m_Thread.Run();
}

SimHdmiSource::~SimHdmiSource()
{
    m_Thread.Cancel();
}

bool SimHdmiSource::Watch()
{
    if (m_Watch->Wait(-1))
        Scan();
    return true;
}

void SimHdmiSource::Scan()
{
    std::string text = Sys::Root::Get().empty() ? "" : ReadFormatText();
    if (text.empty())
        text = DEFAULT_FORMAT;
    // Unchanged text writes no registers, and text already refused is not logged again for each
    // directory change.
    if (text == m_Text || text == m_Refused)
        return;
    const Format format = Parse(text);
    if (format.type == DISPLAY_TYPE_NONE) {
        m_Refused = text;
        Log().warn("HDMI source format \"%s\" of %s not taken: <width>x<height>p<rate> of a progressive format, "
                   "e.g. 1280x720p50",
                   text.c_str(), FORMAT_FILE);
        return;
    }
    // Forgetting the refusal after a switch lets the same bad text be logged anew if it comes back
    // later.
    m_Refused.clear();
    m_Text = text;
    Apply(format);
    Log().info("HDMI source switched to %s", text.c_str());
}

void SimHdmiSource::Apply(const Format& f)
{
    // High byte first: a width of 1280 (0x0500) is stored as 0x05, 0x00.
    const uint8_t bytes[] = {
        static_cast<uint8_t>(f.width >> 8),  static_cast<uint8_t>(f.width),  static_cast<uint8_t>(f.height >> 8),
        static_cast<uint8_t>(f.height),
    };
    for (unsigned i = 0; i < sizeof bytes; ++i)
        m_Bridge.Set(CONTROL_PAGE, static_cast<uint8_t>(ACTIVE_WIDTH + i), bytes[i]);
    // Three bytes hold the clock in kHz: 148500 (0x024414) becomes 0x02, 0x44, 0x14.
    const uint8_t clock[] = {static_cast<uint8_t>(f.clockKhz >> 16), static_cast<uint8_t>(f.clockKhz >> 8),
                             static_cast<uint8_t>(f.clockKhz)};
    for (unsigned i = 0; i < sizeof clock; ++i)
        m_Bridge.Set(CONTROL_PAGE, static_cast<uint8_t>(PIXEL_CLOCK + i), clock[i]);
    const uint8_t totals[] = {
        static_cast<uint8_t>(f.hTotal >> 8), static_cast<uint8_t>(f.hTotal), static_cast<uint8_t>(f.vTotal >> 8),
        static_cast<uint8_t>(f.vTotal),
    };
    for (unsigned i = 0; i < sizeof totals; ++i)
        m_Bridge.Set(CONTROL_PAGE, static_cast<uint8_t>(TOTAL_WIDTH + i), totals[i]);
    if (m_Window) {
        // One hold spans both writes, so another holder of the window does not find the two ports
        // with different types.
        std::lock_guard<SimBoard::FpgaWindowModel> hold(*m_Window);
        m_Window->Preset(MIPI_PORT0_FORMAT_REG, f.type);
        m_Window->Preset(MIPI_PORT1_FORMAT_REG, f.type);
    }
    if (m_Capture)
        m_Capture->SetPeriodUs(f.periodUs);
}
