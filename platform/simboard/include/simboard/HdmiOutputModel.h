#pragma once
// The HDMI output of the simulated board: the display at the end of the
// frame-buffer read DMA (ReadDmaModel). It counts the pictures it shows
// (those scanned out while the output is enabled) and keeps the last one:
// COUNT_FILE holds the count as decimal text and PICTURE_FILE the picture
// as a PNG (RGB, the DMA's size), both below the system root and replaced
// whole, at most every WRITE_PERIOD_MS and once more when the model goes.
// SHOWN_FILE records each picture shown, a line appended with the files:
// "<count> <shown> <frame> <capture>", the picture's count, the time it was
// shown (microseconds of ZQ::Time::GetTicks1M, the clock of the source's
// capture times) and the frame number and capture time of the test
// picture's code it carries (TestPicture.h; "- -" when it carries none);
// past SHOWN_FILE_LIMIT bytes the file starts anew. Besides the read DMA's
// pictures it shows those the JPEG XS decoder core hands it (ShowDecoded),
// which reach the output without the DMA.
// The files are written on a thread of the model's own, so the DMA's latch
// (the codec's picture callback) never waits for them. Thread-safe.

#include "simboard/FpgaWindowModel.h"
#include "simboard/PlanarPicture.h"
#include "simboard/ReadDmaModel.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SimBoard {

class HdmiOutputModel {
public:
    static constexpr const char* COUNT_FILE = "/sim/hdmi-output/frames";
    static constexpr const char* PICTURE_FILE = "/sim/hdmi-output/frame.png";
    static constexpr const char* SHOWN_FILE = "/sim/hdmi-output/shown";
    static constexpr unsigned WRITE_PERIOD_MS = 200;
    static constexpr size_t SHOWN_FILE_LIMIT = 4 << 20;

    explicit HdmiOutputModel(FpgaWindowModel& window);
    ~HdmiOutputModel();
    HdmiOutputModel(const HdmiOutputModel&) = delete;
    HdmiOutputModel& operator=(const HdmiOutputModel&) = delete;

    // A picture of the JPEG XS decoder core (format 18 or 19).
    void ShowDecoded(PlanarPicture&& picture);
    // The pictures shown since the model was built.
    uint64_t Shown() const;
    // The last picture shown (none: format 0, no bytes).
    PlanarPicture Last() const;
    // A PNG (RGB) of a picture; empty when none can be made.
    static std::string EncodePng(const PlanarPicture& picture);

private:
    void Show(const ReadDmaModel::Setup& setup, std::vector<uint8_t>&& planar);
    void Run();
    void Write(uint64_t shown, const PlanarPicture& last, const std::string& records);

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    bool m_Fresh = false; // a picture came since the files were written
    uint64_t m_Shown = 0;
    PlanarPicture m_Last;
    std::string m_Records; // the lines of SHOWN_FILE not yet written
    ReadDmaModel m_Dma; // after the state its sink fills
    std::thread m_Thread;
};

} // namespace SimBoard
