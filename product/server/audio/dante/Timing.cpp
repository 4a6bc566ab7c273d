/*
 * Paces a loop by a named semaphore or, without one, by short sleeps. open reads the mode once and
 * keeps it in Impl, so a later change of the mode in shared memory counts only after another open.
 * wait then picks its way by that stored mode.
 */
#include "audio/dante/Timing.h"

#include "audio/dante/Clock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>

namespace Dante {

class Timing::Impl {
public:
    ~Impl() { close(); }

    void close()
    {
        if (m_Semaphore)
            sem_close(m_Semaphore);
        m_Semaphore = nullptr;
    }

    uint32_t m_Mode = 0;
    sem_t* m_Semaphore = nullptr;
};

Timing::Timing() : m_Impl(std::make_unique<Impl>()) {}
Timing::~Timing() = default;

int Timing::open(const timing_object_subheader* subheader, bool)
{
    close();
    m_Impl->m_Mode = subheader ? load(subheader->mode) : 0;
    if (m_Impl->m_Mode != TIMING_SEMAPHORE)
        return 0;
    // No O_CREAT: the semaphore must exist already, otherwise the error is returned and none is
    // held.
    sem_t* semaphore = sem_open(subheader->name, 0);
    if (semaphore == SEM_FAILED)
        return errno;
    m_Impl->m_Semaphore = semaphore;
    return 0;
}

void Timing::close()
{
    m_Impl->close();
}

int Timing::wait()
{
    if (m_Impl->m_Mode != TIMING_SEMAPHORE || !m_Impl->m_Semaphore) {
        sleepMs(1);
        return 0;
    }
    // The deadline is an absolute time, so going round again after a signal (EINTR) does not
    // lengthen the wait.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    while (sem_timedwait(m_Impl->m_Semaphore, &deadline) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

std::string Timing::getErrorMessage(int code)
{
    return code == 0 ? std::string() : std::string(std::strerror(code));
}

} // namespace Dante
