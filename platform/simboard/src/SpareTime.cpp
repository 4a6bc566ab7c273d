#include "simboard/SpareTime.h"

#include <log4cpp/Category.hh>

#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace SimBoard {

void RunOnSpareTime(const char* name)
{
    pthread_setname_np(pthread_self(), name);
    const sched_param none{};
    const int error = pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    if (error != 0)
        log4cpp::Category::getInstance("qrl.simboard").warn("%s: cannot run on spare time: %s", name,
                                                            std::strerror(error));
}

} // namespace SimBoard
