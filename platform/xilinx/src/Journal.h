#pragma once
// Inside the driver layer: records a call (DriverJournal.h) and reaches the
// current subsystem table.

#include "xilinx/DriverJournal.h"

namespace Xilinx::Detail {

void Record(const char* function, int result, const XVidC_VideoStream* stream = nullptr);
XVprocSs_Config* FindVprocSsConfig(u32 deviceId);

} // namespace Xilinx::Detail
