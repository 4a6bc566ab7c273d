// The HID interfaces of the simulated host port through the hidapi back end:
// enumeration, report descriptors, scripted input reports.

#include "UsbFixture.h"

#include "usb/hidapi_backend.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace UsbTest {
namespace {

using namespace SimBoard::UsbCatalogue;

// Holds copies of the strings, because those of the enumeration belong to its list and end with
// it. product_ is the product text, as product is already the id.
struct Listed {
    std::string path;
    unsigned short vendor, product;
    int interfaceNumber;
    std::wstring manufacturer, product_;
};

// Copies the linked list into a vector and frees it before returning. A null list gives an empty
// vector. The string pointers of an entry must not be null, since std::wstring is built from them.
std::vector<Listed> List(unsigned short vendor, unsigned short product)
{
    std::vector<Listed> out;
    hid_device_info* list = HidBackend::Enumerate(vendor, product);
    for (hid_device_info* i = list; i; i = i->next)
        out.push_back({i->path, i->vendor_id, i->product_id, i->interface_number, i->manufacturer_string,
                       i->product_string});
    HidBackend::FreeEnumeration(list);
    return out;
}

class HidBackendTest : public UsbFixture {};

TEST_F(HidBackendTest, EnumeratesEveryHidInterfaceOfTheModel)
{
    Host().Plug("1-1.1", KeyboardMouseReceiver());
    Host().Plug("1-1.2", WebcamWithMicrophone());
    Host().Plug("1-1.3", Keyboard());
    Host().Plug("1-1.4", Keyboard()); // the same model twice

    // One model with two HID interfaces gives two entries, one for each interface. The path is the
    // port, then the configuration and interface number, as in "1-1.1:1.1".
    const auto receiver = List(0x1d6b, 0x0203);
    ASSERT_EQ(receiver.size(), 2u);
    EXPECT_EQ(receiver[0].path, "1-1.1:1.0");
    EXPECT_EQ(receiver[1].path, "1-1.1:1.1");
    EXPECT_EQ(receiver[1].interfaceNumber, 1);
    EXPECT_EQ(receiver[0].manufacturer, L"QRL Sim");
    EXPECT_EQ(receiver[0].product_, L"USB Receiver");

    // One entry for each of the two keyboards plugged in, told apart only by their paths.
    EXPECT_EQ(List(0x1d6b, 0x0201).size(), 2u);
    EXPECT_TRUE(List(0x1d6b, 0x0301).empty()); // the webcam has no HID interface
    // Zero matches any id. The receiver gives 2, the two keyboards 1 each and the webcam none,
    // which makes 4.
    EXPECT_EQ(List(0, 0).size(), 4u);          // every HID interface
    HidBackend::FreeEnumeration(nullptr);
}

TEST_F(HidBackendTest, ReportDescriptorsAndInputReports)
{
    const SimBoard::UsbDeviceSpec spec = KeyboardMouseReceiver();
    Host().Plug("1-1.1", spec);
    hid_device* mouse = HidBackend::OpenPath("1-1.1:1.1");
    ASSERT_NE(mouse, nullptr);
    unsigned char buffer[4096];
    const int length = HidBackend::GetReportDescriptor(mouse, buffer, sizeof buffer);
    // A failed call returns -1. Raised to 0, it gives an empty vector and a plain mismatch instead
    // of an invalid range.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + std::max(length, 0)), spec.hidReports.at(1));
    // The descriptor was asked of the mouse's interface with a standard request.
    const auto requests = Host().Requests("1-1.1");
    // back() needs at least one request, so an empty list has to end the test here.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().requestType, 0x81);
    EXPECT_EQ(requests.back().request, 0x06);
    // The high byte 0x22 is the type of a HID report descriptor and the low byte its index, 0. The
    // interface number travels separately in the index field.
    EXPECT_EQ(requests.back().value, 0x2200);
    EXPECT_EQ(requests.back().index, 1);

    EXPECT_EQ(HidBackend::SetNonblocking(mouse, 1), 0);
    // Nothing to read is 0, which is not an error. Callers tell it from -1, the result of a failed
    // read.
    EXPECT_EQ(HidBackend::ReadTimeout(mouse, buffer, sizeof buffer, 0), 0); // nothing yet
    // Queued first and 8 bytes long, so a handle that read the wrong endpoint would return 8
    // instead of 3 below.
    Host().QueueInput("1-1.1", 0x81, {0, 0, 4, 0, 0, 0, 0, 0}); // the keyboard's endpoint
    Host().QueueInput("1-1.1", 0x82, {1, 5, 0xFB});
    Host().QueueInput("1-1.1", 0x82, {0, 0, 0});
    EXPECT_EQ(HidBackend::ReadTimeout(mouse, buffer, sizeof buffer, 1000), 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{1, 5, 0xFB}));
    // The second report needs its own read. Reports are handed out one at a time and in order,
    // even when both are waiting.
    EXPECT_EQ(HidBackend::ReadTimeout(mouse, buffer, sizeof buffer, 1000), 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0, 0, 0}));

    // A report sent while a read waits ends the wait.
    std::thread sender([&] {
        // Gives the read below time to begin waiting before the report arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Host().QueueInput("1-1.1", 0x82, {2, 0, 0});
    });
    // The limit is far longer than the sender's delay, so it is the report that ends the wait.
    // EXPECT is needed here: an ASSERT would return with the thread not joined, which ends the
    // whole program.
    EXPECT_EQ(HidBackend::ReadTimeout(mouse, buffer, sizeof buffer, 20000), 3);
    sender.join();
    EXPECT_EQ(buffer[0], 2);

    // Unplugged: reads and descriptor requests fail with a reason.
    Host().Unplug("1-1.1");
    // The handle stays valid after the device has gone. Calls on it fail with a text for Error(),
    // and it must still be closed.
    EXPECT_EQ(HidBackend::ReadTimeout(mouse, buffer, sizeof buffer, 1000), -1);
    EXPECT_NE(std::wstring(HidBackend::Error(mouse)).find(L"NO_DEVICE"), std::wstring::npos);
    EXPECT_EQ(HidBackend::GetReportDescriptor(mouse, buffer, sizeof buffer), -1);
    EXPECT_NE(std::wstring(HidBackend::Error(mouse)).find(L"report descriptor"), std::wstring::npos);
    HidBackend::Close(mouse);
}

