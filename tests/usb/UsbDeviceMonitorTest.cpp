// The libusb hot-plug monitor on the simulated host port, and on the board's
// libusb of this machine (no USB: nothing is reported).

#include "UsbFixture.h"

#include "LogCapture.h"
#include "WaitFor.h"
#include "usb/UsbDeviceMonitor.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace UsbTest {
namespace {

using namespace SimBoard::UsbCatalogue;
using TestSupport::WaitFor;

// Plugs and unplugs devices on the simulated host while a monitor runs, and compares what its
// subscriber received with what was done. A start reports the devices already present before it
// returns, so those counts are checked at once; later changes are waited for. Received locks its
// list, which lets the test read it while reports come in. Further tests cover devices with
// damaged descriptors, string look-ups, destruction without a stop and the board's own libusb.
class UsbDeviceMonitorTest : public UsbFixture {
protected:
    // The subscription is given a pointer to m_Received, which as a fixture member outlives the
    // monitors, local to the test bodies.
    void Subscribe(UsbDeviceMonitor& monitor) { monitor.SubscribeNotifyMsg({&m_Received, &Received::Put}); }
    Received m_Received;
};

TEST_F(UsbDeviceMonitorTest, ArrivalsAndDepartures)
{
    TestSupport::LogCapture log("qrl.usbdevmonitor", true);
    ASSERT_TRUE(Host().Plug("1-1.2", WebcamWithMicrophone())); // before the start
    UsbDeviceMonitor monitor;
    Subscribe(monitor);
    monitor.StartMonitor();
    // The device already present arrives during the start.
    ASSERT_EQ(m_Received.Count(), 1u);
    // Kept for the end of the test, where the departure must carry the same bus number and
    // address.
    UsbDeviceNotifyMsg_t webcam = m_Received.Msgs()[0];
    EXPECT_TRUE(webcam.attached);
    EXPECT_EQ(webcam.id, (UsbDeviceId_t{0x1d6b, 0x0301}));
    EXPECT_EQ(webcam.type, USB_DEVICE_TYPE_VIDEO); // the first interface of the first configuration
    EXPECT_EQ(webcam.busNumber, 1);
    EXPECT_NE(webcam.deviceAddress, 0);
    EXPECT_EQ(webcam.busId, "1-1.2");

    const struct {
        const char* busId;
        SimBoard::UsbDeviceSpec spec;
        UsbDeviceType_e type;
    } later[] = {{"1-1.1", Keyboard(), USB_DEVICE_TYPE_KEYBOARD},
                 {"3-1", Mouse(), USB_DEVICE_TYPE_MOUSE},
                 {"1-1.3", Headset(), USB_DEVICE_TYPE_AUDIO},
                 {"1-1.4", MassStorage(), USB_DEVICE_TYPE_OTHER}};
    for (const auto& d : later) ASSERT_TRUE(Host().Plug(d.busId, d.spec));
    ASSERT_TRUE(WaitFor([&] { return m_Received.Count() == 5; }));
    // Message 0 is the webcam from the start, so later[i] matches message i + 1; the four rows
    // must arrive in the order they were plugged.
    for (size_t i = 0; i < 4; ++i) {
        const auto msg = m_Received.Msgs()[i + 1];
        EXPECT_TRUE(msg.attached);
        EXPECT_EQ(msg.busId, later[i].busId);
        EXPECT_EQ(msg.type, later[i].type) << msg.busId;
    }
    EXPECT_EQ(m_Received.Msgs()[2].busNumber, 3);

    Host().Unplug("1-1.2");
    ASSERT_TRUE(WaitFor([&] { return m_Received.Count() == 6; }));
    const auto gone = m_Received.Msgs()[5];
    EXPECT_FALSE(gone.attached);
    EXPECT_EQ(gone.busId, "1-1.2");
    EXPECT_EQ(gone.busNumber, webcam.busNumber);
    EXPECT_EQ(gone.deviceAddress, webcam.deviceAddress);
    EXPECT_TRUE(log.Contains("start usb device monitor"));
    EXPECT_TRUE(log.Contains("dev 1-1.2 attached"));
    EXPECT_TRUE(log.Contains("dev 3-1 attached"));
    EXPECT_TRUE(log.Contains("dev 1-1.2 detached"));

    // Stopped: returns at once, and nothing more is reported.
    const auto start = std::chrono::steady_clock::now();
    monitor.StopMonitor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(log.Contains("stop usb device monitor"));
    Host().Unplug("1-1.1");
    Host().Plug("1-1.2", Mouse());
    // A report that must not come cannot be waited for, so this gives a wrong one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_Received.Count(), 6u);

    // Started again: the present devices arrive again.
    monitor.StartMonitor();
    // Present now are the mouse at 1-1.2 and the devices at 3-1, 1-1.3 and 1-1.4: four on top of
    // the six earlier messages, ten in all.
    EXPECT_EQ(m_Received.Count(), 6u + 4);
    monitor.StopMonitor();
}

TEST_F(UsbDeviceMonitorTest, UnreadableDevicesAreLoggedAndSkipped)
{
    TestSupport::LogCapture log("qrl.usbdevmonitor", true);
    UsbDeviceMonitor monitor;
    Subscribe(monitor);
    monitor.StartMonitor();

    SimBoard::UsbDeviceSpec noDescriptor = Keyboard();
    // A USB device descriptor is 18 bytes long, so 8 bytes leave it cut short.
    noDescriptor.device.resize(8);
    SimBoard::UsbDeviceSpec noConfiguration = Keyboard();
    // Byte 17 is bNumConfigurations: the descriptor keeps its full length but announces no
    // configuration.
    noConfiguration.device[17] = 0;
    SimBoard::UsbDeviceSpec badConfiguration = Keyboard();
    badConfiguration.configurations[0][1] = 0x04; // not a configuration descriptor
    SimBoard::UsbDeviceSpec noInterface = Keyboard();
    noInterface.configurations[0] = SimBoard::UsbDescriptors::Configuration({});
    const struct {
        const char* busId;
        SimBoard::UsbDeviceSpec spec;
        const char* text;
    } broken[] = {{"1-1.1", noDescriptor, "get desc failed"},
                  {"1-1.2", noConfiguration, "no config in desc"},
                  {"1-1.3", badConfiguration, "get config failed"},
                  {"1-1.4", noInterface, "no interfaces or altsettings"}};
    for (const auto& b : broken) {
        ASSERT_TRUE(Host().Plug(b.busId, b.spec));
        // Waiting for each text before the next plug ties the message to the device that caused
        // it.
        EXPECT_TRUE(WaitFor([&] { return log.Contains(b.text); })) << b.text;
    }
    // A good device after them is still reported.
    ASSERT_TRUE(Host().Plug("1-1.5", Keyboard()));
    // Exactly one report is expected: had a broken device been reported as well, the count would
    // pass 1.
    ASSERT_TRUE(WaitFor([&] { return m_Received.Count() == 1; }));
    EXPECT_EQ(m_Received.Msgs()[0].busId, "1-1.5");
    EXPECT_FALSE(log.Contains("dev 1-1.1 attached"));
    monitor.StopMonitor();
}

TEST_F(UsbDeviceMonitorTest, StringDescriptors)
{
    TestSupport::LogCapture log("qrl.usbdevmonitor", true);
    // The monitor is not started in this test: the string look-up works without it running.
    UsbDeviceMonitor monitor;
    SimBoard::UsbDeviceSpec noManufacturer = Mouse();
    noManufacturer.device[14] = 0; // iManufacturer
    SimBoard::UsbDeviceSpec missingProduct = Headset();
    // The device descriptor is unchanged and still refers to string 2, so reading the product
    // fails with -9, libusb's pipe error.
    missingProduct.strings.erase(2);
    Host().Plug("1-1.1", Keyboard());
    Host().Plug("1-1.2", noManufacturer);
    Host().Plug("1-1.3", missingProduct);

    std::string manufacturer = "kept", product = "kept";
    EXPECT_EQ(monitor.GetStringDescriptors({0x1d6b, 0x0201}, manufacturer, product), 0);
    EXPECT_EQ(manufacturer, "QRL Sim");
    EXPECT_EQ(product, "USB Keyboard");

    // Set back so that an untouched string can be told from the keyboard's manufacturer, left by
    // the call before.
    manufacturer = "kept";
    EXPECT_EQ(monitor.GetStringDescriptors({0x1d6b, 0x0202}, manufacturer, product), 0);
    EXPECT_EQ(manufacturer, "kept"); // index 0: left as it was
    EXPECT_EQ(product, "USB Mouse");

    EXPECT_LT(monitor.GetStringDescriptors({0x1d6b, 0x0102}, manufacturer, product), 0);
    EXPECT_TRUE(log.Contains("libusb get product ret -9")) << (log.Lines().empty() ? "" : log.Lines().back());

    EXPECT_EQ(monitor.GetStringDescriptors({0x1d6b, 0x0999}, manufacturer, product), -1);
    EXPECT_TRUE(log.Contains("open device 1d6b:0999 failed"));
}

TEST_F(UsbDeviceMonitorTest, DestroyedWhileRunning)
{
    Host().Plug("1-1", Keyboard());
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner scope ends the monitor's life while it is still started: its destructor runs
        // with no StopMonitor before it.
        UsbDeviceMonitor monitor;
        Subscribe(monitor);
        monitor.StartMonitor();
        EXPECT_EQ(m_Received.Count(), 1u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    Host().Plug("1-2", Keyboard()); // no registration is left to call the destroyed monitor
    EXPECT_EQ(m_Received.Count(), 1u);
}

class UsbDeviceMonitorOnTheBoard : public BoardBackend {};

TEST_F(UsbDeviceMonitorOnTheBoard, WithoutUsbNothingIsReported)
{
    TestSupport::LogCapture log("qrl.usbdevmonitor", true);
    // Declared before the monitor, so it is destroyed after it and the subscribed pointer stays
    // valid throughout.
    Received received;
    UsbDeviceMonitor monitor;
    monitor.SubscribeNotifyMsg({&received, &Received::Put});
    monitor.StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    monitor.StopMonitor();
    // Where libusb does start, the machine's own devices may be reported, so the count is checked
    // only after a failed initialisation.
    if (log.Contains("init libusb failed")) { // this machine has no USB
        EXPECT_EQ(received.Count(), 0u);
        std::string manufacturer, product;
        EXPECT_EQ(monitor.GetStringDescriptors({0x1d6b, 0x0201}, manufacturer, product), -1);
    }
}

} // namespace
} // namespace UsbTest
