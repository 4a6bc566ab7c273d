#pragma once
// Operating-system services of the stack on Linux: the stack thread, the
// event word, the locks sem_app and sem_timer, the periodic timer of the
// cycle timers, heap allocation, and the log file the stack's log is
// written to. One system context per process, between ptp_sys_linux_open
// and ptp_sys_linux_close.
//
// Lock order: sem_app before sem_timer before the event mutex; the event
// mutex is never held while another lock is taken.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define PTP_SYS_LOG_FILE "/var/log/ptp.log"
// The file's size cap: a line that takes it past the cap is the last one;
// the file then becomes PTP_SYS_LOG_FILE ".1" (replacing the one before)
// and a new file begins. The log never takes more than twice the cap.
#define PTP_SYS_LOG_MAX_SIZE (4u << 20)

typedef void (*ptp_sys_task_fnc_t)(void);
typedef void (*ptp_sys_timer_fnc_t)(uint8_t period_ms);

// 0, or -8 when a lock cannot be made (what was made is destroyed again).
int ptp_sys_linux_open(void);
int ptp_sys_linux_close(void);

// Starts the stack thread (detached) with the body; 0 or -8.
int ptp_sys_task_create(ptp_sys_task_fnc_t body);

// Calls the callback with the period every period_ms on a notification
// thread of its own, with sem_timer held. 0 or -8.
int ptp_sys_start(uint8_t period_ms, ptp_sys_timer_fnc_t callback);
// After it returns no callback runs, not even one whose tick was under way.
int ptp_sys_stop(void);

void ptp_sys_get_sem_app(void);
// Takes sem_app unless it stays held for timeout_ms: 1 when taken, else 0.
int ptp_sys_get_sem_app_timeout(uint32_t timeout_ms);
void ptp_sys_put_sem_app(void);
void ptp_sys_get_sem_timer(void);
void ptp_sys_put_sem_timer(void);

// The event word: bits stay set until a waiter clears what it consumed.
void ptp_sys_set_event(uint32_t bits);
void ptp_sys_clear_event(uint32_t bits);
// Waits until a bit of the mask is set and hands back the word ANDed with it.
void ptp_sys_wait_event(uint32_t mask, uint32_t* bits);
// The same for at most timeout_ms: 1 when a bit came, 0 (bits 0) when not.
int ptp_sys_wait_event_timeout(uint32_t mask, uint32_t* bits, uint32_t timeout_ms);

void* ptp_sys_malloc(size_t size);
void ptp_sys_free(void* address);

// The log file, PTP_SYS_LOG_FILE below the system root: opened for writing
// (truncated), replacing the file opened before; 0 or -99. It rotates at
// PTP_SYS_LOG_MAX_SIZE.
int ptp_sys_log_open(void);
void ptp_sys_log_close(void);
// The stack's log sink (ptp_set_log_fnc): one complete line per call.
void ptp_sys_log_write(const char* format, va_list args);
// The same for lines written outside the log filter.
void ptp_sys_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
