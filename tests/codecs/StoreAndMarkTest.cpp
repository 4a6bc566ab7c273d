// Store and mark: which setter of which codec front raises the changed flag.
// A setter given the stored value raises nothing and the next commit does
// nothing; a setter given another value makes the next commit program the
// hardware, unless the front only stores (or ignores) that setting.

#include "AvcHevcEncoderFixture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "TestServer.h"
#include "codecs/AvcHevcDecoder.h"
#include "codecs/IpmxDecoder.h"
#include "codecs/IpmxEncoder.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/MemDevice.h"
#include "sys/CommandRunner.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

// One codec front over its own register window; the AVC/HEVC encoder on
// its bench, where a commit that acts tears the pipeline down first; the
// AVC/HEVC decoder over the process window with a framework server on a
// root of its own.
struct Front {
    // The order of the members matters: the hal is built over this model, and members are
    // destroyed in reverse, so the codec fronts go before the hal, the server and the temporary
    // root they were built on.
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal{mem};
    std::unique_ptr<TestSupport::TempRoot> root;
    std::unique_ptr<CoreTest::TestServer> server;
    std::unique_ptr<VideoEncoder> encoder;
    std::unique_ptr<VideoDecoder> decoder;
    std::unique_ptr<AvcHevcEncoderTest::Bench> bench;
    std::unique_ptr<TestSupport::LogCapture> log;

    // The encoder under test, whether the bench owns it or the front itself. It is null for a
    // decoder front, and Commit relies on that to choose the decoder.
    VideoEncoder* Encoder() { return bench ? bench->m_Encoder.get() : encoder.get(); }
    void Commit() { Encoder() ? Encoder()->CommitConfig() : decoder->CommitConfig(); }
    // Whether a commit reached the hardware since the last Forget, read from whatever evidence the
    // front leaves. The log and the server are set only by the builders that need them, and a
    // front with neither is judged by the writes to its own register model.
    bool Acted() const
    {
        // The AVC/HEVC encoder is judged by its log alone: a commit that acts tears down the
        // running pipeline first, so this line stands for the whole reconfiguration.
        if (log)
            return log->Contains("Tear Down VCU encoder");
        // Either trace is enough, a write to the process window or a command run.
        if (server)
            return !TestSupport::SimFpgaWindowModel().Writes().empty() || !Sys::CommandRunner::Journal().empty();
        return !mem.Writes().empty();
    }
    // Clears the same evidence that Acted reads, with the same choice of branch. The two must be
    // changed together, or an old write would be taken for a new one.
    void Forget()
    {
        if (log) {
            log->Clear();
        } else if (server) {
            TestSupport::SimFpgaWindowModel().ClearJournal();
            Sys::CommandRunner::ClearJournal();
        } else {
            mem.ClearLog();
        }
    }
    // Returns nothing because ASSERT_TRUE can only be used in a function returning void. The root
    // comes before the server, which is given its directory.
    void MakeServer()
    {
        root = std::make_unique<TestSupport::TempRoot>();
        ASSERT_TRUE(MemDevice::CreateSim());
        TestSupport::SimFpgaWindow();
        server = std::make_unique<CoreTest::TestServer>(root->Dir());
    }
};

// Builds the AVC/HEVC encoder with a set-up it encodes (4:2:2 8-bit
// 640x480p60 AVC at 10 Mbit/s) and commits it, so that no flag is raised.
void BuildAvcHevc(Front& f)
{
    // The values chosen here are the ones the AvcHevcEncoder rows list as stored: the bitrate of
    // 10, for example, is the first number of its SetBitrate row. A change here needs the same
    // change in the rows, or the first check of the test fails.
    f.bench.reset(new AvcHevcEncoderTest::Bench);
    AvcHevcEncoderTest::Choice choice;
    choice.chroma = VIDEO_CHROMA_FORMAT_YCBCR422;
    choice.bitrate = 10;
    f.bench->Commit(choice);
    f.bench->m_Encoder->SetManualFormat(DISPLAY_TYPE_640x480P_6000);
    f.bench->m_Encoder->CommitConfig();
    // Captured only after the commits above, so that no tear-down of the set-up itself is found by
    // Acted.
    f.log.reset(new TestSupport::LogCapture("qrl.vcuAvcHevcEncoder", true));
}

