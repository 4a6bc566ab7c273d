// The JPEG XS encoder front between its threads: the encoder controller
// stores settings on the data engine's thread while its commits and status
// reads run on the schedule's.

#include "IpmxEncoderSettings.h"
#include "RegisterModel.h"
#include "codecs/IpmxEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using CodecsTest::Apply;
using CodecsTest::IpmxEncoderSettings;

const IpmxEncoderSettings FIRST = {VIDEO_CODEC_JPEGXS, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_YCBCR420,
    VIDEO_CHROMA_FORMAT_YCBCR444, VIDEO_COLOR_DEPTH_8BIT, VIDEO_COLOR_DEPTH_12BIT, MODE_AUTO,
    DISPLAY_TYPE_1920x1080P_6000, DISPLAY_TYPE_1280x720P_6000, VIDEO_TIMING_STANDARD_NONE, VIDEO_BITRATE_MODE_BPP,
    VIDEO_BPP_3_0, 10, COLORIMETRY_BT709};
const IpmxEncoderSettings LAST = {VIDEO_CODEC_JPEGXS_PROFILE75, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420,
    VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_8BIT, VIDEO_COLOR_DEPTH_12BIT, MODE_MANUAL,
    DISPLAY_TYPE_1920x1080P_6000, DISPLAY_TYPE_3840x2160P_6000, VIDEO_TIMING_STANDARD_NONE, VIDEO_BITRATE_MODE_MBPS,
    VIDEO_BPP_2_0, 500, COLORIMETRY_NONE};

// The register values a single commit of the settings leaves behind.
std::map<unsigned, unsigned> Programmed(const IpmxEncoderSettings& s)
{
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal(mem);
    IpmxEncoder encoder(hal);
    Apply(encoder, s);
    encoder.CommitConfig();
    std::map<unsigned, unsigned> last;
    for (const auto& [offset, value] : mem.Writes())
        last[offset] = value;
    return last;
}

TEST(IpmxEncoderThreads, SettingsStoredDuringCommitsAreCommittedNextTime)
{
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal(mem);
    IpmxEncoder encoder(hal);

    std::atomic<bool> done{false};
    // The data engine's thread: every round changes every setting.
    std::thread engine([&] {
        for (int round = 0; round < 200; ++round)
            Apply(encoder, round % 2 ? LAST : FIRST);
        Apply(encoder, LAST);
        done = true;
    });
    // The schedule's thread (this one): commits and status reads.
    int commits = 0;
    while (!done || commits < 10) {
        encoder.CommitConfig();
        VideoEncoder::Status_t status{};
        encoder.GetStatus(status);
        ++commits;
    }
    engine.join();

    // The commit after the last change leaves the core as the last settings
    // program it: a change made while a commit ran is not lost.
    encoder.CommitConfig();
    for (const auto& [offset, value] : Programmed(LAST))
        EXPECT_EQ(mem.Peek(offset), value) << std::hex << offset;
}

} // namespace
