/*
 * Models a DMA engine that scans pictures out of physical memory. Writing 1 to the LATCH register
 * makes it read the format, size and plane addresses from the window's registers, fetch both
 * planes and turn them into tightly packed planar bytes. These go to the sink if there is one;
 * otherwise the picture is recorded with its MD5. The registers must therefore be set up before
 * the latch. The window serves as the lock for the recorded pictures.
 */
#include "simboard/ReadDmaModel.h"

#include "simboard/FrameBufferCore.h"
#include "simboard/PhysicalMemory.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace SimBoard {

namespace {

using Hold = std::lock_guard<FpgaWindowModel>;

// Core registers (offsets from the core).
using FrameBufferCore::CTRL;
constexpr unsigned WIDTH = 0x10, HEIGHT = 0x18, STRIDE = 0x20, FORMAT = 0x28;
// Wrapper registers (offsets from the wrapper).
constexpr unsigned OPTIONS = 0x14, BUF0 = 0x20, BUF1 = 0x28, LATCH = 0x50, OUTPUT_ENABLE = 0x54, DELAY1 = 0x60,
                   DELAY2 = 0x64, FIFO_DEPTH = 0x6c;
constexpr unsigned OPTION_CONVERT_BIT = 4;

// The semi-planar memory formats the model scans.
constexpr unsigned Y_UV8 = 18, Y_UV8_420 = 19, Y_UV10 = 22, Y_UV10_420 = 23;

// Appends count samples of a line at p to out: bytes, or 10-bit samples
// packed three to a 32-bit word as 16-bit little-endian words. step 2 takes
// every second sample from first on (one chroma component). Written through
// a pointer into the grown vector: a call per byte made reading a picture
// cost more than decoding it in the sanitizer builds.
void AppendLine(const uint8_t* p, uint64_t count, bool packed, unsigned first, unsigned step,
    std::vector<uint8_t>& out)
{
    // Rounds up: 8 samples from first 1 in steps of 2 give (7 + 1) / 2 = 4, namely 1, 3, 5 and 7.
    // The test on first keeps the unsigned subtraction from wrapping.
    const uint64_t samples = first < count ? (count - first + step - 1) / step : 0;
    const size_t at = out.size();
    out.resize(at + samples * (packed ? 2 : 1));
    // Must come after the resize, which may move the buffer.
    uint8_t* o = out.data() + at;
    for (uint64_t i = first; i < count; i += step) {
        if (!packed) {
            *o++ = p[i];
            continue;
        }
        uint32_t word;
        // Sample 4 lies in the second word (4 / 3 * 4 = byte 4) at bit 10. The copy avoids an
        // unaligned read, as a line may start at any address.
        std::memcpy(&word, p + i / 3 * 4, 4);
        const uint16_t v = static_cast<uint16_t>((word >> (10 * (i % 3))) & 0x3FF);
        *o++ = static_cast<uint8_t>(v & 0xFF);
        *o++ = static_cast<uint8_t>(v >> 8);
    }
}

// Packed lines end on a whole word: 1920 samples take 640 * 4 = 2560 bytes, and 1921 take 2564.
uint64_t LineBytes(uint64_t count, bool packed)
{
    return packed ? (count + 2) / 3 * 4 : count;
}

} // namespace

ReadDmaModel::ReadDmaModel(FpgaWindowModel& window, Sink sink) : m_Window(window), m_Sink(std::move(sink))
{
    Hold hold(m_Window);
    m_Window.Preset(CORE + CTRL, FrameBufferCore::CTRL_IDLE);
    // What the register reads back after a write is worked out by ControlAfterWrite, not simply
    // the value written.
    m_Window.OnWrite(CORE + CTRL, [this](unsigned v) { m_Window.Preset(CORE + CTRL, FrameBufferCore::ControlAfterWrite(v)); });
    m_Window.OnWrite(WRAPPER + LATCH, [this](unsigned v) {
        if (v == 1)
            OnLatch();
    });
}

