#pragma once
// The stack task: prepares the log file, the system layer, the packet
// rings and the time-stamp device, and opens and starts the protocol
// library. Results are 0 or a negative stack code.

#include <cstdint>

// Addresses in wire order (IPv4: network order). -99 when the log file
// cannot be opened; a failing layer's code (the layers before it closed).
int ptp_task_kezo_open(const uint8_t mac0[6], const uint8_t mac1[6], const uint8_t ip0[4], const uint8_t ip1[4]);
// Opens and starts the library; a failed start leaves it open.
int ptp_task_kezo_start(void);
// Stops and closes the library.
int ptp_task_kezo_stop(void);
// Closes the device, network and system layers. 0.
int ptp_task_kezo_close(void);
