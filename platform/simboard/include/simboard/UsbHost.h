#pragma once
// The simulated board's USB host port: devices made of raw descriptor bytes
// (device descriptor, whole configuration descriptors with their
// class-specific bytes, string table) plugged at bus ids ("1-1"), served with
// libusb-1.0's own types and results. Pointers handed out as libusb_device,
// libusb_device_handle and libusb_context are the model's objects; they mean
// nothing to the real library.
//
// Completions run where libusb runs them: in HandleEventsTimeout on the
// caller's (event) thread. Isochronous IN transfers of an endpoint with an
// audio source complete one packet per millisecond, each packet holding one
// millisecond of a 1 kHz tone at the endpoint's sampling frequency; other
// transfers complete at once with no data. Unplugging a device ends its
// transfers with LIBUSB_TRANSFER_NO_DEVICE and every later request on it with
// LIBUSB_ERROR_NO_DEVICE. The UAC class requests answered: mute and volume
// GET_CUR of a feature unit, sampling frequency SET_CUR/GET_CUR of an
// endpoint; the standard GET_DESCRIPTOR of an interface's HID report
// descriptor. Interrupt IN transfers return the input reports a test queued
// on the endpoint. Every control request is recorded. Thread-safe.

#include "simboard/V4l2CameraFormat.h"

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace SimBoard {

// An isochronous IN endpoint that streams the tone.
struct UsbAudioSource {
    uint8_t endpoint = 0x81;
    uint8_t channels = 1;
    uint8_t subframeSize = 2;
    uint32_t rate = 48000;
};

struct UsbDeviceSpec {
    std::string name;
    std::vector<uint8_t> device;                      // the 18-byte device descriptor
    std::vector<std::vector<uint8_t>> configurations; // whole configuration descriptors
    std::map<uint8_t, std::string> strings;           // string index -> text
    std::vector<UsbAudioSource> sources;
    std::map<uint8_t, std::vector<uint8_t>> hidReports; // interface number -> HID report descriptor
    // A camera's formats as its V4L2 nodes give them (SimBoard::V4l2Dev); the
    // kernel makes the nodes when the list is not empty.
    std::vector<V4l2CameraFormat> videoFormats;
};

// The interrupt IN endpoint addresses of every configuration of the device.
std::set<uint8_t> InterruptInEndpoints(const UsbDeviceSpec& spec);

struct UsbControlRequest {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data; // what the host sent (host-to-device requests)
};

// The input of a device whose interrupt IN transfers are carried elsewhere
// (the virtual host controller model sends them as URBs over USB/IP): a read
// that finds nothing queued on an endpoint asks for input, which arrives
// later through QueueInput; when the device's last handle closes, what was
// asked for is withdrawn. Both are called under the host's lock: they only
// note the wish and must not call the host. The capture node the kernel
// makes for the device's camera (SimBoard::V4l2Dev) has its frames from
// there too: StreamVideo is called, under the V4L2 model's lock, when the
// node starts or stops streaming a format and interval (100 ns units), and
// the frames that come are handed to V4l2Dev::Deliver for the node.
class UsbRemoteInput {
public:
    virtual ~UsbRemoteInput() = default;
    virtual void Want(uint8_t endpoint, int length) = 0;
    virtual void Withdraw() = 0;
    virtual void StreamVideo(const std::string& node, bool on, uint32_t fourcc, uint32_t width, uint32_t height,
                             uint32_t interval) = 0;
};

class UsbHost {
public:
    static constexpr int VHCI_BUS = 3;

    static UsbHost& Instance();

    // The board side (tests and simulated runs).
    // How a plugged device shows. Usable: the kernel adds it (the udev "add"
    // of the device and of its interfaces, SimBoard::Udev; below a system root
    // its sysfs directory with the attribute files and the "driver" link,
    // "/sys/bus/usb/devices/<busid>", and its usbfs node) and libusb reports it
    // (device list, hot-plug arrival). KernelOnly: the kernel adds it but
    // libusb never reports it (a device stuck in enumeration).
    enum class Plugged { Usable, KernelOnly };
    // Plugs a device at the bus id (replacing one unplugged there); false when
    // a present device holds the id.
    // With a remote, interrupt IN reads of the device ask it for their input.
    bool Plug(const std::string& busId, const UsbDeviceSpec& spec, Plugged how = Plugged::Usable,
              std::shared_ptr<UsbRemoteInput> remote = nullptr);
    // The kernel removes the device and its interfaces (udev "remove", its
    // sysfs entries and node go), libusb reports the departure.
    void Unplug(const std::string& busId);
    // The port's VBUS (SimBoard::UsbVbus switches it; on at start). Off, the
    // devices plugged into the port lose their power and leave as if
    // unplugged, and a device plugged meanwhile waits; on again, each
    // arrives afresh (a new address; one that was stuck in its enumeration
    // gets through). Devices on the virtual host controller of USB/IP
    // (bus VHCI_BUS) have no VBUS.
    void SetPortPower(bool on);
    bool PortPowered() const;
    // The sysfs path of a device at the bus id.
    static std::string SysfsPath(const std::string& busId);
    // USBDEVFS_RESET of the usbfs node at a board path ("/dev/bus/usb/001/002"):
    // 0, or -1 with errno ENODEV when no present device has that node.
    int ResetNode(const std::string& boardNode);
    // Resets of the device at the bus id so far.
    int Resets(const std::string& busId) const;
    // Forgets every device, handle, transfer and hot-plug registration; only
    // when no user of the model is left.
    void Reset();
    // libusb_open of the device answers this error (0: opens again).
    void FailOpen(const std::string& busId, int libusbError);
    void SetMute(const std::string& busId, bool muted);
    void SetVolume(const std::string& busId, int16_t volume);
    std::vector<UsbControlRequest> Requests(const std::string& busId) const;
    uint32_t SamplingFrequency(const std::string& busId, uint8_t endpoint) const;
    bool Claimed(const std::string& busId, int interfaceNumber) const;
    int AltSetting(const std::string& busId, int interfaceNumber) const;
    // Transfers submitted on the device so far, with their lengths.
    std::vector<int> SubmittedLengths(const std::string& busId) const;
    int SubmittedPackets(const std::string& busId) const;
    // Transfers of the device submitted and not yet completed.
    int InFlight(const std::string& busId) const;
    // A descriptor standing for the device's node (for libusb_wrap_sys_device).
    int NodeDescriptor(const std::string& busId);
    // An input report the device sends on its interrupt IN endpoint.
    void QueueInput(const std::string& busId, uint8_t endpoint, const std::vector<uint8_t>& report);

    // The device's side, for the models that serve a present device
    // themselves (usbip-host): its descriptors and its USB/IP device id
    // (bus << 16 | address); false when no device is present there.
    bool Describe(const std::string& busId, UsbDeviceSpec* spec, uint32_t* devid) const;
    bool Present(const std::string& busId) const;
    // Takes the oldest input report queued on the endpoint, or the next
    // payload of the device's camera due on its streaming endpoint; false
    // when none.
    bool TakeInput(const std::string& busId, uint8_t endpoint, std::vector<uint8_t>* report);
    // A device of the port with a UVC VideoStreaming interface has a camera
    // (SimBoard::UsbCamera). A request of the host that usbip-host does not
    // answer itself: true when it is the camera's, answered with status (0,
    // or a negative errno as the URB's status) and the IN data.
    bool CameraRequest(const std::string& busId, const UsbControlRequest& request, int32_t* status,
                       std::vector<uint8_t>* in);
    // The camera's streaming endpoint (0: none), when its next payload is
    // due (max while its stream is closed), and the frames it made so far.
    uint8_t CameraEndpoint(const std::string& busId) const;
    std::chrono::steady_clock::time_point CameraDue(const std::string& busId) const;
    uint32_t CameraFrames(const std::string& busId) const;
    // An eventfd the host signals whenever input is queued on the device or
    // it is unplugged, until Unwatch (the caller owns the descriptor).
    void Watch(const std::string& busId, int eventFd);
    void Unwatch(const std::string& busId, int eventFd);

    // The libusb side: same arguments and results as the libusb calls.
    int Init(libusb_context** context);
    void Exit(libusb_context* context);
    ssize_t GetDeviceList(libusb_context* context, libusb_device*** list);
    void FreeDeviceList(libusb_device** list, int unrefDevices);
    libusb_device* RefDevice(libusb_device* device);
    void UnrefDevice(libusb_device* device);
    int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor);
    int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config);
    int GetConfigDescriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config);
    void FreeConfigDescriptor(libusb_config_descriptor* config);
    uint8_t GetBusNumber(libusb_device* device);
    uint8_t GetDeviceAddress(libusb_device* device);
    int GetPortNumbers(libusb_device* device, uint8_t* ports, int length);
    std::string GetBusId(libusb_device* device);
    int Open(libusb_device* device, libusb_device_handle** handle);
    libusb_device_handle* OpenDeviceWithVidPid(libusb_context* context, uint16_t vendor, uint16_t product);
    int WrapSysDevice(libusb_context* context, intptr_t fd, libusb_device_handle** handle);
    void Close(libusb_device_handle* handle);
    libusb_device* GetDevice(libusb_device_handle* handle);
    int GetStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length);
    int SetAutoDetachKernelDriver(libusb_device_handle* handle, int enable);
    int ClaimInterface(libusb_device_handle* handle, int interfaceNumber);
    int ReleaseInterface(libusb_device_handle* handle, int interfaceNumber);
    int SetInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber, int altSetting);
    int ControlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs);
    int InterruptTransfer(libusb_device_handle* handle, uint8_t endpoint, unsigned char* data, int length,
                          int* transferred, unsigned int timeoutMs);
    libusb_transfer* AllocTransfer(int isoPackets);
    void FreeTransfer(libusb_transfer* transfer);
    int SubmitTransfer(libusb_transfer* transfer);
    int CancelTransfer(libusb_transfer* transfer);
    int HandleEventsTimeout(libusb_context* context, struct timeval* timeout);
    void InterruptEventHandler(libusb_context* context);
    int HotplugRegister(libusb_context* context, int events, int flags, int vendor, int product, int deviceClass,
                        libusb_hotplug_callback_fn callback, void* userData, libusb_hotplug_callback_handle* handle);
    void HotplugDeregister(libusb_context* context, libusb_hotplug_callback_handle handle);

    struct State;

private:
    UsbHost();
    State* m_State;
};

} // namespace SimBoard