ReadDmaModel::~ReadDmaModel()
{
    // Both handlers capture this and must not outlive it.
    Hold hold(m_Window);
    m_Window.OnWrite(CORE + CTRL, nullptr);
    m_Window.OnWrite(WRAPPER + LATCH, nullptr);
}

// The high half sits four bytes above the low one: high 1 and low 0x80000000 give 0x180000000.
uint64_t ReadDmaModel::Address(unsigned lowOffset) const
{
    return uint64_t{m_Window.Peek(lowOffset + 4)} << 32 | m_Window.Peek(lowOffset);
}

ReadDmaModel::Setup ReadDmaModel::GetSetup() const
{
    Hold hold(m_Window);
    Setup s;
    s.format = m_Window.Peek(CORE + FORMAT);
    s.stride = m_Window.Peek(CORE + STRIDE);
    s.width = m_Window.Peek(CORE + WIDTH);
    s.height = m_Window.Peek(CORE + HEIGHT);
    s.convert = (m_Window.Peek(WRAPPER + OPTIONS) >> OPTION_CONVERT_BIT & 1) != 0;
    s.delay1 = m_Window.Peek(WRAPPER + DELAY1);
    s.delay2 = m_Window.Peek(WRAPPER + DELAY2);
    // Both levels share one register: 0x1234 means low 0x34 and high 0x12.
    const unsigned fifo = m_Window.Peek(WRAPPER + FIFO_DEPTH);
    s.fifoLow = fifo & 0xff;
    s.fifoHigh = fifo >> 8 & 0xff;
    s.outputEnabled = m_Window.Peek(WRAPPER + OUTPUT_ENABLE) == 1;
    return s;
}

void ReadDmaModel::OnLatch()
{
    const Setup s = GetSetup();
    Picture p;
    p.plane0 = Address(WRAPPER + BUF0);
    p.plane1 = Address(WRAPPER + BUF1);
    p.outputEnabled = s.outputEnabled;
    // One stride register serves both planes. m_Maps lives on between latches, so its mappings can
    // serve more than one picture.
    std::vector<uint8_t> planar =
        ReadPlanar(s.format, s.width, s.height, s.stride, s.stride, p.plane0, p.plane1, &m_Maps);
    // The sink also gets pictures that could not be read, as an empty vector. With a sink set,
    // nothing is added to m_Pictures.
    if (m_Sink) {
        m_Sink(s, std::move(planar));
        return;
    }
    // An unreadable picture is still recorded, only without a digest, so the count follows the
    // latches.
    if (!planar.empty())
        p.md5 = Md5Hex(planar);
    m_Pictures.push_back(std::move(p));
}

std::vector<ReadDmaModel::Picture> ReadDmaModel::Pictures() const
{
    Hold hold(m_Window);
    return m_Pictures;
}

size_t ReadDmaModel::PictureCount() const
{
    Hold hold(m_Window);
    return m_Pictures.size();
}

void ReadDmaModel::ClearPictures()
{
    Hold hold(m_Window);
    m_Pictures.clear();
}

std::vector<uint8_t> ReadDmaModel::ReadPlanar(unsigned format, unsigned width, unsigned height, unsigned lumaPitch,
    unsigned chromaPitch, uint64_t plane0, uint64_t plane1)
{
    return ReadPlanar(format, width, height, lumaPitch, chromaPitch, plane0, plane1, nullptr);
}

