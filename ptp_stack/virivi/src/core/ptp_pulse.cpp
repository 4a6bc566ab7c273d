#include "virivi/src/core/ptp_pulse.h"

void ptp_pulse_cycle_retry_align_pulse(void) {}
