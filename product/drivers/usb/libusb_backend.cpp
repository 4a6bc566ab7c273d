/*
 * Sends the USB calls to one of two places, asking Sys::IsSimulated() anew at each call: the one
 * SimBoard::UsbHost instance or libusb. Nothing here remembers which side made a context, device,
 * handle or transfer, so the answer has to stay the same from the creation of an object to its
 * release. Most functions only forward their arguments and hand back the result as it came.
 * ForEachDevice, FormatBusId and libusb_get_bus_id add work of their own: a list walk that cleans
 * up after itself, and the building of bus ids.
 */
#include "usb/libusb_backend.h"

#include "simboard/UsbHost.h"
#include "sys/Backend.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace UsbBackend {

namespace {
// Fetched only inside the simulated branches, so a run on the board does not ask for the instance
// through this function.
SimBoard::UsbHost& Sim() { return SimBoard::UsbHost::Instance(); }
} // namespace

int Init(libusb_context** context)
{
    return Sys::IsSimulated() ? Sim().Init(context) : libusb_init(context);
}

void Exit(libusb_context* context)
{
    if (Sys::IsSimulated())
        Sim().Exit(context);
    else
        libusb_exit(context);
}

// Needs no branch: the simulation reports libusb's own codes, so the real library's table names
// them, and the lookup uses no context or device.
const char* ErrorName(int code) { return libusb_error_name(code); }

// A result of 0 or more is the number of entries, and the list then has to go back through
// FreeDeviceList; a negative result is a libusb error code.
ssize_t GetDeviceList(libusb_context* context, libusb_device*** list)
{
    return Sys::IsSimulated() ? Sim().GetDeviceList(context, list) : libusb_get_device_list(context, list);
}

// A nonzero unrefDevices also drops the reference that the list holds on each device. A device
// wanted after that needs its own RefDevice first.
void FreeDeviceList(libusb_device** list, int unrefDevices)
{
    if (Sys::IsSimulated())
        Sim().FreeDeviceList(list, unrefDevices);
    else
        libusb_free_device_list(list, unrefDevices);
}

// The visitor sees borrowed devices: they are good during the call, and one to be kept must be
// taken with RefDevice before the visitor returns.
int ForEachDevice(libusb_context* context, const std::function<bool(libusb_device*)>& visit)
{
    libusb_device** list = nullptr;
    const ssize_t count = GetDeviceList(context, &list);
    // On an error there is no list to free. The code passes through unchanged, for example
    // LIBUSB_ERROR_NO_MEM as -11.
    if (count < 0) return static_cast<int>(count);
    for (ssize_t i = 0; i < count; ++i)
        if (visit(list[i])) break;
    // Reached after an early stop as well as after a full walk, so the list and its references are
    // released in both cases.
    FreeDeviceList(list, 1);
    // Success says only that the devices could be listed. Whether the visitor accepted one is not
    // reported, so it has to record that itself.
    return LIBUSB_SUCCESS;
}

libusb_device* RefDevice(libusb_device* device)
{
    return Sys::IsSimulated() ? Sim().RefDevice(device) : libusb_ref_device(device);
}

void UnrefDevice(libusb_device* device)
{
    if (Sys::IsSimulated())
        Sim().UnrefDevice(device);
    else
        libusb_unref_device(device);
}

int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    return Sys::IsSimulated() ? Sim().GetDeviceDescriptor(device, descriptor)
                              : libusb_get_device_descriptor(device, descriptor);
}

// Fails with LIBUSB_ERROR_NOT_FOUND while the device is unconfigured; GetConfigDescriptor does not
// depend on the current configuration.
int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config)
{
    return Sys::IsSimulated() ? Sim().GetActiveConfigDescriptor(device, config)
                              : libusb_get_active_config_descriptor(device, config);
}

// The index counts configurations from 0; it is not the bConfigurationValue by which a device is
// configured.
int GetConfigDescriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config)
{
    return Sys::IsSimulated() ? Sim().GetConfigDescriptor(device, index, config)
                              : libusb_get_config_descriptor(device, index, config);
}

