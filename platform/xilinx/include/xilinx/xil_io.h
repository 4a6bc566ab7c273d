#pragma once
/* The register hooks through which the Xilinx drivers reach the FPGA:
 * 32-bit reads and writes by physical address, or by byte offset into the
 * FPGA register window. The drivers only declare them; the program defines
 * them over its register window (an address outside the window reads 0 and is
 * not written). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t Xil_In32(uintptr_t address);
void Xil_Out32(uintptr_t address, uint32_t value);
uint32_t Xil_In32WithOffset(uint32_t offset);
void Xil_Out32WithOffset(uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif
