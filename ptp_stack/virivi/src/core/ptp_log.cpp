// The stack's log filter and sink, the debug hooks and the checkpoint ring.
// Level, sink and hooks are set and read from several threads (facade,
// stack thread, timer threads), so they are atomic.

#include "virivi/src/core/ptp_log.h"

#include "virivi/src/core/ptp_calc.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#define PTP_CHECKPOINT_COUNT 64
#define PTP_CHECKPOINT_DATA_SIZE 64

// length counts the octets kept in data, not the length the caller passed.
struct ptp_checkpoint_t {
    uint32_t id;
    uint8_t data[PTP_CHECKPOINT_DATA_SIZE];
    uint32_t length;
    ptp_int128_t time;
};

// index is the next slot to write. Once wrapped is set, that slot also holds the oldest record.
struct ptp_checkpoint_ring_t {
    ptp_checkpoint_t records[PTP_CHECKPOINT_COUNT];
    uint32_t index;
    uint8_t wrapped;
    uint8_t started;
};

// The initial 0 lies below PTP_LOG_LEVEL_LOG (1), so the log macros write nothing until a level is
// set.
static std::atomic<int32_t> s_log_level{0};
static std::atomic<ptp_log_fnc_t> s_log_fnc{nullptr};
static std::atomic<ptp_gpio_fnc_t> s_gpio_0_fnc{nullptr};
static std::atomic<ptp_gpio_fnc_t> s_gpio_1_fnc{nullptr};
static std::atomic<ptp_core_loop_start_fnc_t> s_core_loop_start_fnc{nullptr};
static std::atomic<ptp_print_analysis_fnc_t> s_print_analysis_fnc{nullptr};
static std::atomic<uint8_t> s_print_analysis_enabled{0};
static ptp_checkpoint_ring_t s_checkpoints;

// Level 7 is exclusive rather than cumulative: at 3, lines of level 1 to 3 pass; at 7, only dumps
// do.
static int level_passes(int32_t level)
{
    const int32_t global = s_log_level.load();
    if (global == PTP_LOG_LEVEL_DUMP)
        return level == PTP_LOG_LEVEL_DUMP;
    return level <= global;
}

void ptp_log(int32_t level, const char* format, ...)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
    // sink in between.
    const ptp_log_fnc_t sink = s_log_fnc.load();
    if (!sink || !level_passes(level))
        return;
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
}

void ptp_set_log_level(int32_t level)
{
    s_log_level.store(level);
}

int32_t ptp_get_log_level(void)
{
    return s_log_level.load();
}

void ptp_set_log_fnc(ptp_log_fnc_t fnc)
{
    s_log_fnc.store(fnc);
}

void ptp_log_counter(int32_t level, const ptp_int128_t* value)
{
    ptp_Timestamp_t ts;
    // A negative time would give two negative fields and a doubled sign in the text, so the
    // magnitude is converted and the sign comes from the format. For example, -1500000000 ns
    // prints as "-1 sec : -500000000 nsec".
    if (ptp_calc_is_negative(value)) {
        ptp_int128_t magnitude;
        ptp_calc_twos_complement(&magnitude, value);
        ptp_calc_conv_to_Timestamp(&ts, &magnitude);
        ptp_log(level, "-%lld sec : -%d nsec \n", static_cast<long long>(ts.seconds), ts.nanoseconds);
    } else {
        ptp_calc_conv_to_Timestamp(&ts, value);
        ptp_log(level, "+%lld sec : +%d nsec \n", static_cast<long long>(ts.seconds), ts.nanoseconds);
    }
}

void ptp_set_gpio_fnc(ptp_gpio_fnc_t gpio0, ptp_gpio_fnc_t gpio1)
{
    s_gpio_0_fnc.store(gpio0);
    s_gpio_1_fnc.store(gpio1);
}

