#pragma once
// What the simulated board keeps of what the host did to it (register
// accesses, sysfs writes, MDIO frames, recorded commands), for tests to read:
// the latest LIMIT entries, the oldest dropped first. The device models'
// journals keep nothing while journals are off: a running server turns them
// off, since nobody reads them there and they would grow with every access.
// The record of commands (sys/CommandRunner.h) stays on, bounded.
//
// Not thread-safe: the owner guards its journal with its own lock.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace Sys {

namespace Journals {
constexpr size_t LIMIT = 65536;
void SetOn(bool on);
bool IsOn();
} // namespace Journals

template <typename T>
class Journal {
public:
    // switchable: off while journals are off.
    explicit Journal(bool switchable = true) : m_Switchable(switchable) {}

    void Add(T entry)
    {
        if (m_Switchable && !Journals::IsOn())
            return;
        if (m_Entries.size() >= Journals::LIMIT)
            m_Entries.pop_front();
        m_Entries.push_back(std::move(entry));
    }
    std::vector<T> Entries() const { return std::vector<T>(m_Entries.begin(), m_Entries.end()); }
    size_t Size() const { return m_Entries.size(); }
    void Clear() { m_Entries.clear(); }
    typename std::deque<T>::const_iterator begin() const { return m_Entries.begin(); }
    typename std::deque<T>::const_iterator end() const { return m_Entries.end(); }

private:
    bool m_Switchable;
    std::deque<T> m_Entries;
};

} // namespace Sys
