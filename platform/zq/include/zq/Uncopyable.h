#pragma once

namespace ZQ {

// Base of classes that must not be copied.
class CUncopyable {
protected:
    CUncopyable() = default;
    ~CUncopyable() = default;

public:
    CUncopyable(const CUncopyable&) = delete;
    CUncopyable& operator=(const CUncopyable&) = delete;
};

} // namespace ZQ