// The fronts by the name of their implementation.
const std::map<std::string, std::function<void(Front&)>> BUILD = {
    {"IpmxEncoder", [](Front& f) { f.encoder = std::make_unique<IpmxEncoder>(f.hal); }},
    {"IpmxDecoder", [](Front& f) { f.decoder = std::make_unique<IpmxDecoder>(f.hal); }},
    {"AvcHevcEncoder", BuildAvcHevc},
    // Enabled and committed, so that a restart of its pipeline shows.
    {"AvcHevcDecoder", [](Front& f) {
         f.MakeServer();
         f.decoder = std::make_unique<AvcHevcDecoder>(**f.server);
         f.decoder->SetState(true);
         f.decoder->CommitConfig();
         // The commit that enables the decoder leaves its own trace, which would otherwise make
         // the test's first check fail.
         f.Forget();
     }},
};

// One setter of one front with a value that must change nothing and a value that must differ from
// it. The implementation has to be a key of BUILD, where the test looks it up with at().
struct Row {
    const char* implementation;
    const char* setter;
    // Takes a plain number whatever the setter's own parameter type is, so that the rows of both
    // interfaces fit in one table.
    std::function<void(Front&, uint32_t)> set;
    uint32_t stored;  // the value the front is built with
    uint32_t other;
    // False where the front only stores or ignores the setting: the commit after the other value
    // must then leave no trace.
    bool marks;
    // False only for switching the AVC/HEVC encoder off: its flags stay raised while it is
    // disabled, so a further commit with no setter call in between acts again.
    bool clears = true; // a commit after the other value lowers the flag

    // Lets GoogleTest name the row in a failure message, as in IpmxEncoder::SetCodec.
    friend std::ostream& operator<<(std::ostream& out, const Row& row)
    {
        return out << row.implementation << "::" << row.setter;
    }
};

// Wraps an encoder setter for the table. T is deduced from the setter's parameter, and the number
// is cast to it, so that 0 and 1 serve for a bool as well as for an enumeration. The encoder is
// looked up at each call, as it does not exist yet when the table is built.
template <typename T>
std::function<void(Front&, uint32_t)> Enc(void (VideoEncoder::*setter)(T))
{
    return [setter](Front& f, uint32_t v) { (f.Encoder()->*setter)(static_cast<T>(v)); };
}

// The decoder's counterpart of Enc. The get() is needed because unique_ptr has no ->* operator.
template <typename T>
std::function<void(Front&, uint32_t)> Dec(void (VideoDecoder::*setter)(T))
{
    return [setter](Front& f, uint32_t v) { (f.decoder.get()->*setter)(static_cast<T>(v)); };
}

