// The composite gadget in the simulated configfs: the tree it writes, the
// instance names and product id, removal, the kernel modules and the HID
// nodes the simulated kernel makes when the gadget is bound.

#include "LogCapture.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "simboard/GadgetConfigfs.h"
#include "sys/CommandRunner.h"
#include "usb/GadgetController.h"
#include "usbgx/usbg.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path as the code under test sees it. root.Host() turns it into the real path inside the
// temporary root, so direct system calls need Host(), while root.Read() and root.Exists() take it
// as it stands.
const std::string GADGET = "/sys/kernel/config/usb_gadget/korvat_gadget";

// A boot keyboard: one 8-byte input report.
const std::vector<unsigned char> KEYBOARD_DESC = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29,
                                                  0xe7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
                                                  0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15,
                                                  0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,
                                                  0xc0};

// Fills the attributes for one HID function. report_desc.desc points into the caller's vector,
// which is why desc is not const: it must outlive the attributes and must not be resized while
// they are in use.
usbg_f_hid_attrs HidAttrs(unsigned protocol, std::vector<unsigned char>& desc)
{
    usbg_f_hid_attrs a{};
    a.protocol = protocol;
    a.report_desc.desc = reinterpret_cast<char*>(desc.data());
    a.report_desc.len = static_cast<unsigned>(desc.size());
    // Fixed to suit KEYBOARD_DESC and not worked out from desc. A test with a descriptor of
    // another report size has to set this field itself.
    a.report_length = 8;
    a.subclass = 0;
    return a;
}

// Gives each test its own root with a simulated configfs in it. root is declared first, so it
// exists before configfs and outlives it. The tests create their controllers as locals, which are
// destroyed while both are still there.
class GadgetTest : public ::testing::Test {
protected:
    // The journal is static and would still hold the commands of earlier tests.
    GadgetTest() { Sys::CommandRunner::ClearJournal(); }
    // The scripted answer is static too. Left in place, it would go on failing modprobe in the
    // tests that follow.
    ~GadgetTest() override { Sys::CommandRunner::SetSimAnswer("modprobe", nullptr); }

    // Reads one file of the gadget without its trailing newlines, so the expected values can be
    // written bare. The binary report descriptor passes through unchanged because its last byte is
    // 0xc0, not a newline.
    std::string Attr(const std::string& path) const
    {
        std::string t = root.Read(GADGET + "/" + path);
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        return t;
    }

    TestSupport::TempRoot root;
    SimBoard::GadgetConfigfs configfs;
};

