// The EDID library in the assembled server on the simulated board, through
// the client protocol: a transmitter lists the library, applies a row into
// the receiver bridge's flash and takes an upload; a receiver lists nothing
// and only logs an apply.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::ReadFile;
using ServerTest::WaitFor;

// The row instance of a library file: ".1", the group, then the name's
// length and characters.
std::string Row(unsigned group, const std::string& name)
{
    std::string row = ".1." + std::to_string(group) + "." + std::to_string(name.size());
    for (unsigned char c : name)
        row += "." + std::to_string(c);
    return row;
}

// A valid 128-byte EDID: header, vendor "QRL", product 0x0C0D, checksum.
std::string SmallEdid()
{
    std::string e(128, '\0');
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x46, 0x4C, 0x0D, 0x0C};
    e.replace(0, sizeof(header), reinterpret_cast<const char*>(header), sizeof(header));
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i)
        sum += static_cast<unsigned char>(e[i]);
    e[127] = static_cast<char>((256 - sum % 256) % 256);
    return e;
}

using EdidServerTest = ServerProcessTest;

TEST_F(EdidServerTest, ATransmitterListsAppliesAndTakesUploads)
{
    StartAs("tx", "2");
    // Nothing applied before: the start restores the default.
    ASSERT_TRUE(WaitFor([&] { return Value("edidLastAppliedEdid.1") == Row(0, "default"); }, 20000)) << ServerLog();
    EXPECT_EQ(Value("edidHandleEventState.1"), "3");

    const std::string list = Ctl({"list", "edidinfolist%"}).out;
    EXPECT_NE(list.find("edidinfolistFileName" + Row(0, "default") + "=default\n"), std::string::npos) << list;
    EXPECT_NE(list.find("edidinfolistFileName" + Row(1, "1080p60") + "=1080p60\n"), std::string::npos) << list;
    EXPECT_NE(list.find("edidinfolistVideoFormat" + Row(1, "1080p60") + "=1920x1080p 60Hz\n"), std::string::npos)
        << list;

    ASSERT_EQ(Ctl({"set", "edidApplyEdid.1=" + Row(1, "1080p60")}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("edidLastAppliedEdid.1") == Row(1, "1080p60"); }, 20000)) << ServerLog();
    EXPECT_EQ(Value("edidHandleEventState.1"), "3");
    EXPECT_EQ(Value("edidUpdateFlag.1"), "1");

    std::ofstream(dir + "/monitor.bin", std::ios::binary) << SmallEdid();
    ASSERT_EQ(Ctl({"upload", "Edid", dir + "/monitor.bin"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("edidinfolistFileName" + Row(3, "monitor")) == "monitor"; }, 20000))
        << ServerLog();
    EXPECT_EQ(Value("edidinfolistManufacturerName" + Row(3, "monitor")), "QRL");
    EXPECT_EQ(ReadFile(root + "/srv/edid/upload/monitor.bin"), SmallEdid());
    EXPECT_EQ(Stop(), 0);
}

TEST_F(EdidServerTest, AReceiverListsNothingAndOnlyLogsAnApply)
{
    StartAs("rx", "1");
    ASSERT_TRUE(WaitFor([&] { return Value("edidLastAppliedEdid.1") == Row(0, "default"); }, 20000)) << ServerLog();
    EXPECT_EQ(Ctl({"list", "edidinfolist%"}).out, "");
    Ctl({"set", "edidApplyEdid.1=" + Row(1, "1080p60")});
    EXPECT_TRUE(WaitFor([&] { return ServerLog().find("No handler registered for op: edidApplyEdid") !=
                                     std::string::npos; },
                        20000))
        << ServerLog();
    EXPECT_EQ(Value("edidLastAppliedEdid.1"), Row(0, "default"));
    EXPECT_EQ(Stop(), 0);
}

} // namespace
