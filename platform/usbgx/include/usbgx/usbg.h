#pragma once
// USB gadgets in the kernel's configfs, with libusbgx's names, types and
// error codes. Every path is resolved below the system root (Sys::Path); on
// the simulated board each directory made, removed or attribute written is
// reported to the board's configfs model, which acts as the kernel would.
//
// One writer serves the three function kinds the gadget uses: HID, UAC1 and
// UVC. The handles are owned by the state: usbg_cleanup frees them all.

#include <cstdint>
#include <sys/types.h>

enum usbg_error {
    USBG_SUCCESS = 0,
    USBG_ERROR_NO_MEM = -1,
    USBG_ERROR_NO_ACCESS = -2,
    USBG_ERROR_INVALID_PARAM = -3,
    USBG_ERROR_NOT_FOUND = -4,
    USBG_ERROR_IO = -5,
    USBG_ERROR_EXIST = -6,
    USBG_ERROR_NO_DEV = -7,
    USBG_ERROR_BUSY = -8,
    USBG_ERROR_NOT_SUPPORTED = -9,
    USBG_ERROR_PATH_TOO_LONG = -10,
    USBG_ERROR_INVALID_FORMAT = -11,
    USBG_ERROR_MISSING_TAG = -12,
    USBG_ERROR_INVALID_TYPE = -13,
    USBG_ERROR_INVALID_VALUE = -14,
    USBG_ERROR_NOT_EMPTY = -15,
    USBG_ERROR_OTHER_ERROR = -99
};

// The numbering of the board's library build (14: the kernel's UAC1 function).
enum usbg_function_type {
    USBG_F_SERIAL = 0,
    USBG_F_ACM,
    USBG_F_OBEX,
    USBG_F_ECM,
    USBG_F_SUBSET,
    USBG_F_NCM,
    USBG_F_EEM,
    USBG_F_RNDIS,
    USBG_F_PHONET,
    USBG_F_FFS,
    USBG_F_MASS_STORAGE,
    USBG_F_MIDI,
    USBG_F_LOOPBACK,
    USBG_F_HID = 13,
    USBG_F_UAC1 = 14,
    USBG_F_UAC2 = 15,
    USBG_F_UVC = 16,
    USBG_FUNCTION_TYPE_MAX
};

#define LANG_US_ENG 0x0409
#define USBG_RM_RECURSE 1

struct usbg_state;
struct usbg_gadget;
struct usbg_config;
struct usbg_function;
struct usbg_udc;

struct usbg_gadget_attrs {
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
};

struct usbg_gadget_strs {
    const char* manufacturer;
    const char* product;
    const char* serial;
};

struct usbg_config_attrs {
    uint8_t bmAttributes;
    uint8_t bMaxPower;
};

struct usbg_config_strs {
    const char* configuration;
};

struct usbg_f_hid_report_desc {
    char* desc;
    unsigned int len;
};

struct usbg_f_hid_attrs {
    dev_t dev;
    unsigned int protocol;
    usbg_f_hid_report_desc report_desc;
    unsigned int report_length;
    unsigned int subclass;
};

struct usbg_f_uac1_attrs {
    int c_chmask;
    int c_srate;
    int c_ssize;
    int p_chmask;
    int p_srate;
    int p_ssize;
    int req_number;
};

// One frame size of a UVC format. Intervals in 100 ns units: the
// zero-terminated list dwFrameIntervals, or the single dwFrameInterval when
// there is no list.
struct usbg_f_uvc_frame_attrs {
    int bFrameIndex;
    int bmCapabilities;
    int dwMinBitRate;
    int dwMaxBitRate;
    int dwMaxVideoFrameBufferSize;
    int dwDefaultFrameInterval;
    int dwFrameInterval;
    int* dwFrameIntervals;
    int wWidth;
    int wHeight;
};

// One UVC format, announced under its configfs name "<kind>/<group>"
// ("uncompressed/u", "mjpeg/m"); a group name already taken by an earlier
// format gets the format's position appended ("m2"). The kernel numbers
// formats and frames in the order they are written.
struct usbg_f_uvc_format_attrs {
    int bmaControls;
    int bFormatIndex;
    int bDefaultFrameIndex;
    int bAspectRatioX;
    int bAspectRatioY;
    int bmInterlaceFlags;
    const char* format;
    usbg_f_uvc_frame_attrs** frames; // null-terminated
};

// The streaming attributes and, when formats is not null, the formats with
// their frames, the streaming and control headers and the class links.
struct usbg_f_uvc_attrs {
    unsigned int streaming_maxpacket;
    unsigned int streaming_maxburst;
    unsigned int streaming_interval;
    usbg_f_uvc_format_attrs** formats; // null-terminated
};

// The library on the configfs mount point (a board path).
int usbg_init(const char* configfs_path, usbg_state** state);
void usbg_cleanup(usbg_state* s);

usbg_gadget* usbg_get_gadget(usbg_state* s, const char* name);
int usbg_create_gadget(usbg_state* s, const char* name, const usbg_gadget_attrs* g_attrs,
                       const usbg_gadget_strs* g_strs, usbg_gadget** g);
int usbg_set_gadget_vendor_id(usbg_gadget* g, uint16_t id);
int usbg_set_gadget_product_id(usbg_gadget* g, uint16_t id);

int usbg_create_config(usbg_gadget* g, int id, const char* label, const usbg_config_attrs* c_attrs,
                       const usbg_config_strs* c_strs, usbg_config** c);
// f_attrs: the kind's attribute record (usbg_f_hid_attrs, usbg_f_uac1_attrs,
// usbg_f_uvc_attrs) or null for the kernel's defaults.
int usbg_create_function(usbg_gadget* g, usbg_function_type type, const char* instance, const void* f_attrs,
                         usbg_function** f);
int usbg_add_config_function(usbg_config* c, const char* name, usbg_function* f);

// Binds the gadget to the controller, or to the first one in "/sys/class/udc"
// when udc is null.
int usbg_enable_gadget(usbg_gadget* g, usbg_udc* udc);
int usbg_disable_gadget(usbg_gadget* g);
// The controller the gadget is bound to, null when unbound.
usbg_udc* usbg_get_gadget_udc(usbg_gadget* g);
const char* usbg_get_udc_name(usbg_udc* u);
// Removes the gadget; with USBG_RM_RECURSE its configurations, functions and
// strings first. The handle is freed.
int usbg_rm_gadget(usbg_gadget* g, int opts);

const char* usbg_error_name(int e);
const char* usbg_strerror(int e);
