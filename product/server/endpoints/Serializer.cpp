/*
 * Clearing the flag before blocking lets the producer notice the stop and signal back.
 */
#include "endpoints/Serializer.h"

void Serializer::Wait()
{
    m_Continue = false;
    m_Semaphore.Wait();
}

void Serializer::Notify()
{
    m_Semaphore.Signal();
}

void Serializer::Reset()
{
    while (m_Semaphore.TryWait()) {
    }
    m_Continue = true;
}
