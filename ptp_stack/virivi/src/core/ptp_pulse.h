#pragma once
// Alignment pulse lock.

// Handler of cycle timer 5.
void ptp_pulse_cycle_retry_align_pulse(void);
