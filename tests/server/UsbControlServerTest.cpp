// The USB host port of a running simulated server, controlled from outside
// through "sim/usb/" below its root (scripts/sim-board makes the empty
// directory): a file plugs a sample device, which the kernel's side of the
// board shows; removing the file unplugs it.

#include "ServerProcess.h"

#include <gtest/gtest.h>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

using UsbControlServerTest = ServerProcessTest;

TEST_F(UsbControlServerTest, AFileInTheControlDirectoryPlugsAndUnplugsADevice)
{
    ASSERT_TRUE(ServerTest::fs::is_directory(root + "/sim/usb"));
    ASSERT_TRUE(ServerTest::fs::is_empty(root + "/sim/usb"));
    Start();
    BoardFile("/sim/usb/1-1.2.json", R"({"device": "keyboard"})");
    const std::string device = root + "/sys/bus/usb/devices/1-1.2";
    EXPECT_TRUE(WaitFor([&] { return ServerTest::ReadFile(device + "/idProduct") == "0201\n"; }, 20000)) << ServerLog();
    ServerTest::fs::remove(root + "/sim/usb/1-1.2.json");
    EXPECT_TRUE(WaitFor([&] { return !ServerTest::fs::exists(device); }, 20000)) << ServerLog();
    ExpectCleanStop();
}

} // namespace
