// The data path between two units on simulated boards, in one process: the
// exporting unit's usbip-host model serves a catalogue device on the
// connection our daemon handed over after a real import on loopback, and
// the importing unit's virtual host controller presents it on bus 3, where
// libusb, udev and hidapi see it. The exporting unit's own copy is plugged
// as a device its host does not offer to libusb (it is bound to
// usbip-host), so what the helpers find is the imported device. A python
// exporter plays a unit that sends malformed answers.

#include "UsbipFixture.h"

#include "LogCapture.h"
#include "NetnsLab.h"
#include "PipedPeer.h"
#include "Python.h"
#include "RealPeer.h"
#include "FdRead.h"
#include "WaitFor.h"
#include "simboard/UsbipWire.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/hidapi_backend.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "usb/usbip/usbip-utils/usbip.h"
#include "usbip/libusbip.h"
#include "v4l2/v4l2_backend.h"

#include <gmock/gmock.h>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace UsbipTest {
namespace {

using SimBoard::UsbHost;
using TestSupport::WaitFor;

const std::string PEER = std::string(QRL_USBIP_TESTS) + "/bad_exporter.py";
const std::string IMPORTED = "/sys/devices/platform/vhci_hcd.0/usb3/3-1";

bool Imported() { return UsbHost::Instance().Present("3-1"); }

// The board path of the capture node the kernel made for the imported
// camera ("" when there is none).
std::string ImportedCaptureNode()
{
    SimBoard::Udev& u = SimBoard::Udev::Instance();
    udev* context = u.New();
    udev_enumerate* e = u.EnumerateNew(context);
    u.EnumerateAddMatchSubsystem(e, "video4linux");
    u.EnumerateScanDevices(e);
    std::string node;
    for (udev_list_entry* entry = u.EnumerateGetListEntry(e); entry && node.empty(); entry = u.ListEntryGetNext(entry)) {
        const std::string syspath = u.ListEntryGetName(entry);
        if (syspath.rfind(IMPORTED + "/", 0) != 0)
            continue;
        udev_device* device = u.DeviceNewFromSyspath(context, syspath.c_str());
        const char* index = u.DeviceGetSysattrValue(device, "index");
        if (index && std::string(index) == "0")
            node = u.DeviceGetDevnode(device);
        u.DeviceUnref(device);
    }
    u.EnumerateUnref(e);
    u.Unref(context);
    return node;
}

// One input report read through hidapi from the imported device's first HID
// interface ("" on failure).
std::vector<uint8_t> ReadReport(int limitMs = 20000)
{
    hid_device* hid = HidBackend::OpenPath("3-1:1.0");
    if (!hid)
        return {};
    unsigned char got[64];
    const int n = HidBackend::ReadTimeout(hid, got, sizeof got, limitMs);
    HidBackend::Close(hid);
    return n > 0 ? std::vector<uint8_t>(got, got + n) : std::vector<uint8_t>{};
}

class UsbipDataPath : public UsbipFixture {
protected:
    void SetUp() override
    {
        UsbipFixture::SetUp();
        UsbIpUtils::ClientInit();
    }
    void TearDown() override
    {
        if (m_Attached >= 0)
            ::close(m_Attached);
        if (m_Listen >= 0) {
            ::close(m_Listen);
            UsbIpUtils::DaemonUninit();
        }
        UsbIpUtils::ClientUninit();
        usbip_setup_port_number("3240");
        UsbipFixture::TearDown();
    }
    // The exporting unit: the device at 1-1.2 bound to usbip-host, our
    // daemon on a free loopback port.
    void Export(const SimBoard::UsbDeviceSpec& spec, int port = 0)
    {
        ASSERT_TRUE(UsbHost::Instance().Plug("1-1.2", spec, UsbHost::Plugged::KernelOnly));
        ASSERT_TRUE(UsbIpUtils::BindDevice("1-1.2"));
        ASSERT_TRUE(UsbIpUtils::DaemonInit());
        ASSERT_EQ(usbip_setup_port_number(std::to_string(port ? port : FreePort()).c_str()), 0);
        m_Listen = UsbIpUtils::DaemonListen();
        ASSERT_GE(m_Listen, 0);
    }
    // The importing unit attaches it; it arrives at 3-1.
    void Import()
    {
        const int listenFd = m_Listen;
        auto served = std::async(std::launch::async, [listenFd] {
            const int conn = UsbIpUtils::DaemonAccept(listenFd);
            std::string busId;
            const bool ok = conn >= 0 && UsbIpUtils::DaemonReceiveAttaching(conn, busId);
            if (conn >= 0)
                ::close(conn);
            return ok;
        });
        m_Attached = usbip_attach_device("127.0.0.1", "1-1.2", nullptr);
        ASSERT_GE(m_Attached, 0);
        ASSERT_TRUE(served.get());
        ASSERT_TRUE(WaitFor(Imported));
    }

