#pragma once
// A reference-counted pointer; copies share the object, which is freed with
// the last copy. The count is atomic, so copies may live on several threads.

#include <memory>

namespace ZQ {

template <typename T>
using CPtrRef = std::shared_ptr<T>;

} // namespace ZQ
