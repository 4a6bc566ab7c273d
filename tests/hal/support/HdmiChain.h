#pragma once
// The simulated board's HDMI chain for tests that build components over it:
// the bridge chips' models on their I2C buses with their reset lines on
// sysfs GPIO, the three chip classes and the MIPI block on the process's
// simulated FPGA window. Making it pulses each chip's reset (slow): tests
// keep one for several cases where they can.

#include "hal/FpgaMemAdapter.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "hal/MipiControlHal.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"

#include "RegisterModel.h"

namespace TestSupport {

struct HdmiChain {
    SimBoard::SysfsGpio sysfs;
    SimBoard::BoardDevices devices;
    // The models follow their reset lines before the chip classes pulse them.
    const bool resetLinesConnected = (devices.ConnectResetLines(sysfs), true);
    I2cCommunicator bus0{"/dev/i2c-0"};
    I2cCommunicator bus1{"/dev/i2c-1"};
    GpioController gpio;
    Lt8668sxControlHal receiver{bus1, gpio};
    Lt9611uxcControlHal lt9611uxc{bus0, gpio};
    Lt86121exControlHal lt86121ex{bus0, gpio};
    MipiControlHal mipi{SimFpgaWindow(), gpio, receiver};
};

} // namespace TestSupport
