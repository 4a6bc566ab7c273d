/*
 * Moves the calling thread to realtime scheduling, or one step up if it is already there.
 * decidePriority only works out the new policy and priority; setDantePriority reads the thread's
 * current values, asks it and applies the answer. The caller gets no result: a refused change is
 * only printed to stderr.
 */
#include "audio/dante/Priority.h"

#include "sys/Backend.h"

#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace Dante {

PriorityChange_t decidePriority(bool root, int policy, int priority)
{
    PriorityChange_t result;
    if (!root)
        return result;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        // A SCHED_FIFO thread at priority 10 goes to 11 under the same policy; one already at the
        // policy's maximum gets the default result.
        if (priority < sched_get_priority_max(policy))
            result = {true, policy, priority + 1};
        return result;
    }
    // A thread that is not realtime yet enters at the lowest SCHED_FIFO priority.
    return {true, SCHED_FIFO, sched_get_priority_min(SCHED_FIFO)};
}

} // namespace Dante

void setDantePriority(const char* name)
{
    const bool root = geteuid() == 0;
    if (!root) {
        std::fprintf(stderr,
                     "WARNING: %s has not been run as root so thread priority will not be changed to realtime.\n",
                     name ? name : "The application");
        return;
    }
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return;
    const Dante::PriorityChange_t change = Dante::decidePriority(root, policy, param.sched_priority);
    if (!change.change || Sys::IsSimulated())
        return;
    const bool raising = change.policy == policy;
    param.sched_priority = change.priority;
    // The error number is the return value here; errno is not used.
    const int err = pthread_setschedparam(pthread_self(), change.policy, &param);
    if (err == 0)
        return;
    if (raising)
        std::fprintf(stderr, "ERROR: increasing Dante thread priority failed.  Error number: %d\n", err);
    else
        std::fprintf(stderr, "ERROR: setting Dante thread scheduling policy failed.  Error number: %d\n", err);
}

void cleanupDantePriority()
{
}
