/*
 * Tells a caller whether to put up with a port that is already taken: yes on the simulated board
 * while the link gate is closed. The warning is given once for a port, until ForgetSaid clears the
 * record.
 */
#include "sys/FixedPort.h"

#include "sys/Backend.h"
#include "sys/LinkGate.h"

#include <log4cpp/Category.hh>

#include <mutex>
#include <set>

namespace Sys {

namespace {

std::mutex s_Lock;
std::set<int> s_Said; // guarded by s_Lock

} // namespace

bool FixedPort::Taken(int port, const char* service)
{
    if (!IsSimulated() || LinkGate::IsOpen())
        return false;
    std::lock_guard<std::mutex> g(s_Lock);
    if (s_Said.insert(port).second)
        log4cpp::Category::getInstance("qrl.fixedport")
            .warn("port %d (%s) is taken on this machine (another unit?): retrying quietly; scripts/run --lab "
                  "gives each unit a network of its own",
                  port, service);
    return true;
}

void FixedPort::ForgetSaid()
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Said.clear();
}

} // namespace Sys
