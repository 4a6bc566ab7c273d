#pragma once
// The USB/IP user library: the kernel's usbip-host driver (the exporting
// side) and its virtual host controller vhci-hcd (the attaching side), driven
// through their sysfs files at board paths (resolved below the system root).
// On the simulated board every successful attribute write is handed to the
// simulated kernel (SimBoard::UsbipKernel), which may refuse it with an
// errno value as the kernel's write(2) does.

#include <cstddef>
#include <cstdint>

#define USBIP_VHCI_STATE_PATH "/var/run/vhci_hcd"
#define USBIP_VHCI_PATH "/sys/devices/platform/vhci_hcd.0"
#define USBIP_HOST_DRV_PATH "/sys/bus/usb/drivers/usbip-host"
#define USBIP_USB_DEVICES_PATH "/sys/bus/usb/devices"

#define SYSFS_PATH_MAX 256
#define SYSFS_BUS_ID_SIZE 32
#define USBIP_VHCI_MAX_PORTS 16

enum usb_device_speed {
    USB_SPEED_UNKNOWN = 0,
    USB_SPEED_LOW,
    USB_SPEED_FULL,
    USB_SPEED_HIGH,
    USB_SPEED_WIRELESS,
    USB_SPEED_SUPER,
};

// Port states of the virtual host controller.
enum { VDEV_ST_NULL = 4, VDEV_ST_NOTASSIGNED = 5, VDEV_ST_USED = 6 };

// Reply status values of the protocol.
enum { ST_OK = 0, ST_NA = 1, ST_DEV_BUSY = 2, ST_DEV_ERR = 3, ST_NODEV = 4, ST_ERROR = 5 };

// The exported-device record as it travels (312 bytes).
struct usbip_usb_device {
    char path[SYSFS_PATH_MAX];
    char busid[SYSFS_BUS_ID_SIZE];
    uint32_t busnum;
    uint32_t devnum;
    uint32_t speed;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bConfigurationValue;
    uint8_t bNumConfigurations;
    uint8_t bNumInterfaces;
} __attribute__((packed));
static_assert(sizeof(usbip_usb_device) == 312, "the record travels as 312 bytes");

struct usbip_usb_interface {
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t padding;
} __attribute__((packed));

// The exporting side: devices bound to usbip-host.
struct usbip_exported_device {
    struct usbip_usb_device udev;
    struct usbip_exported_device* next;
};

struct usbip_host_driver;
struct usbip_host_driver_ops {
    int (*open)(struct usbip_host_driver* hdriver);
    void (*close)(struct usbip_host_driver* hdriver);
    int (*refresh_device_list)(struct usbip_host_driver* hdriver);
};

struct usbip_host_driver {
    int ndevs;
    struct usbip_exported_device* edev_list;
    struct usbip_host_driver_ops ops;
};

extern struct usbip_host_driver host_driver;

// Hands the connection to usbip-host for the device (its "usbip_sockfd"):
// negative on failure.
int usbip_export_device(struct usbip_exported_device* edev, int sockfd);

// The attaching side: the virtual host controller's ports.
struct usbip_imported_device {
    uint8_t port;
    uint32_t status;
    uint32_t devid;
    uint32_t speed;
    char local_busid[SYSFS_BUS_ID_SIZE]; // the bus id the local system gives the attached device
};

struct usbip_vhci_driver {
    int nports;
    struct usbip_imported_device idev[USBIP_VHCI_MAX_PORTS];
};

extern struct usbip_vhci_driver* vhci_driver;

// Reads the controller's ports: 0, or negative when it cannot be read.
int usbip_vhci_driver_open(void);
void usbip_vhci_driver_close(void);
// A free port for a device of that speed, negative when none.
int usbip_vhci_get_free_port(uint32_t speed);
// Negative with errno set on failure (EBUSY: the port was taken meanwhile).
int usbip_vhci_attach_device(uint8_t port, int sockfd, uint8_t busnum, uint8_t devnum, uint32_t speed);
int usbip_vhci_detach_device(uint8_t port);
// The exporting host, remote bus id and data socket recorded for the port in
// "/var/run/vhci_hcd/port<N>": 0, or negative when there is no whole record.
int usbip_vhci_get_remote_info(uint8_t port, char* host, size_t host_len, char* busid, size_t busid_len, int* sockfd);

const char* usbip_op_common_status_string(int status);
// Writes the value to the attribute at a board path: negative (errno set) on failure.
int write_sysfs_attribute(const char* attr_path, const char* new_value, size_t len);