    int m_Listen = -1;
    int m_Attached = -1;
};

TEST_F(UsbipDataPath, AKeyboardCrossesWithItsDescriptorsAndItsKeyReports)
{
    const SimBoard::UsbDeviceSpec keyboard = SimBoard::UsbCatalogue::Keyboard();
    Export(keyboard);
    EXPECT_FALSE(HasHidFunctions(IdOf(keyboard)));
    Import();
    EXPECT_TRUE(kernel->Serving("1-1.2"));

    SimBoard::UsbDeviceSpec seen;
    uint32_t devid = 0;
    ASSERT_TRUE(UsbHost::Instance().Describe("3-1", &seen, &devid));
    EXPECT_EQ(seen.device, keyboard.device);
    EXPECT_EQ(seen.configurations, keyboard.configurations);
    EXPECT_EQ(seen.strings, keyboard.strings);
    EXPECT_EQ(seen.hidReports, keyboard.hidReports);
    EXPECT_TRUE(SimBoard::Udev::Instance().Has(IMPORTED));
    EXPECT_TRUE(SimBoard::Udev::Instance().Has(IMPORTED + "/3-1:1.0"));
    EXPECT_TRUE(HasHidFunctions(IdOf(keyboard)));

    hid_device* hid = HidBackend::OpenPath("3-1:1.0");
    ASSERT_NE(hid, nullptr);
    unsigned char descriptor[4096];
    const int length = HidBackend::GetReportDescriptor(hid, descriptor, sizeof descriptor);
    EXPECT_EQ(std::vector<uint8_t>(descriptor, descriptor + std::max(length, 0)), keyboard.hidReports.at(0));
    // Shift and "a", then the keys let go.
    const std::vector<uint8_t> press{0x02, 0, 0x04, 0, 0, 0, 0, 0}, release(8, 0);
    UsbHost::Instance().QueueInput("1-1.2", 0x81, press);
    unsigned char got[64];
    int n = HidBackend::ReadTimeout(hid, got, sizeof got, 20000);
    EXPECT_EQ(std::vector<uint8_t>(got, got + std::max(n, 0)), press);
    // A read that times out leaves its transfer waiting; closing withdraws it
    // and the next report still arrives, once.
    EXPECT_EQ(HidBackend::ReadTimeout(hid, got, sizeof got, 50), 0);
    HidBackend::Close(hid);
    UsbHost::Instance().QueueInput("1-1.2", 0x81, release);
    EXPECT_EQ(ReadReport(), release);
    EXPECT_TRUE(ReadReport(200).empty());

    // Unplugged at the exporting unit: it departs at the importing one.
    UsbHost::Instance().Unplug("1-1.2");
    EXPECT_TRUE(WaitFor([] { return !Imported(); }));
    EXPECT_TRUE(WaitFor([this] { return !kernel->Serving("1-1.2"); }));
    EXPECT_TRUE(WaitFor([this] { return !kernel->Port(0).used; }));
    EXPECT_FALSE(SimBoard::Udev::Instance().Has(IMPORTED));
    EXPECT_FALSE(HasHidFunctions(IdOf(keyboard)));
}

TEST_F(UsbipDataPath, DetachingAtTheImporterEndsBothSides)
{
    Export(SimBoard::UsbCatalogue::Keyboard());
    Import();
    ASSERT_TRUE(UsbIpUtils::DetachDevice("3-1"));
    EXPECT_FALSE(Imported());
    EXPECT_FALSE(SimBoard::Udev::Instance().Has(IMPORTED));
    EXPECT_TRUE(WaitFor([this] { return !kernel->Serving("1-1.2"); }));
    EXPECT_EQ(root.Read("/sys/bus/usb/devices/1-1.2/usbip_status"), "1\n");
    EXPECT_TRUE(UsbIpUtils::UnbindDevice("1-1.2"));
}

TEST_F(UsbipDataPath, TheWebcamArrivesWithItsVideoAndAudioInterfaces)
{
    const SimBoard::UsbDeviceSpec webcam = SimBoard::UsbCatalogue::WebcamWithMicrophone();
    Export(webcam);
    EXPECT_FALSE(HasUvcFunctions(IdOf(webcam)));
    Import();
    SimBoard::UsbDeviceSpec seen;
    uint32_t devid = 0;
    ASSERT_TRUE(UsbHost::Instance().Describe("3-1", &seen, &devid));
    EXPECT_EQ(seen.configurations, webcam.configurations);
    EXPECT_TRUE(HasUvcFunctions(IdOf(webcam)));
    EXPECT_TRUE(HasUacFunctions(IdOf(webcam)));
}

// The camera's driver at the importing unit makes its capture node from the
// descriptors; what it streams are the frames the exported camera makes,
// carried as isochronous payloads over the connection.
TEST_F(UsbipDataPath, TheImportedCamerasCaptureNodeStreamsTheExportedCamerasFrames)
{
    namespace v4l2 = V4l2Backend;
    Export(SimBoard::UsbCatalogue::WebcamWithMicrophone());
    Import();
    const std::string capture = ImportedCaptureNode();
    ASSERT_FALSE(capture.empty());
    const int fd = v4l2::Open(capture.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability caps{};
    ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_QUERYCAP, &caps), 0);
    EXPECT_TRUE(caps.device_caps & V4L2_CAP_VIDEO_CAPTURE);

