/*
 * Models interrupt files in the manner of Linux UIO, on one process-wide State with one mutex and
 * one condition variable. Raise fires a path's Source at once when it is enabled and otherwise
 * leaves it pending until a nonzero Write. Firing masks the source again, so a user's loop is
 * Write, Poll, Read, in that order. Files opened on the same path share its Source, but each
 * remembers the count it has seen.
 */
#include "simboard/UioDev.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <sys/eventfd.h>
#include <unistd.h>

namespace SimBoard {
namespace UioDev {

namespace {

struct Source {
    uint32_t count = 0;
    bool enabled = false;
    // A flag, not a counter: several raises while masked end in one interrupt.
    bool pending = false;
    // Write calls this with the State lock held, so it must not call back into the functions here
    // that take that lock.
    std::function<void()> armed;
};

struct OpenFile {
    std::shared_ptr<Source> source;
    uint32_t seen = 0;
};

struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Source>> sources;
    std::map<int, OpenFile> files;

    // Creates the source on first use, so Raise or OnArmed may come before the first Open. The
    // caller holds the lock.
    std::shared_ptr<Source>& SourceOf(const std::string& path)
    {
        auto& source = sources[path];
        if (!source)
            source = std::make_shared<Source>();
        return source;
    }
};

State& TheState()
{
    static State s;
    return s;
}

long Fail(int err)
{
    errno = err;
    return -1;
}

// An interrupt fires: counted, and masked until the next enable.
void FireLocked(Source& source)
{
    ++source.count;
    source.enabled = false;
    source.pending = false;
    TheState().changed.notify_all();
}

} // namespace

int Open(const std::string& path)
{
    // The eventfd supplies a real, unique descriptor number; nothing here signals it, so readiness
    // has to be asked through Poll below.
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    std::shared_ptr<Source> source = s.SourceOf(path);
    // Starting from the current count keeps interrupts from before the open from showing as new.
    s.files[fd] = OpenFile{source, source->count};
    return fd;
}

int Close(int fd)
{
    {
        // The entry goes before the descriptor is closed: once closed, the number could be given
        // to another Open, whose entry would then be erased. The notify lets a blocked Poll end
        // with EBADF.
        State& s = TheState();
        std::lock_guard<std::mutex> g(s.lock);
        if (s.files.erase(fd) == 0)
            return static_cast<int>(Fail(EBADF));
        s.changed.notify_all();
    }
    return ::close(fd);
}

bool Owns(int fd)
{
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.files.count(fd) != 0;
}

long Write(int fd, const void* buffer, size_t size)
{
    if (size != sizeof(uint32_t) || !buffer)
        return Fail(EINVAL);
    uint32_t value = 0;
    std::memcpy(&value, buffer, sizeof value);
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.files.find(fd);
    if (it == s.files.end())
        return Fail(EBADF);
    Source& source = *it->second.source;
    source.enabled = value != 0;
    // The callback runs before the pending test.
    if (source.enabled && source.armed)
        source.armed();
    // Enabling with an interrupt pending fires it here and masks the source again before the lock
    // is released.
    if (source.enabled && source.pending)
        FireLocked(source);
    s.changed.notify_all();
    return static_cast<long>(size);
}

int Poll(int fd, int timeoutMs)
{
    State& s = TheState();
    std::unique_lock<std::mutex> g(s.lock);
    // Looks the file up on each wakeup, since another thread may close it during the wait.
    auto ready = [&] {
        auto it = s.files.find(fd);
        return it == s.files.end() || it->second.seen != it->second.source->count;
    };
    if (timeoutMs < 0)
        s.changed.wait(g, ready);
    else
        s.changed.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
    auto it = s.files.find(fd);
    if (it == s.files.end())
        return static_cast<int>(Fail(EBADF));
    return it->second.seen != it->second.source->count ? 1 : 0;
}

// Does not block. It returns the running total, not the number of new interrupts: after three
// fires one Read gives the total and uses up all three.
long Read(int fd, void* buffer, size_t size)
{
    if (size < sizeof(uint32_t) || !buffer)
        return Fail(EINVAL);
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.files.find(fd);
    if (it == s.files.end())
        return Fail(EBADF);
    OpenFile& file = it->second;
    if (file.seen == file.source->count)
        return Fail(EAGAIN);
    file.seen = file.source->count;
    std::memcpy(buffer, &file.seen, sizeof file.seen);
    return sizeof(uint32_t);
}

void Raise(const std::string& path)
{
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    Source& source = *s.SourceOf(path);
    if (source.enabled)
        FireLocked(source);
    else
        source.pending = true;
}

// Returns at once if the source is already enabled. An enable that fires a pending interrupt is
// masked again before a waiter can see it.
bool WaitArmed(const std::string& path, unsigned timeoutMs)
{
    State& s = TheState();
    std::unique_lock<std::mutex> g(s.lock);
    std::shared_ptr<Source> source = s.SourceOf(path);
    return s.changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return source->enabled; });
}

uint32_t Count(const std::string& path)
{
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.SourceOf(path)->count;
}

void OnArmed(const std::string& path, std::function<void()> armed)
{
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    s.SourceOf(path)->armed = std::move(armed);
}

} // namespace UioDev
} // namespace SimBoard
