#pragma once
// The fan's PWM duty: a 10-bit FPGA register (0x3FF full speed), set by work
// mode (six fixed levels), by percentage or by a speed value, and read back
// as a percentage. Nothing written exceeds the 10 bits: a percentage above
// 100 and a speed value beyond full speed give full speed.

#include <cstdint>
#include <map>

class IMemAdapter;
namespace log4cpp { class Category; }

class FanControlHal {
public:
    enum FanWorkMode_e : uint32_t {
        FAN_WORK_MODE_10 = 0,  // 10 %
        FAN_WORK_MODE_25 = 1,  // 25 %
        FAN_WORK_MODE_40 = 2,  // 40 %
        FAN_WORK_MODE_50 = 3,  // 50 %
        FAN_WORK_MODE_75 = 4,  // 75 %
        FAN_WORK_MODE_100 = 5, // full speed
    };

    static constexpr unsigned FAN_PWM_REG = 0x90140;
    static constexpr unsigned FAN_PWM_MAX = 0x3FF;

    // Register value of each work mode.
    static const std::map<FanWorkMode_e, unsigned> m_FanSpeed;

    explicit FanControlHal(IMemAdapter& mem);

    void SetFanSpeed(FanWorkMode_e mode);
    // The mode's register value; a mode outside the table gives mode 1's.
    static unsigned GetFanRegisterValue(FanWorkMode_e mode);
    // Full duty x percentage / 100, to the nearest (halves up); a percentage
    // above 100 counts as 100.
    void SetFanSpeedManual(unsigned percentage);
    // Register x 100 / full duty, to the nearest (halves up).
    unsigned GetFanSpeedPercentage();
    // The register value of a speed value, limited to full duty.
    void SetFanSpeed(unsigned speed);
    // (speed + 399.3) x 1024 / 8659, truncated: the register value of a speed
    // value (speed = register x 8659 / 1024 - 399.3).
    static unsigned GetFanRegisterValue(unsigned speed);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
};