    // The second format's second frame, as the descriptors number them.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.width = 320;
    format.fmt.pix.height = 240;
    ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_S_FMT, &format), 0);
    EXPECT_EQ(format.fmt.pix.width, 320u);
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_REQBUFS, &request), 0);
    std::vector<const uint8_t*> memory;
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        memory.push_back(static_cast<const uint8_t*>(v4l2::Mmap(b.length, PROT_READ, MAP_SHARED, fd, b.m.offset)));
        ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    int on = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_STREAMON, &on), 0);

    // Frames of the whole size, numbered as the exporting camera made them.
    std::vector<uint32_t> sequences;
    for (int frame = 0; frame < 5; ++frame) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(v4l2::Poll(&p, 1, 20000), 1) << "frame " << frame;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_DQBUF, &b), 0);
        ASSERT_EQ(b.bytesused, 320u * 240 * 2);
        const uint8_t* picture = memory[b.index];
        const uint32_t sequence = picture[0] | picture[1] << 8 | picture[2] << 16 | uint32_t(picture[3]) << 24;
        EXPECT_EQ(std::count(picture + 4, picture + b.bytesused, static_cast<uint8_t>(sequence)), b.bytesused - 4);
        EXPECT_TRUE(sequences.empty() || sequence > sequences.back()) << sequence;
        sequences.push_back(sequence);
        ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    EXPECT_GT(UsbHost::Instance().CameraFrames("1-1.2"), sequences.back());

    // The exported camera heard the format chosen and its stream opened;
    // stopped, its stream is closed again.
    auto setInterface = [](uint16_t alt) {
        const auto requests = UsbHost::Instance().Requests("1-1.2");
        return std::count_if(requests.begin(), requests.end(), [&](const SimBoard::UsbControlRequest& r) {
            return r.requestType == 0x01 && r.request == 11 && r.value == alt && r.index == 1;
        });
    };
    const auto requests = UsbHost::Instance().Requests("1-1.2");
    const auto commit = std::find_if(requests.begin(), requests.end(), [](const SimBoard::UsbControlRequest& r) {
        return r.requestType == 0x21 && r.request == 0x01 && r.value == 0x0200 && r.index == 1;
    });
    ASSERT_NE(commit, requests.end());
    ASSERT_GE(commit->data.size(), 8u);
    EXPECT_EQ(commit->data[2], 2); // the format
    EXPECT_EQ(commit->data[3], 2); // the frame
    EXPECT_EQ(setInterface(1), 1);
    ASSERT_EQ(v4l2::Ioctl(fd, VIDIOC_STREAMOFF, &on), 0);
    EXPECT_TRUE(WaitFor([&] { return setInterface(0) == 1; }));
    const uint32_t stopped = UsbHost::Instance().CameraFrames("1-1.2");
    EXPECT_FALSE(WaitFor([&] { return UsbHost::Instance().CameraFrames("1-1.2") > stopped; }, 300));
    v4l2::Close(fd);
}

