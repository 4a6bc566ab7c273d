#pragma once
// The register objects behind the stack, one set per process: four MAC
// time-stamp units and the epoch counter with its media timers. Only the
// first MAC unit is ever given a register base and used.

#include "src/arch/durvane_api.h"
#include "src/arch/ptp_api.h"

// MAC units the device layer uses.
#define DURVANE_NUM 1u

struct velmora_ll_api {
    durvane_api_class durvane[4];
    ptp_api_class ptp;
};

extern velmora_ll_api ll_api;
