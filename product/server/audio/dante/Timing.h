#pragma once
// The Dante service's timing object: in mode 1 the named semaphore it posts
// once per period; in any other mode none, and a wait is a 1 ms sleep.
// Results are 0 or a Linux error number.

#include "audio/dante/Header.h"

#include <memory>
#include <string>

namespace Dante {

class Timing {
public:
    Timing();
    ~Timing();
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;

    // subheader may be null (no timing object); globalNamespace is not used.
    int open(const timing_object_subheader* subheader, bool globalNamespace);
    void close();
    // Mode 1: waits for a post up to 1 s (ETIMEDOUT without one); else
    // sleeps 1 ms and gives 0.
    int wait();

    static std::string getErrorMessage(int code);

    class Impl;

private:
    std::unique_ptr<Impl> m_Impl;
};

} // namespace Dante
