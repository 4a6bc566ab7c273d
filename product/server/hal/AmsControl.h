#pragma once
// The SoC's on-chip temperature sensor, read through its IIO raw file
// ("/sys/bus/iio/devices/iio:device0/in_temp7_raw") and converted to degrees
// Celsius.

#include "zq/File.h"

#include <string>

namespace log4cpp { class Category; }

class AmsControl {
public:
    static constexpr const char* TEMP_FILE = "/sys/bus/iio/devices/iio:device0/in_temp7_raw";
    static constexpr long MAX_FILE_SIZE = 4096;

    // Opens the file for reading; a failure is logged once here and every
    // read gives 0.
    explicit AmsControl(const std::string& path);
    ~AmsControl();
    AmsControl(const AmsControl&) = delete;
    AmsControl& operator=(const AmsControl&) = delete;

    // raw x 509.314 / 65536 - 280.23, the raw value read anew (a leading
    // decimal number, "true"/"false" as 1/0, nothing as 0); 0 when the file
    // is not open, unreadable or larger than MAX_FILE_SIZE.
    double GetTempValue();

private:
    ZQ::CFile m_File;
    log4cpp::Category& m_Logger;
};
