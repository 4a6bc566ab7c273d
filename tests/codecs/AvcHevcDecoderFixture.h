#pragma once
// The AVC/HEVC decoder component on a simulated board: a system root with
// the simulated DDR (the receive ring, the codec unit's buffers), the
// process FPGA window with its device-model seam, and a framework server.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "TestServer.h"
#include "WaitFor.h"
#include "codecs/AvcHevcDecoder.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "sys/CommandRunner.h"

#include <gtest/gtest.h>

#include <memory>

namespace AvcHevcDecoderTest {

constexpr unsigned RING_ENABLE = 0x99200;

class DecoderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Made);
        Sys::CommandRunner::ClearJournal();
    }

    // The decoder enabled and committed: the ring reader runs.
    void Enable(AvcHevcDecoder& decoder)
    {
        decoder.SetState(true);
        decoder.CommitConfig();
        ASSERT_TRUE(decoder.IsInputRunning());
        m_Window.ClearJournal();
    }

    TestSupport::TempRoot m_Root;
    bool m_Made = MemDevice::CreateSim();
    FpgaMemAdapter& m_Fpga = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& m_Window = TestSupport::SimFpgaWindowModel();
    CoreTest::TestServer m_Server{m_Root.Dir()};
    TestSupport::LogCapture m_Log{"qrl.vcuAvcHevcDecoder", true};
};

// A probe report: the stream's codec, size and pixel format and its flags.
inline VideoStreamInfo_t Report(HcCodec_e codec, bool bFrames, bool iFrame, uint64_t width = 1280,
    uint64_t height = 720, Dlv::PictureInfo_t::PixelFormat_e format = Dlv::PictureInfo_t::PIXEL_FORMAT_YUV420P)
{
    VideoStreamInfo_t info;
    info.codec = codec;
    info.bFrames = bFrames;
    info.iFrameFound = iFrame;
    info.codecInfo.pictureInfo.width = width;
    info.codecInfo.pictureInfo.height = height;
    info.codecInfo.pictureInfo.pixelFormat.format = format;
    info.codecInfo.pictureInfo.scanType = Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    return info;
}

} // namespace AvcHevcDecoderTest
