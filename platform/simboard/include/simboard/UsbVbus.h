#pragma once
// The VBUS switch of the simulated board's USB host port: a load switch
// whose enable is MIO 16 (Linux GPIO 350 of sysfs GPIO). A level the line
// keeps for HOLD_UP reaches the port (SimBoard::UsbHost::SetPortPower):
// the devices lose their power once the line has been low that long, and
// enumerate again once it has been high that long. A shorter low (sysfs
// drives a line low when its direction is set to "out", just before its
// value is written) is bridged by the port's capacitance.

#include <chrono>
#include <memory>
#include <thread>

namespace SimBoard {

class SysfsGpio;

class UsbVbus {
public:
    static constexpr unsigned GPIO = 350;
    static constexpr std::chrono::milliseconds HOLD_UP{100};

    // Follows the line as the helper drives it (the port is powered until
    // the line says otherwise).
    explicit UsbVbus(SysfsGpio& gpio);
    ~UsbVbus();
    UsbVbus(const UsbVbus&) = delete;
    UsbVbus& operator=(const UsbVbus&) = delete;

    struct State;

private:
    void Run();

    std::shared_ptr<State> m_State;
    std::thread m_Thread;
};

} // namespace SimBoard
