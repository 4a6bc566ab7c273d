#pragma once
/* Basic types and status codes of the Xilinx embeddedsw drivers. */

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef uintptr_t UINTPTR;

#define XST_SUCCESS 0
#define XST_FAILURE 1

/* IsReady of an initialised driver instance. */
#define XIL_COMPONENT_IS_READY 0x11111111U
