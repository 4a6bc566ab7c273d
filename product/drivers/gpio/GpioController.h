#pragma once
// The SoC's GPIO lines through sysfs GPIO ("/sys/class/gpio"): a pin of the
// MIO or EMIO bank is exported when needed, set as an output and driven, or
// set as an input and read. No pin state is kept; every access goes to sysfs.
// Results: 0 success, -1 failure (a pin beyond the controller, or a sysfs
// file that cannot be written or read).

#include <string>

namespace log4cpp { class Category; }

class GpioController {
public:
    enum GpioPinType_e : int { GPIO_PIN_TYPE_MIO = 1, GPIO_PIN_TYPE_EMIO = 2 };
    enum GpioDirectionType_e : int { GPIO_DIRECTION_OUT = 1, GPIO_DIRECTION_IN = 2 };

    static constexpr unsigned ZYNQMP_GPIO_BASE = 334;
    static constexpr unsigned ZYNQMP_MIO_NUM = 78;
    static constexpr unsigned ZYNQMP_EMIO_NUM = 96;
    static constexpr const char* GPIO_SYSFS_ROOT_PATH = "/sys/class/gpio";
    static constexpr const char* GPIO_EXPORT_FILE_PATH = "/sys/class/gpio/export";

    GpioController();
    ~GpioController();

    // Linux GPIO number of a pin (412 + pin for EMIO, 334 + pin otherwise),
    // stored in num; -1 when it is beyond the controller (above 508).
    int GetGpioNum(unsigned pin, GpioPinType_e type, unsigned& num);
    int ExportGpio(unsigned num);
    // "in" for GPIO_DIRECTION_IN, "out" for any other value.
    int SetDirection(unsigned num, GpioDirectionType_e direction);
    // Drives the pin as an output.
    int SetValue(unsigned pin, GpioPinType_e type, bool value);
    // Reads the pin as an input (the pin becomes an input).
    int GetValue(unsigned pin, GpioPinType_e type, bool& value);

private:
    std::string LineDir(unsigned num) const;
    int PrepareLine(unsigned pin, GpioPinType_e type, GpioDirectionType_e direction, const char* use,
                    std::string& dir);

    log4cpp::Category& m_Logger;
};
