/*
 * Builds the texts of the library's exceptions: printf-style, fixed, or an operation's name
 * followed by the backend's name for the error code.
 */
#include "uac/uac_exception.h"

#include "usb/libusb_backend.h"

#include <cstdarg>
#include <cstdio>

namespace uac {

uac_exception::uac_exception(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Measuring uses up a va_list, so it works on a copy and args stays fresh for the second pass.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        // One more for the terminator vsnprintf writes, cut off again afterwards.
        m_message.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&m_message[0], m_message.size(), format, args);
        m_message.resize(static_cast<size_t>(length));
    }
    va_end(args);
}

invalid_device_exception::invalid_device_exception() { m_message = "Invalid device"; }

usb_exception_impl::usb_exception_impl(const char* operation, int code)
    : m_message(std::string(operation) + " " + UsbBackend::ErrorName(code)), m_code(code)
{
}

} // namespace uac
