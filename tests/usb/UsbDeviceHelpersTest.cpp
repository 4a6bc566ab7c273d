// Device kind, port and the function look-ups over the sample devices.

#include "UsbFixture.h"

#include "usb/UsbDeviceHelpers.h"
#include "usb/libusb_backend.h"

namespace UsbTest {
namespace {

using namespace SimBoard::UsbCatalogue;

// Table-driven checks cover the mappings that need no device: interface class and protocol to a
// device kind, bus id to a port, and a port chain to a bus id. The HID, UVC and UAC look-ups take
// a vendor and product id instead, so their test first plugs the sample devices into the simulated
// host port and later unplugs one. The last test makes such look-ups through the board's back end,
// where a library may fail to initialise.
TEST(UsbDeviceHelpers, DeviceTypeFromFirstInterface)
{
    // The protocol matters only within class 3: 1 is a keyboard, 2 a mouse, 0 another HID, while 3
    // and 255 fall to OTHER. Classes 14 and 1 keep their kind whatever the protocol.
    const struct {
        uint8_t cls, protocol;
        UsbDeviceType_e type;
    } cases[] = {
        {3, 1, USB_DEVICE_TYPE_KEYBOARD}, {3, 2, USB_DEVICE_TYPE_MOUSE}, {3, 0, USB_DEVICE_TYPE_OTHER_HID},
        {3, 3, USB_DEVICE_TYPE_OTHER},    {3, 255, USB_DEVICE_TYPE_OTHER}, {14, 0, USB_DEVICE_TYPE_VIDEO},
        {14, 1, USB_DEVICE_TYPE_VIDEO},   {14, 200, USB_DEVICE_TYPE_VIDEO}, {1, 0, USB_DEVICE_TYPE_AUDIO},
        {1, 32, USB_DEVICE_TYPE_AUDIO},   {8, 0x50, USB_DEVICE_TYPE_OTHER}, {9, 0, USB_DEVICE_TYPE_OTHER},
        {0, 1, USB_DEVICE_TYPE_OTHER},    {255, 1, USB_DEVICE_TYPE_OTHER},
    };
    // A uint8_t would stream as a character; the casts make a failure of the row {8, 0x50} print
    // 8/80.
    for (const auto& c : cases)
        EXPECT_EQ(GetUsbDeviceType(c.cls, c.protocol), c.type) << int(c.cls) << "/" << int(c.protocol);
}

TEST(UsbDeviceHelpers, PortFromBusId)
{
    // The first port below 1-1 decides, also for a device behind a further hub: 1-1.1.4 gives 2,
    // like 1-1.1. The other ids give 0, among them 2-1.1, which differs from 1-1.1 only in the
    // bus.
    const struct {
        const char* busId;
        int port;
    } cases[] = {
        {"1-1.1", 2}, {"1-1.2", 1}, {"1-1.1.4", 2}, {"1-1.2.3", 1}, {"1-1", 0},
        {"3-1", 0},   {"1-1.3", 0}, {"2-1.1", 0},   {"", 0},         {"usb1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(GetUsbDevicePort(c.busId), c.port) << c.busId;
}

TEST(UsbDeviceHelpers, IdsAreEqualOnlyWhenBothAre)
{
    const UsbDeviceId_t keyboard{0x1d6b, 0x0201};
    EXPECT_TRUE(keyboard == (UsbDeviceId_t{0x1d6b, 0x0201}));
    EXPECT_FALSE(keyboard != (UsbDeviceId_t{0x1d6b, 0x0201}));
    EXPECT_FALSE(keyboard == (UsbDeviceId_t{0x1d6b, 0x0202})); // same vendor, another product
    EXPECT_FALSE(keyboard == (UsbDeviceId_t{0x1d6c, 0x0201})); // another vendor, same product
    EXPECT_TRUE(keyboard != (UsbDeviceId_t{0x0201, 0x1d6b}));
}

TEST(UsbDeviceHelpers, BusIdOfPortChain)
{
    // The last argument is how many ports of the chain count: with 2, the trailing 3 is left out
    // and bus 1 gives 1-1.2.
    const uint8_t chain[] = {1, 2, 3};
    EXPECT_EQ(UsbBackend::FormatBusId(1, chain, 2), "1-1.2");
    EXPECT_EQ(UsbBackend::FormatBusId(1, chain, 3), "1-1.2.3");
    EXPECT_EQ(UsbBackend::FormatBusId(3, chain, 1), "3-1");
    EXPECT_EQ(UsbBackend::FormatBusId(12, chain, 1), "12-1");
    EXPECT_EQ(UsbBackend::FormatBusId(2, chain, 0), "usb2"); // a root hub, as the kernel names it
}

class UsbFunctions : public UsbFixture {};

TEST_F(UsbFunctions, HidUvcAndUacOfTheSampleDevices)
{
    const struct {
        const char* busId;
        SimBoard::UsbDeviceSpec spec;
        UsbDeviceId_t id;
        bool hid, uvc, uac;
    } devices[] = {
        {"1-1.1", Keyboard(), {0x1d6b, 0x0201}, true, false, false},
        {"1-1.2", WebcamWithMicrophone(), {0x1d6b, 0x0301}, false, true, true},
        {"1-1.3", Headset(), {0x1d6b, 0x0102}, false, false, true},
        {"1-1.4", KeyboardMouseReceiver(), {0x1d6b, 0x0203}, true, false, false},
        {"1-1.5", MassStorage(), {0x1d6b, 0x0401}, false, false, false},
    };
    // All five are connected before the first look-up, so each answer must come from the device
    // with that id and not from a neighbour.
    for (const auto& d : devices) ASSERT_TRUE(Host().Plug(d.busId, d.spec));
    for (const auto& d : devices) {
        SCOPED_TRACE(d.spec.name);
        EXPECT_EQ(HasHidFunctions(d.id), d.hid);
        EXPECT_EQ(HasUvcFunctions(d.id), d.uvc);
        EXPECT_EQ(HasUacFunctions(d.id), d.uac);
    }
    // A model that is not connected (or no longer) has none.
    EXPECT_FALSE(HasHidFunctions({0x1d6b, 0x0202}));
    Host().Unplug("1-1.2");
    EXPECT_FALSE(HasUvcFunctions({0x1d6b, 0x0301}));
    EXPECT_FALSE(HasUacFunctions({0x1d6b, 0x0301}));
}

class UsbFunctionsOnTheBoard : public BoardBackend {};

TEST_F(UsbFunctionsOnTheBoard, LibrariesWithoutUsbFindNothing)
{
    // Ids of a sample model, not of a device of this machine; on a machine
    // without USB each library's initialisation fails.
    const UsbDeviceId_t id{0x1d6b, 0x0201};
    EXPECT_FALSE(HasHidFunctions(id));
    testing::internal::CaptureStdout();
    const bool uvc = HasUvcFunctions(id);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(uvc);
    // Empty output is accepted too, for a machine where the library does initialise and simply
    // finds no such device.
    if (!out.empty()) {
        EXPECT_EQ(out, "uvc_init failed\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(HasUacFunctions(id));
    testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace UsbTest
