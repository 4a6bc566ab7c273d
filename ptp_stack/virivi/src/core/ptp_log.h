#pragma once
// The stack's own log and its debug hooks. Every line goes through ptp_log,
// filtered by one global level and handed to a pluggable sink (the log file
// of the system layer). The hooks do nothing until an application
// registers a function for them.

#include <cstdarg>
#include <cstdint>

enum {
    PTP_LOG_LEVEL_LOG = 1,      // life cycle, allocations, addresses
    PTP_LOG_LEVEL_ERR = 2,      // errors, with function, source file and line
    PTP_LOG_LEVEL_NOTICE = 3,   // unusual but handled events
    PTP_LOG_LEVEL_INFO = 4,
    PTP_LOG_LEVEL_DEBUG = 5,    // per-message detail
    PTP_LOG_LEVEL_FUNC = 6,     // function entry and exit
    PTP_LOG_LEVEL_DUMP = 7,     // dumps; written only when the level is 7
};

// The prefix is part of each format; these give the usual ones.
#define PTP_LOG_PREFIX "[VIRIVI](LOG)     "
#define PTP_NOTICE_PREFIX "[VIRIVI](NOTICE)  "
#define PTP_INFO_PREFIX "[VIRIVI](INFO)    "
#define PTP_DEBUG_PREFIX "[VIRIVI](DEBUG)   "

#define PTP_LOG(fmt, ...) ptp_log(PTP_LOG_LEVEL_LOG, PTP_LOG_PREFIX fmt, ##__VA_ARGS__)
#define PTP_ERR(fmt, ...)                                                                             \
    ptp_log(PTP_LOG_LEVEL_ERR, "[VIRIVI](ERR) func %s() @ %s:%u\n   ---> " fmt, __func__, __FILE__, \
            static_cast<unsigned>(__LINE__), ##__VA_ARGS__)
#define PTP_NOTICE(fmt, ...) ptp_log(PTP_LOG_LEVEL_NOTICE, PTP_NOTICE_PREFIX fmt, ##__VA_ARGS__)
#define PTP_INFO(fmt, ...) ptp_log(PTP_LOG_LEVEL_INFO, PTP_INFO_PREFIX fmt, ##__VA_ARGS__)
#define PTP_DEBUG(fmt, ...) ptp_log(PTP_LOG_LEVEL_DEBUG, PTP_DEBUG_PREFIX fmt, ##__VA_ARGS__)
#define PTP_FUNC_IN() \
    ptp_log(PTP_LOG_LEVEL_FUNC, "[VIRIVI](FUNC_IN) %s() @ %s:%u\n", __func__, __FILE__, static_cast<unsigned>(__LINE__))
#define PTP_FUNC_OUT() \
    ptp_log(PTP_LOG_LEVEL_FUNC, "[VIRIVI](FUNC_OUT) %s() @ %s:%u\n", __func__, __FILE__, static_cast<unsigned>(__LINE__))

struct ptp_int128_t;

typedef void (*ptp_log_fnc_t)(const char* format, va_list args);
typedef void (*ptp_gpio_fnc_t)(uint8_t value);
typedef void (*ptp_core_loop_start_fnc_t)(void);
typedef void (*ptp_print_analysis_fnc_t)(const char* format, va_list args);

// Passes the line to the sink when the global level is 7 and the line's is
// 7, or when the global level is not 7 and the line's is at most the global
// level. Without a sink nothing happens.
void ptp_log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ptp_set_log_level(int32_t level);
int32_t ptp_get_log_level(void);
void ptp_set_log_fnc(ptp_log_fnc_t fnc);
// A time value as "+S sec : +N nsec", or "-S sec : -N nsec" by its magnitude.
void ptp_log_counter(int32_t level, const ptp_int128_t* value);

void ptp_set_gpio_fnc(ptp_gpio_fnc_t gpio0, ptp_gpio_fnc_t gpio1);
void ptp_debug_set_gpio_0(uint32_t value);
void ptp_debug_set_gpio_1(uint32_t value);
void ptp_set_core_loop_start_fnc(ptp_core_loop_start_fnc_t fnc);
void ptp_debug_core_loop_start(void);
void ptp_set_print_analysis_fnc(ptp_print_analysis_fnc_t fnc);
void ptp_enable_print_analysis(uint8_t enable);
void ptp_print_analysis(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Checkpoints: a ring of 64 records, recorded and printed on the stack
// thread or under sem_app. At most 64 octets of data are kept.
void ptp_dbg_set_checkpoint(uint32_t id, const void* data, uint32_t length);
// Prints the ring, oldest first, to standard output.
void ptp_dbg_print_checkpoint(void);
