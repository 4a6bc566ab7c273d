#pragma once
// Return codes of the PTP stack: 0 for success, a negative code otherwise.

enum {
    PTP_RET_OK = 0,
    PTP_RET_NOT_OPEN = -1,       // the library is not open
    PTP_RET_BAD_ARG = -5,        // argument out of range, message too short
    PTP_RET_BAD_STATE = -6,      // wrong API state
    PTP_RET_NO_SPACE = -7,       // queue full, allocation failed
    PTP_RET_SYSTEM = -8,         // a system call failed
    PTP_RET_DEVICE = -9,         // time-stamp device failure
    PTP_RET_BAD_MESSAGE = -10,   // no readable identity, sequenceId or time stamp
    PTP_RET_TOO_LONG = -11,      // message too long, queue mutex failure
    PTP_RET_NOT_SUPPORTED = -14,
    PTP_RET_LOG_FILE = -99,      // the log file cannot be opened
};
