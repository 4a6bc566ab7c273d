// The stack's system layer on Linux (POSIX threads and timers).

#include "src/arch/ptp_sys_linux.h"

#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_ret.h"

#include "zq/File.h"
#include "zq/Fs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <time.h>

struct ptp_sys_context_t {
    pthread_t task;
    ptp_sys_task_fnc_t task_fnc;
    pthread_mutex_t sem_app;
    pthread_mutex_t sem_timer;
    pthread_mutex_t event_mutex;
    pthread_cond_t event_cond;
    uint32_t event;
    ptp_sys_timer_fnc_t timer_fnc;  // guarded by sem_timer
    uint8_t timer_period;           // guarded by sem_timer
    uint8_t timer_active;           // guarded by sem_timer
    uint8_t timer_created;
    timer_t timer;
};

static ptp_sys_context_t s_sys;

// Each armed timer has its own generation; a tick of an earlier one does
// nothing. Ticks count themselves in and out so that a stop can wait for
// the notification threads that were already under way.
static std::atomic<uint32_t> s_timer_generation{0};
static std::atomic<uint32_t> s_ticks_in_flight{0};

int ptp_sys_linux_open(void)
{
    memset(&s_sys, 0, sizeof(s_sys));
    if (pthread_mutex_init(&s_sys.sem_timer, nullptr) != 0) {
        PTP_ERR("pthread_mutex_init() error: sem_timer\n");
        return PTP_RET_SYSTEM;
    }
    if (pthread_mutex_init(&s_sys.event_mutex, nullptr) != 0) {
        PTP_ERR("pthread_mutex_init() error: event_mutex\n");
        pthread_mutex_destroy(&s_sys.sem_timer);
        return PTP_RET_SYSTEM;
    }
    // Bounded waits count on the monotonic clock.
    pthread_condattr_t cond_attr;
    pthread_condattr_init(&cond_attr);
    pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    const int cond_ret = pthread_cond_init(&s_sys.event_cond, &cond_attr);
    pthread_condattr_destroy(&cond_attr);
    if (cond_ret != 0) {
        PTP_ERR("pthread_cond_init() error\n");
        pthread_mutex_destroy(&s_sys.event_mutex);
        pthread_mutex_destroy(&s_sys.sem_timer);
        return PTP_RET_SYSTEM;
    }
    if (pthread_mutex_init(&s_sys.sem_app, nullptr) != 0) {
        PTP_ERR("pthread_mutex_init() error: sem_app\n");
        pthread_cond_destroy(&s_sys.event_cond);
        pthread_mutex_destroy(&s_sys.event_mutex);
        pthread_mutex_destroy(&s_sys.sem_timer);
        return PTP_RET_SYSTEM;
    }
    return PTP_RET_OK;
}

int ptp_sys_linux_close(void)
{
    int ret = PTP_RET_OK;
    if (pthread_mutex_destroy(&s_sys.sem_app) != 0) {
        PTP_ERR("pthread_mutex_destroy() error: sem_app\n");
        ret = PTP_RET_SYSTEM;
    }
    if (pthread_cond_destroy(&s_sys.event_cond) != 0) {
        PTP_ERR("pthread_cond_destroy() error\n");
        ret = PTP_RET_SYSTEM;
    }
    if (pthread_mutex_destroy(&s_sys.event_mutex) != 0) {
        PTP_ERR("pthread_mutex_destroy() error: event_mutex\n");
        ret = PTP_RET_SYSTEM;
    }
    if (pthread_mutex_destroy(&s_sys.sem_timer) != 0) {
        PTP_ERR("pthread_mutex_destroy() error: sem_timer\n");
        ret = PTP_RET_SYSTEM;
    }
    memset(&s_sys, 0, sizeof(s_sys));
    return ret;
}

static void* task_entry(void* arg)
{
    const ptp_sys_task_fnc_t body = reinterpret_cast<ptp_sys_task_fnc_t>(arg);
    body();
    return nullptr;
}