// The same setter may mark on one front and not on another: SetState only stores on IpmxEncoder
// but marks on IpmxDecoder. AvcHevcDecoder marks for its state and the native format settings,
// while its colour mode, output chroma and depth, and format mode do not. The stored numbers are
// what the builder leaves behind, not always 0, as the bitrate of 10 shows.
const Row ROWS[] = {
    {"IpmxEncoder", "SetState", Enc(&VideoEncoder::SetState), 0, 1, false},
    {"IpmxEncoder", "SetCodec", Enc(&VideoEncoder::SetCodec), 0, 3, true},
    {"IpmxEncoder", "SetInputChromaFormat", Enc(&VideoEncoder::SetInputChromaFormat), 0, 2, true},
    {"IpmxEncoder", "SetInputColorDepth", Enc(&VideoEncoder::SetInputColorDepth), 0, 1, true},
    {"IpmxEncoder", "SetColorMode", Enc(&VideoEncoder::SetColorMode), 0, 1, true},
    {"IpmxEncoder", "SetChromaFormat", Enc(&VideoEncoder::SetChromaFormat), 0, 3, true},
    {"IpmxEncoder", "SetColorDepth", Enc(&VideoEncoder::SetColorDepth), 0, 2, true},
    {"IpmxEncoder", "SetBitrateMode", Enc(&VideoEncoder::SetBitrateMode), 0, 6, true},
    {"IpmxEncoder", "SetBitsPerPixel", Enc(&VideoEncoder::SetBitsPerPixel), 0, 9, true},
    {"IpmxEncoder", "SetBitrate", Enc(&VideoEncoder::SetBitrate), 10, 300, true},
    {"IpmxEncoder", "SetInputFormat", Enc(&VideoEncoder::SetInputFormat), 0, 42, true},
    {"IpmxEncoder", "SetInputTimingStd", Enc(&VideoEncoder::SetInputTimingStd), 0, 2, false},
    {"IpmxEncoder", "SetInputColorimetery", Enc(&VideoEncoder::SetInputColorimetery), 0, 3, true},
    {"IpmxEncoder", "SetFormatMode", Enc(&VideoEncoder::SetFormatMode), 0, 1, true},
    {"IpmxEncoder", "SetManualFormat", Enc(&VideoEncoder::SetManualFormat), 0, 60, true},

    // Corrected values (chroma, depth, codec) mark, and the commit writes the
    // correction back; a disabled encoder keeps its flags for the next commit.
    {"AvcHevcEncoder", "SetState", Enc(&VideoEncoder::SetState), 1, 0, true, false},
    {"AvcHevcEncoder", "SetCodec", Enc(&VideoEncoder::SetCodec), 1, 2, true},
    {"AvcHevcEncoder", "SetInputChromaFormat", Enc(&VideoEncoder::SetInputChromaFormat), 0, 2, true},
    {"AvcHevcEncoder", "SetInputColorDepth", Enc(&VideoEncoder::SetInputColorDepth), 0, 1, true},
    {"AvcHevcEncoder", "SetColorMode", Enc(&VideoEncoder::SetColorMode), 2, 1, true},
    {"AvcHevcEncoder", "SetChromaFormat", Enc(&VideoEncoder::SetChromaFormat), 3, 2, true},
    {"AvcHevcEncoder", "SetColorDepth", Enc(&VideoEncoder::SetColorDepth), 1, 3, true},
    {"AvcHevcEncoder", "SetBitrateMode", Enc(&VideoEncoder::SetBitrateMode), 4, 5, true},
    {"AvcHevcEncoder", "SetBitsPerPixel", Enc(&VideoEncoder::SetBitsPerPixel), 0, 9, false},
    {"AvcHevcEncoder", "SetBitrate", Enc(&VideoEncoder::SetBitrate), 10, 20, true},
    {"AvcHevcEncoder", "SetInputFormat", Enc(&VideoEncoder::SetInputFormat), 3, 9, true},
    {"AvcHevcEncoder", "SetInputTimingStd", Enc(&VideoEncoder::SetInputTimingStd), 0, 2, false},
    {"AvcHevcEncoder", "SetInputColorimetery", Enc(&VideoEncoder::SetInputColorimetery), 0, 3, false},
    {"AvcHevcEncoder", "SetFormatMode", Enc(&VideoEncoder::SetFormatMode), 1, 2, true},
    {"AvcHevcEncoder", "SetManualFormat", Enc(&VideoEncoder::SetManualFormat), 3, 9, true},

    {"IpmxDecoder", "SetState", Dec(&VideoDecoder::SetState), 0, 1, true},
    {"IpmxDecoder", "SetNativeChromaFormat", Dec(&VideoDecoder::SetNativeChromaFormat), 0, 2, true},
    {"IpmxDecoder", "SetNativeColorDepth", Dec(&VideoDecoder::SetNativeColorDepth), 0, 1, true},
    {"IpmxDecoder", "SetColorMode", Dec(&VideoDecoder::SetColorMode), 0, 2, true},
    {"IpmxDecoder", "SetChromaFormat", Dec(&VideoDecoder::SetChromaFormat), 0, 3, true},
    {"IpmxDecoder", "SetColorDepth", Dec(&VideoDecoder::SetColorDepth), 0, 2, true},
    {"IpmxDecoder", "SetNativeFormat", Dec(&VideoDecoder::SetNativeFormat), 0, 42, true},
    {"IpmxDecoder", "SetNativeTimingStd", Dec(&VideoDecoder::SetNativeTimingStd), 0, 1, true},
    {"IpmxDecoder", "SetFormatMode", Dec(&VideoDecoder::SetFormatMode), 0, 1, true},
    {"IpmxDecoder", "SetManualFormat", Dec(&VideoDecoder::SetManualFormat), 0, 60, true},

    {"AvcHevcDecoder", "SetState", Dec(&VideoDecoder::SetState), 1, 0, true},
    {"AvcHevcDecoder", "SetNativeChromaFormat", Dec(&VideoDecoder::SetNativeChromaFormat), 0, 2, true},
    {"AvcHevcDecoder", "SetNativeColorDepth", Dec(&VideoDecoder::SetNativeColorDepth), 0, 1, true},
    {"AvcHevcDecoder", "SetColorMode", Dec(&VideoDecoder::SetColorMode), 0, 2, false},
    {"AvcHevcDecoder", "SetChromaFormat", Dec(&VideoDecoder::SetChromaFormat), 0, 3, false},
    {"AvcHevcDecoder", "SetColorDepth", Dec(&VideoDecoder::SetColorDepth), 0, 2, false},
    {"AvcHevcDecoder", "SetNativeFormat", Dec(&VideoDecoder::SetNativeFormat), 0, 42, true},
    {"AvcHevcDecoder", "SetNativeTimingStd", Dec(&VideoDecoder::SetNativeTimingStd), 0, 1, true},
    {"AvcHevcDecoder", "SetFormatMode", Dec(&VideoDecoder::SetFormatMode), 0, 1, false},
    {"AvcHevcDecoder", "SetManualFormat", Dec(&VideoDecoder::SetManualFormat), 0, 60, false},
};

