#pragma once
// What the video processing subsystem driver was asked, for tests and
// diagnostics, and the hardware design's table of subsystems.

#include "xilinx/xvprocss.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Xilinx {

// The calls of the XVprocSs_ functions, oldest first: the last
// VPROCSS_JOURNAL_SIZE of them.
constexpr size_t VPROCSS_JOURNAL_SIZE = 256;

struct VprocSsCall {
    std::string function;     // "XVprocSs_SetVidStreamIn"
    XVidC_VideoStream stream; // the stream passed to XVprocSs_SetVidStreamIn/Out, else all zero
    int result;               // the call's result; XST_SUCCESS for calls without one
};

std::vector<VprocSsCall> VprocSsCalls();
void ClearVprocSsCalls();

// The subsystems XVprocSs_LookupConfig finds: the design's own table (device
// 0 at 0x800A0000, scaler only, 4 pixels per clock, 10 bits per component,
// up to 4096 x 2160) unless replaced. An empty table is a design without the
// subsystem. A configuration found by XVprocSs_LookupConfig stays valid until
// the table is replaced.
std::vector<XVprocSs_Config> DefaultVprocSsConfigTable();
void SetVprocSsConfigTable(const std::vector<XVprocSs_Config>& table);

} // namespace Xilinx