TEST_F(GadgetTest, TheTreeOfAKeyboardGadgetOnceEnabled)
{
    GadgetController controller;
    controller.SetUnitModel("T-QRX-7");
    // Each step builds on the one before, so the set-up uses ASSERT: without a gadget, the later
    // checks would only add noise.
    ASSERT_EQ(0, controller.CreateGadget());
    std::vector<unsigned char> desc = KEYBOARD_DESC;
    usbg_f_hid_attrs attrs = HidAttrs(1, desc);
    std::string name;
    // name is an output. It is made of the vendor and product id as four hex digits each, then a
    // running number that starts at 0.
    ASSERT_EQ(0, controller.AddFunction(&attrs, USBG_F_HID, {0x046d, 0xc31c}, name, USB_DEVICE_TYPE_KEYBOARD));
    EXPECT_EQ("046d_c31c_0", name);
    ASSERT_EQ(0, controller.EnableGadget());

    // The product id comes from the functions added: it starts at 0 and the one keyboard
    // contributes 1, giving 0x0001. The report descriptor is built from iterators because it holds
    // zero bytes, at which a C string would end.
    const std::pair<const char*, std::string> expected[] = {
        {"idVendor", "0x1d6b"},
        {"idProduct", "0x0001"},
        {"bcdUSB", "0x0200"},
        {"bDeviceClass", "0xef"},
        {"bDeviceSubClass", "0x02"},
        {"bDeviceProtocol", "0x01"},
        {"bMaxPacketSize0", "0x40"},
        {"bcdDevice", "0x0001"},
        {"strings/0x0409/manufacturer", "korvatAV"},
        {"strings/0x0409/product", "Transceiver-T-QRX-7"},
        {"strings/0x0409/serialnumber", "0123456789"},
        {"configs/one.1/bmAttributes", "0xc0"},
        {"configs/one.1/MaxPower", "50"},
        {"configs/one.1/strings/0x0409/configuration", "composite"},
        {"functions/hid.046d_c31c_0/protocol", "1"},
        {"functions/hid.046d_c31c_0/subclass", "0"},
        {"functions/hid.046d_c31c_0/report_length", "8"},
        {"functions/hid.046d_c31c_0/report_desc", std::string(KEYBOARD_DESC.begin(), KEYBOARD_DESC.end())},
        {"UDC", SimBoard::GadgetConfigfs::UDC_NAME},
    };
    for (const auto& e : expected)
        EXPECT_EQ(e.second, Attr(e.first)) << e.first;

    // readlink() writes no terminator. The zeroed buffer and the size less one keep target a valid
    // string. The link carries the instance name alone, while the directory it points to has the
    // "hid." prefix.
    char target[512] = {};
    ASSERT_GT(::readlink(root.Host(GADGET + "/configs/one.1/046d_c31c_0").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(root.Host(GADGET + "/functions/hid.046d_c31c_0"), target);

    struct stat st;
    ASSERT_EQ(0, ::stat(root.Host("/dev/hidg0").c_str(), &st));
    // The simulated kernel makes the node as a FIFO, so a test can read and write it like a file
    // without a real gadget driver.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(GadgetTest, InstanceNamesAndTheProductIdRunAcrossFunctions)
{
    // One controller serves the whole test, since the running number and the product id are state
    // it keeps from one AddFunction to the next.
    GadgetController controller;
    ASSERT_EQ(0, controller.CreateGadget());
    std::vector<unsigned char> desc = KEYBOARD_DESC;
    usbg_f_hid_attrs keyboard = HidAttrs(1, desc), mouse = HidAttrs(2, desc);
    std::string name;
    ASSERT_EQ(0, controller.AddFunction(&keyboard, USBG_F_HID, {0x1234, 0x0001}, name, USB_DEVICE_TYPE_KEYBOARD));
    EXPECT_EQ("1234_0001_0", name);
    ASSERT_EQ(0, controller.AddFunction(&mouse, USBG_F_HID, {0x1234, 0x0002}, name, USB_DEVICE_TYPE_MOUSE));
    EXPECT_EQ("1234_0002_1", name);
    // Each added function shifts the id left by three bits and puts its own type in the low bits.
    // The keyboard gives 1, then the mouse gives 1 * 8 + 2 = 0x000a.
    EXPECT_EQ(0x000a, controller.GetProductId());

    {
        TestSupport::LogCapture log("qrl.usbgdgtctrl");
        // Creation fails: the function exists already under the name in
        // configfs; the number is used up all the same and the id is kept.
        ASSERT_EQ(0, ::mkdir(root.Host(GADGET + "/functions/uvc.abcd_0001_2").c_str(), 0755));
        // name still holds "1234_0002_1" from the mouse. Only when it is cleared first does the
        // empty check below show that a failed call leaves it unwritten.
        name.clear();
        EXPECT_EQ(USBG_ERROR_EXIST,
                  controller.AddFunction(nullptr, USBG_F_UVC, {0xabcd, 0x0001}, name, USB_DEVICE_TYPE_VIDEO));
        EXPECT_TRUE(name.empty());
        EXPECT_TRUE(log.Contains("Create function abcd_0001_2 failed: USBG_ERROR_EXIST : Already exist"));
        EXPECT_EQ(0x000a, controller.GetProductId());
    }
    ASSERT_EQ(0, controller.AddFunction(nullptr, USBG_F_UAC1, {0xabcd, 0x0001}, name, USB_DEVICE_TYPE_AUDIO));
    // Number 2 went to the failed video function, so the next name ends in 3.
    EXPECT_EQ("abcd_0001_3", name);
    // The audio type is 4 and follows directly on the mouse: 0x000a * 8 + 4 = 0x0054. The failed
    // video function has left no trace in the id.
    EXPECT_EQ(0x0054, controller.GetProductId());
    // The count is that of the numbers handed out, 0 to 3, and so includes the failed function.
    // Only three functions exist in the gadget.
    EXPECT_EQ(4, controller.GetFunctionCount());

    // Only 16 bits are kept.
    controller.SetProductId(0xffff);
    // 0xffff shifted by three bits is 0x7fff8, and the keyboard's 1 makes it 0x7fff9. Cut to 16
    // bits, that is 0xfff9.
    controller.CalculateProductId(USB_DEVICE_TYPE_KEYBOARD);
    EXPECT_EQ(0xfff9, controller.GetProductId());

    // Sets a vendor id other than the default, so that the check after the removal proves a reset
    // and not just an untouched value.
    controller.SetVendorId(0x0d8c);
    ASSERT_EQ(0, controller.RemoveGadget());
    EXPECT_FALSE(root.Exists(GADGET));
    EXPECT_EQ(0, controller.GetFunctionCount());
    EXPECT_EQ(0, controller.GetProductId());
    EXPECT_EQ(GadgetController::VENDOR_ID, controller.GetVendorId());

    // The same controller can build again after a removal, and its numbering starts anew at 0. The
    // keyboard attributes are still usable because desc is alive.
    ASSERT_EQ(0, controller.CreateGadget());
    ASSERT_EQ(0, controller.AddFunction(&keyboard, USBG_F_HID, {0x1234, 0x0001}, name, USB_DEVICE_TYPE_KEYBOARD));
    EXPECT_EQ("1234_0001_0", name);
}

TEST_F(GadgetTest, RemovalTakesOnlyItsOwnGadget)
{
    // Another program's gadget, bound to the controller.
    usbg_state* state = nullptr;
    // The other gadget is made through the library directly, so the controller has no record of
    // it.
    ASSERT_EQ(0, usbg_init(GadgetController::CONFIGFS_DIR, &state));
    usbg_gadget* other = nullptr;
    const usbg_gadget_attrs attrs = {0x0200, 0, 0, 0, 64, 0x1111, 0x2222, 1};
    ASSERT_EQ(0, usbg_create_gadget(state, "other_gadget", &attrs, nullptr, &other));
    usbg_config* config = nullptr;
    ASSERT_EQ(0, usbg_create_config(other, 1, "c", nullptr, nullptr, &config));
    // Frees only the library's objects in memory. The directories stay in configfs, as the checks
    // on other_gadget after the removal show.
    usbg_cleanup(state);

    GadgetController controller;
    ASSERT_EQ(0, controller.CreateGadget());
    ASSERT_EQ(0, controller.EnableGadget());
    EXPECT_EQ(SimBoard::GadgetConfigfs::UDC_NAME, Attr("UDC"));
    ASSERT_EQ(0, controller.RemoveGadget());
    EXPECT_FALSE(root.Exists(GADGET));
    // A file deep in the other tree is checked as well as an attribute at its top, so a partial
    // removal would show too.
    EXPECT_TRUE(root.Exists("/sys/kernel/config/usb_gadget/other_gadget/configs/c.1/bmAttributes"));
    EXPECT_EQ("0x2222", root.Read("/sys/kernel/config/usb_gadget/other_gadget/idProduct"));

    // No gadget directory: nothing is looked at, not even configfs itself.
    std::filesystem::remove_all(root.Host("/sys/kernel/config"));
    TestSupport::LogCapture log("qrl.usbgdgtctrl", true);
    // Removing a gadget that is not there counts as success, so a caller need not check for one
    // first. The empty log shows that the missing configfs was not even reported.
    EXPECT_EQ(0, controller.RemoveGadget());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(GadgetTest, KernelModulesAreLoadedAndUnloadedInOrder)
{
    using Argv = Sys::Argv;
    // libcomposite comes first because the function modules depend on it. Unloading runs the other
    // way round, since modprobe -r cannot remove a module that another one still uses.
    const std::vector<Argv> load = {{"modprobe", "libcomposite"}, {"modprobe", "usb_f_hid"}, {"modprobe", "usb_f_uvc"}};
    const std::vector<Argv> unload = {
        {"modprobe", "-r", "usb_f_uvc"}, {"modprobe", "-r", "usb_f_hid"}, {"modprobe", "-r", "libcomposite"}};
    // Takes its first list by value and appends to that copy, so load and unload stay intact for
    // the later comparisons.
    auto joined = [](std::vector<Argv> a, const std::vector<Argv>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    {
        // The constructor alone loads the modules. The journal is compared before any other call
        // can add to it.
        GadgetController controller;
        EXPECT_EQ(load, Sys::CommandRunner::Journal());
        Sys::CommandRunner::ClearJournal();
        controller.ResetGadget();
        // A reset is a full unload followed by a full load, six commands in all.
        EXPECT_EQ(joined(unload, load), Sys::CommandRunner::Journal());
        // Cleared once more just before the scope ends, so that the journal checked after it holds
        // the destructor's unloads and nothing else.
        Sys::CommandRunner::ClearJournal();
    }
    EXPECT_EQ(unload, Sys::CommandRunner::Journal());

    // A failing module is logged and the next still runs.
    Sys::CommandRunner::ClearJournal();
    // Compares the last argument only, so the answer is exit status 1 for both "modprobe
    // usb_f_hid" and "modprobe -r usb_f_hid", and 0 for the other modules.
    Sys::CommandRunner::SetSimAnswer("modprobe", [](const Argv& argv, std::string&) {
        return argv.back() == "usb_f_hid" ? 1 : 0;
    });
    // Created before the controller and outside its scope, so that it also catches what the
    // destructor logs.
    TestSupport::LogCapture log("qrl.usbgdgtctrl");
    {
        GadgetController controller;
    }
    EXPECT_EQ(joined(load, unload), Sys::CommandRunner::Journal());
    EXPECT_TRUE(log.Contains("modprobe usb_f_hid failed"));
    EXPECT_TRUE(log.Contains("modprobe -r usb_f_hid failed"));
    // One line for the failed load and one for the failed unload. The four commands that succeed
    // log nothing here.
    EXPECT_EQ(2u, log.Lines().size());
}

TEST_F(GadgetTest, BindingMakesTheHidNodesThatCarryReportsToTheHost)
{
    GadgetController controller;
    ASSERT_EQ(0, controller.CreateGadget());
    std::vector<unsigned char> desc = KEYBOARD_DESC;
    usbg_f_hid_attrs attrs = HidAttrs(1, desc);
    std::string name;
    ASSERT_EQ(0, controller.AddFunction(&attrs, USBG_F_HID, {0x1234, 1}, name, USB_DEVICE_TYPE_KEYBOARD));
    // The audio function sits between the two HID functions on purpose. It takes instance number 1
    // but no HID node, so the mouse becomes instance 2 and still gets /dev/hidg1.
    ASSERT_EQ(0, controller.AddFunction(nullptr, USBG_F_UAC1, {0x1234, 2}, name, USB_DEVICE_TYPE_AUDIO));
    ASSERT_EQ(0, controller.AddFunction(&attrs, USBG_F_HID, {0x1234, 3}, name, USB_DEVICE_TYPE_MOUSE));
    // Adding a function makes no node yet. Code that opens one has to wait until the gadget is
    // enabled.
    EXPECT_FALSE(root.Exists("/dev/hidg0"));
    ASSERT_EQ(0, controller.EnableGadget());
    EXPECT_EQ((std::vector<std::string>{"/dev/hidg0", "/dev/hidg1"}), configfs.Nodes());

    const int fd = ::open(root.Host("/dev/hidg1").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The last byte is not zero, so a report that lost its end would not match the expected text.
    const unsigned char report[8] = {0x02, 0, 0x04, 0, 0, 0, 0, 0xff};
    ASSERT_EQ(8, ::write(fd, report, sizeof report));
    ::close(fd);
    // The write returns once the bytes are in the FIFO, before the simulated host has necessarily
    // read them, so the result has to be waited for.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return root.Read("/sim/usb/hidg1.reports") == "02 00 04 00 00 00 00 ff\n"; }));
    // The argument is the number of the node, not that of the function instance.
    EXPECT_EQ(std::vector<std::string>{"02 00 04 00 00 00 00 ff"}, configfs.Reports(1));

    ASSERT_EQ(0, controller.RemoveGadget());
    EXPECT_FALSE(root.Exists("/dev/hidg0"));
    EXPECT_FALSE(root.Exists("/dev/hidg1"));
    EXPECT_TRUE(configfs.Nodes().empty());
}

TEST(UsbgxTest, ErrorsCarryTheLibrarysNamesAndTexts)
{
    TestSupport::TempRoot root;
    usbg_state* state = nullptr;
    // No configfs has been simulated yet, so the library finds no directory to read.
    EXPECT_EQ(USBG_ERROR_NOT_FOUND, usbg_init("/sys/kernel/config", &state));
    // The last entry is a code that the library does not define. Such codes share one catch-all
    // name instead of yielding null.
    const std::pair<int, std::string> names[] = {
        {USBG_SUCCESS, "USBG_SUCCESS"},
        {USBG_ERROR_EXIST, "USBG_ERROR_EXIST"},
        {USBG_ERROR_NOT_FOUND, "USBG_ERROR_NOT_FOUND"},
        {-1234, "USBG_ERROR_OTHER_ERROR"},
    };
    for (const auto& n : names)
        EXPECT_EQ(n.second, usbg_error_name(n.first));
    EXPECT_STREQ("Invalid parameter", usbg_strerror(USBG_ERROR_INVALID_PARAM));

    // Created only now, because the first usbg_init() had to run without it.
    SimBoard::GadgetConfigfs configfs;
    ASSERT_EQ(0, usbg_init("/sys/kernel/config", &state));
    usbg_gadget* g = nullptr;
    // The name becomes a directory name, so one that would lead out of the gadget directory is
    // refused before anything is made.
    EXPECT_EQ(USBG_ERROR_INVALID_PARAM, usbg_create_gadget(state, "../escape", nullptr, nullptr, &g));
    ASSERT_EQ(0, usbg_create_gadget(state, "g", nullptr, nullptr, &g));
    usbg_gadget* again = nullptr;
    EXPECT_EQ(USBG_ERROR_EXIST, usbg_create_gadget(state, "g", nullptr, nullptr, &again));
    // A gadget has no UDC until it is enabled. Callers have to check for null before they ask for
    // the name.
    EXPECT_EQ(nullptr, usbg_get_gadget_udc(g));
    // With null for the UDC the library picks one itself, which here is the simulated controller.
    ASSERT_EQ(0, usbg_enable_gadget(g, nullptr));
    ASSERT_NE(nullptr, usbg_get_gadget_udc(g));
    EXPECT_STREQ(SimBoard::GadgetConfigfs::UDC_NAME, usbg_get_udc_name(usbg_get_gadget_udc(g)));
    ASSERT_EQ(0, usbg_disable_gadget(g));
    EXPECT_EQ(nullptr, usbg_get_gadget_udc(g));
    // The recursive flag takes everything inside the gadget along. g is not used after this call.
    EXPECT_EQ(0, usbg_rm_gadget(g, USBG_RM_RECURSE));
    EXPECT_FALSE(root.Exists("/sys/kernel/config/usb_gadget/g"));
    usbg_cleanup(state);
}

} // namespace
