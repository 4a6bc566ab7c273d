/*
 * Holds the shared settings of the helper layer and the checks on text that comes from outside.
 * Messages are formatted into a fixed buffer and handed to the logger, and the port parser reports
 * through the same path. The port is kept as a number and as text, and both change together only
 * after the input has passed each test. The driver mutex exists between usbip_init and
 * usbip_uninit, so its users must run within that span.
 */
#include "usbip_common.h"
#include "usbip.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <log4cpp/Category.hh>

// The number and the text below must name the same port: the socket is opened from the text, while
// the check for a taken port uses the number.
int usbip_port = 3240;
char usbip_port_string[16] = "3240";
std::mutex* vchi_driver_mutex = nullptr;

// A level other than "error" or "info" is logged as debug. Text beyond 1023 characters is cut.
void usbip_print(const char* level, const char* file, int line, const char* func, const char* fmt, ...)
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qrl.usbip");
    const log4cpp::Priority::Value priority = std::strcmp(level, "error") == 0  ? log4cpp::Priority::ERROR
                                              : std::strcmp(level, "info") == 0 ? log4cpp::Priority::INFO
                                                                                : log4cpp::Priority::DEBUG;
    // Leaves before any formatting, so messages of a disabled level cost little.
    if (!log.isPriorityEnabled(priority))
        return;
    va_list args;
    va_start(args, fmt);
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // The logger ends the line.
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n')
        text[--length] = '\0';
    // The finished text is passed as an argument, never as the format, so a percent sign in it is
    // printed as it is.
    if (file)
        log.log(priority, "%s:%d:[%s] %s", file, line, func, text);
    else
        log.log(priority, "%s", text);
}

// Each pass reads one run of digits and the separator after it. "1-1.2" passes: 1, dash, 1, dot,
// 2, end. "1" fails for want of a dash, "1.2-3" for a dot before it, and "1-2-3" for a second one.
bool usbip_busid_valid(const char* busid)
{
    if (!busid)
        return false;
    const size_t length = std::strlen(busid);
    if (length == 0 || length > 31)
        return false;
    // digits '-' digits ('.' digits)*
    size_t at = 0;
    bool dash = false;
    while (at < length) {
        const size_t start = at;
        while (at < length && std::isdigit(static_cast<unsigned char>(busid[at])))
            ++at;
        if (at == start)
            return false;
        if (at == length)
            return dash;
        if (busid[at] == '-' && !dash)
            dash = true;
        else if (busid[at] != '.' || !dash)
            return false;
        ++at;
    }
    // Reached when the text ends in a separator, as in "1-".
    return false;
}

bool usbip_host_valid(const char* host)
{
    if (!host)
        return false;
    const size_t length = std::strlen(host);
    if (length == 0 || length > 63)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::isspace(static_cast<unsigned char>(host[i])) || std::iscntrl(static_cast<unsigned char>(host[i])))
            return false;
    return true;
}

// Accepts a decimal number up to 65535 and leaves the old port in place on failure. "3240x" fails
// on the trailing letter, "70000" on the range.
int usbip_setup_port_number(const char* arg)
{
    usbip_dbg("parsing port arg '%s'", arg);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // port.
    errno = 0;
    const unsigned long port = std::strtoul(arg, &end, 10);
    if (end == arg) {
        usbip_err("port: could not parse '%s' as a decimal integer", arg);
        return -1;
    }
    if (*end != '\0') {
        usbip_err("port: garbage at end of '%s'", arg);
        return -1;
    }
    if (port > UINT16_MAX || errno == ERANGE) {
        usbip_err("port: %s too high (max=%d)", arg, UINT16_MAX);
        return -1;
    }
    usbip_port = static_cast<int>(port);
    std::snprintf(usbip_port_string, sizeof usbip_port_string, "%lu", port);
    usbip_info("using port %d (\"%s\")", usbip_port, usbip_port_string);
    return 0;
}

// A repeated call keeps the existing mutex, which others may be holding.
int usbip_init(void)
{
    if (!vchi_driver_mutex)
        vchi_driver_mutex = new std::mutex;
    return 0;
}

// No thread may hold or wait for the mutex at this point. The pointer is cleared so that a later
// usbip_init creates a new one.
void usbip_uninit(void)
{
    delete vchi_driver_mutex;
    vchi_driver_mutex = nullptr;
}