// Holds no state: each row builds its own Front in the test body, so the order of the rows does
// not matter.
struct StoreAndMark : ::testing::TestWithParam<Row> {};

TEST_P(StoreAndMark, OnlyAChangedValueOfAMarkingSetterCommits)
{
    const Row& row = GetParam();
    Front front;
    BUILD.at(row.implementation)(front);

    // For the two IPMX fronts this is the first commit after construction, so the check also
    // requires that building them writes no register and leaves no flag raised.
    row.set(front, row.stored);
    front.Commit();
    EXPECT_FALSE(front.Acted()) << "the stored value again raised the flag";

    // No Forget is needed before this step, since the check above has just required the evidence
    // to be empty.
    row.set(front, row.other);
    front.Commit();
    EXPECT_EQ(front.Acted(), row.marks);

    // A commit with no setter before it shows whether the flag was lowered. For SetBitrate, clears
    // is true and nothing may happen; for the AVC/HEVC encoder's SetState(0) it is false, and the
    // tear-down must be logged a second time.
    front.Forget();
    front.Commit();
    EXPECT_EQ(front.Acted(), !row.clears) << "the commit left the flag raised";
}

INSTANTIATE_TEST_SUITE_P(Fronts, StoreAndMark, ::testing::ValuesIn(ROWS),
    [](const ::testing::TestParamInfo<Row>& info) {
        // Test names may hold only letters, digits and underscores, so the "::" of the printed
        // form cannot be used. They must also be unique, so a setter can have just one row for
        // each front.
        return std::string(info.param.implementation) + "_" + info.param.setter;
    });

} // namespace
