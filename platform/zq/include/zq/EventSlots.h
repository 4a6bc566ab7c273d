#pragma once
// The tasks of one owner on a schedule, each kind in a slot of its own: a
// task armed in a slot replaces (cancels) the one there, Cancel empties
// slots, and Close ends every task of the owner for good. Tasks that are
// posted without a slot (one-shots nobody replaces) are kept for Close too.
//
// - Arm, ArmNoWait and Post may be called from any thread, from inside a task of the
//   owner too; Arm on the schedule's thread replaces its own slot's task,
//   which is the caller or not running.
// - Cancel is for other threads than the schedule's: it waits for a running
//   task of the slots, cancels what that task armed in them meanwhile, and
//   returns with the slots empty. Two Cancels do not interleave.
// - Close (the owner's destructor) cancels every task, waiting for a running
//   one; a task armed or posted afterwards is cancelled at once.

#include "zq/EventSet.h"
#include "zq/Schedule.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace ZQ {

class CEventSlots {
public:
    CEventSlots(CSchedule& schedule, size_t slots) : m_Schedule(schedule), m_Slots(slots) {}
    CEventSlots(const CEventSlots&) = delete;
    CEventSlots& operator=(const CEventSlots&) = delete;

    void Arm(size_t slot, const CSchedule::Task& task, uint32_t delayMs)
    {
        CSchedule::CEvent replaced;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            replaced = m_Slots[slot];
            m_Slots[slot] = m_Schedule.AddEvent(task, delayMs, false);
            m_All.Add(m_Slots[slot]);
        }
        replaced.Cancel();
    }

    // As Arm, without waiting for a run of the replaced task under way: for
    // a caller that such a run may itself be waiting for (a receive thread
    // that the task joins). The replaced task does not start again.
    void ArmNoWait(size_t slot, const CSchedule::Task& task, uint32_t delayMs)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Slots[slot].CancelNoWait();
        m_Slots[slot] = m_Schedule.AddEvent(task, delayMs, false);
        m_All.Add(m_Slots[slot]);
    }

    // The handle of a task posted without a slot (its owner may cancel it).
    CSchedule::CEvent Post(const CSchedule::Task& task, uint32_t delayMs)
    {
        CSchedule::CEvent event = m_Schedule.AddEvent(task, delayMs, false);
        m_All.Add(event);
        return event;
    }

    void Cancel(std::initializer_list<size_t> slots)
    {
        std::lock_guard<std::mutex> cancelling(m_CancelLock);
        for (;;) {
            std::vector<CSchedule::CEvent> taken;
            {
                std::lock_guard<std::mutex> g(m_Lock);
                for (size_t s : slots)
                    if (!m_Slots[s].IsEmpty()) {
                        taken.push_back(m_Slots[s]);
                        m_Slots[s] = CSchedule::CEvent();
                    }
            }
            if (taken.empty())
                return;
            for (auto& e : taken)
                e.Cancel();
        }
    }

    // Whether the slot holds a task that is still to run.
    bool IsPending(size_t slot)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Slots[slot].IsPending();
    }

    void Close() { m_All.Close(); }

private:
    CSchedule& m_Schedule;
    std::mutex m_CancelLock;
    std::mutex m_Lock; // the slots
    std::vector<CSchedule::CEvent> m_Slots;
    CEventSet m_All;
};

} // namespace ZQ
