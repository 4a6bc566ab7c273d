/*
 * Turns a bank pin into a Linux GPIO number and works its line through sysfs text files. SetValue
 * and GetValue both go through PrepareLine, which computes the number, exports the line if its
 * directory is missing and sets the direction; only then is the value file written or read. The
 * first step that fails is logged and ends the access, while earlier steps, such as an export,
 * stay in effect.
 */
#include "gpio/GpioController.h"

#include "gpio/SysfsFile.h"

#include <log4cpp/Category.hh>

#include <cstdint>

namespace {
constexpr uint64_t GPIO_MAX_NUM =
    GpioController::ZYNQMP_GPIO_BASE + GpioController::ZYNQMP_MIO_NUM + GpioController::ZYNQMP_EMIO_NUM;
}

GpioController::GpioController() : m_Logger(log4cpp::Category::getInstance("qrl.gpiocontroller")) {}

GpioController::~GpioController() = default;

int GpioController::GetGpioNum(unsigned pin, GpioPinType_e type, unsigned& num)
{
    // In 64 bits: a huge pin must not wrap around to a valid number.
    const uint64_t base = type == GPIO_PIN_TYPE_EMIO ? ZYNQMP_GPIO_BASE + ZYNQMP_MIO_NUM : ZYNQMP_GPIO_BASE;
    // EMIO pin 10 gives 334 + 78 + 10 = 422. EMIO pin 4294967295 would wrap to 411 in 32 bits, but
    // here it stays above the limit and is refused.
    const uint64_t number = base + pin;
    num = static_cast<unsigned>(number);
    if (number > GPIO_MAX_NUM) {
        m_Logger.error("Get GPIO num failed, gpio num %llu is greater than the max num",
                       static_cast<unsigned long long>(number));
        return -1;
    }
    return 0;
}

int GpioController::ExportGpio(unsigned num)
{
    if (SysfsFile::Write(GPIO_EXPORT_FILE_PATH, std::to_string(num)) != 0) {
        m_Logger.error("Export gpio %u failed: %s cannot be written", num, GPIO_EXPORT_FILE_PATH);
        return -1;
    }
    return 0;
}

int GpioController::SetDirection(unsigned num, GpioDirectionType_e direction)
{
    const std::string path = LineDir(num) + "/direction";
    if (SysfsFile::Write(path, direction == GPIO_DIRECTION_IN ? "in" : "out") != 0) {
        m_Logger.error("Set direction of gpio %u failed: %s cannot be written", num, path.c_str());
        return -1;
    }
    return 0;
}

int GpioController::SetValue(unsigned pin, GpioPinType_e type, bool value)
{
    std::string dir;
    if (PrepareLine(pin, type, GPIO_DIRECTION_OUT, "set", dir) != 0)
        return -1;
    const std::string path = dir + "/value";
    if (SysfsFile::Write(path, value ? "1" : "0") != 0) {
        m_Logger.error("Set value of gpio pin %u failed: %s cannot be written", pin, path.c_str());
        return -1;
    }
    return 0;
}

int GpioController::GetValue(unsigned pin, GpioPinType_e type, bool& value)
{
    std::string dir;
    if (PrepareLine(pin, type, GPIO_DIRECTION_IN, "get", dir) != 0)
        return -1;
    const std::string path = dir + "/value";
    std::string text;
    // One byte is enough for the level. An empty file counts as a failure, which also keeps
    // text[0] below valid.
    if (SysfsFile::Read(path, text, 1) != 0 || text.empty()) {
        m_Logger.error("Get value of gpio pin %u failed: %s cannot be read", pin, path.c_str());
        return -1;
    }
    // sysfs holds "0" or "1"; anything that is not a digit reads as low.
    value = text[0] >= '1' && text[0] <= '9';
    return 0;
}

std::string GpioController::LineDir(unsigned num) const
{
    return std::string(GPIO_SYSFS_ROOT_PATH) + "/gpio" + std::to_string(num);
}

int GpioController::PrepareLine(unsigned pin, GpioPinType_e type, GpioDirectionType_e direction,
                                const char* use, std::string& dir)
{
    unsigned num = 0;
    if (GetGpioNum(pin, type, num) != 0) {
        m_Logger.error("Get GPIO num failed");
        return -1;
    }
    dir = LineDir(num);
    // The kernel creates the directory on export and refuses to export a line twice, so an
    // existing directory means this step must be skipped.
    if (!SysfsFile::IsDirectory(dir)) {
        m_Logger.debug("Export gpio %u before %s", num, use);
        if (ExportGpio(num) != 0)
            return -1;
    }
    // Has to come after the export, which creates the direction file. It is written on every
    // access because no earlier direction is remembered.
    return SetDirection(num, direction);
}
