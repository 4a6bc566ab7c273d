#include "hal/AmsControl.h"

#include "trm/Convert.h"

#include <log4cpp/Category.hh>

#include <cmath>
#include <cstdint>

namespace {
constexpr double DEGREES_PER_RAW = 509.314;
constexpr double RAW_SCALE = 1.0 / 65536; // 2^-16
constexpr double DEGREES_OFFSET = 280.23;
} // namespace

AmsControl::AmsControl(const std::string& path) : m_Logger(log4cpp::Category::getInstance("quorlin.amscontrol"))
{
    const bool opened = m_File.Open(path, ZQ::CFile::MODE_READ);
    m_Logger.debug("AmsControl init...");
    if (!opened)
        m_Logger.error("%s() open %s failed", "AmsControl", path.c_str());
}

AmsControl::~AmsControl()
{
    m_File.Close();
}

double AmsControl::GetTempValue()
{
    if (!m_File.IsOpen() || !m_File.Seek(0))
        return 0;
    const int64_t size = m_File.GetSize();
    if (size < 0 || size > MAX_FILE_SIZE)
        return 0;
    // The reported size of a sysfs attribute is not its content: read at
    // most the limit, whatever the file holds by now.
    std::string text(MAX_FILE_SIZE, '\0');
    const long got = m_File.Read(&text[0], text.size());
    if (got < 0)
        return 0;
    text.resize(static_cast<size_t>(got));
    const int64_t raw = TRM::TextToNumber<int64_t>(text);
    return std::fma(raw * DEGREES_PER_RAW, RAW_SCALE, -DEGREES_OFFSET);
}
