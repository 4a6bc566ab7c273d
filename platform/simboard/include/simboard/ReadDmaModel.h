#pragma once
// The FPGA's frame-buffer read DMA (the display path), as a device model on
// the FPGA window: the read core (window offset 0x97000) and the wrapper
// block around it (0x97100).
//
// The model keeps what the driver set up: the core's colour format, stride,
// width and height, the wrapper's 4:2:0-to-4:2:2 conversion bit, the two
// read delays, the two FIFO depths and the output enable. At every latch (a
// 0, 1, 0 pulse of the latch register) it scans the picture at the latched
// plane addresses out of the simulated DDR with that format and stride and
// keeps a record of it: the addresses, whether the output was enabled and
// the MD5 of the picture as planar Y, Cb, Cr without padding (8-bit samples
// as bytes, 10-bit ones as 16-bit little-endian words: what
// `ffmpeg -f framemd5` hashes for yuv420p, yuv422p and their 10-bit forms).
// The core's control register answers idle and flush-done as the driver
// polls them. A model built with a sink (the display behind the DMA) keeps
// no records: it hands each picture to the sink instead.
//
// Thread-safe: everything runs under the window model's lock, on the thread
// of the driver's write.

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SimBoard {

class ReadDmaModel {
public:
    static constexpr unsigned CORE = 0x97000;
    static constexpr unsigned WRAPPER = 0x97100;

    struct Setup {
        unsigned format = 0;
        unsigned stride = 0;
        unsigned width = 0;
        unsigned height = 0;
        bool convert = false;
        unsigned delay1 = 0;
        unsigned delay2 = 0;
        unsigned fifoLow = 0;
        unsigned fifoHigh = 0;
        bool outputEnabled = false;
    };

    struct Picture {
        uint64_t plane0 = 0;
        uint64_t plane1 = 0;
        bool outputEnabled = false;
        // Empty for a format the model does not scan or planes outside the
        // simulated memory.
        std::string md5;
    };

    // What the display behind the DMA gets at each latch: the set-up and the
    // picture as planar Y, Cb, Cr (empty when the model cannot scan it).
    // Called under the window's lock: it must not block.
    using Sink = std::function<void(const Setup&, std::vector<uint8_t>&& planar)>;

    explicit ReadDmaModel(FpgaWindowModel& window, Sink sink = nullptr);
    ~ReadDmaModel();
    ReadDmaModel(const ReadDmaModel&) = delete;
    ReadDmaModel& operator=(const ReadDmaModel&) = delete;

    Setup GetSetup() const;
    std::vector<Picture> Pictures() const;
    size_t PictureCount() const;
    void ClearPictures();

    // A picture of a semi-planar memory format (18 Y_UV8, 19 Y_UV8_420,
    // 22 Y_UV10, 23 Y_UV10_420; 10-bit samples packed three to a 32-bit
    // word) read from the simulated DDR as planar Y, Cb, Cr without padding;
    // empty for other formats or planes outside the simulated memory.
    static std::vector<uint8_t> ReadPlanar(unsigned format, unsigned width, unsigned height, unsigned lumaPitch,
        unsigned chromaPitch, uint64_t plane0, uint64_t plane1);
    static std::string Md5Hex(const std::vector<uint8_t>& bytes);

private:
    // As above, the planes mapped through the cache when one is given.
    static std::vector<uint8_t> ReadPlanar(unsigned format, unsigned width, unsigned height, unsigned lumaPitch,
        unsigned chromaPitch, uint64_t plane0, uint64_t plane1, PhysicalMemoryCache* maps);
    uint64_t Address(unsigned lowOffset) const;
    void OnLatch();

    FpgaWindowModel& m_Window;
    const Sink m_Sink;
    std::vector<Picture> m_Pictures;
    PhysicalMemoryCache m_Maps{16}; // the planes of the last pictures, under the window's lock
};

} // namespace SimBoard
