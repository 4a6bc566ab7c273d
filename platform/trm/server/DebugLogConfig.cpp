#include "trm/DebugLogConfig.h"

#include "sys/Root.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <fstream>
#include <iostream>
#include <sstream>

namespace TRM {

namespace {

const char* const RESOLVED_DIR = "/tmp/";

// Log files named in the configuration are board paths too: on a system
// root of its own, "fileName" values are placed below it, in a copy of the
// configuration kept below the root. Returns the file to configure from;
// "" when the copy cannot be written (the machine's own paths are never used).
std::string ResolveLogFiles(const std::string& hostPath)
{
    if (Sys::Root::Get().empty())
        return hostPath;
    std::ifstream in(hostPath);
    if (!in)
        return hostPath; // the configurator reports the missing file
    std::ostringstream out;
    bool changed = false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, 1, "#") != 0) {
            std::string key = line.substr(0, eq);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
                key.pop_back();
            const size_t start = line.find_first_not_of(" \t", eq + 1);
            const std::string suffix = ".fileName";
            if (start != std::string::npos && key.size() > suffix.size() &&
                key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 && line[start] == '/') {
                line = line.substr(0, start) + Sys::Path(line.substr(start));
                changed = true;
            }
        }
        out << line << '\n';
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