int ptp_sys_task_create(ptp_sys_task_fnc_t body)
{
    // Created detached: every stack thread that starts runs its body, and
    // nothing joins it.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        PTP_ERR("pthread_attr_init() error: ptp_sys_task_create\n");
        return PTP_RET_SYSTEM;
    }
    int ret = PTP_RET_OK;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        PTP_ERR("pthread_attr_setdetachstate() error: ptp_sys_task_create\n");
        ret = PTP_RET_SYSTEM;
    } else {
        s_sys.task_fnc = body;
        if (pthread_create(&s_sys.task, &attr, task_entry, reinterpret_cast<void*>(body)) != 0) {
            PTP_ERR("pthread_create() error: ptp_sys_task_create\n");
            ret = PTP_RET_SYSTEM;
        }
    }
    pthread_attr_destroy(&attr);
    return ret;
}

// The periodic timer: a POSIX timer on the realtime clock that notifies by
// starting a thread. ThreadSanitizer cannot follow the C library's own
// notification threads (its helper thread is not started through the
// intercepted pthread_create and crashes in the sanitizer's allocator), so a
// ThreadSanitizer build stands in a ticker thread that starts one detached
// thread per expiry the same way; everything above these three calls is the
// same code in both builds.
#if defined(__SANITIZE_THREAD__)
#define PTP_SYS_TICKER_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PTP_SYS_TICKER_THREAD 1
#endif
#endif

#ifndef PTP_SYS_TICKER_THREAD

static int sys_timer_create(struct sigevent* event, timer_t* timer)
{
    return timer_create(CLOCK_REALTIME, event, timer);
}

static int sys_timer_settime(timer_t timer, const struct itimerspec* spec)
{
    return timer_settime(timer, 0, spec, nullptr);
}

static int sys_timer_delete(timer_t timer)
{
    return timer_delete(timer);
}

#else

struct sys_ticker_t {
    struct sigevent event;
    struct timespec interval;
    pthread_t thread;
    std::atomic<bool> running;
};

// Each notification thread owns a copy of the event: it may still run
// after the ticker is gone.
static void* sys_ticker_notify(void* arg)
{
    struct sigevent* event = static_cast<struct sigevent*>(arg);
    event->sigev_notify_function(event->sigev_value);
    delete event;
    return nullptr;
}

static void* sys_ticker_main(void* arg)
{
    sys_ticker_t* ticker = static_cast<sys_ticker_t*>(arg);
    struct timespec next;
    clock_gettime(CLOCK_REALTIME, &next);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    while (ticker->running.load()) {
        next.tv_sec += ticker->interval.tv_sec;
        next.tv_nsec += ticker->interval.tv_nsec;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr);
        if (!ticker->running.load())
            break;
        pthread_t notify;
        struct sigevent* event = new struct sigevent(ticker->event);
        if (pthread_create(&notify, &attr, sys_ticker_notify, event) != 0) {
            delete event;
            break;
        }
    }
    pthread_attr_destroy(&attr);
    return nullptr;
}

static int sys_timer_create(struct sigevent* event, timer_t* timer)
{
    sys_ticker_t* ticker = new sys_ticker_t();
    ticker->event = *event;
    ticker->running.store(false);
    *timer = static_cast<timer_t>(ticker);
    return 0;
}

static int sys_timer_settime(timer_t timer, const struct itimerspec* spec)
{
    sys_ticker_t* ticker = static_cast<sys_ticker_t*>(timer);
    ticker->interval = spec->it_interval;
    ticker->running.store(true);
    return pthread_create(&ticker->thread, nullptr, sys_ticker_main, ticker) == 0 ? 0 : -1;
}

static int sys_timer_delete(timer_t timer)
{
    sys_ticker_t* ticker = static_cast<sys_ticker_t*>(timer);
    if (ticker->running.exchange(false))
        pthread_join(ticker->thread, nullptr);
    delete ticker;
    return 0;
}

#endif

