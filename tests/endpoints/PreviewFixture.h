#pragma once
// The video preview in process: a framework server of the unit mode on a
// private system root, the simulated memory device whose preview DDR area
// the test fills with frames in the FPGA's packed layout (pixel x of line r
// at r * stride + 3x, components 0, 1, 2), a register model under the
// capturer (its completion bits read 0: a capture takes what the area
// holds) and a clock of the test's for the pauses between cycles.

#include "endpoints/VideoPreview.h"
#include "hal/MemDevice.h"
#include "hal/PreviewCapturer.h"
#include "zq/Clock.h"
#include "zq/File.h"
#include "zq/MappedMem.h"

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace EndpointsTest {

class PreviewFixture : public ::testing::Test {
protected:
    using Rgb = std::array<double, 3>;
    using Pixel = std::array<uint8_t, 3>;

    static constexpr const char* IMAGE = "/rfs/active/preview/videopreview.jpeg";
    static constexpr const char* TEMP = "/rfs/active/preview/videopreview.temp";

    // The server and the preview's row with the given settings stored, as
    // a client left them before the start.
    void MakeUnit(unsigned unitMode, std::initializer_list<std::pair<const char*, std::string>> settings)
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        ASSERT_TRUE(MemDevice::CreateSim());
        ASSERT_TRUE(MemDevice::Open(memFile));
        ddr = static_cast<uint8_t*>(
            map.MapFile(memFile, PreviewCapturer::PREVIEW_PICTURE_DDR_SIZE, PreviewCapturer::PREVIEW_PICTURE_DDR_BASE));
        ASSERT_NE(ddr, nullptr);
        auto& engine = server->Engine();
        engine.CreateList("VideoPreview", TRM::COid(1), nullptr);
        engine.InsertRow("VideoPreview", TRM::COid(1), TRM::COid(1));
        for (const auto& s : settings)
            server->Set(s.first, TRM::COid(1), s.second);
    }
    // realClock: the pauses run on the machine's clock.
    void Build(bool realClock = false)
    {
        preview.reset(new VideoPreview(server->Engine(), regs, realClock ? nullptr : &clock));
    }
    void TearDown() override
    {
        preview.reset();
        map.Unmap();
        memFile.Close();
        server.reset();
    }

    // A followed change as the engine hands it over.
    void Event(const std::string& label, const std::string& value)
    {
        preview->HandleEvent(label, TRM::COid(0), "", value, TRM::CParam());
    }
    // The active input: display type, chroma format and a good status.
    void Input(unsigned displayType, unsigned chroma, unsigned status = 1)
    {
        Event("inputselectionActiveVideoFormat", std::to_string(displayType));
        Event("inputselectionActiveVideoChromaFormat", std::to_string(chroma));
        Event("inputselectionActiveInputStatus", std::to_string(status));
    }

    // Vertical bars of equal width across a frame in the DDR area.
    void WriteBars(uint64_t width, uint64_t height, const std::vector<Pixel>& bars)
    {
        const uint64_t stride = PreviewCapturer::GetStride(width);
        for (uint64_t r = 0; r < height; ++r)
            for (uint64_t x = 0; x < width; ++x) {
                const Pixel& p = bars[x * bars.size() / width];
                uint8_t* at = ddr + r * stride + 3 * x;
                at[0] = p[0];
                at[1] = p[1];
                at[2] = p[2];
            }
    }

    std::string Image() const { return server->Root().Read(IMAGE); }
    bool HasImage() const { return server->Root().Exists(IMAGE); }
    std::string Host(const std::string& path) const { return server->Root().Host(path); }

    TestSupport::RegisterModel regs;
    ZQ::CManualClock clock;
    std::unique_ptr<CoreTest::UnitServer> server;
    ZQ::CFile memFile;
    ZQ::CMappedMem map;
    uint8_t* ddr = nullptr;
    std::unique_ptr<VideoPreview> preview;
};

} // namespace EndpointsTest
