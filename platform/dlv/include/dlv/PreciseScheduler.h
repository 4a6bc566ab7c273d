#pragma once
// Calls functions at deadlines in microseconds of ZQ::Time::GetTicks1M, on
// one thread of its own, earliest deadline first (equal deadlines in the
// order given); a deadline already passed is met at once. Each function is
// called with its deadline. The clock is looked at at least every 5 ms, so
// a tick source a test moves by hand is followed. Functions run one at a
// time; one that blocks delays the others.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace Dlv {

class PreciseScheduler {
public:
    using Function = std::function<void(unsigned long)>;

    static PreciseScheduler& GetInstance();

    void ScheduleEvent(const Function& function, unsigned long deadlineUs);

    // Functions waiting for their deadline.
    size_t Pending() const;

    PreciseScheduler();
    ~PreciseScheduler();
    PreciseScheduler(const PreciseScheduler&) = delete;
    PreciseScheduler& operator=(const PreciseScheduler&) = delete;

private:
    struct Event_t {
        unsigned long deadline;
        uint64_t order;
        Function function;
        bool operator>(const Event_t& o) const
        {
            return deadline != o.deadline ? deadline > o.deadline : order > o.order;
        }
    };
    void Run();

    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::priority_queue<Event_t, std::vector<Event_t>, std::greater<Event_t>> m_Events;
    uint64_t m_Order = 0;
    bool m_Stop = false;
    std::thread m_Thread;
};

} // namespace Dlv
