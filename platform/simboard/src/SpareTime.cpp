/*
 * Runs the calling thread at SCHED_IDLE from Begin until Raise or the destructor returns it to
 * SCHED_OTHER; the destructor acts on its own caller, so destroy the object on the thread that
 * began.
 */
#include "simboard/SpareTime.h"

#include <sched.h>

namespace SimBoard {

namespace {

void SetPolicy(pthread_t thread, int policy)
{
    const sched_param none{};
    pthread_setschedparam(thread, policy, &none);
}

} // namespace

SpareTime::SpareTime(const std::atomic<bool>& stopping) : m_Stopping(stopping) {}

SpareTime::~SpareTime()
{
    SetPolicy(pthread_self(), SCHED_OTHER);
}

bool SpareTime::Begin()
{
    SetPolicy(pthread_self(), SCHED_IDLE);
    return !m_Stopping.load();
}

void SpareTime::Raise(pthread_t thread)
{
    SetPolicy(thread, SCHED_OTHER);
}

} // namespace SimBoard
