/*
 * Serves milliseconds from GetTicks1K, so a replaced tick source moves this clock too.
 */
#include "zq/Clock.h"

#include "zq/Time.h"

namespace ZQ {

uint64_t CSteadyClock::NowMs() const
{
    return Time::GetTicks1K();
}

CSteadyClock& CSteadyClock::Instance()
{
    static CSteadyClock clock;
    return clock;
}

} // namespace ZQ
