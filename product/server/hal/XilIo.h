#pragma once
/* Register hooks of the FPGA drivers written in C (the Xilinx embeddedsw
 * drivers and the JPEG XS core driver): 32-bit reads and writes by physical
 * address inside the FPGA window, or by offset into it. They reach
 * FpgaMemAdapter::Instance(), or the window a block class hands to the
 * drivers it calls (XilHookWindow). An address outside the window reads 0
 * and is not written. */

#include "xilinx/xil_io.h" /* the declarations; defined in XilIo.cpp */

#ifdef __cplusplus
class IMemAdapter;

// While it lives, the hooks called on this thread use the given window
// instead of FpgaMemAdapter::Instance(), which is the window the driver
// calls of a block class reach (the same window on the board). Nests.
class XilHookWindow {
public:
    explicit XilHookWindow(IMemAdapter& window);
    ~XilHookWindow();
    XilHookWindow(const XilHookWindow&) = delete;
    XilHookWindow& operator=(const XilHookWindow&) = delete;

private:
    IMemAdapter* m_Previous;
};
#endif
