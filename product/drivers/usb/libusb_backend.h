#pragma once
// What lies below the USB users (the audio class library, the device
// monitors and helpers): the libusb-1.0 calls, with libusb's own types and
// results. On the board they reach Debian's libusb; on the simulated board
// the host port model SimBoard::UsbHost, whose devices, handles and contexts
// mean nothing to the real library. Completions of transfers and hot-plug
// callbacks run inside HandleEvents / HandleEventsTimeout, on the thread
// that calls them.

#include <libusb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/time.h>

// The board's libusb build offers the kernel's bus id of a device ("1-1.2",
// "3-1" on the virtual host controller of USB/IP) as a NUL-terminated text
// that stays valid until the calling thread's next call; callers copy it at
// once. Board only: the simulated board's devices are not libusb's.
extern "C" const char* libusb_get_bus_id(libusb_device* device);

namespace UsbBackend {

int Init(libusb_context** context);
void Exit(libusb_context* context);
const char* ErrorName(int code);

ssize_t GetDeviceList(libusb_context* context, libusb_device*** list);
void FreeDeviceList(libusb_device** list, int unrefDevices);
// Offers each device of the context to `visit` until it returns true: the
// device list's error, else LIBUSB_SUCCESS.
int ForEachDevice(libusb_context* context, const std::function<bool(libusb_device*)>& visit);
libusb_device* RefDevice(libusb_device* device);
void UnrefDevice(libusb_device* device);
int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor);
int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config);
int GetConfigDescriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config);
void FreeConfigDescriptor(libusb_config_descriptor* config);
uint8_t GetBusNumber(libusb_device* device);
uint8_t GetDeviceAddress(libusb_device* device);
int GetPortNumbers(libusb_device* device, uint8_t* ports, int length);
// The kernel's bus id of the device ("1-1.2"): bus number and port chain.
std::string GetBusId(libusb_device* device);
// Bus number and port chain as the kernel names them: "1-1.2"; a root hub
// (no ports) is "usb1".
std::string FormatBusId(uint8_t bus, const uint8_t* ports, int count);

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
int InterruptTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                      int* transferred, unsigned int timeoutMs);

libusb_transfer* AllocTransfer(int isoPackets);
void FreeTransfer(libusb_transfer* transfer);
int SubmitTransfer(libusb_transfer* transfer);
int CancelTransfer(libusb_transfer* transfer);
int HandleEvents(libusb_context* context);
int HandleEventsTimeout(libusb_context* context, struct timeval* timeout);
// Makes the thread in HandleEvents(Timeout) of the context (or the next to
// call it) return at once.
void InterruptEventHandler(libusb_context* context);

int HotplugRegister(libusb_context* context, int events, int flags, int vendor, int product, int deviceClass,
                    libusb_hotplug_callback_fn callback, void* userData, libusb_hotplug_callback_handle* handle);
void HotplugDeregister(libusb_context* context, libusb_hotplug_callback_handle handle);
bool HasHotplug();

// USBDEVFS_RESET on an open usbfs node ("/dev/bus/usb/BBB/AAA", the board
// path): 0, or -1 with errno.
int ResetUsbfsNode(int fd, const std::string& boardNode);

} // namespace UsbBackend
