/*
 * Passes the level of a GPIO line on to the USB host port's power, but only after the line has
 * held its new level for HOLD_UP. The GPIO callback just records level and time in the shared
 * state; a thread of its own waits and switches the port.
 */
#include "simboard/UsbVbus.h"

#include "simboard/SysfsGpio.h"
#include "simboard/UsbHost.h"

#include <condition_variable>
#include <mutex>

namespace SimBoard {

using Clock = std::chrono::steady_clock;

// The line as the helper drives it; the helper's callback only notes it.
struct UsbVbus::State {
    std::mutex lock;
    std::condition_variable changed;
    bool high = true;
    Clock::time_point since = Clock::now();
    bool stop = false;
};

UsbVbus::UsbVbus(SysfsGpio& gpio) : m_State(std::make_shared<State>())
{
    // The callback holds the state and not this object, so a call that comes after destruction
    // still finds valid memory.
    gpio.Watch(GPIO, [state = m_State](bool high) {
        std::lock_guard<std::mutex> g(state->lock);
        // A repeated level must not restart the hold time.
        if (high != state->high) {
            state->high = high;
            state->since = Clock::now();
            state->changed.notify_all();
        }
    });
    m_Thread = std::thread([this] { Run(); });
}

UsbVbus::~UsbVbus()
{
    {
        std::lock_guard<std::mutex> g(m_State->lock);
        m_State->stop = true;
    }
    m_State->changed.notify_all();
    m_Thread.join();
}

void UsbVbus::Run()
{
    bool powered = true; // as last applied to the port
    std::unique_lock<std::mutex> g(m_State->lock);
    while (!m_State->stop) {
        // A line that returns to the old level before the time is up lands here, and the port
        // never notices.
        if (m_State->high == powered) {
            m_State->changed.wait(g);
            continue;
        }
        const Clock::time_point due = m_State->since + HOLD_UP;
        if (Clock::now() < due) {
            m_State->changed.wait_until(g, due);
            continue;
        }
        powered = m_State->high;
        // Unlocked so that the callback is not held up by the switching; a change made meanwhile
        // is seen on the next round.
        g.unlock();
        UsbHost::Instance().SetPortPower(powered);
        g.lock();
    }
}

} // namespace SimBoard