TEST_F(UsbipDataPath, APythonExporterServesItsDeviceAndMalformedAnswersEndIt)
{
    const SimBoard::UsbDeviceSpec keyboard = SimBoard::UsbCatalogue::Keyboard();
    const std::vector<uint8_t> report{0, 0, 0x05, 0, 0, 0, 0, 0};
    struct Case {
        const char* mode;
        const char* logLine; // "" the report arrives
    } cases[] = {
        {"serve", ""},
        {"short", "short header"},
        {"seqnum", "RET_SUBMIT with unknown seqnum"},
        {"overlong", "RET_SUBMIT with a length beyond the transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TestSupport::LogCapture log("qrl.simboard.usbip");
        TestSupport::PipedPeer peer({TestSupport::Python(), PEER, c.mode, "device=" + Hex(keyboard.device),
                                     "config=" + Hex(keyboard.configurations.front()),
                                     "report=" + Hex(keyboard.hidReports.at(0)), "input=" + Hex(report),
                                     "string1=" + Hex({'Q', 'R', 'L'}), "string2=" + Hex({'K', 'B'})});
        const std::string port = peer.Read(6);
        ASSERT_FALSE(port.empty());
        ASSERT_EQ(usbip_setup_port_number(std::to_string(std::stoi(port)).c_str()), 0);
        const int fd = usbip_attach_device("127.0.0.1", "1-1.2", nullptr);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitFor(Imported));
        SimBoard::UsbDeviceSpec seen;
        uint32_t devid = 0;
        ASSERT_TRUE(UsbHost::Instance().Describe("3-1", &seen, &devid));
        EXPECT_EQ(seen.configurations, keyboard.configurations);
        EXPECT_EQ(seen.strings.at(2), "KB");
        EXPECT_TRUE(HasHidFunctions(IdOf(keyboard)));
        if (*c.logLine == '\0') {
            EXPECT_EQ(ReadReport(), report);
            EXPECT_TRUE(Imported());
            EXPECT_EQ(usbip_detach_device("3-1"), 0);
        } else {
            // The device departs and its port is free again.
            EXPECT_TRUE(ReadReport().empty());
            EXPECT_TRUE(WaitFor([] { return !Imported(); }));
            EXPECT_TRUE(log.Contains(c.logLine));
        }
        EXPECT_TRUE(WaitFor([this] { return !kernel->Port(0).used; }));
        ::close(fd);
    }
}

// The exporting side alone, spoken to on the wire: a test plays the
// importing kernel on the other end of the exported connection.
using UsbipExporterWire = UsbipFixture;

