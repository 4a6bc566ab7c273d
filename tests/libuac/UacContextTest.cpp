// Context, devices and handles on the simulated host port.

#include "UacFixture.h"

#include "uac_impl.h"

#include <chrono>

namespace UacTest {
namespace {

using namespace uac;

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class UacContextTest : public UacFixture {};

TEST_F(UacContextTest, OwnedContextRunsAndJoinsItsEventThread)
{
    StartLog();
    auto context = uac_context::create();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the thread log its start
    // The clock covers the reset alone. It comes about 50 ms into the event wait, so a reset that
    // sat out the full second would take about 950 ms and miss the limit.
    const auto start = std::chrono::steady_clock::now();
    context.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // Taken after the reset, so the lines logged while the thread is joined and stops are
    // included.
    const std::string log = TakeLog();
    EXPECT_LT(took, std::chrono::milliseconds(500)); // its 1 s event wait ends at once
    EXPECT_NE(log.find("[uac_context.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("THREAD START"), std::string::npos) << log;
    EXPECT_NE(log.find("JOIN THREAD"), std::string::npos) << log;
    EXPECT_NE(log.find("THREAD STOP"), std::string::npos) << log;
}

TEST_F(UacContextTest, ListsOnlyAudioDevices)
{
    using namespace SimBoard::UsbCatalogue;
    const struct {
        const char* busId;
        SimBoard::UsbDeviceSpec spec;
        bool audio;
    } port[] = {
        {"1-1", Keyboard(), false},          {"1-2", Mouse(), false},      {"1-3", KeyboardMouseReceiver(), false},
        {"1-4", MassStorage(), false},       {"1-5", Hub(), false},        {"1-6", Microphone(), true},
        {"1-7", Headset(), true},            {"1-8", CaptureDevice(), true},
        {"1-9", WebcamWithMicrophone(), true},
    };
    // Only the devices that are not audio first: none listed, one line each.
    for (const auto& d : port)
        if (!d.audio) Host().Plug(d.busId, d.spec);
    // The context is made before the capture starts, which leaves its own creation messages out of
    // the log.
    auto context = uac_context::create(nullptr);
    StartLog();
    EXPECT_TRUE(context->get_devices().empty());
    std::string log = TakeLog();
    // One line for each of the five devices plugged so far: being scanned does not mean being
    // listed.
    EXPECT_EQ(Count(log, "try to scan device: "), 5) << log;
    EXPECT_NE(log.find("try to scan device: 1d6b:0201"), std::string::npos) << log;

    for (const auto& d : port)
        if (d.audio) Host().Plug(d.busId, d.spec);
    // A new capture makes the counts below cover the second listing alone. The same context is
    // asked again, so it must notice devices plugged after it was created.
    StartLog();
    const auto devices = context->get_devices();
    log = TakeLog();
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    for (const auto& device : devices) ids.push_back({device->vendor_id(), device->product_id()});
    // The order is compared as well: the audio devices come back in the order they were plugged,
    // 1-6 to 1-9.
    EXPECT_EQ(ids, (std::vector<std::pair<uint16_t, uint16_t>>{
                       {0x1d6b, 0x0101}, {0x1d6b, 0x0102}, {0x534d, 0x2109}, {0x1d6b, 0x0301}}));
    // Of the four audio devices, just the capture device gets the quirk.
    EXPECT_EQ(Count(log, "Apply device quirks!!"), 1) << log;

    // The headset's two routes: speaker and microphone.
    const auto& headset = devices[1];
    // Routes are looked up by the terminal type at each end, source first. The sizes are asserted
    // because the microphone route is then taken with [0].
    ASSERT_EQ(headset->find_routes(0x0100, 0x0300).size(), 1u);
    ASSERT_EQ(headset->find_routes(0x0200, 0x0100).size(), 1u);
    EXPECT_EQ(headset->find_stream_interface(headset->find_routes(0x0200, 0x0100)[0]).interface_number, 2);
    EXPECT_TRUE(headset->find_routes(0x0400, 0x0100).empty());
}

TEST_F(UacContextTest, QuirkDeviceIsPatched)
{
    Host().Plug("1-1", SimBoard::UsbCatalogue::CaptureDevice());
    auto context = uac_context::create(nullptr);
    // The patch is made while listing: the device is not opened here, yet its description already
    // shows two channels and 48000 for both frequencies.
    const auto devices = context->get_devices();
    ASSERT_EQ(devices.size(), 1u);
    auto device = std::dynamic_pointer_cast<uac_device_impl>(devices[0]);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->swaps_channels());
    const uac_format_type_info& format = *device->description().streams.back().altsettings.front().format;
    EXPECT_EQ(format.bNrChannels, 2);
    EXPECT_EQ(format.tSamFreq, (std::vector<uint32_t>{48000, 48000}));
}

TEST_F(UacContextTest, LibusbFailuresCarryTheirName)
{
    // The text joins the failed call and the name of the libusb code, and code() keeps the number,
    // -3 for LIBUSB_ERROR_ACCESS.
    const usb_exception_impl e("libusb_open()", LIBUSB_ERROR_ACCESS);
    EXPECT_STREQ(e.what(), "libusb_open() LIBUSB_ERROR_ACCESS");
    EXPECT_EQ(e.code(), -3);

    Host().Plug("1-1", SimBoard::UsbCatalogue::Microphone());
    // The failure is set for opening only, so the device must still be listed and the error must
    // appear at open().
    Host().FailOpen("1-1", LIBUSB_ERROR_ACCESS);
    auto context = uac_context::create(nullptr);
    auto devices = context->get_devices();
    ASSERT_EQ(devices.size(), 1u);
    try {
        devices[0]->open();
        FAIL() << "opened";
    } catch (const usb_exception& e) {
        // Caught as the public type, so a caller that does not know the implementation class still
        // gets the name and the code.
        EXPECT_STREQ(e.what(), "libusb_open() LIBUSB_ERROR_ACCESS");
        EXPECT_EQ(e.code(), LIBUSB_ERROR_ACCESS);
    }
}

TEST_F(UacContextTest, HandleReadsNameMuteAndVolume)
{
    Host().Plug("1-1", SimBoard::UsbCatalogue::Microphone());
    auto context = uac_context::create(nullptr);
    auto device = context->get_devices().at(0);
    auto handle = std::dynamic_pointer_cast<uac_device_handle_impl>(device->open());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->getString(0), "");
    // This has to come before get_name(), because later reads may send requests and the list would
    // no longer be empty.
    EXPECT_TRUE(Host().Requests("1-1").empty()); // index 0: no request
    EXPECT_EQ(handle->get_name(), "Microphone Control");
    EXPECT_EQ(handle->getString(9), ""); // the device stalls it

    const auto route = device->find_routes(0x0201, 0x0101).at(0);
    // Mute is read before and after the host changes it, through one handle: the second answer
    // must come from the device, not from a remembered value.
    EXPECT_FALSE(handle->is_master_muted(route));
    Host().SetMute("1-1", true);
    // USB audio volume is a signed 16-bit number in steps of 1/256 dB, so -0x0A00 is -2560 / 256 =
    // -10 dB. It travels as 0xF600, and reading it as unsigned would give 62976.
    Host().SetVolume("1-1", -0x0A00);
    EXPECT_TRUE(handle->is_master_muted(route));
    EXPECT_EQ(handle->get_feature_master_volume(route), -0x0A00);
    const auto requests = Host().Requests("1-1");
    ASSERT_GE(requests.size(), 2u);
    // The volume read was the last call to the device, so its request is at the back. It is a
    // class request to an interface, device to host (0xA1), for the current value (0x81). The
    // value 0x0200 holds the volume control in the high byte and channel 0, the master, in the low
    // byte.
    const auto& volume = requests.back();
    EXPECT_EQ(volume.requestType, 0xA1);
    EXPECT_EQ(volume.request, 0x81);
    EXPECT_EQ(volume.value, 0x0200);
    EXPECT_EQ(volume.index, 0x0200); // feature unit 2, AudioControl interface 0
    EXPECT_EQ(volume.length, 2);

    FILE* out = tmpfile();
    handle->dump(out);
    // The stream was just written, and C requires a repositioning before it may be read.
    std::rewind(out);
    std::string dump(4096, '\0');
    // Cut to the bytes actually read, so the padding zeros do not end up in the failure message. A
    // dump longer than 4096 bytes would be searched only in its first part.
    dump.resize(std::fread(&dump[0], 1, dump.size(), out));
    std::fclose(out);
    EXPECT_NE(dump.find("iInterface: Microphone Control\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("- bTerminalID: 3\n\twTerminalType: 0x0101\n\tbAssocTerminal: 0\n\tbSourceID: 2\n"),
              std::string::npos) << dump;
    EXPECT_NE(dump.find("\t  tSamFreq[0]: 8000\n\t  wMaxPacketSize: 16\n"), std::string::npos) << dump;
}

TEST_F(UacContextTest, RouteWithoutFeatureUnitHasNoMasterControls)
{
    // The output terminal takes its signal straight from the input terminal, and there is no
    // streaming interface, so the route exists but has nothing to control or stream.
    Host().Plug("1-1", AudioDevice({D::Interface(0, 0, 0, 1, 1, 0),
                                    D::AcHeader({}, {D::InputTerminal(1, 0x0201, 1), D::OutputTerminal(3, 0x0101, 1)})}));
    auto context = uac_context::create(nullptr);
    auto device = context->get_devices().at(0);
    auto handle = device->open();
    // The terminal is declared as 0x0201 but asked for as 0x0200: a type with a zero low byte
    // matches its whole group.
    const auto route = device->find_routes(0x0200, 0x0101).at(0);
    EXPECT_THROW(handle->is_master_muted(route), uac_exception);
    EXPECT_THROW(handle->get_feature_master_volume(route), uac_exception);
    EXPECT_THROW(device->find_stream_interface(route), std::out_of_range);
    // The missing unit is noticed from the descriptors, before any request goes to the device.
    EXPECT_TRUE(Host().Requests("1-1").empty());
}

TEST_F(UacContextTest, CloseAfterUnplugForgetsTheHandle)
{
    Host().Plug("1-1", SimBoard::UsbCatalogue::Microphone());
    auto context = uac_context::create(nullptr);
    auto device = context->get_devices().at(0);
    auto handle = std::dynamic_pointer_cast<uac_device_handle_impl>(device->open());
    Host().Unplug("1-1");
    // Capture starts after the open and the unplug, so the log holds the two closes alone.
    StartLog();
    handle->close();
    // A second close must do nothing more: the release line is expected exactly once and the USB
    // handle stays null.
    handle->close();
    const std::string log = TakeLog();
    EXPECT_EQ(handle->usb_handle(), nullptr);
    EXPECT_EQ(Count(log, "release AC intf(0)"), 1) << log;
    EXPECT_NE(log.find("] begin close\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] begin detach\n"), std::string::npos) << log;
}

TEST_F(UacContextTest, WrapsAnOpenDeviceNode)
{
    Host().Plug("1-1", SimBoard::UsbCatalogue::Headset());
    Host().Plug("1-2", SimBoard::UsbCatalogue::Keyboard());
    auto context = uac_context::create(nullptr);
    auto handle = context->wrap_sys_device(Host().NodeDescriptor("1-1"));
    EXPECT_EQ(handle->get_device()->product_id(), 0x0102);
    // Two different failures: the keyboard's descriptor is valid but the device has no audio,
    // while -1 is already refused by the libusb call, whose error name is carried in the
    // exception.
    EXPECT_THROW(context->wrap_sys_device(Host().NodeDescriptor("1-2")), invalid_device_exception);
    try {
        context->wrap_sys_device(-1);
        FAIL();
    } catch (const usb_exception& e) {
        EXPECT_STREQ(e.what(), "libusb_wrap_sys_device() LIBUSB_ERROR_INVALID_PARAM");
    }
}

} // namespace
} // namespace UacTest
