/*
 * Widens the calling thread's CPU mask for the object's lifetime; construct and destroy it on the
 * same thread, since both act on pthread_self().
 */
#include "UnitCpus.h"

#include <pthread.h>

namespace Vcu {

UnitCpus::UnitCpus()
{
    CPU_ZERO(&m_Saved);
    if (pthread_getaffinity_np(pthread_self(), sizeof(m_Saved), &m_Saved) != 0)
        return;
    cpu_set_t all;
    CPU_ZERO(&all);
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &all);
    m_Widened = pthread_setaffinity_np(pthread_self(), sizeof(all), &all) == 0;
}

UnitCpus::~UnitCpus()
{
    // If reading or widening the mask failed, there is nothing to restore.
    if (m_Widened)
        pthread_setaffinity_np(pthread_self(), sizeof(m_Saved), &m_Saved);
}

} // namespace Vcu
