/*
 * Lets tests make chosen operations fail a set number of times: TestFailNext arms a count and
 * code, and TakeTestFailure uses up one per call. One mutex guards the shared table.
 */
#include "vcu/TestHooks.h"

#include <map>
#include <mutex>
#include <utility>

namespace Vcu {

namespace {

struct Pending {
    std::mutex mutex;
    std::map<TestFailure, std::pair<unsigned, AL_ERR>> failures;
};

Pending& State()
{
    static Pending pending;
    return pending;
}

} // namespace

void TestFailNext(TestFailure what, unsigned count, AL_ERR code)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    // Arming the same failure again replaces its count and code instead of adding to them.
    State().failures[what] = {count, code};
}

void ClearFailures()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().failures.clear();
}

bool TakeTestFailure(TestFailure what, AL_ERR* code)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    auto it = State().failures.find(what);
    if (it == State().failures.end() || it->second.first == 0)
        return false;
    --it->second.first;
    if (code)
        *code = it->second.second;
    return true;
}

} // namespace Vcu
