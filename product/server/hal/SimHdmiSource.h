#pragma once
// The HDMI source plugged at the receiver bridge of a running simulated
// board, switched from outside through a file below the system root:
// "/sim/hdmi-input/format" holds the source's format as
// "<width>x<height>p<rate>" ("1280x720p50", "1920x1080p59.94"; progressive
// formats of the display-type catalogue). Without the file the source gives
// 1920x1080p60. The file is looked at whenever its directory changes (five
// times a second where the system gives no change notification); a format
// the catalogue does not know is logged once and the source keeps its
// format.
//
// A format in force is what the board shows of the source: the bridge's
// format registers (active and total size, pixel clock), the display type in
// the FPGA's MIPI receiver port registers and the frame period of the
// capture DMA's clock (whose test picture the capture draws at the size the
// capture path is set up for). The server's own input status follows from
// the bridge's report, as on the board.

#include "common/MediaTypes.h"
#include "simboard/DirWatch.h"
#include "simboard/FpgaWindowModel.h"
#include "simboard/Lt8668sxModel.h"
#include "simboard/WriteDmaModel.h"
#include "zq/Thread.h"

#include <memory>
#include <string>

class SimHdmiSource {
public:
    static constexpr const char* FORMAT_DIR = "/sim/hdmi-input";
    static constexpr const char* FORMAT_FILE = "/sim/hdmi-input/format";
    static constexpr const char* DEFAULT_FORMAT = "1920x1080p60";
    static constexpr unsigned SCAN_PERIOD_MS = 200;
    static constexpr unsigned MIPI_PORT0_FORMAT_REG = 0x90180;
    static constexpr unsigned MIPI_PORT1_FORMAT_REG = 0x90184;

    // A source format: its display type, sizes, frame period and pixel clock.
    struct Format {
        DisplayType_e type = DISPLAY_TYPE_NONE;
        unsigned width = 0, height = 0, hTotal = 0, vTotal = 0;
        unsigned periodUs = 0;
        unsigned clockKhz = 0;
    };
    // The format of a text such as "1280x720p50"; type DISPLAY_TYPE_NONE when
    // the text is no such format or the catalogue has none.
    static Format Parse(const std::string& text);

    // Applies the file's format (or the default) now and follows the file;
    // capture may be null (a receiver's FPGA image).
    SimHdmiSource(SimBoard::Lt8668sxModel& bridge, SimBoard::FpgaWindowModel* window,
                  SimBoard::WriteDmaModel* capture);
    ~SimHdmiSource();
    SimHdmiSource(const SimHdmiSource&) = delete;
    SimHdmiSource& operator=(const SimHdmiSource&) = delete;

    // Brings the source in line with the file now.
    void Scan();

private:
    bool Watch();
    void Apply(const Format& format);

    SimBoard::Lt8668sxModel& m_Bridge;
    SimBoard::FpgaWindowModel* m_Window;
    SimBoard::WriteDmaModel* m_Capture;
    std::string m_Text;    // the text in force
    std::string m_Refused; // the last text refused
    std::unique_ptr<SimBoard::DirWatch> m_Watch;
    ZQ::CThread m_Thread;
};
