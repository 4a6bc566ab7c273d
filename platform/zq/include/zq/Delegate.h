#pragma once
// An ordered list of functors called together ("notifications").
// - Subscribe/Unsubscribe return the number of subscribers afterwards.
// - Unsubscribe removes the first entry equal to the functor; an absent one
//   changes nothing.
// - Delivery is in subscription order; a subscriber added during a delivery
//   gets the next delivery on.
// - Unsubscribe waits for a delivery in progress on another thread, so that
//   after it returns the functor is never called again (a delivery on the
//   calling thread itself is not waited for).
// - A delegate of a non-void result returns the last subscriber's result, or
//   a value-initialised result when nobody subscribed.

#include "zq/Functor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ZQ {

template <typename Sig>
class CDelegate;

template <typename R, typename... Args>
class CDelegate<R(Args...)> {
public:
    using Functor = CFunctor<R(Args...)>;

    CDelegate() = default;
    CDelegate(const CDelegate&) = delete;
    CDelegate& operator=(const CDelegate&) = delete;

    long Subscribe(const Functor& f)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        auto next = m_Subscribers ? std::make_shared<List>(*m_Subscribers) : std::make_shared<List>();
        next->push_back(f);
        m_Subscribers = std::move(next);
        return static_cast<long>(m_Subscribers->size());
    }

    long Unsubscribe(const Functor& f)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        if (m_Subscribers) {
            for (auto it = m_Subscribers->begin(); it != m_Subscribers->end(); ++it) {
                if (*it == f) {
                    auto next = std::make_shared<List>(m_Subscribers->begin(), it);
                    next->insert(next->end(), it + 1, m_Subscribers->end());
                    m_Subscribers = std::move(next);
                    m_Removals.fetch_add(1);
                    break;
                }
            }
        }
        WaitForOtherDeliveries(g);
        return m_Subscribers ? static_cast<long>(m_Subscribers->size()) : 0;
    }

    void Clear()
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Subscribers.reset();
        m_Removals.fetch_add(1);
        WaitForOtherDeliveries(g);
    }

    long Count() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Subscribers ? static_cast<long>(m_Subscribers->size()) : 0;
    }

    R operator()(Args... args) const { return Invoke(args...); }

    R Invoke(Args... args) const
    {
        // The list as it stands now, shared: a change makes a new list.
        std::shared_ptr<const List> snapshot;
        uint64_t removals;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (!m_Subscribers)
                return R();
            snapshot = m_Subscribers;
            removals = m_Removals.load();
            m_Delivering.push_back(std::this_thread::get_id());
        }
        struct Done {
            const CDelegate& d;
            ~Done() { d.EndDelivery(); }
        } done{*this};
        // A subscriber that left meanwhile is looked for (it is not called);
        // while nobody left, each one of the snapshot still is there.
        const auto subscribed = [&](const Functor& f) { return m_Removals.load() == removals || StillSubscribed(f); };
        if constexpr (std::is_void<R>::value) {
            for (const auto& f : *snapshot)
                if (subscribed(f))
                    f(args...);
        } else {
            R result{};
            for (const auto& f : *snapshot)
                if (subscribed(f))
                    result = f(args...);
            return result;
        }
    }

private:
    using List = std::vector<Functor>;

    bool StillSubscribed(const Functor& f) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_Subscribers)
            for (const auto& s : *m_Subscribers)
                if (s == f)
                    return true;
        return false;
    }

    void EndDelivery() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto it = m_Delivering.begin(); it != m_Delivering.end(); ++it) {
            if (*it == std::this_thread::get_id()) {
                m_Delivering.erase(it);
                break;
            }
        }
        m_Idle.notify_all();
    }

    void WaitForOtherDeliveries(std::unique_lock<std::mutex>& g)
    {
        const auto self = std::this_thread::get_id();
        m_Idle.wait(g, [&] {
            for (const auto& id : m_Delivering)
                if (id != self)
                    return false;
            return true;
        });
    }

    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Idle;
    std::shared_ptr<const List> m_Subscribers; // null: nobody subscribed
    std::atomic<uint64_t> m_Removals{0};       // subscribers that left, ever
    mutable std::vector<std::thread::id> m_Delivering;
};

} // namespace ZQ
