// The USB subsystem root inside a namespace lab: which side it builds for
// each unit mode, the status relay, and the gadget an imported device gets
// through the root's own wiring (and loses when the root goes).

#include "AttacherRig.h"

#include "simboard/GadgetConfigfs.h"
#include "usb/UsbSubsystem.h"

#include <gtest/gtest.h>

#include <atomic>

using AttacherTest::ExportingPeer;
using ExporterTest::PEER_ADDRESS;
using TestSupport::NetnsLab;
using TestSupport::WaitFor;

namespace {

const std::string GADGET = "/sys/kernel/config/usb_gadget/korvat_gadget";

class StatusCounter {
public:
    void Called() { ++calls; }
    ZQ::CFunctor<void()> Functor() { return ZQ::CFunctor<void()>(this, &StatusCounter::Called); }
    std::atomic<int> calls{0};
};

} // namespace

TEST(UsbSubsystemTest, TheRoleFollowsTheUnitMode)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    ASSERT_TRUE(ExporterTest::PrepareLab(lab));
    const std::string exporterLog = std::string(::testing::TempDir()) + "/python-exporter-" + lab.Name() + ".log";
    ASSERT_GE(AttacherTest::StartExporter(lab, exporterLog), 0);

    const auto scenario = [&] {
        for (unsigned mode : {1u, 0u, 2u}) {
            SCOPED_TRACE("unit mode " + std::to_string(mode));
            SimBoard::UsbHost::Instance().Reset();
            SimBoard::Udev::Instance().Reset();
            CoreTest::UnitServer unit(mode);
            std::filesystem::create_directories(unit.Root().Host("/var/run"));
            SimBoard::SysfsGpio gpio;
            SimBoard::GadgetConfigfs configfs;
            auto kernel = std::make_unique<SimBoard::UsbipKernel>();
            TestSupport::LogCapture clientLog("qrl.usbipclient", true);
            ZQ::CSchedule shared;
            StatusCounter status;
            auto root = std::make_unique<UsbSubsystem>(unit.Server(), shared);
            root->SubscribeUsbIpServerStatus(status.Functor());

            if (mode == 1) {
                // The exporting side: its device-list changes reach the subscribers.
                EXPECT_EQ(unit.Read("usbipclientEnable.1"), "");
                EXPECT_NE(unit.Read("usbipserverConnectStatus.1"), "");
                ExporterTest::ExporterRig::Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
                EXPECT_TRUE(WaitFor([&] { return status.calls > 0; }));
                EXPECT_EQ(unit.Read("usbdeviceBusId.1.1.2"), "1-1.2");
            } else {
                // The attaching side and the builder, wired together: an
                // imported keyboard becomes the gadget's HID function. No
                // unitModel: the product is "Transceiver-".
                EXPECT_EQ(unit.Read("usbipserverConnectStatus.1"), "");
                EXPECT_TRUE(unit.Txn({TRM::COp("usbipclientEnable", TRM::COid(1), "1")}).IsSuccess());
                ExportingPeer peer(lab, PEER_ADDRESS);
                ASSERT_TRUE(WaitFor([&] { return clientLog.Contains("add client 192.0.2.20"); }));
                peer.Send("[export:1-1.2]");
                const std::string product = GADGET + "/strings/0x0409/product";
                EXPECT_TRUE(WaitFor([&] { return unit.Root().Read(product).rfind("Transceiver-", 0) == 0; }));
                EXPECT_EQ(unit.Root().Read(product).find_first_not_of("\n", 12), std::string::npos)
                    << unit.Root().Read(product);
                EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(unit.Root().Host(GADGET + "/functions/hid.1d6b_0201_0")); }));
                EXPECT_EQ(status.calls, 0);
            }
            root->UnsubscribeUsbIpServerStatus(status.Functor());
            root.reset();
            // Nothing of the gadget outlives the root.
            EXPECT_FALSE(std::filesystem::exists(unit.Root().Host(GADGET)));
            kernel.reset();
        }
        SimBoard::UsbHost::Instance().Reset();
        SimBoard::Udev::Instance().Reset();
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}
