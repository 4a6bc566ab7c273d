/*
 * Passes the library's messages on to one log4cpp category.
 */
#include "uac_log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <cstdarg>

namespace uac {

static_assert(LOG_ERROR == log4cpp::Priority::ERROR && LOG_DEBUG == log4cpp::Priority::DEBUG,
              "the library's levels are log4cpp's");

void log_line(int priority, const char* format, ...)
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qrl.uac");
    // Tested before any formatting, so messages below the enabled level cost little.
    if (!log.isPriorityEnabled(priority))
        return;
    va_list args;
    va_start(args, format);
    log.logva(priority, format, args);
    va_end(args);
}

} // namespace uac
