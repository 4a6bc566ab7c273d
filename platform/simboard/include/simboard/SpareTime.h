#pragma once
// A hardware core of the board costs the board's processor nothing; its model
// here costs this machine's. The model of such a core (the JPEG XS codecs,
// which code every frame of a stream) does its heavy work on spare time only
// (SCHED_IDLE): it never takes the processor from the server it serves or
// from anything else running, and on a busy machine it falls behind and
// skips frames instead.
//
// Only work that holds no lock another thread may wait for runs on spare
// time (a thread starved there would hold it for as long as the machine
// stays busy), and a model's stop raises the thread back (Raise) so that
// the frame in progress ends in normal time.

#include <atomic>
#include <pthread.h>

namespace SimBoard {

class SpareTime {
public:
    // The work of a section begins only when the model is not stopping:
    // Begin lowers the calling thread, then answers false when stopping was
    // set (before or meanwhile, the stop raising the thread after setting it).
    explicit SpareTime(const std::atomic<bool>& stopping);
    ~SpareTime(); // back to normal time
    SpareTime(const SpareTime&) = delete;
    SpareTime& operator=(const SpareTime&) = delete;

    bool Begin();

    // Puts a thread back on normal time (a model's stop, after setting its
    // stopping flag).
    static void Raise(pthread_t thread);

private:
    const std::atomic<bool>& m_Stopping;
};

} // namespace SimBoard
