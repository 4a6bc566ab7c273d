#pragma once
// The library's failures: descriptors that cannot be used (uac_exception,
// invalid_device_exception) and libusb failures (usb_exception_impl, with
// the operation's text and libusb's error code).

#include <exception>
#include <string>

namespace uac {

class uac_exception : public std::exception {
public:
    // printf-style message.
    explicit uac_exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* what() const noexcept override { return m_message.c_str(); }

protected:
    uac_exception() = default;
    std::string m_message;
};

class invalid_device_exception : public uac_exception {
public:
    invalid_device_exception();
};

class usb_exception : public std::exception {
public:
    virtual int code() const noexcept = 0;
};

class usb_exception_impl : public usb_exception {
public:
    // "<operation> <libusb error name>".
    usb_exception_impl(const char* operation, int code);
    const char* what() const noexcept override { return m_message.c_str(); }
    int code() const noexcept override { return m_code; }

private:
    std::string m_message;
    int m_code;
};

} // namespace uac