// Returns the luma plane, then one whole plane per chroma component, without line padding. An
// unknown format, zero height, a pitch shorter than its line or memory that cannot be reached
// gives an empty result.
std::vector<uint8_t> ReadDmaModel::ReadPlanar(unsigned format, unsigned width, unsigned height, unsigned lumaPitch,
    unsigned chromaPitch, uint64_t plane0, uint64_t plane1, PhysicalMemoryCache* maps)
{
    if (format != Y_UV8 && format != Y_UV8_420 && format != Y_UV10 && format != Y_UV10_420)
        return {};
    const bool is420 = format == Y_UV8_420 || format == Y_UV10_420;
    const bool packed = format == Y_UV10 || format == Y_UV10_420;
    // Odd sizes round up, so a width of 1921 has 961 chroma samples per component.
    const uint64_t chromaWidth = (uint64_t{width} + 1) / 2;
    const uint64_t chromaLines = is420 ? (uint64_t{height} + 1) / 2 : height;
    const uint64_t lumaBytes = LineBytes(width, packed);
    const uint64_t chromaBytes = LineBytes(2 * chromaWidth, packed);
    // Ruling out zero height here also keeps height - 1 and chromaLines - 1 below from wrapping.
    if (height == 0 || lumaPitch < lumaBytes || chromaPitch < chromaBytes)
        return {};
    // The last line counts without its padding, so a buffer that ends right after the picture
    // still maps. At pitch 2048, 1920 by 1080 bytes need 2048 * 1079 + 1920.
    const uint64_t lumaSize = uint64_t{lumaPitch} * (height - 1) + lumaBytes;
    const uint64_t chromaSize = uint64_t{chromaPitch} * (chromaLines - 1) + chromaBytes;
    // A caller without a cache gets one that lasts for this call only.
    PhysicalMemoryCache once(0);
    PhysicalMemoryCache& cache = maps ? *maps : once;
    // These pointers keep the mappings alive while the raw addresses below are in use.
    const std::shared_ptr<const PhysicalMemory> luma = cache.Map(plane0, lumaSize);
    const std::shared_ptr<const PhysicalMemory> chroma = cache.Map(plane1, chromaSize);
    const uint8_t* lumaAt = luma->At(plane0, lumaSize);
    const uint8_t* chromaAt = chroma->At(plane1, chromaSize);
    if (!lumaAt || !chromaAt)
        return {};
    std::vector<uint8_t> bytes;
    // An 8-bit 4:2:0 picture of 1920 by 1080 takes 2073600 + 1036800 bytes; 10-bit samples take
    // twice as many.
    bytes.reserve((uint64_t{width} * height + 2 * chromaWidth * chromaLines) * (packed ? 2 : 1));
    for (uint64_t r = 0; r < height; ++r) {
        // Lines are a pitch apart in memory but adjacent in the result, so the same picture has
        // the same MD5 at any stride.
        const uint8_t* line = lumaAt + r * lumaPitch;
        if (packed)
            AppendLine(line, width, true, 0, 1, bytes);
        else
            bytes.insert(bytes.end(), line, line + width);
    }
    if (!packed) {
        // Both components in one pass over the interleaved lines.
        const size_t at = bytes.size();
        const uint64_t plane = chromaWidth * chromaLines;
        bytes.resize(at + 2 * plane);
        uint8_t* cb = bytes.data() + at;
        uint8_t* cr = cb + plane;
        for (uint64_t r = 0; r < chromaLines; ++r) {
            const uint8_t* line = chromaAt + r * chromaPitch;
            for (uint64_t x = 0; x < chromaWidth; ++x) {
                *cb++ = line[2 * x];
                *cr++ = line[2 * x + 1];
            }
        }
        return bytes;
    }
    // Packed chroma is read twice: even samples make the first plane, odd ones the second.
    for (unsigned component : {0u, 1u})
        for (uint64_t r = 0; r < chromaLines; ++r)
            AppendLine(chromaAt + r * chromaPitch, 2 * chromaWidth, packed, component, 2, bytes);
    return bytes;
}

std::string ReadDmaModel::Md5Hex(const std::vector<uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    // An MD5 digest is 16 bytes, so this gives 32 digits. The padding keeps leading zeros: 0x0A
    // becomes 0a.
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

} // namespace SimBoard