TEST_F(UsbipExporterWire, AnswersEachKindOfUrb)
{
    using namespace SimBoard::UsbipWire;
    const SimBoard::UsbDeviceSpec keyboard = SimBoard::UsbCatalogue::Keyboard();
    ASSERT_TRUE(UsbHost::Instance().Plug("1-1.2", keyboard, UsbHost::Plugged::KernelOnly));
    ASSERT_TRUE(UsbIpUtils::BindDevice("1-1.2"));
    SimBoard::UsbDeviceSpec spec;
    uint32_t devid = 0;
    ASSERT_TRUE(UsbHost::Instance().Describe("1-1.2", &spec, &devid));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string fd = std::to_string(pair[0]);
    ASSERT_EQ(write_sysfs_attribute("/sys/bus/usb/devices/1-1.2/usbip_sockfd", fd.c_str(), fd.size()), 0);
    ::close(pair[0]);
    ASSERT_TRUE(kernel->Serving("1-1.2"));

    uint32_t seqnum = 0;
    auto submit = [&](uint8_t endpoint, SimBoard::UsbipWire::Setup setup, uint32_t length) {
        Header h;
        h.command = CMD_SUBMIT;
        h.seqnum = ++seqnum;
        h.devid = devid;
        h.direction = (endpoint & 0x80) || (endpoint == 0 && (setup.requestType & 0x80)) ? DIR_IN : DIR_OUT;
        h.ep = endpoint & 0x0F;
        h.length = length;
        WriteSetup(setup, h.setup);
        std::vector<uint8_t> message = Pack(h);
        if (h.direction == DIR_OUT)
            message.resize(message.size() + length);
        return Send(pair[1], message);
    };
    // The next answer: its header and the data after it.
    auto answer = [&](std::vector<uint8_t>* data = nullptr) {
        const std::string bytes = TestSupport::ReadUpTo(pair[1], HEADER_SIZE);
        Header h;
        if (bytes.size() != HEADER_SIZE)
            return h;
        h = Unpack(reinterpret_cast<const uint8_t*>(bytes.data()));
        const std::string rest = h.command == RET_SUBMIT && h.length ? TestSupport::ReadUpTo(pair[1], h.length) : "";
        if (data)
            data->assign(rest.begin(), rest.end());
        return h;
    };

    struct Control {
        const char* what;
        SimBoard::UsbipWire::Setup setup;
        int32_t status;
        std::vector<uint8_t> data;
    } controls[] = {
        {"device descriptor", {0x80, 6, 0x0100, 0, 18}, 0, keyboard.device},
        {"configuration header", {0x80, 6, 0x0200, 0, 9},
         0, std::vector<uint8_t>(keyboard.configurations[0].begin(), keyboard.configurations[0].begin() + 9)},
        {"languages", {0x80, 6, 0x0300, 0, 255}, 0, {4, 3, 0x09, 0x04}},
        {"product string", {0x80, 6, 0x0302, 0x0409, 255}, 0,
         {26, 3, 'U', 0, 'S', 0, 'B', 0, ' ', 0, 'K', 0, 'e', 0, 'y', 0, 'b', 0, 'o', 0, 'a', 0, 'r', 0, 'd', 0}},
        {"missing string", {0x80, 6, 0x0309, 0x0409, 255}, -EPIPE, {}},
        {"report descriptor", {0x81, 6, 0x2200, 0, 1024}, 0, keyboard.hidReports.at(0)},
        {"set configuration", {0x00, 9, 1, 0, 0}, 0, {}},
        {"set idle", {0x21, 0x0A, 0, 0, 0}, 0, {}},
        {"get status", {0x80, 0, 0, 0, 2}, -EPIPE, {}},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(submit(0, c.setup, c.setup.length));
        std::vector<uint8_t> data;
        const Header h = answer(&data);
        EXPECT_EQ(h.command, RET_SUBMIT);
        EXPECT_EQ(h.seqnum, seqnum);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(data, c.data);
    }
    // Bulk transfers are not carried.
    ASSERT_TRUE(submit(0x02, {}, 64));
    EXPECT_EQ(answer().status, -EPIPE);
    // An interrupt IN transfer waits for a report; unlinked, it is taken back.
    ASSERT_TRUE(submit(0x81, {}, 8));
    const uint32_t waiting = seqnum;
    Header unlink;
    unlink.command = CMD_UNLINK;
    unlink.seqnum = ++seqnum;
    unlink.devid = devid;
    unlink.unlinkSeqnum = waiting;
    ASSERT_TRUE(Send(pair[1], Pack(unlink)));
    Header h = answer();
    EXPECT_EQ(h.command, RET_UNLINK);
    EXPECT_EQ(h.seqnum, seqnum);
    EXPECT_EQ(h.status, -ECONNRESET);
    // The next one gets the report that comes.
    ASSERT_TRUE(submit(0x81, {}, 8));
    const std::vector<uint8_t> report{0, 0, 0x07, 0, 0, 0, 0, 0};
    UsbHost::Instance().QueueInput("1-1.2", 0x81, report);
    std::vector<uint8_t> data;
    h = answer(&data);
    EXPECT_EQ(h.seqnum, seqnum);
    EXPECT_EQ(data, report);
    // Another device id: the connection is shut down.
    Header stranger;
    stranger.command = CMD_SUBMIT;
    stranger.seqnum = ++seqnum;
    stranger.devid = devid + 1;
    ASSERT_TRUE(Send(pair[1], Pack(stranger)));
    EXPECT_EQ(TestSupport::ReadUpTo(pair[1], 1), "");
    EXPECT_TRUE(WaitFor([this] { return !kernel->Serving("1-1.2"); }));
    EXPECT_EQ(root.Read("/sys/bus/usb/devices/1-1.2/usbip_status"), "1\n");
    ::close(pair[1]);
}

