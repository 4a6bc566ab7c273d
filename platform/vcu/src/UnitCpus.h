#pragma once
// The codec unit codes on its own hardware, not on the processor's cores: the
// CPU mask an application thread has (the media threads of the board keep to
// two cores) is none of the unit's. Its stand-in here codes in software, so
// the threads it starts (a channel's thread and the threads libavcodec and
// the libraries under it start) are started inside UnitCpus, which lets the
// calling thread run on every CPU of the machine while it lives (the threads
// it starts inherit that) and gives the thread its mask back afterwards.

#include <sched.h>

namespace Vcu {

class UnitCpus {
public:
    UnitCpus();
    ~UnitCpus();
    UnitCpus(const UnitCpus&) = delete;
    UnitCpus& operator=(const UnitCpus&) = delete;

private:
    cpu_set_t m_Saved;
    bool m_Widened = false;
};

} // namespace Vcu
