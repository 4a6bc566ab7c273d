#pragma once
// Atomic counters and flags.

#include <atomic>

namespace ZQ {

template <typename T>
using Atomic = std::atomic<T>;

} // namespace ZQ