TEST_F(HidBackendTest, PathsThatNameNoHidInterfaceDoNotOpen)
{
    Host().Plug("1-1.1", Keyboard());
    Host().Plug("1-1.2", WebcamWithMicrophone());
    // The first three are well formed but name an interface the keyboard lacks, one that is not
    // HID, and an empty port. The others lack a part or have a letter for a number.
    for (const char* path : {"1-1.1:1.1", "1-1.2:1.0", "1-1.3:1.0", "1-1.1", "1-1.1:1.", ":1.0", "1-1.1:1.x", ""})
        EXPECT_EQ(HidBackend::OpenPath(path), nullptr) << path;
    EXPECT_EQ(HidBackend::OpenPath(nullptr), nullptr);
    // The same keyboard opens under its right path, so the refusals above come from the paths and
    // not from the device.
    hid_device* keyboard = HidBackend::OpenPath("1-1.1:1.0");
    ASSERT_NE(keyboard, nullptr);
    unsigned char small[8];
    // The result is the number of bytes copied, not the full length. A result equal to the buffer
    // size may thus mean that the descriptor was cut.
    EXPECT_EQ(HidBackend::GetReportDescriptor(keyboard, small, sizeof small), 8); // cut to the buffer
    EXPECT_EQ(small[0], 0x05);
    HidBackend::Close(keyboard);
}

class HidBackendOnTheBoard : public BoardBackend {};

TEST_F(HidBackendOnTheBoard, EnumeratesWithoutOpening)
{
    // The ids of a sample model: on this machine hidapi lists nothing.
    hid_device_info* list = HidBackend::Enumerate(0x1d6b, 0x0201);
    // An empty list passes without a check. If entries are found, they must be of the vendor asked
    // for.
    for (hid_device_info* i = list; i; i = i->next) EXPECT_EQ(i->vendor_id, 0x1d6b);
    HidBackend::FreeEnumeration(list);
}

} // namespace
} // namespace UsbTest