static void timer_tick(union sigval value)
{
    const uint32_t generation = static_cast<uint32_t>(value.sival_int);
    s_ticks_in_flight.fetch_add(1);
    if (generation == s_timer_generation.load()) {
        ptp_sys_get_sem_timer();
        if (s_sys.timer_active && s_sys.timer_fnc && generation == s_timer_generation.load())
            s_sys.timer_fnc(s_sys.timer_period);
        ptp_sys_put_sem_timer();
    }
    s_ticks_in_flight.fetch_sub(1);
}

int ptp_sys_start(uint8_t period_ms, ptp_sys_timer_fnc_t callback)
{
    PTP_LOG("PTP_TIMER: use SIGEV_THREAD\n");
    const uint32_t generation = s_timer_generation.fetch_add(1) + 1;
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = timer_tick;
    event.sigev_value.sival_int = static_cast<int>(generation);
    timer_t timer;
    if (sys_timer_create(&event, &timer) != 0) {
        PTP_ERR("timer_create() error\n");
        return PTP_RET_SYSTEM;
    }

    ptp_sys_get_sem_timer();
    s_sys.timer = timer;
    s_sys.timer_created = 1;
    s_sys.timer_fnc = callback;
    s_sys.timer_period = period_ms;
    s_sys.timer_active = 1;
    ptp_sys_put_sem_timer();

    struct itimerspec spec;
    memset(&spec, 0, sizeof(spec));
    spec.it_value.tv_sec = period_ms / 1000;
    spec.it_value.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    spec.it_interval = spec.it_value;
    if (sys_timer_settime(timer, &spec) != 0) {
        PTP_ERR("timer_setting() error\n");
        ptp_sys_stop();
        return PTP_RET_SYSTEM;
    }
    return PTP_RET_OK;
}

int ptp_sys_stop(void)
{
    // Ticks that have not reached the lock yet see the new generation.
    s_timer_generation.fetch_add(1);
    ptp_sys_get_sem_timer();
    s_sys.timer_active = 0;
    s_sys.timer_fnc = nullptr;
    s_sys.timer_period = 0;
    const uint8_t created = s_sys.timer_created;
    const timer_t timer = s_sys.timer;
    s_sys.timer_created = 0;
    ptp_sys_put_sem_timer();

    int ret = PTP_RET_OK;
    if (created && sys_timer_delete(timer) != 0) {
        PTP_ERR("timer_delete() error\n");
        ret = PTP_RET_SYSTEM;
    }
    // Notification threads already started leave without touching the
    // context; wait for them, so that the layer may be closed after this.
    while (s_ticks_in_flight.load() != 0)
        sched_yield();
    return ret;
}

void ptp_sys_get_sem_app(void)
{
    if (pthread_mutex_lock(&s_sys.sem_app) != 0)
        PTP_ERR("pthread_mutex_lock() error: sem_app\n");
}

int ptp_sys_get_sem_app_timeout(uint32_t timeout_ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int ret = pthread_mutex_timedlock(&s_sys.sem_app, &deadline);
    if (ret != 0 && ret != ETIMEDOUT)
        PTP_ERR("pthread_mutex_timedlock() error: sem_app\n");
    return ret == 0 ? 1 : 0;
}

void ptp_sys_put_sem_app(void)
{
    if (pthread_mutex_unlock(&s_sys.sem_app) != 0)
        PTP_ERR("pthread_mutex_unlock() error: sem_app\n");
}

void ptp_sys_get_sem_timer(void)
{
    if (pthread_mutex_lock(&s_sys.sem_timer) != 0)
        PTP_ERR("pthread_mutex_lock() error: sem_timer\n");
}

void ptp_sys_put_sem_timer(void)
{
    if (pthread_mutex_unlock(&s_sys.sem_timer) != 0)
        PTP_ERR("pthread_mutex_unlock() error: sem_timer\n");
}

static void lock_event(void)
{
    if (pthread_mutex_lock(&s_sys.event_mutex) != 0)
        PTP_ERR("pthread_mutex_lock() error: event_mutex\n");
}

static void unlock_event(void)
{
    if (pthread_mutex_unlock(&s_sys.event_mutex) != 0)
        PTP_ERR("pthread_mutex_unlock() error: event_mutex\n");
}