// The exchange inside a lab namespace (port 3240 to itself), captured on its
// loopback and decoded by tshark's USB/IP dissector.
TEST_F(UsbipDataPath, TsharkDecodesTheImportAndMatchedUrbPairsWithoutAMalformedPacket)
{
    std::string out;
    if (TestSupport::RunPeer({"tshark", "--version"}, out) != 0 || TestSupport::RunPeer({"tcpdump", "--version"}, out) != 0)
        GTEST_SKIP() << "tshark or tcpdump (Debian packages tshark, tcpdump) is not installed";
    TestSupport::NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    TestSupport::NetnsLab::Capture capture(lab, root.Dir(), "tcp port 3240", "unit", "lo");
    ASSERT_TRUE(capture.Listening());
    EXPECT_TRUE(lab.RunInUnit([this] {
        Export(SimBoard::UsbCatalogue::Keyboard(), 3240);
        Import();
        const std::vector<uint8_t> press{0, 0, 0x06, 0, 0, 0, 0, 0};
        UsbHost::Instance().QueueInput("1-1.2", 0x81, press);
        EXPECT_EQ(ReadReport(), press);
        EXPECT_TRUE(UsbIpUtils::DetachDevice("3-1"));
        EXPECT_TRUE(WaitFor([this] { return !kernel->Serving("1-1.2"); }));
        // The served device's thread is joined before the lab's process ends.
        EXPECT_TRUE(UsbIpUtils::UnbindDevice("1-1.2"));
    }));
    // Both sides closed their end.
    capture.Stop([](const std::string& seen) {
        size_t fins = 0;
        for (size_t at = seen.find("Flags [F"); at != std::string::npos; at = seen.find("Flags [F", at + 1))
            ++fins;
        return fins >= 2;
    });

    std::string decoded;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-r", capture.File(), "-d", "tcp.port==3240,usbip", "-T", "fields", "-E",
                                    "occurrence=a", "-E", "aggregator=,", "-e", "usbip.operation", "-e", "usbip.urb",
                                    "-e", "usbip.sequence_no", "-e", "_ws.malformed"},
                                   decoded),
              0);
    std::set<std::string> operations;
    std::map<std::string, std::set<std::string>> seqnums; // command -> seqnums
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        f.resize(4);
        EXPECT_TRUE(f[3].empty()) << "malformed: " << line;
        if (!f[0].empty())
            operations.insert(f[0]);
        std::istringstream commands(f[1]), numbers(f[2]);
        for (std::string command, number; std::getline(commands, command, ',') && std::getline(numbers, number, ',');)
            seqnums[command].insert(number);
    }
    EXPECT_TRUE(operations.count("0x8003")) << decoded; // OP_REQ_IMPORT
    EXPECT_TRUE(operations.count("0x0003")) << decoded; // OP_REP_IMPORT
    const std::set<std::string>& submitted = seqnums["0x00000001"];
    const std::set<std::string>& answered = seqnums["0x00000003"];
    // The enumeration's transfers and the report's, each answered.
    EXPECT_GE(answered.size(), 8u) << decoded;
    for (const std::string& seqnum : answered)
        EXPECT_TRUE(submitted.count(seqnum)) << "RET_SUBMIT " << seqnum << " without its CMD_SUBMIT";
    // A read still waiting when the importer let go is unlinked or ends with
    // the connection, unanswered: only the last submission may be such.
    unsigned long lastAnswered = 0;
    for (const std::string& seqnum : answered)
        lastAnswered = std::max(lastAnswered, std::stoul(seqnum, nullptr, 0));
    size_t outstanding = 0;
    for (const std::string& seqnum : submitted) {
        if (answered.count(seqnum))
            continue;
        ++outstanding;
        EXPECT_GT(std::stoul(seqnum, nullptr, 0), lastAnswered) << "CMD_SUBMIT " << seqnum << " not answered";
    }
    EXPECT_LE(outstanding, 1u) << decoded;
}

} // namespace
} // namespace UsbipTest
