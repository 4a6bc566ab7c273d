#pragma once
// Loads the log4cpp configuration file (a board path) with log4cpp's own
// property configurator; categories, levels and appenders come from it. When
// the file is missing or invalid, warnings and errors go to standard error.
// Every log file it names rotates at a size cap (zq/ServiceBounds.h), with
// at most one older file, whatever file appender it names.

#include <string>

namespace TRM {

class CDebugLogConfig {
public:
    explicit CDebugLogConfig(const std::string& path);
    ~CDebugLogConfig();
    bool IsLoaded() const { return m_Loaded; }

private:
    bool m_Loaded = false;
};

} // namespace TRM