// Only the low eight bits reach the hook: 0x101 arrives as 1.
void ptp_debug_set_gpio_0(uint32_t value)
{
    const ptp_gpio_fnc_t fnc = s_gpio_0_fnc.load();
    if (fnc)
        fnc(static_cast<uint8_t>(value & 0xFFu));
}

void ptp_debug_set_gpio_1(uint32_t value)
{
    const ptp_gpio_fnc_t fnc = s_gpio_1_fnc.load();
    if (fnc)
        fnc(static_cast<uint8_t>(value & 0xFFu));
}

void ptp_set_core_loop_start_fnc(ptp_core_loop_start_fnc_t fnc)
{
    s_core_loop_start_fnc.store(fnc);
}

void ptp_debug_core_loop_start(void)
{
    const ptp_core_loop_start_fnc_t fnc = s_core_loop_start_fnc.load();
    if (fnc)
        fnc();
}

void ptp_set_print_analysis_fnc(ptp_print_analysis_fnc_t fnc)
{
    s_print_analysis_fnc.store(fnc);
}

void ptp_enable_print_analysis(uint8_t enable)
{
    s_print_analysis_enabled.store(enable);
}

// Needs both a registered function and the enable flag; the two are set separately and in either
// order.
void ptp_print_analysis(const char* format, ...)
{
    const ptp_print_analysis_fnc_t fnc = s_print_analysis_fnc.load();
    if (!fnc || !s_print_analysis_enabled.load())
        return;
    va_list args;
    va_start(args, format);
    fnc(format, args);
    va_end(args);
}

void ptp_dbg_set_checkpoint(uint32_t id, const void* data, uint32_t length)
{
    ptp_checkpoint_ring_t* ring = &s_checkpoints;
    if (!ring->started) {
        memset(ring, 0, sizeof(*ring));
        ring->started = 1;
    }
    ptp_checkpoint_t* record = &ring->records[ring->index];
    // Null data keeps nothing whatever the length says, and a length of 100 is cut to 64.
    const uint32_t copied = data ? (length < PTP_CHECKPOINT_DATA_SIZE ? length : PTP_CHECKPOINT_DATA_SIZE) : 0;
    record->id = id;
    // Clears what an earlier record left in the slot, so the octets beyond length are 0.
    memset(record->data, 0, sizeof(record->data));
    if (copied)
        memcpy(record->data, data, copied);
    record->length = copied;
    record->time = ptp_int128_t{0, 0};
    // The 64th record moves index from 63 back to 0 and sets wrapped; from then on each new record
    // replaces the oldest.
    if (++ring->index >= PTP_CHECKPOINT_COUNT) {
        ring->index = 0;
        ring->wrapped = 1;
    }
}

// Writes with printf, so neither the log level nor the sink has a say in this output.
static void print_checkpoint(const ptp_checkpoint_t* record)
{
    ptp_Timestamp_t ts;
    ptp_calc_conv_to_Timestamp(&ts, &record->time);
    printf("[id]%#010x ", record->id);
    printf("[time]%llusec %unsec ", static_cast<unsigned long long>(ts.seconds), static_cast<unsigned>(ts.nanoseconds));
    if (record->length) {
        printf("[data]");
        for (uint32_t i = 0; i < record->length; ++i)
            printf("%#04x.", record->data[i]);
    }
    printf("\n");
}

void ptp_dbg_print_checkpoint(void)
{
    const ptp_checkpoint_ring_t* ring = &s_checkpoints;
    // After 70 records index is 6: slots 6 to 63 are the older ones and print first, then 0 to 5.
    // Before the first wrap the slots from index on are unused and are skipped.
    if (ring->wrapped) {
        for (uint32_t i = ring->index; i < PTP_CHECKPOINT_COUNT; ++i)
            print_checkpoint(&ring->records[i]);
    }
    for (uint32_t i = 0; i < ring->index; ++i)
        print_checkpoint(&ring->records[i]);
    // Standard output may be buffered; flushing makes the whole ring visible when the call
    // returns.
    fflush(stdout);
}
