#include "trm/DebugLogConfig.h"

#include "sys/Root.h"
#include "zq/Fs.h"
#include "zq/ServiceBounds.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

namespace TRM {

namespace {

const char* const RESOLVED_DIR = "/tmp/";

// The keys of the configuration as log4cpp reads them: text before a '#',
// key and value trimmed, a leading "log4cpp." or "log4j." left out. Later
// lines of a key already given are ignored by log4cpp.
bool SplitLine(const std::string& line, std::string& key, std::string& value)
{
    const std::string command = line.substr(0, line.find('#'));
    const size_t eq = command.find('=');
    if (eq == std::string::npos)
        return false;
    const auto trim = [](const std::string& text) {
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    };
    key = trim(command.substr(0, eq));
    value = trim(command.substr(eq + 1));
    for (const char* prefix : {"log4cpp.", "log4j."}) {
        if (key.rfind(prefix, 0) == 0) {
            key.erase(0, std::strlen(prefix));
            break;
        }
    }
    return true;
}

bool IsFileAppender(std::string type)
{
    const std::string java = "org.apache.log4j.";
    if (type.rfind(java, 0) == 0)
        type.erase(0, java.size());
    return type == "FileAppender" || type == "RollingFileAppender" || type == "DailyRollingFileAppender";
}

// A number of the configuration within its bound: the value as given when
// it is a plain number up to the bound, the bound otherwise.
std::string Bounded(const std::string& value, size_t bound)
{
    const bool plain = !value.empty() && value.size() <= 18 &&
                       value.find_first_not_of("0123456789") == std::string::npos;
    return plain && std::stoull(value) <= bound ? value : std::to_string(bound);
}

// Every log file the configuration names is a rolling file with a size cap
// (ZQ::ServiceBounds) whatever appender it names, and is a board path: on a
// system root of its own, "fileName" values are placed below it. The result
// is a copy of the configuration kept below the root when anything changed.
// Returns the file to configure from; "" when the copy cannot be written
// (the machine's own paths are never used).
std::string ResolveLogFiles(const std::string& hostPath)
{
    std::ifstream in(hostPath);
    if (!in)
        return hostPath; // the configurator reports the missing file
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);

    const std::string appenderPrefix = "appender.";
    std::set<std::string> fileAppenders;
    std::string key, value;
    for (const auto& line : lines) {
        if (SplitLine(line, key, value) && key.rfind(appenderPrefix, 0) == 0 &&
            key.find('.', appenderPrefix.size()) == std::string::npos && IsFileAppender(value))
            fileAppenders.insert(key.substr(appenderPrefix.size()));
    }

    const std::string maxSizeKey = "maxFileSize";
    const std::string backupsKey = "maxBackupIndex";
    const std::string maxSize = std::to_string(ZQ::ServiceBounds::LOG_FILE_BYTES);
    const std::string backups = std::to_string(ZQ::ServiceBounds::LOG_FILE_BACKUPS);
    std::set<std::string> sized, backed;
    bool changed = false;
    std::ostringstream out;
    for (auto& line : lines) {
        std::string name, member;
        if (SplitLine(line, key, value) && key.rfind(appenderPrefix, 0) == 0) {
            name = key.substr(appenderPrefix.size());
            const size_t dot = name.find('.');
            if (dot != std::string::npos) {
                member = name.substr(dot + 1);
                name.erase(dot);
            }
        }
        std::string resolved = value;
        if (fileAppenders.count(name) == 0) {
            // not a file appender's line
        } else if (member.empty()) {
            resolved = "RollingFileAppender";
        } else if (member == "fileName" && !Sys::Root::Get().empty() && value.compare(0, 1, "/") == 0) {
            resolved = Sys::Path(value);
        } else if (member == maxSizeKey) {
            resolved = Bounded(value, ZQ::ServiceBounds::LOG_FILE_BYTES);
            sized.insert(name);
        } else if (member == backupsKey) {
            resolved = Bounded(value, ZQ::ServiceBounds::LOG_FILE_BACKUPS);
            backed.insert(name);
        }
        if (resolved != value) {
            line = "log4cpp." + key + "=" + resolved;
            changed = true;
        }
        out << line << '\n';
    }
    // log4cpp's own defaults (10 MiB, one older file) are not the caps.
    for (const auto& name : fileAppenders) {
        if (sized.count(name) == 0)
            out << "log4cpp." << appenderPrefix << name << "." << maxSizeKey << "=" << maxSize << '\n';
        if (backed.count(name) == 0)
            out << "log4cpp." << appenderPrefix << name << "." << backupsKey << "=" << backups << '\n';
        changed = changed || sized.count(name) == 0 || backed.count(name) == 0;
    }
    if (!changed)
        return hostPath;
    const std::string resolved = std::string(RESOLVED_DIR) + "server-log4cpp.resolved.init";
    if (!ZQ::CFs::MkDir(RESOLVED_DIR) || !ZQ::CFs::ReplaceFile(resolved, out.str()))
        return "";
    return Sys::Path(resolved);
}

void FallBackToStandardError()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%d %p %c: %m%n");
    appender->setLayout(layout);
    root.addAppender(appender);
    root.setPriority(log4cpp::Priority::WARN);
}

} // namespace

CDebugLogConfig::CDebugLogConfig(const std::string& path)
{
    const std::string hostPath = Sys::Path(path);
    try {
        const std::string file = ResolveLogFiles(hostPath);
        if (file.empty())
            throw log4cpp::ConfigureFailure("cannot place its log files below the system root");
        log4cpp::PropertyConfigurator::configure(file);
        m_Loaded = true;
    } catch (const log4cpp::ConfigureFailure& e) {
        FallBackToStandardError();
        log4cpp::Category::getRoot().warn("log configuration %s not loaded (%s); warnings and errors go to "
                                          "standard error", hostPath.c_str(), e.what());
    }
}

CDebugLogConfig::~CDebugLogConfig() = default;

} // namespace TRM
