#pragma once
// The register callbacks through which the stack reaches the timing
// hardware; the caller hands them over with the blocks' bases. Offsets are
// byte offsets in the FPGA register window (block base + register). Each
// returns 0 on success.

#include <cstdint>

typedef int (*ptp_reg_read_fn_t)(uint32_t offset, uint32_t* value);
typedef int (*ptp_reg_write_fn_t)(uint32_t offset, uint32_t value);
// values[i] = the register at offsets[i], for i below count.
typedef int (*ptp_reg_block_read_fn_t)(uint32_t count, uint32_t* offsets, uint32_t* values);
