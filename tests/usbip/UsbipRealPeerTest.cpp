// Debian's usbip tool as the importing peer of our daemon, inside a lab
// namespace where the daemon has port 3240 to itself. The tool gets as far
// as its own virtual host controller, which this machine does not have.

#include "UsbipFixture.h"

#include "NetnsLab.h"
#include "FdRead.h"
#include "RealPeer.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"

#include <gmock/gmock.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace UsbipTest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using UsbipRealPeer = UsbipFixture;

TEST_F(UsbipRealPeer, DebianToolImportsFromOurDaemonAndStopsAtItsOwnController)
{
    std::string out;
    if (TestSupport::RunPeer({"usbip", "version"}, out) != 0)
        GTEST_SKIP() << "usbip (Debian package usbip) is not installed";
    // With a real controller the tool would go on and attach the simulated
    // keyboard to this machine.
    if (std::filesystem::exists("/sys/devices/platform/vhci_hcd.0"))
        GTEST_SKIP() << "this machine has a USB/IP virtual host controller; the tool would use it";
    TestSupport::NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
    ASSERT_TRUE(UsbIpUtils::BindDevice("1-1.2"));

    struct Case {
        const char* busId;
        bool imported;
        const char* toolLine;
    } cases[] = {
        {"1-1.2", true, "usbip: error: open vhci_driver"},
        {"9-9", false, "usbip: error: Attach Request for 9-9 failed - Device not found"},
    };
    // The daemon serves in the lab; the tool runs there through the command
    // runner of this process (the daemon's process stays on the simulated board).
    int listening[2];
    ASSERT_EQ(::pipe2(listening, O_CLOEXEC), 0);
    const pid_t daemon = lab.Spawn("unit", [&] {
        ASSERT_TRUE(UsbIpUtils::DaemonInit());
        const int listenFd = UsbIpUtils::DaemonListen();
        ASSERT_GE(listenFd, 0);
        ASSERT_EQ(::write(listening[1], "L", 1), 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.busId);
            const int conn = UsbIpUtils::DaemonAccept(listenFd);
            std::string busId;
            EXPECT_EQ(conn >= 0 && UsbIpUtils::DaemonReceiveAttaching(conn, busId), c.imported);
            if (c.imported) {
                EXPECT_GE(kernel->ExportedSocket("1-1.2"), 0);
            }
            if (conn >= 0)
                ::close(conn);
        }
        ::close(listenFd);
        UsbIpUtils::DaemonUninit();
        // The thread that served the imported device is joined before the lab's process ends.
        EXPECT_TRUE(UsbIpUtils::UnbindDevice("1-1.2"));
    });
    ::close(listening[1]);
    const bool started = TestSupport::ReadUpTo(listening[0], 1) == "L";
    ::close(listening[0]);
    if (!started) {
        ::kill(daemon, SIGKILL);
        lab.Join(daemon);
        FAIL() << "the daemon did not start listening in the lab";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busId);
        std::string said;
        EXPECT_NE(TestSupport::RunPeer({TestSupport::NetnsLab::Script(), "exec", lab.Name(), "unit", "usbip", "attach", "-r",
                                        "127.0.0.1", "-b", c.busId},
                                       said, true),
                  0);
        EXPECT_THAT(said, HasSubstr(c.toolLine));
        if (c.imported) {
            EXPECT_THAT(said, Not(HasSubstr("Attach Request")));
        }
    }
    EXPECT_TRUE(lab.Join(daemon));
}

} // namespace
} // namespace UsbipTest
