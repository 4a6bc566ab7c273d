// An imported camera's UVC gadget function: the configfs tree that announces
// the camera's formats, the function's description read back, and the
// look-up of the camera's capture node and the gadget's output node.

#include "UvcDescriptorBytes.h"
#include "UvcFixture.h"

#include "simboard/UsbCatalogue.h"
#include "usb/UvcDevice.h"
#include "uvcgadget/configfs.h"

#include <linux/videodev2.h>

#include <filesystem>

namespace UsbTest {
namespace {

// Cameras are plugged into a simulated USB host, or left out, and the gadget classes are then run
// against them, with results read from the board's file tree, the V4L2 model and the log. A full
// pass goes in a fixed order: CreateGadget, AddUvcFunctions, EnableGadget, read-back or node
// look-up, RemoveGadget. Enabling has to come before the look-up, because the output node belongs
// to a bound gadget. The steps of a test share one host, controller and V4L2 model, so the
// table-driven tests clear what they share at the start of each round.
const std::string FUNCTION = std::string(GadgetController::CONFIGFS_USB_GADGET_PATH) + "/functions/uvc.1d6b_0301_0";

// A camera whose only VideoStreaming interface holds the given descriptors.
SimBoard::UsbDeviceSpec Camera(uint16_t product, const Bytes& streaming)
{
    using namespace SimBoard::UsbDescriptors;
    SimBoard::UsbDeviceSpec s;
    s.name = "test camera";
    s.device = Device(0x1d6b, product, 0xEF, 0x02, 0x01);
    // Class 0x0E is USB video, with subclass 0x01 for VideoControl and 0x02 for VideoStreaming.
    // The given descriptors are appended straight after interface 1, since class-specific
    // descriptors belong to the interface descriptor they follow.
    std::vector<uint8_t> vs = Interface(1, 0, 0, 0x0E, 0x02, 0x00);
    vs.insert(vs.end(), streaming.begin(), streaming.end());
    s.configurations.push_back(Configuration({Interface(0, 0, 0, 0x0E, 0x01, 0x00), vs}));
    s.strings = {{1, "QRL Sim"}, {2, "Test Camera"}};
    return s;
}

// Looks at the link itself and not at its target, so a dangling link counts as one too. With the
// error code overload a path that does not exist gives false instead of an exception. Where the
// link points is not checked.
bool IsLink(const TestSupport::TempRoot& root, const std::string& boardPath)
{
    std::error_code ec;
    return std::filesystem::is_symlink(root.Host(boardPath), ec);
}

class UvcSetupTest : public UvcFixture {};

TEST_F(UvcSetupTest, TheWebcamsFormatsFramesAndIntervalsInTheGadgetTree)
{
    ASSERT_TRUE(Host().Plug(CAMERA_BUS, SimBoard::UsbCatalogue::WebcamWithMicrophone()));
    ASSERT_EQ(0, controller.CreateGadget());
    UvcCreater creater(WEBCAM_ID, controller, 1);
    ASSERT_EQ(0, creater.AddUvcFunctions());
    std::string id;
    EXPECT_TRUE(creater.GetUvcFunctionId(id));
    EXPECT_EQ("uvc.1d6b_0301_0", id);

    // Intervals are in units of 100 ns, so 333333 is 30 frames a second and 666666 is 15. The
    // frame buffer size is width times height times two bytes: 640 * 480 * 2 = 614400. A frame
    // with several intervals has them in one attribute, one to a line.
    const std::pair<std::string, std::string> expected[] = {
        {"streaming_maxburst", "10"},
        {"streaming_maxpacket", "3072"},
        {"streaming_interval", "1"},
        {"streaming/mjpeg/m/bFormatIndex", "1"},
        {"streaming/mjpeg/m/bDefaultFrameIndex", "1"},
        {"streaming/mjpeg/m/frame.1/wWidth", "640"},
        {"streaming/mjpeg/m/frame.1/wHeight", "480"},
        {"streaming/mjpeg/m/frame.1/dwFrameInterval", "333333"},
        {"streaming/mjpeg/m/frame.1/dwDefaultFrameInterval", "333333"},
        {"streaming/mjpeg/m/frame.1/dwMaxVideoFrameBufferSize", "614400"},
        {"streaming/uncompressed/u/bFormatIndex", "2"},
        {"streaming/uncompressed/u/frame.1/bFrameIndex", "1"},
        {"streaming/uncompressed/u/frame.1/dwFrameInterval", "333333\n666666"},
        {"streaming/uncompressed/u/frame.2/bFrameIndex", "2"},
        {"streaming/uncompressed/u/frame.2/wWidth", "320"},
        {"streaming/uncompressed/u/frame.2/wHeight", "240"},
        {"streaming/uncompressed/u/frame.2/dwFrameInterval", "333333"},
    };
    for (const auto& [file, value] : expected)
        EXPECT_EQ(value, Attr(FUNCTION + "/" + file)) << file;
    // A format counts once it is linked into the streaming header, and the header once it is
    // linked into a speed's class directory. The kernel's UVC function has no hs directory below
    // control/class, which is why the control header is expected at fs and ss alone.
    for (const char* link : {"streaming/header/h/m", "streaming/header/h/u", "streaming/class/fs/h",
                             "streaming/class/hs/h", "streaming/class/ss/h", "control/class/fs/h",
                             "control/class/ss/h"})
        EXPECT_TRUE(IsLink(root, FUNCTION + "/" + link)) << link;
    // The function becomes part of the gadget by its link in a configuration. The link's name is
    // the function's without the "uvc." prefix.
    EXPECT_TRUE(IsLink(root, std::string(GadgetController::CONFIGFS_USB_GADGET_PATH) +
                                 "/configs/one.1/1d6b_0301_0"));
    // The video type is folded into the product id.
    EXPECT_EQ(USB_DEVICE_TYPE_VIDEO, controller.GetProductId() & 7);

    // Bound, the kernel numbers the interfaces; the library reads the function back.
    ASSERT_EQ(0, controller.EnableGadget());
    uvc_function_config* fc = configfs_parse_uvc_function(id.c_str());
    ASSERT_NE(nullptr, fc);
    EXPECT_EQ(0u, fc->control_interface);
    EXPECT_EQ(1u, fc->streaming_interface);
    // Checked with ASSERT because the lines below index into the vector. Descriptor indexes start
    // at 1 and vector positions at 0, so formats[1].frames[1] is uncompressed/u/frame.2, the
    // 320x240 one.
    ASSERT_EQ(2u, fc->formats.size());
    EXPECT_EQ(1u, fc->formats[0].index);
    EXPECT_EQ(static_cast<unsigned>(V4L2_PIX_FMT_MJPEG), fc->formats[0].fcc);
    EXPECT_EQ(2u, fc->formats[1].index);
    EXPECT_EQ(static_cast<unsigned>(V4L2_PIX_FMT_YUYV), fc->formats[1].fcc);
    ASSERT_EQ(2u, fc->formats[1].frames.size());
    EXPECT_EQ(320u, fc->formats[1].frames[1].width);
    // The two lines "333333\n666666" written above come back as two numbers, in the same order.
    EXPECT_EQ((std::vector<unsigned>{333333, 666666}), fc->formats[1].frames[0].intervals);
    configfs_free_uvc_function(fc);
    EXPECT_EQ(nullptr, configfs_parse_uvc_function("uvc.none"));
    // This path climbs from the function through "functions" to the gadget's own directory. That
    // directory exists, but it is not a function and must not be read as one.
    EXPECT_EQ(nullptr, configfs_parse_uvc_function("uvc.1d6b_0301_0/../.."));

    // Removing the gadget takes the whole tree down.
    EXPECT_EQ(0, controller.RemoveGadget());
    EXPECT_FALSE(root.Exists(FUNCTION));
    EXPECT_TRUE(V4l2().OutputNode(id).empty());
}

TEST_F(UvcSetupTest, FormatKindsAndIntervalRangesAsAnnounced)
{
    // One camera and the tree it must lead to. The entries in files are compared as whole
    // contents; those in absent must not exist, which shows that a format was not announced under
    // the other kind as well.
    struct Case {
        const char* what;
        uint16_t product;
        Bytes streaming;
        std::vector<std::pair<std::string, std::string>> files; // below the function
        std::vector<std::string> absent;
    };
    // The first argument of Format and Frame is the UVC descriptor subtype: 0x04 and 0x05 are
    // uncompressed, 0x06 and 0x07 MJPEG, 0x10 and 0x11 frame-based. An empty interval list makes a
    // continuous range, here from 166666 (60 frames a second) to 1000000 (10). In the third case
    // both formats land below mjpeg, so the second needs a directory of its own, m2, and keeps its
    // index 2.
    const Case cases[] = {
        {"a frame-based format is announced as MJPEG",
         0x0310,
         Concat({Format(0x10, 1, 1), Frame(0x11, 1, 800, 600, {200000})}),
         {{"streaming/mjpeg/m/frame.1/wWidth", "800"}, {"streaming/mjpeg/m/frame.1/dwFrameInterval", "200000"}},
         {"streaming/uncompressed/u"}},
        {"a continuous range as minimum, default and maximum",
         0x0311,
         Concat({Format(0x04, 1, 1), Frame(0x05, 1, 640, 480, {})}),
         {{"streaming/uncompressed/u/frame.1/dwFrameInterval", "166666\n333333\n1000000"}},
         {"streaming/mjpeg/m"}},
        {"two formats of one kind keep apart",
         0x0312,
         Concat({Format(0x06, 1, 1), Frame(0x07, 1, 640, 480, {333333}), Format(0x10, 2, 1),
                 Frame(0x11, 1, 800, 600, {200000})}),
         {{"streaming/mjpeg/m/bFormatIndex", "1"}, {"streaming/mjpeg/m2/bFormatIndex", "2"}},
         {}},
        {"a camera without formats still gets its function", 0x0313, Bytes{}, {{"streaming_maxburst", "10"}},
         {"streaming/mjpeg/m", "streaming/uncompressed/u"}},
    };
    for (const Case& c : cases) {
        // Every round plugs its camera at the same bus id, so the one before has to be gone first.
        UsbFixture::Empty();
        ASSERT_TRUE(Host().Plug(CAMERA_BUS, Camera(c.product, c.streaming))) << c.what;
        ASSERT_EQ(0, controller.CreateGadget()) << c.what;
        UvcCreater creater({0x1d6b, c.product}, controller, 1);
        ASSERT_EQ(0, creater.AddUvcFunctions()) << c.what;
        std::string id;
        creater.GetUvcFunctionId(id);
        const std::string function = std::string(GadgetController::CONFIGFS_USB_GADGET_PATH) + "/functions/" + id;
        for (const auto& [file, value] : c.files)
            EXPECT_EQ(value, Attr(function + "/" + file)) << c.what << ": " << file;
        for (const std::string& file : c.absent)
            EXPECT_FALSE(root.Exists(function + "/" + file)) << c.what << ": " << file;
        ASSERT_EQ(0, controller.EnableGadget()) << c.what;
        uvc_function_config* fc = configfs_parse_uvc_function(id.c_str());
        ASSERT_NE(nullptr, fc) << c.what;
        // Compares two yes-or-no answers: the camera without descriptors must read back without
        // formats, and each of the others with at least one.
        EXPECT_EQ(c.streaming.empty(), fc->formats.empty()) << c.what;
        configfs_free_uvc_function(fc);
        EXPECT_EQ(0, controller.RemoveGadget()) << c.what;
    }
}

TEST_F(UvcSetupTest, AMissingCameraFailsTheFunction)
{
    ASSERT_EQ(0, controller.CreateGadget());
    TestSupport::LogCapture log("qrl.usbuvccreater");
    UvcCreater creater(WEBCAM_ID, controller, 1);
    EXPECT_EQ(-4, creater.AddUvcFunctions()); // UVC_ERROR_NO_DEVICE
    EXPECT_TRUE(log.Contains("uvc_find_device failed: No such device"));
    // Preset so that the empty result shows the id being overwritten, even though no function was
    // added.
    std::string id = "x";
    creater.GetUvcFunctionId(id);
    EXPECT_EQ("", id);
}

TEST_F(UvcSetupTest, TheNodesAreFoundByFunctionNameAndByModaliasAndCapability)
{
    const auto bound = BoundWebcamFunction();
    UvcCreater& creater = *bound;

    TestSupport::LogCapture log("qrl.usbuvccreater", true);
    UsbFunctionPath_t path;
    // The two paths are found in different ways: devicePath by the camera's USB id and capture
    // capability, functionPath by the name of the gadget function.
    ASSERT_TRUE(creater.GetUvcFunctionPath(path));
    // Capture node and metadata node first, then the gadget's output node.
    EXPECT_EQ("/dev/video0", path.devicePath);
    EXPECT_EQ("/dev/video2", path.functionPath);
    EXPECT_EQ(path.functionPath, V4l2().OutputNode("uvc.1d6b_0301_0"));
    EXPECT_TRUE(log.Contains("Found capture video device /dev/video0 with id 1d6b:0301"));
    EXPECT_TRUE(log.Contains("Found output video device /dev/video2 with function uvc.1d6b_0301_0"));
    EXPECT_TRUE(log.Contains("Have tried 0 times to lookup the video devices"));
    EXPECT_TRUE(log.Contains("Will setup a video stream path from /dev/video0 to /dev/video2"));

    // Once known, the paths are not searched again, even with the nodes gone.
    log.Clear();
    Host().Unplug(CAMERA_BUS);
    // A new struct, so that equal paths can come only from what the creater remembers and not from
    // the first call's output.
    UsbFunctionPath_t again;
    ASSERT_TRUE(creater.GetUvcFunctionPath(again));
    EXPECT_EQ(path.devicePath, again.devicePath);
    EXPECT_EQ(path.functionPath, again.functionPath);
    EXPECT_FALSE(log.Contains("Found"));
    EXPECT_FALSE(log.Contains("Have tried"));
}

TEST_F(UvcSetupTest, AMetadataNodeListedFirstIsSkipped)
{
    // Nodes 0 to 8 taken: the camera gets 9 and 10, and "video10" is listed before "video9".
    for (int i = 0; i < 9; ++i)
        V4l2().AddGadgetOutput("uvc.other" + std::to_string(i));
    // This has to follow the loop, as nodes are numbered in the order they appear: the camera gets
    // 9 and 10, the gadget 11. The nine outputs already there carry other function names and must
    // not be taken for this one.
    const auto bound = BoundWebcamFunction();
    UvcCreater& creater = *bound;
    TestSupport::LogCapture log("qrl.usbuvccreater", true);
    UsbFunctionPath_t path;
    ASSERT_TRUE(creater.GetUvcFunctionPath(path));
    // Both camera nodes carry the same USB id and "video10" sorts before "video9", so taking the
    // first match by id would give the metadata node. The capability decides. The log text is
    // matched to the letter, double space included.
    EXPECT_TRUE(log.Contains("Found non-capture  device /dev/video10 with id 1d6b:0301"));
    EXPECT_EQ("/dev/video9", path.devicePath);
    EXPECT_EQ("/dev/video11", path.functionPath);
}

TEST_F(UvcSetupTest, SeventeenFailedLookupsEndTheSearch)
{
    // With no node at all, each of the 17 lookups logs an empty list. With the camera plugged the
    // list has entries, so that line never appears, but the search still fails for want of an
    // output node.
    struct Case {
        const char* what;
        bool camera;
        size_t emptyLists; // "Failed to get device list." lines
    };
    const Case cases[] = {
        {"no video node at all", false, 17},
        {"the camera's nodes but an unbound gadget", true, 0},
    };
    for (const Case& c : cases) {
        UsbFixture::Empty();
        V4l2().Reset();
        if (c.camera) {
            ASSERT_TRUE(Host().Plug(CAMERA_BUS, SimBoard::UsbCatalogue::WebcamWithMicrophone()));
        }
        UvcCreater creater(WEBCAM_ID, controller, 1);
        TestSupport::LogCapture log("qrl.usbuvccreater");
        // Preset to show that a failed search leaves the caller's struct alone, even in the second
        // case, where the camera's half of the pair exists.
        UsbFunctionPath_t path{"before", "before"};
        EXPECT_FALSE(creater.GetUvcFunctionPath(path)) << c.what;
        EXPECT_EQ(1u, log.Count("Setup stream path failed")) << c.what;
        EXPECT_EQ(c.emptyLists, log.Count("Failed to get device list.")) << c.what;
        EXPECT_EQ("before", path.devicePath) << c.what;
        EXPECT_EQ("before", path.functionPath) << c.what;
    }
}

TEST_F(UvcSetupTest, TheDeviceAddsEnablesAndClearsItsFunctions)
{
    // An empty list is a success and needs no gadget, as none has been created yet.
    UvcDevice empty(controller, 1);
    EXPECT_TRUE(empty.AddFunctions({}));
    EXPECT_TRUE(empty.EnableFunctions());
    EXPECT_EQ(0u, empty.FunctionCount());

    ASSERT_TRUE(Host().Plug(CAMERA_BUS, SimBoard::UsbCatalogue::WebcamWithMicrophone()));
    ASSERT_EQ(0, controller.CreateGadget());
    UvcDevice device(controller, 1);
    // A camera that cannot be found stops the list there; the ones before it stay.
    EXPECT_FALSE(device.AddFunctions({WEBCAM_ID, {0x1d6b, 0x0999}}));
    EXPECT_EQ(1u, device.CreaterCount());
    ASSERT_TRUE(device.AddFunctions({WEBCAM_ID}));
    // The gadget is bound before the functions are enabled, because enabling needs the output node
    // that binding brings.
    ASSERT_EQ(0, controller.EnableGadget());
    ASSERT_TRUE(device.EnableFunctions());
    EXPECT_EQ(1u, device.FunctionCount());
    // The name ends in _1 because the failed AddFunctions call had already added this camera once,
    // as _0. The function count above is still one, not two.
    const std::string output = V4l2().OutputNode("uvc.1d6b_0301_1");
    ASSERT_FALSE(output.empty());
    // Enabling subscribes to six events on the output node. ClearFunctions has to withdraw them
    // all, as the empty list below shows.
    EXPECT_EQ(6u, V4l2().Subscriptions(output).size());
    device.ClearFunctions();
    EXPECT_EQ(0u, device.FunctionCount());
    EXPECT_TRUE(V4l2().Subscriptions(output).empty());
}

TEST_F(UvcSetupTest, AFunctionWhoseNodesDoNotOpenIsRefused)
{
    TestSupport::LogCapture log("qrl.usbuvcfunction");
    // Empty paths cannot be opened. The constructor still yields an object, and the failure shows
    // in IsValid and in every later call returning false, Uninitialize included.
    UvcFunction function(UsbFunctionPath_t{"", ""});
    EXPECT_FALSE(function.IsValid());
    EXPECT_TRUE(log.Contains("This function will not work because the video device failed to open"));
    EXPECT_FALSE(function.Initialize("uvc.1d6b_0301_0"));
    EXPECT_FALSE(function.EnableStream());
    EXPECT_FALSE(function.DisableStream());
    EXPECT_FALSE(function.Uninitialize());
}

} // namespace
} // namespace UsbTest