// The descriptor, with its interfaces and extra bytes, is one allocation tree of the side that
// made it. Pointers into it end here.
void FreeConfigDescriptor(libusb_config_descriptor* config)
{
    if (Sys::IsSimulated())
        Sim().FreeConfigDescriptor(config);
    else
        libusb_free_config_descriptor(config);
}

uint8_t GetBusNumber(libusb_device* device)
{
    return Sys::IsSimulated() ? Sim().GetBusNumber(device) : libusb_get_bus_number(device);
}

uint8_t GetDeviceAddress(libusb_device* device)
{
    return Sys::IsSimulated() ? Sim().GetDeviceAddress(device) : libusb_get_device_address(device);
}

int GetPortNumbers(libusb_device* device, uint8_t* ports, int length)
{
    return Sys::IsSimulated() ? Sim().GetPortNumbers(device, ports, length)
                              : libusb_get_port_numbers(device, ports, length);
}

// Returns a string of its own in both branches, so a later call on the same thread cannot change
// it.
std::string GetBusId(libusb_device* device)
{
    if (Sys::IsSimulated())
        return Sim().GetBusId(device);
    return libusb_get_bus_id(device);
}

std::string FormatBusId(uint8_t bus, const uint8_t* ports, int count)
{
    // A root hub has an empty port chain, and the kernel gives it a name of another form: bus 3
    // with count 0 becomes "usb3".
    if (count <= 0)
        return "usb" + std::to_string(bus);
    std::string id = std::to_string(bus);
    // The first port follows a dash and the later ones a dot: bus 1 with ports {1, 2} grows from
    // "1" to "1-1" to "1-1.2".
    for (int i = 0; i < count; ++i)
        id += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return id;
}

int Open(libusb_device* device, libusb_device_handle** handle)
{
    return Sys::IsSimulated() ? Sim().Open(device, handle) : libusb_open(device, handle);
}

libusb_device_handle* OpenDeviceWithVidPid(libusb_context* context, uint16_t vendor, uint16_t product)
{
    return Sys::IsSimulated() ? Sim().OpenDeviceWithVidPid(context, vendor, product)
                              : libusb_open_device_with_vid_pid(context, vendor, product);
}

// The descriptor stays the caller's: libusb does not close it with the handle, and it must remain
// open until Close.
int WrapSysDevice(libusb_context* context, intptr_t fd, libusb_device_handle** handle)
{
    return Sys::IsSimulated() ? Sim().WrapSysDevice(context, fd, handle) : libusb_wrap_sys_device(context, fd, handle);
}

void Close(libusb_device_handle* handle)
{
    if (Sys::IsSimulated())
        Sim().Close(handle);
    else
        libusb_close(handle);
}

// Adds no reference, so the result must not be unreferenced on the strength of this call.
libusb_device* GetDevice(libusb_device_handle* handle)
{
    return Sys::IsSimulated() ? Sim().GetDevice(handle) : libusb_get_device(handle);
}

int GetStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length)
{
    return Sys::IsSimulated() ? Sim().GetStringDescriptorAscii(handle, index, data, length)
                              : libusb_get_string_descriptor_ascii(handle, index, data, length);
}

int SetAutoDetachKernelDriver(libusb_device_handle* handle, int enable)
{
    return Sys::IsSimulated() ? Sim().SetAutoDetachKernelDriver(handle, enable)
                              : libusb_set_auto_detach_kernel_driver(handle, enable);
}

int ClaimInterface(libusb_device_handle* handle, int interfaceNumber)
{
    return Sys::IsSimulated() ? Sim().ClaimInterface(handle, interfaceNumber)
                              : libusb_claim_interface(handle, interfaceNumber);
}

int ReleaseInterface(libusb_device_handle* handle, int interfaceNumber)
{
    return Sys::IsSimulated() ? Sim().ReleaseInterface(handle, interfaceNumber)
                              : libusb_release_interface(handle, interfaceNumber);
}

// The interface has to be claimed through this handle beforehand.
int SetInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber, int altSetting)
{
    return Sys::IsSimulated() ? Sim().SetInterfaceAltSetting(handle, interfaceNumber, altSetting)
                              : libusb_set_interface_alt_setting(handle, interfaceNumber, altSetting);
}

int ControlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                    uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs)
{
    return Sys::IsSimulated()
               ? Sim().ControlTransfer(handle, requestType, request, value, index, data, length, timeoutMs)
               : libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
}

// After a timeout some bytes may still have moved, so `transferred` counts then too.
int InterruptTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                      int* transferred, unsigned int timeoutMs)
{
    return Sys::IsSimulated() ? Sim().InterruptTransfer(handle, endpoint, data, length, transferred, timeoutMs)
                              : libusb_interrupt_transfer(handle, endpoint, data, length, transferred, timeoutMs);
}

libusb_transfer* AllocTransfer(int isoPackets)
{
    return Sys::IsSimulated() ? Sim().AllocTransfer(isoPackets) : libusb_alloc_transfer(isoPackets);
}

// A transfer still in flight must not be freed; cancel it and wait for its callback first.
void FreeTransfer(libusb_transfer* transfer)
{
    if (Sys::IsSimulated())
        Sim().FreeTransfer(transfer);
    else
        libusb_free_transfer(transfer);
}

int SubmitTransfer(libusb_transfer* transfer)
{
    return Sys::IsSimulated() ? Sim().SubmitTransfer(transfer) : libusb_submit_transfer(transfer);
}

// Only asks for the cancellation. The transfer and its buffer stay in use until the callback has
// run from event handling.
int CancelTransfer(libusb_transfer* transfer)
{
    return Sys::IsSimulated() ? Sim().CancelTransfer(transfer) : libusb_cancel_transfer(transfer);
}

// The simulation has a single entry point for both forms of event handling; the null timeout marks
// that the caller gave none.
int HandleEvents(libusb_context* context)
{
    return Sys::IsSimulated() ? Sim().HandleEventsTimeout(context, nullptr) : libusb_handle_events(context);
}

int HandleEventsTimeout(libusb_context* context, struct timeval* timeout)
{
    return Sys::IsSimulated() ? Sim().HandleEventsTimeout(context, timeout)
                              : libusb_handle_events_timeout(context, timeout);
}

void InterruptEventHandler(libusb_context* context)
{
    if (Sys::IsSimulated())
        Sim().InterruptEventHandler(context);
    else
        libusb_interrupt_event_handler(context);
}

int HotplugRegister(libusb_context* context, int events, int flags, int vendor, int product, int deviceClass,
                    libusb_hotplug_callback_fn callback, void* userData, libusb_hotplug_callback_handle* handle)
{
    if (Sys::IsSimulated())
        return Sim().HotplugRegister(context, events, flags, vendor, product, deviceClass, callback, userData,
                                     handle);
    // The interface takes plain ints, but libusb declares the flags as an enum, to which C++ does
    // not convert an int by itself.
    return libusb_hotplug_register_callback(context, events, static_cast<libusb_hotplug_flag>(flags), vendor,
                                            product, deviceClass, callback, userData, handle);
}

void HotplugDeregister(libusb_context* context, libusb_hotplug_callback_handle handle)
{
    if (Sys::IsSimulated())
        Sim().HotplugDeregister(context, handle);
    else
        libusb_hotplug_deregister_callback(context, handle);
}

bool HasHotplug()
{
    // The simulation offers hot-plug itself, and the short circuit keeps the real library from
    // being asked there.
    return Sys::IsSimulated() || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
}

// The two sides find the node differently: the simulation by its path alone, the kernel by the
// open descriptor alone. Callers therefore have to pass both for the same device.
int ResetUsbfsNode(int fd, const std::string& boardNode)
{
    return Sys::IsSimulated() ? Sim().ResetNode(boardNode) : ::ioctl(fd, USBDEVFS_RESET, 0);
}

} // namespace UsbBackend

extern "C" const char* libusb_get_bus_id(libusb_device* device)
{
    // Keeps the text alive after the return, one buffer per thread, so that threads do not
    // overwrite each other's result.
    thread_local std::string text;
    // USB allows at most seven ports in a chain, so eight entries hold any of them.
    uint8_t ports[8];
    const int count = libusb_get_port_numbers(device, ports, 8);
    text = UsbBackend::FormatBusId(libusb_get_bus_number(device), ports, count);
    return text.c_str();
}
