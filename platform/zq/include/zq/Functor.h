#pragma once
// A callback bound to a function and, for member functions, an object.
// Two functors compare equal when they call the same function on the same
// object; copies of a functor made from any other callable compare equal
// to each other only. Subscribe/unsubscribe pairs rely on that equality.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace ZQ {

namespace detail {
// One counter shared by every functor type, so that two callables never get
// the same identity.
inline std::atomic<uint64_t>& CallableIds()
{
    static std::atomic<uint64_t> next{1};
    return next;
}
} // namespace detail

template <typename Sig>
class CFunctor;

template <typename R, typename... Args>
class CFunctor<R(Args...)> {
public:
    CFunctor() = default;

    // A member function of an object.
    template <typename T, typename U>
    CFunctor(T* object, R (U::*method)(Args...))
        : m_Call([object, method](Args... a) -> R { return (object->*method)(std::forward<Args>(a)...); })
    {
        SetIdentity(object, method);
    }
    template <typename T, typename U>
    CFunctor(const T* object, R (U::*method)(Args...) const)
        : m_Call([object, method](Args... a) -> R { return (object->*method)(std::forward<Args>(a)...); })
    {
        SetIdentity(object, method);
    }

    // A free function.
    CFunctor(R (*function)(Args...))
        : m_Call(function)
    {
        SetIdentity(static_cast<const void*>(nullptr), function);
    }

    // Any other callable (a lambda): equal only to its own copies.
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, CFunctor>::value &&
                                          !std::is_pointer<std::decay_t<F>>::value &&
                                          std::is_invocable_r<R, F&, Args...>::value>>
    CFunctor(F&& callable)
        : m_Call(std::forward<F>(callable))
    {
        const uint64_t id = detail::CallableIds().fetch_add(1);
        SetIdentity(reinterpret_cast<const void*>(static_cast<uintptr_t>(id)), id);
        m_Unique = true;
    }

    R operator()(Args... args) const { return m_Call(std::forward<Args>(args)...); }

    bool IsValid() const { return static_cast<bool>(m_Call); }
    explicit operator bool() const { return IsValid(); }

    bool operator==(const CFunctor& other) const
    {
        return m_Object == other.m_Object && m_Unique == other.m_Unique &&
               m_FunctionSize == other.m_FunctionSize &&
               std::memcmp(m_Function, other.m_Function, m_FunctionSize) == 0;
    }
    bool operator!=(const CFunctor& other) const { return !(*this == other); }

    // The bound object (null for free functions and other callables).
    const void* GetObject() const { return m_Unique ? nullptr : m_Object; }

private:
    template <typename O, typename F>
    void SetIdentity(O object, F function)
    {
        static_assert(sizeof(F) <= sizeof(m_Function), "function identity too large");
        m_Object = static_cast<const void*>(object);
        std::memset(m_Function, 0, sizeof(m_Function));
        std::memcpy(m_Function, &function, sizeof(F));
        m_FunctionSize = sizeof(F);
    }

    std::function<R(Args...)> m_Call;
    const void* m_Object = nullptr;
    unsigned char m_Function[2 * sizeof(void*) + sizeof(std::ptrdiff_t)] = {};
    size_t m_FunctionSize = 0;
    bool m_Unique = false;
};

} // namespace ZQ
