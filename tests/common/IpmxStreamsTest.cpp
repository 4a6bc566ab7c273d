// Numbering of the IPMX streams.

#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using T = IpmxCommon::IpmxType_e;
using P = IpmxCommon::PathChannel_e;

// Turns an address into its text, so that it can be compared with a literal and is readable on
// failure.
std::string Text(const ZQ::CIpAddress& a)
{
    return a.GetIp();
}

// Every stream row g.p.t.1 of the two IP groups: its channel id and back,
// its FPGA RTP/RTCP channel and its default multicast address.
TEST(IpmxStreams, EveryStreamRow)
{
    for (unsigned group = 1; group <= 2; ++group) {
        for (unsigned path = 1; path <= 2; ++path) {
            for (unsigned type = 1; type <= 3; ++type) {
                const std::string row = std::to_string(group) + "." + std::to_string(path) + "." +
                                        std::to_string(type) + ".1";
                SCOPED_TRACE(row);
                // Groups count from 1 in the row names, but the functions take an index from 0.
                const uint8_t index = static_cast<uint8_t>(group - 1);
                const unsigned id = IpmxCommon::GetChannelId(static_cast<uint8_t>(type), static_cast<uint8_t>(path));
                // The path stays below 3, so dividing by 3 gives back the type and the remainder
                // the path: 2 * 3 + 2 = 8 splits into 2 and 2.
                EXPECT_EQ(id, type * 3 + path);
                EXPECT_EQ(IpmxCommon::GetIpmxTypeByChannelId(id), type);
                EXPECT_EQ(IpmxCommon::GetPathChnByChannelId(id), path);
                // The path plays no part, so both paths of a stream share one FPGA channel. The
                // six streams fill channels 0 to 5, and RTP and RTCP use the same number.
                const unsigned fpga = (group - 1) * 3 + (type - 1);
                EXPECT_EQ(IpmxCommon::GetFpgaRtpChannel(index, static_cast<T>(type)), fpga);
                EXPECT_EQ(IpmxCommon::GetFpgaRtcpChannel(index, static_cast<T>(type)), fpga);
                EXPECT_EQ(Text(IpmxCommon::GetDefaultIpAddress(index, static_cast<T>(type), static_cast<P>(path))),
                    "239." + std::to_string(191 + group) + "." + std::to_string(path) + "." + std::to_string(type));
            }
        }
    }
}

TEST(IpmxStreams, ChannelIdExamples)
{
    EXPECT_EQ(IpmxCommon::GetChannelId(1, 1), 4u);
    EXPECT_EQ(IpmxCommon::GetChannelId(2, 2), 8u);
    EXPECT_EQ(IpmxCommon::GetChannelId(3, 2), 11u);
    // The inputs are bytes but the sum is wider: 255 * 3 + 255 = 1020 does not wrap.
    EXPECT_EQ(IpmxCommon::GetChannelId(255, 255), 1020u);
    EXPECT_EQ(IpmxCommon::GetIpmxTypeByChannelId(8), 2u);
    EXPECT_EQ(IpmxCommon::GetPathChnByChannelId(8), 2u);
    EXPECT_EQ(IpmxCommon::GetIpmxTypeByChannelId(0), 0u);
    EXPECT_EQ(IpmxCommon::GetPathChnByChannelId(0), 0u);
}

TEST(IpmxStreams, FpgaChannelExamples)
{
    struct Case {
        uint8_t index;
        uint32_t type;
        unsigned channel;
    };
    // Any index other than 0 acts as 1, so index 7 with type 2 gives 3 + 1 = 4. Type 4 gives
    // channel 6 for either index. Unknown types give 0, which is also the channel of index 0 with
    // type 1, so 0 does not reveal an error.
    const Case cases[] = {
        {1, 2, 4}, {7, 2, 4}, {255, 1, 3}, {0, 4, 6}, {1, 4, 6}, {0, 5, 0}, {1, 5, 0}, {1, 0, 0}, {0, 0xffffffff, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.type));
        EXPECT_EQ(IpmxCommon::GetFpgaRtpChannel(c.index, static_cast<T>(c.type)), c.channel);
        EXPECT_EQ(IpmxCommon::GetFpgaRtcpChannel(c.index, static_cast<T>(c.type)), c.channel);
    }
}

TEST(IpmxStreams, DefaultAddressExamples)
{
    struct Case {
        uint8_t index;
        uint32_t type, path;
        const char* address;
    };
    // A type or path of 0 counts as 1. Index 64 gives 192 + 64 = 256, which wraps to 0. Type 256
    // is not 0 and so is not replaced, but its low byte is, and the address ends in 0.
    const Case cases[] = {
        {0, 1, 1, "239.192.1.1"}, {1, 3, 2, "239.193.2.3"}, {0, 0, 0, "239.192.1.1"}, {0, 2, 2, "239.192.2.2"},
        {1, 3, 1, "239.193.1.3"}, {0, 4, 3, "239.192.3.4"}, {64, 1, 1, "239.0.1.1"}, // bytes wrap
        {0, 256, 1, "239.192.1.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text(IpmxCommon::GetDefaultIpAddress(c.index, static_cast<T>(c.type), static_cast<P>(c.path))),
            c.address);
}

TEST(IpmxStreams, Labels)
{
    // The code just after the last real path has the label Unknown, whereas 0 and anything higher
    // give an empty text. The types follow the same pattern, with Unknown at 4.
    const std::pair<uint32_t, const char*> paths[] = {{0, ""}, {1, "Path1"}, {2, "Path2"}, {3, "Unknown"}, {4, ""}};
    for (const auto& [path, label] : paths)
        EXPECT_EQ(IpmxCommon::GetPathChannelLabel(static_cast<P>(path)), label) << path;
    const std::pair<uint32_t, const char*> types[] = {
        {0, ""}, {1, "Video"}, {2, "Audio"}, {3, "Data"}, {4, "Unknown"}, {5, ""}};
    for (const auto& [type, label] : types)
        EXPECT_EQ(IpmxCommon::GetIpmxTypeLabel(static_cast<T>(type)), label) << type;
}

} // namespace
