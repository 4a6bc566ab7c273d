#pragma once
// The usbip helper layer's C level: its messages go to the log category
// "qrl.usbip" at their level (error, info, debug; debug lines with the file,
// line and function), its globals, and the one check of bus ids and hosts
// that come from the network or from callers.

#include <mutex>

extern int usbip_port;
extern char usbip_port_string[16];
extern std::mutex* vchi_driver_mutex;

void usbip_print(const char* level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define usbip_err(fmt, ...) usbip_print("error", nullptr, 0, nullptr, fmt "\n", ##__VA_ARGS__)
#define usbip_info(fmt, ...) usbip_print("info", nullptr, 0, nullptr, fmt "\n", ##__VA_ARGS__)
#define usbip_dbg(fmt, ...) usbip_print("debug", __FILE__, __LINE__, __func__, fmt "\n", ##__VA_ARGS__)

// "<digits>-<digits>(.<digits>)*" of at most 31 characters.
bool usbip_busid_valid(const char* busid);
// A host that a record line can hold: not empty, at most 63 characters, no
// blanks or control characters.
bool usbip_host_valid(const char* host);
