// Store and mark: which setter of which codec front raises the changed flag.
// A setter given the stored value raises nothing and the next commit does
// nothing; a setter given another value makes the next commit program the
// hardware, unless the front only stores (or ignores) that setting.

#include "RegisterModel.h"
#include "codecs/IpmxDecoder.h"
#include "codecs/IpmxEncoder.h"
#include "hal/IpmxFpgaHal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

// One codec front over its own register window.
struct Front {
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal{mem};
    std::unique_ptr<VideoEncoder> encoder;
    std::unique_ptr<VideoDecoder> decoder;

    void Commit() { encoder ? encoder->CommitConfig() : decoder->CommitConfig(); }
};

// The fronts by the name of their implementation.
const std::map<std::string, std::function<void(Front&)>> BUILD = {
    {"IpmxEncoder", [](Front& f) { f.encoder = std::make_unique<IpmxEncoder>(f.hal); }},
    {"IpmxDecoder", [](Front& f) { f.decoder = std::make_unique<IpmxDecoder>(f.hal); }},
};

struct Row {
    const char* implementation;
    const char* setter;
    std::function<void(Front&, uint32_t)> set;
    uint32_t stored;  // the value the front is built with
    uint32_t other;
    bool marks;

    friend std::ostream& operator<<(std::ostream& out, const Row& row)
    {
        return out << row.implementation << "::" << row.setter;
    }
};

template <typename T>
std::function<void(Front&, uint32_t)> Enc(void (VideoEncoder::*setter)(T))
{
    return [setter](Front& f, uint32_t v) { (f.encoder.get()->*setter)(static_cast<T>(v)); };
}

template <typename T>
std::function<void(Front&, uint32_t)> Dec(void (VideoDecoder::*setter)(T))
{
    return [setter](Front& f, uint32_t v) { (f.decoder.get()->*setter)(static_cast<T>(v)); };
}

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
};

struct StoreAndMark : ::testing::TestWithParam<Row> {};

TEST_P(StoreAndMark, OnlyAChangedValueOfAMarkingSetterCommits)
{
    const Row& row = GetParam();
    Front front;
    BUILD.at(row.implementation)(front);

    row.set(front, row.stored);
    front.Commit();
    EXPECT_TRUE(front.mem.Writes().empty()) << "the stored value again raised the flag";

    row.set(front, row.other);
    front.Commit();
    EXPECT_EQ(!front.mem.Writes().empty(), row.marks);

    front.mem.ClearLog();
    front.Commit();
    EXPECT_TRUE(front.mem.Writes().empty()) << "the commit left the flag raised";
}

INSTANTIATE_TEST_SUITE_P(Fronts, StoreAndMark, ::testing::ValuesIn(ROWS),
    [](const ::testing::TestParamInfo<Row>& info) {
        return std::string(info.param.implementation) + "_" + info.param.setter;
    });

} // namespace
