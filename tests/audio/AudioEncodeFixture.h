#pragma once
// The compressed-audio encoder service on a transmitter: a framework server
// with the input selection's audio values, the process's FPGA window on the
// simulated board (with its window model, for the register writes and the
// device models) and the simulated memory device below the server's root.
// The shared schedule runs on a manual clock that the test drives.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "audio/AudioEncoderService.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "simboard/PcmCaptureModel.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace AudioEncodeTest {

using TRM::COid;
using Values_t = std::initializer_list<std::pair<const char*, std::string>>;

// The frequency of one channel of interleaved samples at a rate, from its
// rising zero crossings over count frames from frame `from` on.
inline double MeasureFrequency(const std::vector<float>& interleaved, unsigned channels, unsigned channel,
                               double rate, size_t from, size_t count)
{
    unsigned crossings = 0;
    for (size_t i = from; i < from + count; ++i)
        crossings += interleaved[(i - 1) * channels + channel] < 0 && interleaved[i * channels + channel] >= 0;
    return crossings * rate / count;
}

// The peak level in dB below full scale (1.0) of the sine of a frequency in
// one channel, over count frames from frame `from` on (its DFT bin).
inline double MeasureLevelDb(const std::vector<float>& interleaved, unsigned channels, unsigned channel,
                             double rate, double frequency, size_t from, size_t count)
{
    const double step = 2 * std::acos(-1.0) * frequency / rate;
    double re = 0, im = 0;
    for (size_t i = from; i < from + count; ++i) {
        re += interleaved[i * channels + channel] * std::cos(step * double(i));
        im += interleaved[i * channels + channel] * std::sin(step * double(i));
    }
    return 20 * std::log10(2 * std::hypot(re, im) / double(count) + 1e-12);
}

// Each channel of decoded stereo (interleaved, at a rate) carries its own
// tone of the capture's signal, at the signal's level, and the other
// channel's tone not at all; measured over half a second past the encoder's
// start-up.
inline void ExpectChannelTones(const std::vector<float>& samples, double rate,
                               const SimBoard::PcmCaptureModel::Signal_t& signal)
{
    using Capture = SimBoard::PcmCaptureModel;
    const size_t from = 4096, count = size_t(rate / 2);
    ASSERT_GE(samples.size() / 2, from + count);
    for (unsigned c = 0; c < 2; ++c) {
        const double own = Capture::Frequency(signal, c), other = Capture::Frequency(signal, 1 - c);
        EXPECT_NEAR(MeasureFrequency(samples, 2, c, rate, from, count), own, 4.0) << "channel " << c;
        // Within what the encoder's Main profile moves a level.
        EXPECT_NEAR(MeasureLevelDb(samples, 2, c, rate, own, from, count), signal.levelDb, 3.0) << "channel " << c;
        EXPECT_LT(MeasureLevelDb(samples, 2, c, rate, other, from, count), signal.levelDb - 40)
            << "the other channel's tone in channel " << c;
    }
}

class AudioEncodeFixture : public ::testing::Test {
protected:
    static constexpr unsigned SECOND_OUTPUT_REG = 0x916A4;

    void SetUp() override { TestSupport::SimFpgaWindow(); }
    void TearDown() override
    {
        service.reset();
        server.reset();
    }

    // The unit with the input selection's audio values (as its owner
    // wrote them) and stored settings of the group, then the service.
    void Build(Values_t stored = {}, Values_t input = {{"inputselectionAudioSourceType", "3"},
                                                       {"inputselectionAudioSampleRate", "3"}})
    {
        service.reset();
        server.reset(); // its root goes with it
        server = std::make_unique<CoreTest::UnitServer>(2);
        ASSERT_TRUE(MemDevice::CreateSim());
        server->Group("InputSelection", COid(0), input);
        if (stored.size() != 0)
            server->Group("AudioEncode", COid(1), stored);
        Window().ClearJournal();
        service = std::make_unique<AudioEncoderService>(server->Server(), schedule, COid(1));
    }
    static SimBoard::FpgaWindowModel& Window() { return TestSupport::SimFpgaWindowModel(); }

    // A client's write of an owned setting.
    bool Write(const std::string& label, const std::string& value)
    {
        return server->Txn({TRM::COp(label, COid(1), value)}).IsSuccess();
    }
    // The input selection's owner writes a value.
    void SetInput(const std::string& label, const std::string& value) { server->Set(label, COid(0), value); }
    std::string Read(const std::string& label) { return server->Read(label + ".1"); }
    // Runs what is due now; with ms, after moving the clock that far.
    size_t Run(uint64_t ms = 0)
    {
        clock.Advance(ms);
        return schedule.RunDue();
    }

    TestSupport::LogCapture log{"qrl.encode.audio", true};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<AudioEncoderService> service;
};

} // namespace AudioEncodeTest
