#pragma once
// Real-time scheduling of the Dante bridge threads. A thread run as root is
// raised one step under FIFO or round-robin scheduling, or switched to FIFO
// at its lowest priority under any other policy; messages go to standard
// error. On the simulated board the scheduling is left alone (a development
// machine gets no real-time threads): only the decision is made.

namespace Dante {

struct PriorityChange_t {
    bool change = false;
    int policy = 0;
    int priority = 0;
};

// What setDantePriority sets for a thread of this policy and priority.
PriorityChange_t decidePriority(bool root, int policy, int priority);

} // namespace Dante

// name: used in the warning only, may be null.
void setDantePriority(const char* name);
void cleanupDantePriority();
