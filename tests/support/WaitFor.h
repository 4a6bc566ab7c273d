#pragma once
// Waiting for a condition that other threads or processes bring about: polls
// every 5 ms up to a generous limit (a hang guard, not a timing check).

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// True once done() holds; false when it still does not after limitMs.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace TestSupport
