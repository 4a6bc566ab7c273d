#pragma once
// Collects the messages logged to one log4cpp category (and its children)
// while the object lives, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

namespace log4cpp { class Category; class Appender; }

namespace TestSupport {

class LogCapture {
public:
    // everyLevel: debug and info lines too, whatever the configured level.
    explicit LogCapture(const std::string& category, bool everyLevel = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // The lines logged at error level or above, whatever else is captured.
    std::vector<std::string> ErrorLines() const;
    // Number of captured lines containing the text.
    size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    void Clear();

private:
    friend class CaptureAppender;
    void Add(const std::string& line, int priority);

    log4cpp::Category& m_Category;
    log4cpp::Appender* m_Appender;
    int m_Priority;
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Lines;
    std::vector<std::string> m_ErrorLines;
};

} // namespace TestSupport