void ptp_sys_set_event(uint32_t bits)
{
    lock_event();
    if ((s_sys.event & bits) != bits) {
        s_sys.event |= bits;
        if (pthread_cond_broadcast(&s_sys.event_cond) != 0)
            PTP_ERR("pthread_cond_broadcast() error\n");
    }
    unlock_event();
}

void ptp_sys_clear_event(uint32_t bits)
{
    lock_event();
    s_sys.event &= ~bits;
    unlock_event();
}

void ptp_sys_wait_event(uint32_t mask, uint32_t* bits)
{
    lock_event();
    while ((s_sys.event & mask) == 0) {
        if (pthread_cond_wait(&s_sys.event_cond, &s_sys.event_mutex) != 0) {
            PTP_ERR("pthread_cond_wait() error\n");
            break;
        }
    }
    if (bits)
        *bits = s_sys.event & mask;
    unlock_event();
}

int ptp_sys_wait_event_timeout(uint32_t mask, uint32_t* bits, uint32_t timeout_ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    lock_event();
    while ((s_sys.event & mask) == 0) {
        const int ret = pthread_cond_timedwait(&s_sys.event_cond, &s_sys.event_mutex, &deadline);
        if (ret == ETIMEDOUT)
            break;
        if (ret != 0) {
            PTP_ERR("pthread_cond_timedwait() error\n");
            break;
        }
    }
    const uint32_t set = s_sys.event & mask;
    if (bits)
        *bits = set;
    unlock_event();
    return set != 0 ? 1 : 0;
}

void* ptp_sys_malloc(size_t size)
{
    void* address = malloc(size);
    PTP_LOG("ptp_malloc addr=%p size=%d\n", address, static_cast<int>(size));
    return address;
}

void ptp_sys_free(void* address)
{
    PTP_LOG("ptp_free addr=%p\n", address);
    free(address);
}

// The log file: opened and closed by the task layer, written from any
// thread. One write per line under the lock, so lines never interleave;
// the write hands the line to the kernel at once (nothing stays buffered
// in the process), so the text is readable while the file stays open.
static pthread_mutex_t s_log_lock = PTHREAD_MUTEX_INITIALIZER;

static size_t s_log_size = 0; // bytes in the current file

static ZQ::CFile& log_file(void)
{
    static ZQ::CFile* file = new ZQ::CFile; // kept to the end of the process
    return *file;
}

// The full file becomes the backup and a new one begins (log lock held).
static void log_rotate(void)
{
    log_file().Close();
    ZQ::CFs::MoveFile(PTP_SYS_LOG_FILE, PTP_SYS_LOG_FILE ".1");
    log_file().Open(PTP_SYS_LOG_FILE, ZQ::CFile::MODE_WRITE_TRUNCATE);
    s_log_size = 0;
}

int ptp_sys_log_open(void)
{
    pthread_mutex_lock(&s_log_lock);
    const bool opened = log_file().Open(PTP_SYS_LOG_FILE, ZQ::CFile::MODE_WRITE_TRUNCATE);
    s_log_size = 0;
    pthread_mutex_unlock(&s_log_lock);
    return opened ? PTP_RET_OK : PTP_RET_LOG_FILE;
}

void ptp_sys_log_close(void)
{
    pthread_mutex_lock(&s_log_lock);
    log_file().Close();
    pthread_mutex_unlock(&s_log_lock);
}

void ptp_sys_log_write(const char* format, va_list args)
{
    char line[512];
    char* text = line;
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(line, sizeof(line), format, copy);
    va_end(copy);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) >= sizeof(line)) {
        text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (!text)
            return;
        length = vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    }
    pthread_mutex_lock(&s_log_lock);
    if (log_file().IsOpen() && length > 0) {
        log_file().Write(text, static_cast<size_t>(length));
        s_log_size += static_cast<size_t>(length);
        if (s_log_size >= PTP_SYS_LOG_MAX_SIZE)
            log_rotate();
    }
    pthread_mutex_unlock(&s_log_lock);
    if (text != line)
        free(text);
}

void ptp_sys_log_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ptp_sys_log_write(format, args);
    va_end(args);
}
