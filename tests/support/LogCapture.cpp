/*
 * An appender attached to the category hands each event's message and priority to its LogCapture,
 * which keeps them under a mutex because other threads may log while a test reads. Captures of one
 * category that raise its level must end in reverse order of creation, since each puts back the
 * priority it found.
 */
#include "LogCapture.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

namespace TestSupport {

class CaptureAppender : public log4cpp::AppenderSkeleton {
public:
    explicit CaptureAppender(LogCapture& owner)
        : log4cpp::AppenderSkeleton("capture"), m_Owner(owner) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        m_Owner.Add(event.message, event.priority);
    }

private:
    LogCapture& m_Owner;
};

LogCapture::LogCapture(const std::string& category, bool everyLevel)
    : m_Category(log4cpp::Category::getInstance(category))
    , m_Appender(new CaptureAppender(*this))
    , m_Priority(m_Category.getPriority())
{
    // The standard-error appender keeps its own threshold.
    if (everyLevel)
        m_Category.setPriority(log4cpp::Priority::DEBUG);
    // Passed by pointer, the appender now belongs to the category: removeAppender deletes it, so
    // the destructor has no delete of its own.
    m_Category.addAppender(m_Appender);
}

LogCapture::~LogCapture()
{
    m_Category.removeAppender(m_Appender);
    m_Category.setPriority(m_Priority);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    // The copy is made before the guard lets go of the lock.
    return m_Lines;
}

size_t LogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    size_t n = 0;
    for (const auto& l : m_Lines)
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

std::vector<std::string> LogCapture::ErrorLines() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_ErrorLines;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Lines.clear();
    m_ErrorLines.clear();
}

// A CRIT event (200) is at or below ERROR (300) and enters both lists; a WARN (400) enters m_Lines
// only.
void LogCapture::Add(const std::string& line, int priority)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Lines.push_back(line);
    // log4cpp counts the more severe levels lower.
    if (priority <= log4cpp::Priority::ERROR)
        m_ErrorLines.push_back(line);
}

} // namespace TestSupport
