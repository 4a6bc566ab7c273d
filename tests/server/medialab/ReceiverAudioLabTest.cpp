// A receiver's server in a lab host plays the PCM audio a real RTP sender
// (ffmpeg in the peer host: L24 or L16, 48 kHz, a tone of its own on each of
// two channels) sends to the group of its IPMX audio input: the WAV file of
// what the unit plays holds each tone on its own channel. Configured only
// through the client protocol.

#include "ReceiverLab.h"
#include "ToneCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ServerTest::WaitFor;

const char* const PLAYED_FILE = "/sim/audio-output/output.wav";
const char* const AUDIO_ROW = ".1.1.2.1"; // IP group 1, path 1, audio
const char* const GROUP = "239.192.9.3";
const char* const PORT = "5030";
const double TONES[] = {1000, 1500};
// Seconds of sound the check reads, after the first half second.
constexpr double SECONDS = 1.5;

struct PcmCase {
    const char* name;
    const char* codec; // ffmpeg's
};

void PrintTo(const PcmCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReceiverAudioLabTest : public MediaLabTest::ReceiverLab, public ::testing::WithParamInterface<PcmCase> {
protected:
    ReceiverAudioLabTest() : ReceiverLab("audio-rx") {}

    // The frames played so far, from the WAV file's size.
    size_t PlayedFrames()
    {
        std::error_code error;
        const auto size = fs::file_size(unit->root + PLAYED_FILE, error);
        return error || size < 44 ? 0 : (size - 44) / 8;
    }
};

TEST_P(ReceiverAudioLabTest, PlaysEachChannelsToneOnItsOwnChannel)
{
    const std::string row = AUDIO_ROW;
    ASSERT_TRUE(unit->Set("inputselectionPrimary.0=3"));
    ASSERT_TRUE(unit->Ctl({"set", "ipmxinputIpAddress" + row + "=" + GROUP, "ipmxinputPort" + row + "=" + PORT})
                    .status == 0);
    const std::string tone = "sine=sample_rate=48000:frequency=";
    senders.push_back(lab.Start("peer", {"/usr/bin/timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                "-f", "lavfi", "-i", tone + std::to_string(int(TONES[0])), "-f", "lavfi", "-i",
                                tone + std::to_string(int(TONES[1])), "-filter_complex", "[0:a][1:a]amerge=inputs=2",
                                "-t", "50", "-c:a", GetParam().codec, "-f", "rtp", "-payload_type", "97",
                                std::string("rtp://") + GROUP + ":" + PORT + "?ttl=1"},
                       dir + "/sender.log"));
    EXPECT_TRUE(WaitFor([&] { return PlayedFrames() >= size_t((0.5 + SECONDS) * 48000); }, 40000))
        << PlayedFrames() << " frames played; connection "
        << unit->Get("ipmxinputConnectionStatus" + row) << "\n" << ServerTest::ReadFile(dir + "/sender.log");
    ToneCheck::ExpectTones(unit->root + PLAYED_FILE, {TONES[0], TONES[1]}, 0.5, SECONDS);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReceiverAudioLabTest,
    ::testing::Values(PcmCase{"l24", "pcm_s24be"}, PcmCase{"l16", "pcm_s16be"}),
    [](const ::testing::TestParamInfo<PcmCase>& info) { return std::string(info.param.name); });

} // namespace
