#pragma once
// The AVC/HEVC encoder component in process on a transmitter: a framework
// server with the controller's "VideoEncode" instance ".2", the process FPGA
// window on a simulated device with the camera (write DMA) and the stream
// ring's reader attached, the simulated memory device for the engine's
// buffers, and the shared schedule on a manual clock that the test drives.
// The QoS script is recorded, not run.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"
#include "codecs/AvcHevcEncoder.h"
#include "hal/MemDevice.h"
#include "simboard/StreamRingReaderModel.h"
#include "simboard/WriteDmaModel.h"
#include "sys/CommandRunner.h"
#include "trm/TrmServer.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace AvcHevcEncoderTest {

using TRM::COid;

constexpr unsigned REG_PAYLOAD_TYPE = 0x91634;
constexpr unsigned REG_OUT_DELAY = 0x91644;
constexpr unsigned REG_OUTPUT_RATE = 0x91670;

// The controller's settings of a buildable set-up: enabled, the input
// format encoded as it is, 4:2:0 8-bit, the given rate.
struct Choice {
    bool enabled = true;
    VideoCodec_e codec = VIDEO_CODEC_AVC;
    DisplayType_e format = DISPLAY_TYPE_640x480P_6000;
    VideoColorMode_e colorMode = VIDEO_COLOR_MODE_MANUAL;
    VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_YCBCR420;
    VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_8BIT;
    VideoBitrateMode_e bitrateMode = VIDEO_BITRATE_MODE_MBPS;
    int bitrate = 2;
};

// The controller's settings as it hands them to the component.
inline void ApplyChoice(AvcHevcEncoder& e, const Choice& s)
{
    e.SetState(s.enabled);
    e.SetCodec(s.codec);
    e.SetInputFormat(s.format);
    e.SetFormatMode(MODE_AUTO);
    e.SetColorMode(s.colorMode);
    e.SetChromaFormat(s.chroma);
    e.SetColorDepth(s.depth);
    e.SetBitrateMode(s.bitrateMode);
    e.SetBitrate(s.bitrate);
}

// count camera frames, each once the capture has latched a buffer since the
// last one: the camera goes at the encoder's pace and none is dropped. The
// capture latches once at its set-up and once per frame after the frame's
// end, once it has handed the frame on; last: the latches counted before the
// capture started. A step that comes while the DMA is stopped (a tear-down
// parks it) is made again once it runs. A frame that ended in a buffer the
// capture did not expect (a set-up that met a frame already under way) makes
// the capture wait for the next frame's end before it latches again, as the
// video goes on by itself on a board: that frame is stepped without a latch.
// Returns once the last frame is handed on.
inline void RunCameraFrames(SimBoard::WriteDmaModel& camera, unsigned last, unsigned count)
{
    TestSupport::LogCapture log("qrl.vcuencin");
    size_t realigned = 0;
    const auto latched = [&] {
        if (camera.Latches() > last)
            return true;
        const size_t misaligned = log.Count("err ready frame");
        if (misaligned > realigned && camera.Step())
            realigned = misaligned;
        return false;
    };
    for (unsigned n = 1; n <= count; ++n) {
        ASSERT_TRUE(TestSupport::WaitFor(latched, 20000)) << n;
        last = camera.Latches();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return camera.Step(); }, 20000)) << n;
    }
    ASSERT_TRUE(TestSupport::WaitFor(latched, 20000)) << "the last frame";
}

// The component and everything around it, built in this order and
// destroyed in reverse.
class Bench {
public:
    Bench()
    {
        m_Server->Group("VideoEncode", COid(2));
        if (!MemDevice::CreateSim())
            ADD_FAILURE() << "no simulated memory device";
        m_Camera.reset(new SimBoard::WriteDmaModel(TestSupport::SimFpgaWindowModel()));
        m_Reader.reset(new SimBoard::StreamRingReaderModel(TestSupport::SimFpgaWindowModel(), "/ring.sink"));
        Sys::CommandRunner::ClearJournal();
        Build();
    }
    ~Bench()
    {
        m_Encoder.reset();
        Sys::CommandRunner::SetSimAnswer(AvcHevcEncoder::QOS_SCRIPT, nullptr);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void Build() { m_Encoder.reset(new AvcHevcEncoder(m_Server->Server(), m_Schedule, COid(2))); }

    void Apply(const Choice& s) { ApplyChoice(*m_Encoder, s); }
    // The settings given and a commit on the schedule's thread (here).
    void Commit(const Choice& s)
    {
        Apply(s);
        m_Encoder->CommitConfig();
    }

    // A client's transaction on the encoder's row; event 7 follows it.
    bool Write(const std::string& label, const std::string& value)
    {
        return m_Server->Txn({TRM::COp(label, COid(1), value)}).IsSuccess();
    }
    std::string VideoEncode(const std::string& label) { return m_Server->Read(label + ".2"); }

    static unsigned Reg(unsigned offset) { return TestSupport::SimFpgaWindowModel().Peek(offset); }
    static std::vector<unsigned> WritesTo(unsigned offset)
    {
        return TestSupport::SimFpgaWindowModel().WritesTo(offset);
    }

    ::FpgaMemAdapter& m_Window = TestSupport::SimFpgaWindow();
    std::unique_ptr<CoreTest::UnitServer> m_Server{new CoreTest::UnitServer(2)};
    std::unique_ptr<SimBoard::WriteDmaModel> m_Camera;
    std::unique_ptr<SimBoard::StreamRingReaderModel> m_Reader;
    ZQ::CManualClock m_Clock;
    ZQ::CSchedule m_Schedule{&m_Clock};
    std::unique_ptr<AvcHevcEncoder> m_Encoder;
};

class EncoderFixture : public ::testing::Test, public Bench {};

} // namespace AvcHevcEncoderTest
