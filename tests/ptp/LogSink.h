#pragma once
// A stack log sink for tests: collects every line handed to it, and puts
// the stack's log level and sink back when the test ends.

#include "virivi/src/core/ptp_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace PtpTest {

class LogSink {
public:
    explicit LogSink(int32_t level)
    {
        std::lock_guard<std::mutex> lock(Lock());
        Lines().clear();
        ptp_set_log_level(level);
        ptp_set_log_fnc(&LogSink::Write);
    }
    ~LogSink()
    {
        ptp_set_log_fnc(nullptr);
        ptp_set_log_level(0);
    }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    std::vector<std::string> Taken() const
    {
        std::lock_guard<std::mutex> lock(Lock());
        return Lines();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(Lock());
        Lines().clear();
    }

private:
    static void Write(const char* format, va_list args)
    {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> lock(Lock());
        Lines().push_back(line);
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
};

} // namespace PtpTest
