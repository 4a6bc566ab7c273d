// Logging in test programs: warnings and errors go to standard error
// (shown by ctest when a test fails); QRL_TEST_LOG=debug shows everything.

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

struct TestLogging {
    TestLogging()
    {
        auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
        auto* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("%p %c: %m%n");
        appender->setLayout(layout);
        log4cpp::Category& root = log4cpp::Category::getRoot();
        root.removeAllAppenders();
        root.addAppender(appender);
        const char* level = std::getenv("QRL_TEST_LOG");
        log4cpp::Priority::Value p = log4cpp::Priority::WARN;
        if (level) {
            try {
                p = log4cpp::Priority::getPriorityValue(level);
            } catch (...) {
            }
        }
        root.setPriority(p);
        appender->setThreshold(p);
    }
};

TestLogging g_TestLogging;

} // namespace
